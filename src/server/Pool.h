// The lobby: every message of a client that sits in no session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "server/client.h"

class Session;

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(asio::any_io_executor ex);

  // The pool task; never returns.
  asio::awaitable<void> run();

  // The sink that readers of lobby clients deliver to.
  std::shared_ptr<MessageSink> initSink() { return init_; }

  // End notice of a session; completes once the pool has taken it.
  asio::awaitable<void> unregisterSession(std::string id);

  int getSessionCount() const { return numSession_.load(std::memory_order_relaxed); }

 private:
  struct Unregister {
    std::string id;
  };
  using Item = std::variant<ClientMessage, Unregister>;
  using Mailbox = asio::experimental::channel<void(boost::system::error_code, Item)>;

  class InitSink;

  asio::awaitable<void> handleMessage(ClientMessage m);
  asio::awaitable<void> answer(const std::shared_ptr<Client>& c, std::string msg);

  Mailbox mailbox_;
  std::shared_ptr<MessageSink> init_;
  std::atomic<int> numSession_{0};
  std::map<std::string, std::shared_ptr<Session>> sessions_;
};
