// The lobby: every message of a client that sits in no session, and the
// list of running sessions.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "server/Ids.h"
#include "server/Tasks.h"
#include "server/client.h"

namespace server {

class Session;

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

  int getSessionCount() const { return numSession_.load(std::memory_order_relaxed); }

  // Closes the lobby and asks every session to end.
  void stop();

  // Ends the pool task after the item it is working on.
  asio::awaitable<bool> sendStop();

 private:
  struct Stop {};
  using Item = std::variant<ClientMessage, Stop>;

  asio::awaitable<void> handleMessage(ClientMessage m);
  asio::awaitable<void> NewSession(const Action& a, std::shared_ptr<Client> c);
  asio::awaitable<void> Join(const Action& a, std::shared_ptr<Client> c);
  void ListSessions(const std::shared_ptr<Client>& c);
  asio::awaitable<void> ListGames(const Action& a, std::shared_ptr<Client> c);
  void SessionStatus(const Action& a, const std::shared_ptr<Client>& c);

  // The listed session of that id, unless it has ended.
  std::shared_ptr<Session> running(const std::string& id) const;

  asio::any_io_executor ex_;
  Mailbox<Item> mailbox_;
  std::atomic<int> numSession_{0};
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  KeyClock sessionKeys_;
};

}  // namespace server
