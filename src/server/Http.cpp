#include "server/Http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "logging/Logger.h"
#include "server/Pool.h"
#include "server/Tasks.h"
#include "server/client.h"

namespace server {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr auto tlsHandshakeTimeout = std::chrono::seconds(10);

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

template <class Stream>
asio::awaitable<void> serveHttp(Stream stream, std::string path, Pool& pool, std::string remote) {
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

asio::awaitable<void> handleConnection(tcp::socket sock, std::string path, Pool& pool,
                                       asio::ssl::context* tls) {
  error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) co_return;
  std::string remote = endpointText(ep);
  beast::tcp_stream stream(std::move(sock));
  if (!tls) {
    co_await serveHttp(std::move(stream), std::move(path), pool, std::move(remote));
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> s(std::move(stream), *tls);
  beast::get_lowest_layer(s).expires_after(tlsHandshakeTimeout);
  auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
  if (hec) co_return;
  beast::get_lowest_layer(s).expires_never();
  co_await serveHttp(std::move(s), std::move(path), pool, std::move(remote));
}

// Errors after which accepting again makes sense (descriptor exhaustion, a
// peer that vanished before it was accepted).
bool temporary(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE || ec == asio::error::connection_reset;
}

}  // namespace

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
    error_code nd;
    sock.set_option(tcp::no_delay(true), nd);
    spawn(acc_.get_executor(), handleConnection(std::move(sock), path_, pool_, tls_));
  }
}

}  // namespace server
