// Where the lobby keeps its sessions: which run, with whom seated, which
// game each holds, and on which node. Two implementations, picked once at
// start-up: this process alone (LocalDirectory) and the directory that the
// nodes of a cluster share in PostgreSQL (SharedDirectory).
//
// Reads complete on the caller's executor. Seat changes and ends are
// reported without waiting and take effect in the order they were made.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocoldb/directory.h"

namespace server {

using protocoldb::DirFound;
using protocoldb::DirHold;
using protocoldb::DirListing;
using protocoldb::DirOpened;
using protocoldb::DirSession;

// Process-wide session numbers; the first session is "1".
extern std::atomic<std::int32_t> Sid;

class SessionDirectory {
 public:
  virtual ~SessionDirectory() = default;

  // True when every read completes without waiting: the lobby then finishes
  // an action before it serves anybody else, as a single server always has.
  virtual bool answersAtOnce() const = 0;
  // This node's address as sessions name it ("" for a process alone).
  virtual const std::string& node() const = 0;

  // A new session with an id of at least `candidate` (17 digits, see Ids.h)
  // and the next number.
  // With `gameid` set the session holds that game too; when another session
  // holds it, nothing is opened and `holder` names that session. Failure:
  // `error` set.
  virtual boost::asio::awaitable<DirOpened> openSession(std::string candidate, std::string gameid) = 0;
  // The session of this node that holds `gameid`, or "".
  virtual std::string holderHere(const std::string& gameid) const = 0;
  // Takes `gameid` for session `id`: true when no other session holds it.
  virtual bool claimGame(const std::string& gameid, const std::string& id) = 0;
  // A new game's id for session `id`, at least `candidate`, that no node
  // hands out again. Failure: "" (the caller then keeps its own candidate).
  virtual boost::asio::awaitable<std::string> drawGameId(std::string id, std::string candidate) = 0;

  // The names seated in session `id` now, in board order.
  virtual void seatsChanged(const std::string& id, std::vector<std::string> users) = 0;
  // Session `id` has ended: it is no longer listed and its games are free.
  virtual void ended(const std::string& id) = 0;

  // Every listed session, in id order. Failure: `error` set.
  virtual boost::asio::awaitable<DirListing> list() = 0;
  // One session. Not found: `found` false. Failure: `error` set.
  virtual boost::asio::awaitable<DirFound> find(std::string id) = 0;

  // Whether a game that a session here holds is still its own. Cheap: asked
  // before every turn.
  virtual DirHold holds(const std::string& /*gameid*/) const { return DirHold::Held; }
  // `handler` gets the id of a session here whose game another session
  // took, from any thread.
  virtual void onTaken(std::function<void(std::string)> /*handler*/) {}

  // The node takes no new sessions: the others stop listing its sessions.
  virtual void drain() = 0;
  // Writes what is waiting and leaves; gives up after `limit`.
  virtual void stop(std::chrono::milliseconds limit) = 0;
};

// The sessions of this process alone: every answer is at hand.
class LocalDirectory : public SessionDirectory {
 public:
  bool answersAtOnce() const override { return true; }
  const std::string& node() const override { return node_; }
  boost::asio::awaitable<DirOpened> openSession(std::string candidate, std::string gameid) override;
  std::string holderHere(const std::string& gameid) const override;
  bool claimGame(const std::string& gameid, const std::string& id) override;
  boost::asio::awaitable<std::string> drawGameId(std::string id, std::string candidate) override;
  void seatsChanged(const std::string& id, std::vector<std::string> users) override;
  void ended(const std::string& id) override;
  boost::asio::awaitable<DirListing> list() override;
  boost::asio::awaitable<DirFound> find(std::string id) override;
  void drain() override {}
  void stop(std::chrono::milliseconds) override {}

 private:
  std::string node_;
  std::map<std::string, DirSession> sessions_;
  // Game id -> the session that has the game. Two sessions of one recorded
  // game would write their lines into the same record, and the stored state
  // would be whichever wrote last.
  std::unordered_map<std::string, std::string> games_;
  // Session id -> the games it holds, so that its end frees them at once.
  std::unordered_map<std::string, std::vector<std::string>> held_;
};

// The directory that the nodes share in PostgreSQL. This node's own claims
// are also kept here, so that a continuation of a game that a session of
// this node holds is refused (or that session ended) without asking.
class SharedDirectory : public SessionDirectory {
 public:
  // Connects and enters this node; "" or the reason.
  std::string start(const std::string& url, const std::string& node, std::chrono::seconds lease);

  bool answersAtOnce() const override { return false; }
  const std::string& node() const override { return node_; }
  boost::asio::awaitable<DirOpened> openSession(std::string candidate, std::string gameid) override;
  std::string holderHere(const std::string& gameid) const override { return here_.holderHere(gameid); }
  bool claimGame(const std::string& gameid, const std::string& id) override { return here_.claimGame(gameid, id); }
  boost::asio::awaitable<std::string> drawGameId(std::string id, std::string candidate) override;
  void seatsChanged(const std::string& id, std::vector<std::string> users) override;
  void ended(const std::string& id) override;
  boost::asio::awaitable<DirListing> list() override;
  boost::asio::awaitable<DirFound> find(std::string id) override;
  DirHold holds(const std::string& gameid) const override { return protocoldb::DirHolds(gameid); }
  void onTaken(std::function<void(std::string)> handler) override { protocoldb::DirOnTaken(std::move(handler)); }
  void drain() override;
  void stop(std::chrono::milliseconds limit) override;

 private:
  std::string node_;
  LocalDirectory here_;
};

}  // namespace server
