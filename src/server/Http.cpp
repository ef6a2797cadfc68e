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
#include "server/Cluster.h"
#include "server/Metrics.h"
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

// Answers a request that is not upgraded and ends the connection.
template <class Stream>
asio::awaitable<void> refuseUpgrade(Stream& stream, unsigned version, http::status status, const char* body) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = body;
  res.keep_alive(false);
  res.prepare_payload();
  co_await http::async_write(stream, res, tuple_awaitable);
  error_code ec;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
}

// The stream lives in the caller's frame, so the pending slot can close it
// from outside; it moves on only at the upgrade, once the slot is dropped.
template <class Stream>
asio::awaitable<void> serveHttp(Stream& stream, std::string path, Pool& pool, std::string addr, std::string remote,
                                UpgradeGate& gate, std::unique_ptr<PendingSlot> slot,
                                const ConnectionSettings& settings, bool nodes) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
    // Evicted: the stream is closed, even if this read got through first.
    if (ec || slot->evicted()) co_return;
    auto req = parser.release();
    if (const Admission admission = admitRequest(req, path, nodes); admission != Admission::NotFound) {
      if (nodes) {
        if (admission == Admission::Refused) {
          gate.logRefusal(addr, "Refused node connection from", "it does not know the cluster's secret");
          co_await refuseUpgrade(stream, req.version(), http::status::forbidden, "Forbidden\n");
          co_return;
        }
        // The client the node relays, for the log and the accounts' limits.
        if (std::string_view of = req[cluster::RemoteHeader]; !of.empty()) remote = std::string(of);
      }
      OpenSlot open = gate.admitUpgrade(addr);
      if (!open) {
        // The address has its limit of WebSocket connections: refused
        // before any of the upgrade's work is done.
        co_await refuseUpgrade(stream, req.version(), http::status::service_unavailable,
                               "Too many connections from your address\n");
        co_return;
      }
      slot.reset();
      // From here the WebSocket's own time-outs apply.
      beast::get_lowest_layer(stream).expires_never();
      co_await serveWs(pool, std::move(stream), std::move(req), remote, std::move(open), settings, nodes);
      co_return;
    }
    http::response<http::string_body> res{http::status::not_found, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = "404 page not found\n";
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, tuple_awaitable);
    if (wec || !res.keep_alive() || slot->evicted()) co_return;
  }
}

asio::awaitable<void> handleConnection(tcp::socket sock, std::string addr, std::string remote, std::string path,
                                       Pool& pool, asio::ssl::context* tls, UpgradeGate& gate,
                                       std::unique_ptr<PendingSlot> slot, const ConnectionSettings& settings,
                                       bool nodes) {
  // Evicted before this task began: the socket closes as it goes.
  if (slot->evicted()) co_return;
  if (!tls) {
    beast::tcp_stream stream(std::move(sock));
    // Idle, half-sent and trickling requests all end here.
    stream.expires_after(upgradeDeadline);
    slot->watch(&stream);
    co_await serveHttp(stream, std::move(path), pool, std::move(addr), std::move(remote), gate, std::move(slot),
                       settings, nodes);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> s(std::move(sock), *tls);
  beast::get_lowest_layer(s).expires_after(upgradeDeadline);
  slot->watch(&beast::get_lowest_layer(s));
  auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
  if (slot->evicted()) co_return;
  if (hec) {
    // A node with a certificate the cluster's CA did not sign, or one
    // without TLS at all, ends here, before its request is read.
    if (nodes) gate.logRefusal(addr, "Refused node connection from", ("TLS handshake failed: " + hec.message()).c_str());
    co_return;
  }
  co_await serveHttp(s, std::move(path), pool, std::move(addr), std::move(remote), gate, std::move(slot), settings,
                     nodes);
}

// Errors after which accepting again makes sense (descriptor exhaustion, a
// peer that vanished before it was accepted).
bool temporary(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE || ec == asio::error::connection_reset;
}

}  // namespace

Admission admitRequest(const http::request<http::string_body>& req, std::string_view path, bool nodes) {
  const std::string_view target = req.target();
  if (target.substr(0, target.find('?')) != path) return Admission::NotFound;
  if (nodes && !cluster::secretMatches(req[cluster::SecretHeader])) return Admission::Refused;
  return Admission::Upgrade;
}

UpgradeGate::UpgradeGate(int openPerAddress) : rank_(maxPendingPerAddress + 1), openPerAddress_(openPerAddress) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    descriptors_ = static_cast<std::size_t>(rl.rlim_cur);
}

AddressLoad& UpgradeGate::loadOf(const std::string& addr) {
  auto [it, fresh] = loads_.try_emplace(addr);
  if (fresh) it->second.addr = &it->first;
  return it->second;
}

void UpgradeGate::forgetIfIdle(AddressLoad& a) {
  if (a.pending == 0 && a.open == 0) loads_.erase(loads_.find(*a.addr));
}

std::unique_ptr<PendingSlot> UpgradeGate::admit(const std::string& addr) {
  const char* why = nullptr;
  AddressLoad& mine = loadOf(addr);
  const bool descriptorsShort =
      static_cast<std::size_t>(total_) + static_cast<std::size_t>(openTotal_) + descriptorHeadroom >= descriptors_;
  metrics::Refused reason{};
  if (mine.pending >= maxPendingPerAddress) {
    why = "too many connections before their upgrade from this address";
    reason = metrics::Refused::AddressPending;
  } else if (total_ >= maxPendingTotal || descriptorsShort) {
    // Room is made only at the cost of an address holding more than this
    // one would: whoever holds fewest always gets in, the top never grows.
    if (top_ > mine.pending) {
      evictOne();
    } else {
      why = total_ >= maxPendingTotal ? "too many connections before their upgrade" : "too many open connections";
      reason = total_ >= maxPendingTotal ? metrics::Refused::PendingTotal : metrics::Refused::Descriptors;
    }
  }
  if (why) {
    metrics::refused(reason);
    forgetIfIdle(mine);
    logOnce(addr, "Refused connection from", why);
    return nullptr;
  }
  auto slot = std::make_unique<PendingSlot>(this, &mine);
  mine.waiting.push_back(*slot);
  if (mine.pending > 0) rank_[mine.pending].erase(rank_[mine.pending].iterator_to(mine));
  ++mine.pending;
  rank_[mine.pending].push_back(mine);
  top_ = std::max(top_, mine.pending);
  ++total_;
  return slot;
}

void UpgradeGate::release(PendingSlot& s) {
  AddressLoad& a = *s.load_;
  s.gate_ = nullptr;
  s.load_ = nullptr;
  a.waiting.erase(a.waiting.iterator_to(s));
  rank_[a.pending].erase(rank_[a.pending].iterator_to(a));
  --a.pending;
  if (a.pending > 0) rank_[a.pending].push_back(a);
  while (top_ > 0 && rank_[top_].empty()) --top_;
  --total_;
  forgetIfIdle(a);
}

void UpgradeGate::evictOne() {
  AddressLoad& victim = rank_[top_].front();
  metrics::refused(metrics::Refused::Evicted);
  // The address goes in the log before evict() may forget it.
  logOnce(*victim.addr, "Closed a connection before its upgrade from",
          "too many connections before their upgrade, and this address holds the most");
  evict(victim.waiting.front());
}

void UpgradeGate::evict(PendingSlot& s) {
  beast::tcp_stream* stream = s.stream_;
  release(s);
  // Its task sees the read or handshake fail, or evicted() as it resumes,
  // and ends; the slot it still owns gives nothing back twice.
  if (stream) stream->close();
}

void UpgradeGate::closePending() {
  while (top_ > 0) evict(rank_[top_].front().waiting.front());
}

OpenSlot UpgradeGate::admitUpgrade(const std::string& addr) {
  AddressLoad& a = loadOf(addr);
  if (openPerAddress_ > 0 && a.open >= openPerAddress_) {
    metrics::refused(metrics::Refused::AddressLimit);
    forgetIfIdle(a);
    logOnce(addr, "Refused connection from", "too many WebSocket connections from this address");
    return {};
  }
  ++a.open;
  ++openTotal_;
  OpenSlot slot;
  slot.gate_ = this;
  slot.load_ = &a;
  return slot;
}

void UpgradeGate::release(OpenSlot& s) {
  AddressLoad& a = *s.load_;
  s.gate_ = nullptr;
  s.load_ = nullptr;
  --a.open;
  --openTotal_;
  forgetIfIdle(a);
}

PendingSlot::~PendingSlot() {
  if (gate_) gate_->release(*this);
}

void OpenSlot::reset() {
  if (gate_) gate_->release(*this);
}

void UpgradeGate::logOnce(const std::string& addr, const char* what, const char* why) {
  // Once per address and minute: a flood must not flood the log as well.
  const auto now = std::chrono::steady_clock::now();
  auto [it, fresh] = lastLogged_.try_emplace(addr, now);
  if (!fresh && now - it->second < std::chrono::minutes(1)) return;
  it->second = now;
  if (lastLogged_.size() > 10000) {
    std::erase_if(lastLogged_, [&](const auto& e) { return now - e.second >= std::chrono::minutes(1); });
  }
  logging::Println(what, addr + ":", why);
}

Listener::Listener(asio::io_context& ioc, std::string path, Pool& pool, asio::ssl::context* tls,
                   const ConnectionSettings& settings, bool nodes)
    : acc_(ioc),
      path_(std::move(path)),
      pool_(pool),
      tls_(tls),
      settings_(settings),
      // One node relays many clients over connections of its own.
      gate_(nodes ? 0 : settings.maxConnsPerAddr),
      nodes_(nodes) {}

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
  // No upgrade may begin once the stop has sent everybody away.
  gate_.closePending();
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
    std::string addr = ep.address().to_string();
    auto slot = gate_.admit(addr);
    if (!slot) continue;  // the socket closes as it goes out of scope
    error_code nd;
    sock.set_option(tcp::no_delay(true), nd);
    spawn(acc_.get_executor(), handleConnection(std::move(sock), std::move(addr), endpointText(ep), path_, pool_,
                                                tls_, gate_, std::move(slot), settings_, nodes_));
  }
}

}  // namespace server
