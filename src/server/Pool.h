// The lobby: every message of a client that sits in no session, and the
// list of running sessions. Reads of the recording run beside it: the lobby
// serves others meanwhile and finishes the action once the read is done.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "protocoldb/directory.h"
#include "protocoldb/protocoldb.h"
#include "server/Ids.h"
#include "server/Tasks.h"
#include "server/Client.h"

namespace server {

class Accounts;
class Session;

// A listed session as the operator's status page shows it.
struct SessionView {
  std::string num;
  std::string id;
  std::string gameid;  // empty before the game is dealt
  std::vector<std::string> players;  // seated now, in board order
};

class Pool : public MessageSink, public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(const asio::any_io_executor& ex);

  // The pool task; ends once the mailbox is closed or a stop item arrives.
  asio::awaitable<void> run();

  // Readers of lobby clients deliver here; refused once the pool has stopped.
  std::shared_ptr<MessageSink> initSink() { return shared_from_this(); }
  asio::awaitable<void> deliver(ClientMessage msg) override;

  // A session has ended: it is no longer listed. Never waits, so a session
  // that ends cannot hold the lobby up, nor the lobby the session.
  void sessionEnded(const std::string& id);

  // Whether the game `gameid` may run in session `sessionId`: true when no
  // other session runs it, starts it or continues it. The first session to
  // ask keeps it until that session ends.
  bool claimGame(const std::string& gameid, const std::string& sessionId);

  int getSessionCount() const { return numSession_.load(std::memory_order_relaxed); }
  // The listed sessions, oldest first; loop thread only.
  std::vector<SessionView> sessionViews() const;

  // From start-up on, a client registers and logs in before anything else,
  // and sits only under its account's name.
  void useAccounts(Accounts* accounts) { accounts_ = accounts; }

  // Sessions, their seats and their games are kept in the cluster's
  // directory, and joins to other nodes' sessions are relayed there.
  void useCluster() { cluster_ = true; }
  // A session's seated clients changed.
  void seatsChanged(const Session& s);

  // Closes the lobby and asks every session to end.
  void stop();
  // The cluster stops listing this node's sessions (the start of a stop).
  void drain();

  // Ends the pool task after the item it is working on.
  asio::awaitable<bool> sendStop();

 private:
  struct Stop {};
  // A read of the recording has completed: the rest of that action.
  struct ReadDone {
    std::shared_ptr<Client> client;
    std::function<asio::awaitable<void>()> rest;
  };
  using Item = std::variant<ClientMessage, Stop, ReadDone>;

  // A client's action that waits for a read: its later messages wait too,
  // so that its answers keep the order of its requests.
  struct Reading {
    std::deque<ClientMessage> later;
    std::shared_ptr<asio::steady_timer> done;  // cancelled when the read's action is over
  };

  asio::awaitable<void> handleMessage(ClientMessage m);
  asio::awaitable<void> onReadDone(ReadDone d);
  // Runs `read` beside the lobby; `rest` then runs in the pool task.
  template <class R, class Rest>
  void afterRead(const std::shared_ptr<Client>& c, asio::awaitable<R> read, Rest rest);
  template <class R, class Rest>
  static asio::awaitable<void> readThenPost(std::shared_ptr<Pool> self, std::shared_ptr<Client> c,
                                            asio::awaitable<R> read, Rest rest);
  // The client's read action is over: its waiting messages are served.
  asio::awaitable<void> readOver(const std::shared_ptr<Client>& c);
  void refuse(const std::shared_ptr<Client>& c, const std::string& text);
  asio::awaitable<void> NewSession(const Action& a, std::shared_ptr<Client> c);
  asio::awaitable<void> Join(const Action& a, std::shared_ptr<Client> c, std::string raw);
  asio::awaitable<void> joinElsewhere(std::shared_ptr<Client> c, std::string id, std::string raw,
                                      protocoldb::DirFound f);
  asio::awaitable<void> seatAt(std::shared_ptr<Session> s, JoinInfo ji, std::shared_ptr<Client> c, int board);
  asio::awaitable<void> answerGames(std::shared_ptr<Client> c, std::vector<protocoldb::GameInfo> games);
  void ListSessions(const std::shared_ptr<Client>& c);
  void sendList(const std::shared_ptr<Client>& c, const std::vector<SessionInfo>& list);
  asio::awaitable<void> answerList(std::shared_ptr<Client> c, protocoldb::DirListing l);
  asio::awaitable<void> answerStatus(std::shared_ptr<Client> c, std::string id, protocoldb::DirFound f);
  // The session's record, or Unknown Session when there is none.
  void sendStatus(const std::shared_ptr<Client>& c, const std::string& id, const std::optional<SessionInfo>& si);
  // A directory that could not be asked: logged and refused; false when it answered.
  bool directoryFailed(const std::shared_ptr<Client>& c, const std::string& error);
  void ListGames(const Action& a, std::shared_ptr<Client> c);
  void SessionStatus(const Action& a, const std::shared_ptr<Client>& c);
  // With accounts on: starts register, login and logout; refuses every
  // other action before a login. True when the action goes on as usual.
  bool accountGate(const Action& a, const std::shared_ptr<Client>& c);
  // The name in a join or new_session must be the account's; an empty one
  // becomes it. False (and refused) otherwise.
  bool ownName(JoinInfo& ji, const std::shared_ptr<Client>& c);
  asio::awaitable<void> startSession(JoinInfo ji, std::shared_ptr<Client> c, bool restart);
  asio::awaitable<void> openedInDirectory(JoinInfo ji, std::shared_ptr<Client> c, bool restart,
                                          protocoldb::DirOpened o);
  // Empty `num`: the next of this process.
  asio::awaitable<void> openSession(JoinInfo ji, std::shared_ptr<Client> c, bool restart, std::string id,
                                    std::string num);
  asio::awaitable<void> continueOwnGame(JoinInfo ji, std::shared_ptr<Client> c, int board);

  // The listed session of that id, unless it has ended.
  std::shared_ptr<Session> running(const std::string& id) const;

  asio::any_io_executor ex_;
  Mailbox<Item> mailbox_;
  std::atomic<int> numSession_{0};
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::unordered_map<const Client*, Reading> reading_;
  // Game id -> the session that has the game. Two sessions of one recorded
  // game would write their lines into the same record, and the stored state
  // would be whichever wrote last.
  std::unordered_map<std::string, std::string> gamesInUse_;
  KeyClock sessionKeys_;
  Accounts* accounts_ = nullptr;
  bool cluster_ = false;
};

}  // namespace server
