// One WebSocket connection: its record, outgoing queue, reader and writer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list_hook.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "server/Messages.h"

namespace server {

class Client;
class OpenSlot;
class Pool;
class Session;

// The loop's own executor type. Timers and sockets that name it rather than
// the type-erased any_io_executor are smaller (an idle connection holds
// several of them) and skip an indirect call per operation.
using LoopExecutor = boost::asio::io_context::executor_type;
using LoopTimer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                    boost::asio::wait_traits<std::chrono::steady_clock>, LoopExecutor>;
using LoopSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, LoopExecutor>;

// Every connection runs on the loop's io_context.
inline LoopExecutor loopExecutor(const boost::asio::any_io_executor& ex) {
  if (const auto* p = ex.target<LoopExecutor>()) return *p;
  throw std::logic_error("a connection must run on an io_context's executor");
}

// The account a connection has proved to be, and the hash of the token it
// holds for it (empty when none).
struct Login {
  std::string name;
  std::string tokenHash;
};

struct ClientMessage {
  std::shared_ptr<Client> client;
  std::string message;
};

// Where a reader delivers: the pool at first, later its session.
// deliver() completes once the receiver has taken the message (or refused
// it, when the receiver has ended).
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual boost::asio::awaitable<void> deliver(ClientMessage msg) = 0;
  // The client's connection has ended; called once, by its reader.
  virtual void left(const std::shared_ptr<Client>&) {}
};

// Outgoing messages of one client, drained by its writer. Everything runs on
// the loop thread, so no lock; timers carry the wake-ups.
class OutQueue {
 public:
  static constexpr std::size_t Capacity = 256;
  explicit OutQueue(const boost::asio::any_io_executor& ex) : wake_(loopExecutor(ex)) {}

  // Never waits: false when the queue is full. An offer to a closed queue is
  // dropped and counts as taken.
  bool offer(std::string msg);
  void close();
  bool closed() const { return closed_; }

  // Writer side.
  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  std::string pop();
  LoopTimer& wakeTimer() { return wake_; }

 private:
  // A vector drained from head_ rather than a deque: an idle connection's
  // empty queue then holds no memory at all.
  std::vector<std::string> items_;
  std::size_t head_ = 0;
  bool closed_ = false;
  LoopTimer wake_;  // the writer sleeps on it; offers cancel it
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(std::int32_t id, const boost::asio::any_io_executor& ex) : id(id), send(ex) {}
  virtual ~Client() = default;

  const std::int32_t id;
  // Held apart: most connections that come and go never join.
  std::unique_ptr<JoinInfo> info;
  std::shared_ptr<Session> sess;
  OutQueue send;
  std::shared_ptr<MessageSink> messages;
  std::string remote;  // address:port of the peer
  // Set once the connection has logged in (accounts on).
  std::unique_ptr<Login> login;

  // The name the client joined with ("" before any join).
  const std::string& name() const;
  // Offers msg; a full queue closes the connection, since a client that
  // does not read its answers must not hold anybody up. False when dropped.
  bool answer(std::string msg);
  // True once the reader has ended: the client must not be seated any more.
  bool gone() const { return gone_; }
  // The one stop path of the connection: closes the socket and wakes the
  // reader and the writer, which then end.
  virtual void closeConn() = 0;
  // Ends the connection with close code 1001 after what is queued.
  void goAway();

 public:
  // Membership in the list of live connections, without a node of its own.
  boost::intrusive::list_member_hook<> liveLink;

 protected:
  bool gone_ = false;
  bool goingAway_ = false;
};

// What connections take from the settings. main fills it once and keeps it
// for the life of the process; listeners and connections hold a reference.
struct ConnectionSettings {
  std::int64_t maxMessageSize = 0;  // the longest message read; a longer one closes with 1009
  std::int64_t maxMsgSize = 0;      // announced in the greeting
  bool accounts = false;            // announced in the greeting
  std::string allowedOrigins;       // accepted besides the request's own host
  int maxConnsPerAddr = 0;          // upgraded connections per address; 0: no limit
  std::chrono::milliseconds pongWait{};
  std::chrono::microseconds pingPeriod{};
};

// Process-wide client numbers; the first client is 1.
extern std::atomic<std::int32_t> CID;

// Connections alive now, for the stop.
std::size_t liveClients();
// Asks every connection to go away (close code 1001).
void goAwayAll();
// Closes every connection at once.
void closeAll();

// Upgrades a request for the endpoint path and runs the connection, which
// holds `slot` until it ends. The origin check happens here; refused
// requests are answered on the stream. A connection from another node of
// the cluster (`fromNode`) carries one of that node's clients: the node
// watches its liveness, so it is not pinged here.
boost::asio::awaitable<void> serveWs(Pool& pool, boost::beast::tcp_stream stream,
                                     boost::beast::http::request<boost::beast::http::string_body> req,
                                     std::string remote, OpenSlot slot, const ConnectionSettings& settings,
                                     bool fromNode = false);
boost::asio::awaitable<void> serveWs(Pool& pool, boost::beast::ssl_stream<boost::beast::tcp_stream> stream,
                                     boost::beast::http::request<boost::beast::http::string_body> req,
                                     std::string remote, OpenSlot slot, const ConnectionSettings& settings,
                                     bool fromNode = false);

// The origin check: no Origin, same host as Host, or listed in allowed.
bool checkOrigin(const std::string& origin, const std::string& host, const std::string& allowed);

}  // namespace server
