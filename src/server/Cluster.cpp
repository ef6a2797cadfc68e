// The cluster's settings and the relay to the node that owns a session.
#include "server/Cluster.h"

#include <openssl/crypto.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <fstream>
#include <sstream>

#include "logging/Logger.h"
#include "server/Framing.h"
#include "server/Tasks.h"

namespace server::cluster {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

struct State {
  bool on = false;
  std::string url, address, path, secret;
};

State& state() {
  static State s;
  return s;
}

// How long a connection to another node may take, handshake included.
constexpr auto connectLimit = std::chrono::seconds(5);
// Messages of one client waiting for the owner; more means the owner does
// not keep up, and the client goes as one whose queue is full.
constexpr std::size_t relayBacklog = OutQueue::Capacity;

std::string trim(std::string s) {
  auto sp = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && sp(s.back())) s.pop_back();
  std::size_t b = 0;
  while (b < s.size() && sp(s[b])) ++b;
  return s.substr(b);
}

// ws://host:port[/path] -> host:port and path ("/" when none).
bool splitUrl(const std::string& url, std::string& address, std::string& path) {
  const std::string scheme = "ws://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  std::string rest = url.substr(scheme.size());
  std::size_t slash = rest.find('/');
  address = rest.substr(0, slash);
  path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return false;
  for (std::size_t i = colon + 1; i < address.size(); ++i)
    if (address[i] < '0' || address[i] > '9') return false;
  return true;
}

}  // namespace

std::string configure(const std::string& url, const std::string& secretFile) {
  State s;
  s.url = url;
  if (!splitUrl(url, s.address, s.path)) return "ClusterUrl must read ws://HOST:PORT[/PATH]: " + url;
  if (secretFile.empty()) return "a cluster needs ClusterKeyFile, the file with the nodes' shared secret";
  std::ifstream in(secretFile);
  if (!in) return "ClusterKeyFile " + secretFile + " cannot be read";
  std::stringstream text;
  text << in.rdbuf();
  s.secret = trim(text.str());
  if (s.secret.size() < 32) return "the secret in ClusterKeyFile " + secretFile + " is shorter than 32 characters";
  if (s.secret.find_first_of("\r\n") != std::string::npos)
    return "the secret in ClusterKeyFile " + secretFile + " must be one line";
  s.on = true;
  state() = std::move(s);
  return {};
}

bool on() { return state().on; }
const std::string& nodeUrl() { return state().url; }
const std::string& listenAddress() { return state().address; }
const std::string& listenPath() { return state().path; }

bool secretMatches(std::string_view given) {
  const std::string& secret = state().secret;
  if (secret.empty()) return false;
  // Compared over the secret's length whatever arrives, so the time taken
  // tells nothing about how much of it was right.
  std::string padded(given.substr(0, secret.size()));
  padded.resize(secret.size(), '\0');
  const bool same = CRYPTO_memcmp(padded.data(), secret.data(), secret.size()) == 0;
  return same && given.size() == secret.size();
}

namespace {

// Names may hold any character; a header value may not.
std::string hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool unhex(std::string_view s, std::string& out) {
  if (s.size() % 2) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out.clear();
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int hi = val(s[i]), lo = val(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

}  // namespace

std::string loginHeader(const Login& login) { return hex(login.name) + "." + hex(login.tokenHash); }

std::unique_ptr<Login> loginFromHeader(std::string_view value) {
  const std::size_t dot = value.find('.');
  if (value.empty() || dot == std::string_view::npos) return nullptr;
  auto login = std::make_unique<Login>();
  if (!unhex(value.substr(0, dot), login->name) || !unhex(value.substr(dot + 1), login->tokenHash) ||
      login->name.empty())
    return nullptr;
  return login;
}

// ------------------------------------------------------------ Relay

Relay::Relay(Ws ws, std::shared_ptr<Client> client, std::string url)
    : ws_(std::move(ws)), client_(client), url_(std::move(url)), out_(ws_.get_executor()) {}

asio::awaitable<std::shared_ptr<Relay>> Relay::open(std::string url, std::shared_ptr<Client> client,
                                                    std::shared_ptr<std::string> why) {
  std::string address, path;
  if (!splitUrl(url, address, path)) {
    *why = "not a node address: " + url;
    co_return nullptr;
  }
  const std::size_t colon = address.rfind(':');
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, tuple_awaitable);
  if (rec) {
    *why = rec.message();
    co_return nullptr;
  }
  beast::tcp_stream stream(ex);
  stream.expires_after(connectLimit);
  auto [cec, ep] = co_await stream.async_connect(endpoints, tuple_awaitable);
  if (cec) {
    *why = cec.message();
    co_return nullptr;
  }
  error_code nd;
  stream.socket().set_option(tcp::no_delay(true), nd);
  Ws ws(std::move(stream));
  const std::string secret = state().secret, remote = client->remote;
  const std::string login = client->login ? loginHeader(*client->login) : std::string();
  ws.set_option(websocket::stream_base::decorator([secret, remote, login](websocket::request_type& req) {
    req.set(SecretHeader, secret);
    req.set(RemoteHeader, remote);
    if (!login.empty()) req.set(LoginHeader, login);
  }));
  auto [hec] = co_await ws.async_handshake(address, path, tuple_awaitable);
  if (hec) {
    *why = hec.message();
    co_return nullptr;
  }
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = connectLimit;
  opt.idle_timeout = websocket::stream_base::none();
  opt.keep_alive_pings = false;
  ws.set_option(opt);
  ws.read_message_max(0);  // the owner's answers are as long as it makes them
  co_return std::make_shared<Relay>(std::move(ws), std::move(client), std::move(url));
}

void Relay::start(std::string first) {
  out_.offer(std::move(first));
  auto ex = ws_.get_executor();
  spawn(ex, reader());
  spawn(ex, writer());
}

asio::awaitable<void> Relay::deliver(ClientMessage msg) {
  if (!closed_ && out_.size() >= relayBacklog) {
    logging::Println("Client", msg.client->id, "relay to", url_, "is backed up; closing the connection.");
    msg.client->closeConn();
    close();
    co_return;
  }
  out_.offer(std::move(msg.message));
  co_return;
}

void Relay::close() {
  if (closed_) return;
  closed_ = true;
  out_.close();
  error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
}

asio::awaitable<void> Relay::reader() {
  auto self = shared_from_this();
  bool first = true;
  error_code ec;
  for (;;) {
    beast::flat_buffer buffer;
    std::tie(ec, std::ignore) = co_await ws_.async_read(buffer, tuple_awaitable);
    if (ec) break;
    std::string text = beast::buffers_to_string(buffer.data());
    if (first) {
      // The owner greets its new connection as any; the client was greeted
      // here already. What it sent along in the same text goes on.
      first = false;
      if (!dropFirstMessage(text)) continue;
    }
    auto c = client_.lock();
    if (!c || c->gone()) break;
    if (!c->answer(std::move(text))) break;  // the client does not read: it was dropped
  }
  const bool goingAway = ec == websocket::error::closed && ws_.reason().code == websocket::close_code::going_away;
  close();
  if (clientLeft_) co_return;
  auto c = client_.lock();
  if (!c || c->gone()) co_return;
  logging::Println("Client", c->id, "relay to", url_, "ended:", ec ? ec.message() : std::string("closed"));
  // The owner sent it away (its stop): so does this node. Otherwise the
  // client goes as a dropped connection goes, and may come back.
  if (goingAway)
    c->goAway();
  else
    c->closeConn();
}

asio::awaitable<void> Relay::writer() {
  auto self = shared_from_this();
  for (;;) {
    while (!out_.empty() && !closed_) {
      std::string text = out_.pop();
      ws_.text(true);
      auto [ec, n] = co_await ws_.async_write(asio::buffer(text), tuple_awaitable);
      if (ec) {
        close();
        co_return;
      }
    }
    if (closed_ || out_.closed()) co_return;
    auto& wake = out_.wakeTimer();
    wake.expires_at(LoopTimer::time_point::max());
    co_await wake.async_wait(tuple_awaitable);
  }
}

}  // namespace server::cluster
