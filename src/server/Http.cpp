// The listener and the HTTP side of a connection up to its WebSocket upgrade.
#include "server/Http.h"

#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "logging/Logger.h"
#include "server/Pool.h"
#include "server/Tasks.h"
#include "server/Client.h"

namespace server {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Time from accept until the upgrade request has been read, TLS included.
constexpr auto upgradeDeadline = std::chrono::seconds(10);
// Connections still before their upgrade, from one address and in all.
constexpr int maxPendingPerAddress = 64;
constexpr int maxPendingTotal = 4096;
// Descriptors kept free for the database, the log and its archives.
constexpr std::size_t descriptorHeadroom = 64;

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

template <class Stream>
asio::awaitable<void> serveHttp(Stream stream, std::string path, Pool& pool, std::string remote,
                                std::shared_ptr<UpgradeGate::Slot> slot) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
    if (ec) co_return;
    auto req = parser.release();
    std::string_view target = req.target();
    std::string_view reqPath = target.substr(0, target.find('?'));
    if (reqPath == path) {
      slot.reset();
      // From here the WebSocket's own time-outs apply.
      beast::get_lowest_layer(stream).expires_never();
      co_await serveWs(pool, std::move(stream), std::move(req), remote);
      co_return;
    }
    http::response<http::string_body> res{http::status::not_found, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = "404 page not found\n";
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, tuple_awaitable);
    if (wec || !res.keep_alive()) co_return;
  }
}

asio::awaitable<void> handleConnection(tcp::socket sock, std::string remote, std::string path, Pool& pool,
                                       asio::ssl::context* tls, std::shared_ptr<UpgradeGate::Slot> slot) {
  beast::tcp_stream stream(std::move(sock));
  // Idle, half-sent and trickling requests all end here.
  stream.expires_after(upgradeDeadline);
  if (!tls) {
    co_await serveHttp(std::move(stream), std::move(path), pool, std::move(remote), std::move(slot));
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> s(std::move(stream), *tls);
  auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
  if (hec) co_return;
  co_await serveHttp(std::move(s), std::move(path), pool, std::move(remote), std::move(slot));
}

// Errors after which accepting again makes sense (descriptor exhaustion, a
// peer that vanished before it was accepted).
bool temporary(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE || ec == asio::error::connection_reset;
}

}  // namespace

UpgradeGate::UpgradeGate() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    descriptors_ = static_cast<std::size_t>(rl.rlim_cur);
}

std::shared_ptr<UpgradeGate::Slot> UpgradeGate::admit(const std::string& addr) {
  const char* why = nullptr;
  int& mine = perAddress_[addr];
  if (mine >= maxPendingPerAddress) {
    why = "too many connections before their upgrade from this address";
  } else if (total_ >= maxPendingTotal) {
    why = "too many connections before their upgrade";
  } else if (static_cast<std::size_t>(total_) + liveClients() + descriptorHeadroom >= descriptors_) {
    why = "too many open connections";
  }
  if (why) {
    if (mine == 0) perAddress_.erase(addr);
    refused(addr, why);
    return nullptr;
  }
  ++mine;
  ++total_;
  auto slot = std::make_shared<Slot>();
  slot->gate = this;
  slot->addr = addr;
  return slot;
}

UpgradeGate::Slot::~Slot() {
  auto it = gate->perAddress_.find(addr);
  if (it != gate->perAddress_.end() && --it->second <= 0) gate->perAddress_.erase(it);
  --gate->total_;
}

void UpgradeGate::refused(const std::string& addr, const char* why) {
  // Once per address and minute: a flood must not flood the log as well.
  const auto now = std::chrono::steady_clock::now();
  auto [it, fresh] = lastLogged_.try_emplace(addr, now);
  if (!fresh && now - it->second < std::chrono::minutes(1)) return;
  it->second = now;
  if (lastLogged_.size() > 10000) {
    std::erase_if(lastLogged_, [&](const auto& e) { return now - e.second >= std::chrono::minutes(1); });
  }
  logging::Println("Refused connection from", addr + ":", why);
}

Listener::Listener(asio::io_context& ioc, std::string path, Pool& pool, asio::ssl::context* tls)
    : acc_(ioc), path_(std::move(path)), pool_(pool), tls_(tls) {}

std::string Listener::bind(const std::string& addr) {
  addr_ = addr;
  std::size_t colon = addr.rfind(':');
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  error_code ec;
  tcp::resolver resolver(acc_.get_executor());
  auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec) return "listen tcp " + addr + ": " + ec.message();
  tcp::endpoint ep = results.begin()->endpoint();
  for (const auto& r : results) {  // prefer IPv4, as clients mostly dial it
    if (r.endpoint().address().is_v4()) {
      ep = r.endpoint();
      break;
    }
  }
  if (acc_.open(ep.protocol(), ec) || acc_.set_option(tcp::acceptor::reuse_address(true), ec) ||
      acc_.bind(ep, ec) || acc_.listen(asio::socket_base::max_listen_connections, ec)) {
    return "listen tcp " + addr + ": " + ec.message();
  }
  return {};
}

void Listener::close() {
  closed_ = true;
  error_code ec;
  acc_.close(ec);
}

asio::awaitable<std::string> Listener::run() {
  auto delay = std::chrono::milliseconds(5);
  asio::steady_timer backoff(acc_.get_executor());
  for (;;) {
    auto [ec, sock] = co_await acc_.async_accept(tuple_awaitable);
    if (closed_) co_return "";
    if (ec) {
      if (!temporary(ec)) co_return "accept tcp " + addr_ + ": " + ec.message();
      logging::Println("http: Accept error:", ec.message(), "; retrying in",
                       std::to_string(delay.count()) + "ms");
      backoff.expires_after(delay);
      co_await backoff.async_wait(tuple_awaitable);
      delay = std::min(delay * 2, std::chrono::milliseconds(1000));
      continue;
    }
    delay = std::chrono::milliseconds(5);
    error_code rec;
    auto ep = sock.remote_endpoint(rec);
    if (rec) continue;
    auto slot = gate_.admit(ep.address().to_string());
    if (!slot) continue;  // the socket closes as it goes out of scope
    error_code nd;
    sock.set_option(tcp::no_delay(true), nd);
    spawn(acc_.get_executor(), handleConnection(std::move(sock), endpointText(ep), path_, pool_, tls_, std::move(slot)));
  }
}

}  // namespace server
