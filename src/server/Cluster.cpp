// The cluster's settings and the relay to the node that owns a session.
#include "server/Cluster.h"

#include <openssl/crypto.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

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
namespace ssl = asio::ssl;

namespace {

struct State {
  bool on = false;
  std::string url, address, path, secret;
  // Set for a wss:// cluster: the listener's side and the relay's.
  std::unique_ptr<ssl::context> server, client;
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

// host:port with a numeric port.
bool validAddress(const std::string& address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return false;
  for (std::size_t i = colon + 1; i < address.size(); ++i)
    if (address[i] < '0' || address[i] > '9') return false;
  return true;
}

// ws://host:port[/path] or wss://... -> host:port, path ("/" when none)
// and whether it is TLS.
bool splitUrl(const std::string& url, std::string& address, std::string& path, bool& secure) {
  std::string rest;
  if (url.rfind("ws://", 0) == 0) {
    secure = false;
    rest = url.substr(5);
  } else if (url.rfind("wss://", 0) == 0) {
    secure = true;
    rest = url.substr(6);
  } else {
    return false;
  }
  std::size_t slash = rest.find('/');
  address = rest.substr(0, slash);
  path = slash == std::string::npos ? "/" : rest.substr(slash);
  return validAddress(address);
}

std::unique_ptr<ssl::context> tlsContext(ssl::context::method method) {
  auto ctx = std::make_unique<ssl::context>(method);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  return ctx;
}

// Both sides show the node's certificate and accept only a peer whose
// certificate the cluster's CA signed; "" or what is wrong.
std::string loadTls(const Settings& in, State& s) {
  std::string missing;
  const std::pair<const char*, const std::string*> files[] = {
      {"ClusterCert", &in.cert}, {"ClusterKey", &in.key}, {"ClusterCA", &in.ca}};
  for (const auto& [name, value] : files)
    if (value->empty()) missing += std::string(missing.empty() ? "" : ", ") + name;
  if (!missing.empty())
    return "a wss:// ClusterUrl needs ClusterCert, ClusterKey and ClusterCA (the node's certificate, its key and "
           "the CA that signed every node's certificate); missing: " + missing;
  auto server = tlsContext(ssl::context::tls_server);
  auto client = tlsContext(ssl::context::tls_client);
  for (ssl::context* ctx : {server.get(), client.get()}) {
    error_code ec;
    ctx->load_verify_file(in.ca, ec);
    if (ec) return "ClusterCA " + in.ca + " cannot be read: " + ec.message();
    ctx->use_certificate_chain_file(in.cert, ec);
    if (ec) return "ClusterCert " + in.cert + " cannot be read: " + ec.message();
    ctx->use_private_key_file(in.key, ssl::context::pem, ec);
    if (ec) return "ClusterKey " + in.key + " cannot be used with ClusterCert " + in.cert + ": " + ec.message();
  }
  // A node that shows no certificate is turned away in the handshake,
  // before its request (and the secret in it) is read.
  server->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  client->set_verify_mode(ssl::verify_peer);
  s.server = std::move(server);
  s.client = std::move(client);
  return {};
}

}  // namespace

std::string configure(const Settings& in) {
  State s;
  s.url = in.url;
  bool secure = false;
  if (!splitUrl(in.url, s.address, s.path, secure))
    return "ClusterUrl must read ws://HOST:PORT[/PATH] or wss://HOST:PORT[/PATH]: " + in.url;
  if (!in.listen.empty()) {
    if (!validAddress(in.listen)) return "ClusterListen must read HOST:PORT: " + in.listen;
    s.address = in.listen;
  }
  if (in.secretFile.empty()) return "a cluster needs ClusterKeyFile, the file with the nodes' shared secret";
  std::ifstream file(in.secretFile);
  if (!file) return "ClusterKeyFile " + in.secretFile + " cannot be read";
  std::stringstream text;
  text << file.rdbuf();
  s.secret = trim(text.str());
  if (s.secret.size() < 32) return "the secret in ClusterKeyFile " + in.secretFile + " is shorter than 32 characters";
  if (s.secret.find_first_of("\r\n") != std::string::npos)
    return "the secret in ClusterKeyFile " + in.secretFile + " must be one line";
  if (secure) {
    if (std::string err = loadTls(in, s); !err.empty()) return err;
  } else if (!in.cert.empty() || !in.key.empty() || !in.ca.empty()) {
    // Whoever set them expects TLS; ws:// would carry the secret in clear.
    return "ClusterCert, ClusterKey and ClusterCA need a wss:// ClusterUrl, not " + in.url;
  }
  s.on = true;
  state() = std::move(s);
  return {};
}

bool on() { return state().on; }
const std::string& nodeUrl() { return state().url; }
const std::string& listenAddress() { return state().address; }
const std::string& listenPath() { return state().path; }
ssl::context* listenerTls() { return state().server.get(); }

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

namespace {

template <class Ws>
class RelayOn final : public Relay, public std::enable_shared_from_this<RelayOn<Ws>> {
 public:
  RelayOn(Ws ws, std::shared_ptr<Client> client, std::string url)
      : ws_(std::move(ws)), client_(client), url_(std::move(url)), out_(ws_.get_executor()) {}

  void start(std::string first) override;
  asio::awaitable<void> deliver(ClientMessage msg) override;
  void left(const std::shared_ptr<Client>&) override {
    clientLeft_ = true;
    close();
  }

 private:
  asio::awaitable<void> reader();
  asio::awaitable<void> writer();
  void close();

  Ws ws_;
  std::weak_ptr<Client> client_;
  std::string url_;
  OutQueue out_;
  bool closed_ = false;
  bool clientLeft_ = false;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The upgrade, common to both: the secret and the client's address and
// login go in its headers.
template <class Ws>
asio::awaitable<std::shared_ptr<Relay>> upgrade(Ws ws, std::string address, std::string path, std::string url,
                                                std::shared_ptr<Client> client, std::shared_ptr<std::string> why) {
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
  co_return std::make_shared<RelayOn<Ws>>(std::move(ws), std::move(client), std::move(url));
}

}  // namespace

asio::awaitable<std::shared_ptr<Relay>> Relay::open(std::string url, std::shared_ptr<Client> client,
                                                    std::shared_ptr<std::string> why) {
  std::string address, path;
  bool secure = false;
  if (!splitUrl(url, address, path, secure)) {
    *why = "not a node address: " + url;
    co_return nullptr;
  }
  // Either side without TLS would see the secret cross in clear, or send
  // it so: nodes of a wss:// cluster and of a ws:// one do not mix.
  ssl::context* tls = state().client.get();
  if (secure && !tls) {
    *why = "the node speaks TLS, and this one has no ClusterCA, ClusterCert and ClusterKey";
    co_return nullptr;
  }
  if (!secure && tls) {
    *why = "the node does not speak TLS, and this one sends the secret only over TLS";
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
  if (!secure) {
    PlainWs ws(std::move(stream));
    co_return co_await upgrade(std::move(ws), std::move(address), std::move(path), std::move(url), std::move(client),
                               why);
  }
  beast::ssl_stream<beast::tcp_stream> s(std::move(stream), *tls);
  // The owner must show a certificate of the cluster's CA for the very
  // name or address in its URL; only then does the secret go.
  error_code ipc;
  asio::ip::make_address(host, ipc);
  if (ipc) SSL_set_tlsext_host_name(s.native_handle(), host.c_str());
  s.set_verify_callback(ssl::host_name_verification(host));
  auto [tec] = co_await s.async_handshake(ssl::stream_base::client, tuple_awaitable);
  if (tec) {
    *why = "TLS: " + tec.message();
    co_return nullptr;
  }
  TlsWs ws(std::move(s));
  co_return co_await upgrade(std::move(ws), std::move(address), std::move(path), std::move(url), std::move(client), why);
}

template <class Ws>
void RelayOn<Ws>::start(std::string first) {
  out_.offer(std::move(first));
  auto ex = ws_.get_executor();
  spawn(ex, reader());
  spawn(ex, writer());
}

template <class Ws>
asio::awaitable<void> RelayOn<Ws>::deliver(ClientMessage msg) {
  if (!closed_ && out_.size() >= relayBacklog) {
    logging::Println("Client", msg.client->id, "relay to", url_, "is backed up; closing the connection.");
    msg.client->closeConn();
    close();
    co_return;
  }
  out_.offer(std::move(msg.message));
  co_return;
}

template <class Ws>
void RelayOn<Ws>::close() {
  if (closed_) return;
  closed_ = true;
  out_.close();
  error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
}

template <class Ws>
asio::awaitable<void> RelayOn<Ws>::reader() {
  auto self = this->shared_from_this();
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

template <class Ws>
asio::awaitable<void> RelayOn<Ws>::writer() {
  auto self = this->shared_from_this();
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
