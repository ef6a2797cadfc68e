// One WebSocket connection: its record, outgoing queue, reader and writer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "server/Messages.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

class Client;
class Pool;

struct ClientMessage {
  std::shared_ptr<Client> client;
  std::string message;
};

// Where a reader delivers: the pool's queue at first, later its session's.
// deliver() completes once the receiver has taken the message.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual asio::awaitable<void> deliver(ClientMessage msg) = 0;
};

// The session side a leaving client is handed to.
class SessionLink {
 public:
  virtual ~SessionLink() = default;
  virtual asio::awaitable<void> unregisterClient(std::shared_ptr<Client> c) = 0;
};

// Outgoing messages of one client, drained by its writer. Everything runs on
// the loop thread, so no lock; timers carry the wake-ups.
class OutQueue {
 public:
  static constexpr std::size_t Capacity = 256;
  explicit OutQueue(asio::any_io_executor ex) : wake_(ex), room_(ex) {}

  // Without waiting: false when full. An offer to a closed queue is dropped.
  bool offer(std::string msg);
  // Waits for room. Dropped when the queue is or becomes closed.
  asio::awaitable<void> push(std::string msg);
  void close();
  bool closed() const { return closed_; }

  // Writer side.
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  std::string pop();
  asio::steady_timer& wakeTimer() { return wake_; }

 private:
  std::deque<std::string> items_;
  bool closed_ = false;
  asio::steady_timer wake_;  // the writer sleeps on it; offers cancel it
  asio::steady_timer room_;  // producers waiting for room sleep on it
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(std::int32_t id, Pool* pool, asio::any_io_executor ex)
      : id(id), pool(pool), send(ex) {}
  virtual ~Client() = default;

  const std::int32_t id;
  std::optional<JoinInfo> info;
  Pool* pool;
  std::shared_ptr<SessionLink> sess;
  OutQueue send;
  std::shared_ptr<MessageSink> messages;
  std::string remote;  // address:port of the peer

  // Closes the socket; the reader and the writer then end on their own.
  virtual void closeConn() = 0;
};

// Process-wide client numbers; the first client is 1.
extern std::atomic<std::int32_t> CID;

// Upgrades a request for the endpoint path and runs the connection. The
// origin check happens here; refused requests are answered on the stream.
asio::awaitable<void> serveWs(Pool& pool, beast::tcp_stream stream,
                              http::request<http::string_body> req, std::string remote);
asio::awaitable<void> serveWs(Pool& pool, beast::ssl_stream<beast::tcp_stream> stream,
                              http::request<http::string_body> req, std::string remote);

// The origin check: no Origin, same host as Host, or listed in allowed.
bool checkOrigin(const std::string& origin, const std::string& host, const std::string& allowed);
