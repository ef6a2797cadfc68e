// The connection tasks, shared by the plain and the TLS instantiation; each
// lives in a file of its own so the two compile in parallel.
#pragma once

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include "logging/Logger.h"
#include "server/Framing.h"
#include "server/Http.h"
#include "server/Metrics.h"
#include "server/Pool.h"
#include "server/Session.h"
#include "server/Startup.h"
#include "server/Tasks.h"
#include "server/Client.h"
#include "server/Cluster.h"

namespace server::clientimpl {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using Clock = LoopTimer::clock_type;

void registerLive(Client* c);
void unregisterLive(Client* c);

inline std::string closeText(std::uint16_t code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension";
    case 1011: return "internal server error";
    default: return "";
  }
}

inline std::string closeErrorText(std::uint16_t code, std::string_view detail) {
  std::string t = "websocket: close " + std::to_string(code);
  std::string name = closeText(code);
  if (!name.empty()) t += " (" + name + ")";
  if (!detail.empty()) t += ": " + std::string(detail);
  return t;
}

// An abrupt end of the peer, which counts as close code 1006.
inline bool isAbruptDrop(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated ||
         ec == beast::error::timeout;
}

// The socket under a stream, plain or TLS.
inline LoopSocket& rawSocket(LoopSocket& s) { return s; }
inline asio::ip::tcp::socket& rawSocket(beast::tcp_stream& s) { return s.socket(); }
template <class Stream>
auto& socketOf(Stream& s) {
  return rawSocket(beast::get_lowest_layer(s));
}

// Plain heap blocks of the exact size. The operations an idle connection
// keeps pending would otherwise take whatever block Asio last recycled,
// often one of about 1 KB left by the upgrade.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
  template <class U>
  bool operator==(const ExactAllocator<U>&) const noexcept { return true; }
  template <class U>
  bool operator!=(const ExactAllocator<U>&) const noexcept { return false; }
};

// One connection, read top to bottom: reader(), writer() (which also watches
// that pongs keep coming) and the one stop path closeConn() that ends both.
// Between messages neither is a coroutine: the reader is a pending read of
// nothing (awaitMessage()), the writer a wait on its wake timer (sleep()),
// so an idle connection holds no coroutine frame and no buffer.
template <class Next>
class WsClient final : public Client {
 public:
  using Ws = websocket::stream<Next>;

  WsClient(std::int32_t id, Ws ws, OpenSlot slot, const ConnectionSettings& settings, bool edge)
      : Client(id, ws.get_executor()),
        ws_(std::move(ws)),
        writeTimer_(loopExecutor(ws_.get_executor())),
        slot_(std::move(slot)),
        settings_(settings),
        readDeadline_(Clock::now() + settings.pongWait),
        edge_(edge) {
    registerLive(this);
  }
  ~WsClient() override { unregisterLive(this); }

  void start() {
    ws_.read_message_max(static_cast<std::size_t>(settings_.maxMessageSize));
    pongSeen();
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) pongSeen();
    });
    nextPing_ = edge_ ? Clock::now() + std::chrono::duration_cast<Clock::duration>(settings_.pingPeriod)
                      : Clock::time_point::max();
    sleep();
    awaitMessage();
  }

  void closeConn() override {
    if (stopped_) return;
    stopped_ = true;
    error_code ec;
    socketOf(ws_).close(ec);
    // The descriptor is free now, whoever still holds this record.
    slot_.reset();
    send.wakeTimer().cancel();
    writeTimer_.cancel();
  }

 private:
  std::shared_ptr<WsClient> self() { return std::static_pointer_cast<WsClient>(shared_from_this()); }

  // Only pongs prove the peer is alive; data messages do not. While the
  // reader waits for the server to take a message it cannot see pongs, so
  // that time does not count.
  void pongSeen() { readDeadline_ = Clock::now() + settings_.pongWait; }
  // When to look again; during a hand-over the deadline is moved on
  // afterwards, so a whole pongWait later.
  Clock::time_point livenessDue() const {
    if (!edge_) return Clock::time_point::max();
    return handingOver_ ? Clock::now() + settings_.pongWait : readDeadline_;
  }
  // Drops a peer that has not answered pings in time; false once stopped.
  bool checkLiveness() {
    if (stopped_) return false;
    if (!edge_ || handingOver_ || Clock::now() < readDeadline_) return true;
    logging::Println("Client", id, "did not answer pings for", settings_.pongWait.count(), "ms: dropping it.");
    metrics::dropped(metrics::Dropped::PongTimeout);
    closeConn();
    return false;
  }
  // A peer that stops reading must not hold the writer for ever, nor hide
  // that it stopped answering pings meanwhile. The timer is not moved for
  // every write: almost every write ends at once, so a timer set for an
  // earlier write looks at the write under way (if any) when it fires.
  void armWriteDeadline(Clock::time_point due) {
    writeDue_ = due;
    if (!writeTimerSet_) startWriteTimer(std::min(due, livenessDue()));
  }
  void startWriteTimer(Clock::time_point at);
  void writeDone() { writeDue_ = {}; }

  // A read of nothing returns once a data frame has begun; reader() then
  // takes that message.
  void awaitMessage() {
    // Not a null pointer: Beast's UTF-8 check does arithmetic on it even
    // for no bytes.
    static char nothing;
    ws_.async_read_some(asio::mutable_buffer(&nothing, 0),
                        asio::bind_allocator(ExactAllocator<void>(), [c = self()](error_code ec, std::size_t) {
                          spawn(c->ws_.get_executor(), c->reader(ec));
                        }));
  }
  // Until the next ping or pong deadline; offers, a close and closeConn()
  // cancel the wait. writer() then does what woke it.
  void sleep() {
    auto& wake = send.wakeTimer();
    wake.expires_at(std::min(nextPing_, livenessDue()));
    wake.async_wait(asio::bind_allocator(
        ExactAllocator<void>(), [c = self()](error_code ec) { spawn(c->ws_.get_executor(), c->writer(ec)); }));
  }

  asio::awaitable<void> reader(error_code ec);
  asio::awaitable<void> writer(error_code woke);
  asio::awaitable<error_code> writeWithDeadline(std::string_view text, bool ping);

  Ws ws_;
  LoopTimer writeTimer_;
  OpenSlot slot_;  // this connection's place among its address's
  const ConnectionSettings& settings_;
  Clock::time_point readDeadline_;
  Clock::time_point nextPing_;
  Clock::time_point writeDue_;  // of the write under way; none when zero
  bool writeTimerSet_ = false;
  bool handingOver_ = false;
  bool stopped_ = false;
  const bool edge_;  // false for a client relayed by another node, which pings it itself
};

template <class Next>
void WsClient<Next>::startWriteTimer(Clock::time_point at) {
  writeTimerSet_ = true;
  writeTimer_.expires_at(at);
  std::weak_ptr<Client> weak = shared_from_this();
  writeTimer_.async_wait([weak](const error_code& ec) {
    auto c = std::static_pointer_cast<WsClient>(weak.lock());
    if (!c) return;
    c->writeTimerSet_ = false;
    // Cancelled by closeConn(), or no write under way: the next write sets it.
    if (ec || c->writeDue_ == Clock::time_point{} || !c->checkLiveness()) return;
    if (Clock::now() >= c->writeDue_) {
      metrics::dropped(metrics::Dropped::WriteTimeout);
      c->closeConn();
    }
    else
      c->startWriteTimer(std::min(c->writeDue_, c->livenessDue()));
  });
}

template <class Next>
asio::awaitable<void> WsClient<Next>::reader(error_code ec) {
  auto keep = self();
  if (!ec) {
    beast::flat_buffer buffer;
    if (!ws_.is_message_done()) std::tie(ec, std::ignore) = co_await ws_.async_read(buffer, tuple_awaitable);
    if (!ec) {
      std::string msg = beast::buffers_to_string(buffer.data());
      ++metrics::loop.messagesIn;
      metrics::loop.bytesIn += msg.size();
      normalizeIncoming(msg);
      if (std::shared_ptr<MessageSink> sink = messages) {
        // Named first: g++ 12 mishandles some temporaries inside co_await.
        ClientMessage cm{keep, std::move(msg)};
        const auto began = Clock::now();
        handingOver_ = true;
        co_await sink->deliver(std::move(cm));
        handingOver_ = false;
        readDeadline_ += Clock::now() - began;
      }
      awaitMessage();
      co_return;
    }
  }
  if (ec == websocket::error::closed) {
    if (ws_.reason().code != websocket::close_code::going_away) {
      logging::Printf("Client %d: Got error: %v from ReadMessage.", id,
                      closeErrorText(ws_.reason().code, ws_.reason().reason.c_str()));
    }
  } else if (!stopped_ && isAbruptDrop(ec)) {
    logging::Printf("Client %d: Got error: %v from ReadMessage.", id, closeErrorText(1006, ec.message()));
  }

  gone_ = true;
  if (auto s = sess) co_await s->unregisterClient(keep);
  if (auto m = messages) m->left(keep);
  closeConn();
  logging::Println("readPump of client", id, " has ended.");
}

template <class Next>
asio::awaitable<error_code> WsClient<Next>::writeWithDeadline(std::string_view text, bool ping) {
  armWriteDeadline(Clock::now() + writeWait);
  error_code ec;
  if (ping) {
    std::tie(ec) = co_await ws_.async_ping({}, tuple_awaitable);
  } else {
    ws_.text(true);
    std::tie(ec, std::ignore) = co_await ws_.async_write(asio::buffer(text), tuple_awaitable);
  }
  writeDone();
  co_return ec;
}

template <class Next>
asio::awaitable<void> WsClient<Next>::writer(error_code woke) {
  auto keep = self();
  // Cancelled: an offer, a close or the end of the connection, seen below.
  bool failed = false;
  if (!woke && !stopped_) {
    if (!checkLiveness()) {
      // The reader saw the socket close first; let it end first, as it does
      // whenever something else stops the connection.
      co_await asio::post(ws_.get_executor(), asio::use_awaitable);
    } else if (Clock::now() >= nextPing_) {
      nextPing_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(settings_.pingPeriod);
      if (error_code ec = co_await writeWithDeadline({}, true)) {
        logging::Println("Client", id, "Got error writing ping message:", ec.message());
        failed = true;
      }
    }
  }
  while (!failed && !stopped_) {
    if (!send.empty()) {
      std::string text = send.pop();
      // Whatever piled up meanwhile goes out in the same text message.
      const std::size_t more = send.size();
      for (std::size_t n = more; n > 0; --n) appendMessage(text, send.pop());
      metrics::loop.messagesOut += more + 1;
      metrics::loop.bytesOut += text.size();
      if (!ws_.is_open()) {
        logging::Println("Client", id, "Got write error:", "websocket: connection is not open");
        break;
      }
      error_code ec = co_await writeWithDeadline(text, false);
      if (ec) {
        logging::Println("Client", id, "Got error on close:", ec.message());
        break;
      }
      continue;
    }
    if (send.closed()) {
      armWriteDeadline(Clock::now() + writeWait);
      websocket::close_reason why;
      if (goingAway_) why = websocket::close_code::going_away;
      co_await ws_.async_close(why, tuple_awaitable);
      writeDone();
      logging::Println("Client", id, "Send channel has been closed.");
      break;
    }
    sleep();
    co_return;
  }
  // Later offers are dropped rather than queued for a writer that is gone.
  send.close();
  closeConn();
  logging::Println("writePump of client", id, "has ended.");
}

template <class Next>
asio::awaitable<void> serveWsImpl(Pool& pool, Next stream, http::request<http::string_body> req,
                                  std::string remote, OpenSlot slot, const ConnectionSettings& settings,
                                  bool fromNode) {
  logging::Println("Got client request");
  std::string origin(req[http::field::origin]);
  const std::string relayedLogin = fromNode ? std::string(req[cluster::LoginHeader]) : std::string();
  std::string host(req[http::field::host]);
  if (!checkOrigin(origin, host, settings.allowedOrigins)) {
    logging::Println("websocket: origin not allowed:", origin);
    metrics::refused(metrics::Refused::Origin);
    http::response<http::string_body> res{http::status::forbidden, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "Forbidden\n";
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(stream, res, tuple_awaitable);
    error_code ec;
    socketOf(stream).shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    co_return;
  }

  websocket::stream<Next> ws(std::move(stream));
  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = writeWait;
  opt.idle_timeout = websocket::stream_base::none();
  opt.keep_alive_pings = false;
  ws.set_option(opt);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.erase(http::field::server); }));
  ws.write_buffer_bytes(4096);
  ws.read_message_max(static_cast<std::size_t>(settings.maxMessageSize));
  auto [ec] = co_await ws.async_accept(req, tuple_awaitable);
  if (ec) {
    logging::Println("websocket:", ec.message());
    metrics::refused(metrics::Refused::Handshake);
    co_return;
  }
  ++metrics::loop.connections;
  if constexpr (!std::is_same_v<Next, LoopSocket>) beast::get_lowest_layer(ws).expires_never();

  std::int32_t id = ++CID;
  auto client = std::make_shared<WsClient<Next>>(id, std::move(ws), std::move(slot), settings, !fromNode);
  client->remote = remote;
  // A relayed client is known by the login it proved to its own node; only
  // a node, which has shown the secret, speaks for it.
  if (fromNode) client->login = cluster::loginFromHeader(relayedLogin);
  client->messages = pool.initSink();
  client->start();
  logging::Println("Started read- and writePump of client", id, "(IP:", remote, ")");
  client->send.offer(connectMessage(ProtocolVersion, settings.maxMsgSize, settings.accounts));
  logging::Println("Send connect message to  client", id);
}

}  // namespace server::clientimpl
