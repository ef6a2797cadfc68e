/*
 * Starts a real server as a child process in a temporary directory and talks to it over WebSocket
 * from test code that simply blocks. The server side is up once its port accepts a connection, and
 * what it wrote is read back from files in that directory. The client side is asynchronous
 * underneath: a call starts an operation and turns the client's own io_context until a flag is set
 * or time runs out, so handlers run only inside such calls. Connecting comes first, because it
 * creates the one stream, plain or TLS, that later calls choose between.
 */
#include "harness.h"

#include <grp.h>
#include <sys/prctl.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace e2e {

// Only the soft limit moves, up to the hard one, which needs no privilege. Servers started
// afterwards inherit it through fork and exec.
void raiseFileLimit() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

// Port 0 lets the kernel choose. The acceptor closes on return, so the server can bind the number
// itself.
int freePort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

namespace {

// The probe connects and hangs up at once, so the server sees one short connection without a
// request. Any error counts as not open.
bool portOpen(int port) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  return !ec;
}

// A file that does not exist yet reads as empty, which lets the log be polled before the server
// has created it.
std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

std::string serverBinary() {
  // Another build of the server, e.g. the one that wrote golden transcripts.
  const char* binary = std::getenv("LEXADO_SERVER_BINARY");
  return binary ? binary : LEXADO_BINARY;
}

RunResult runServer(const TempDir& dir, const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  std::vector<std::string> argv{"-ServerUrl=ws://127.0.0.1:" + std::to_string(freePort()) + "/lexado"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opts;
  opts.timeout = timeout;
  return run(serverBinary(), argv, dir.path(), opts);
}

// `prepare` runs before the fork, so whatever it puts into the directory is there when the server
// starts. An empty `url` passes no -ServerUrl at all; the server must then learn port_ some other
// way, since the wait below probes that port.
Server::Server(std::vector<std::string> args, std::function<void(const TempDir&)> prepare,
               std::string url, std::vector<std::string> env, std::optional<uid_t> runAs, int port) {
  port_ = port ? port : freePort();
  if (prepare) prepare(dir_);
  std::vector<std::string> argv{serverBinary()};
  if (url == "default") url = "ws://127.0.0.1:PORT/lexado";
  if (!url.empty()) {
    auto p = url.find("PORT");
    if (p != std::string::npos) url.replace(p, 4, std::to_string(port_));
    argv.push_back("-ServerUrl=" + url);
  }
  for (auto& a : args) argv.push_back(a);

  std::string outPath = dir_ / "stdout.txt", errPath = dir_ / "stderr.txt";
  // Built before the fork: the child only calls what is safe there.
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Should this test program end abruptly, its servers end with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that ends after the prctl call. One that ended before
    // it shows as a changed parent pid.
    if (::getppid() != parent) _exit(127);
    // Relative paths of the server, such as log/lexado.log, land in the test's own directory this
    // way.
    if (::chdir(dir_.path().c_str()) != 0) _exit(127);
    // The output files are opened before the user changes, so the new user needs no right to
    // create them.
    int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // Groups and group id go first: once the user id is given up, the process may no longer change
    // them. The one number serves as both user and group.
    if (runAs && (::setgroups(0, nullptr) != 0 || ::setgid(*runAs) != 0 || ::setuid(*runAs) != 0)) _exit(126);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execve(cargv[0], cargv.data(), envp.data());
    // Reached only when execve fails.
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (portOpen(port_)) return;
    // A server that has already exited will not open its port, so the rest of the 15 seconds is
    // not waited out.
    if (!running()) break;
    std::this_thread::sleep_for(20ms);
  }
  // Left to the tests: a server that did not come up shows in its outputs.
}

Server::~Server() {
  if (pid_ > 0) stop(SIGKILL);
}

// Finding the server ended also reaps it and drops its exit status: a later waitExit() returns
// nothing and stop() returns -1. Use waitExit() where the status matters.
bool Server::running() {
  if (pid_ <= 0) return false;
  int st;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// Returns the raw wait status, to be taken apart with WIFEXITED and its relatives, or -1 when the
// child was already reaped. The wait has no time limit, so a signal the server may ignore is
// better sent with signal() and followed by waitExit().
int Server::stop(int sig) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
  return st;
}

void Server::signal(int sig) {
  // After reaping pid_ is -1, and kill() with -1 would signal every process this user may reach.
  if (pid_ > 0) ::kill(pid_, sig);
}

// Nothing is returned both on a time-out and when the child was reaped earlier; running() tells
// the two apart.
std::optional<int> Server::waitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return st;
    }
    // Checked after waitpid, so even a zero timeout looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

std::string Server::log() const { return readFile(dir_ / "log/lexado.log"); }
std::string Server::out() const { return readFile(dir_ / "stdout.txt"); }
std::string Server::err() const { return readFile(dir_ / "stderr.txt"); }

// Searches the whole log each time, so text written before the call counts too. The log is read at
// least once, whatever the timeout.
bool Server::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// ------------------------------------------------------------ client

WsClient::WsClient() { ssl_.set_verify_mode(asio::ssl::verify_none); }
WsClient::~WsClient() = default;

// `start` launches one operation whose handler sets `done`. False means the time ran out, and the
// connection is then closed for good, unlike a time-out in read().
template <class Op>
bool WsClient::runFor(std::chrono::milliseconds timeout, Op&& start) {
  bool done = false;
  start(done);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    // An io_context that ran out of work stays stopped until restarted. One step may also serve
    // another handler, such as that of a pending read, hence the loop.
    ioc_.restart();
    ioc_.run_one_until(deadline);
  }
  // The handlers still refer to `done` and to locals of the caller. Closing the socket aborts the
  // operation, and the extra run lets those handlers finish while the variables exist.
  if (!done) {
    error_code ec;
    if (ws_) beast::get_lowest_layer(*ws_).socket().close(ec);
    if (wss_) beast::get_lowest_layer(*wss_).socket().close(ec);
    ioc_.restart();
    ioc_.run_for(2s);
    reading_ = false;
  }
  return done;
}

// Where the server answered the upgrade, its HTTP status is the result: 101 when accepted,
// otherwise the code of the refusal, whose text is kept in body_.
int WsClient::connect(int port, const ConnectOptions& opts) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  std::string host = "127.0.0.1:" + std::to_string(port);
  websocket::response_type res;
  error_code result = asio::error::timed_out;
  // Holds a copy of the options, because the stream keeps the decorator after this call has
  // returned.
  auto decorate = [opts](websocket::request_type& req) {
    for (auto& [k, v] : opts.headers) req.set(k, v);
  };
  auto onControl = [this](websocket::frame_type kind, beast::string_view) {
    // Beast answers pings itself and reports them from within a read, so the count grows only
    // while a read is being served.
    if (kind == websocket::frame_type::ping) ++pings_;
  };
  // A source address of its own: the server counts connections per address.
  auto bindSource = [&](tcp::socket& sock) {
    if (opts.source.empty()) return;
    // bind() needs an open socket; the small-buffer case below has opened it already. Source port
    // 0 leaves the choice to the kernel.
    if (!sock.is_open()) sock.open(tcp::v4());
    sock.bind(tcp::endpoint(asio::ip::make_address(opts.source), 0));
  };
  if (opts.tls) {
    wss_ = std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(ioc_, ssl_);
    wss_->set_option(websocket::stream_base::decorator(decorate));
    wss_->control_callback(onControl);
    bindSource(beast::get_lowest_layer(*wss_).socket());
    // TCP connect, TLS handshake and HTTP upgrade run one inside the other and share the five
    // seconds. The first error ends the chain.
    runFor(5s, [&](bool& done) {
      beast::get_lowest_layer(*wss_).async_connect(ep, [&](error_code ec) {
        if (ec) { result = ec; done = true; return; }
        wss_->next_layer().async_handshake(asio::ssl::stream_base::client, [&](error_code ec) {
          if (ec) { result = ec; done = true; return; }
          wss_->async_handshake(res, host, opts.path, [&](error_code ec) {
            result = ec;
            done = true;
          });
        });
      });
    });
  } else {
    ws_ = std::make_unique<websocket::stream<beast::tcp_stream>>(ioc_);
    ws_->set_option(websocket::stream_base::decorator(decorate));
    ws_->control_callback(onControl);
    // Set before connecting, since the segment size and window scaling are settled in the TCP
    // handshake.
    if (smallRcv_) {
      auto& sock = beast::get_lowest_layer(*ws_).socket();
      sock.open(tcp::v4());
      sock.set_option(asio::socket_base::receive_buffer_size(4096));
      sock.set_option(asio::socket_base::send_buffer_size(4096));
      // Small segments keep the server's send buffer, sized from them, small too.
      int mss = 536;
      ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
    }
    bindSource(beast::get_lowest_layer(*ws_).socket());
    runFor(5s, [&](bool& done) {
      beast::get_lowest_layer(*ws_).async_connect(ep, [&](error_code ec) {
        if (ec) { result = ec; done = true; return; }
        ws_->async_handshake(res, host, opts.path, [&](error_code ec) {
          result = ec;
          done = true;
        });
      });
    });
  }
  body_ = res.body();
  if (res.result_int() != 0) return static_cast<int>(res.result_int());
  return result ? 0 : 101;
}

Frame WsClient::read(std::chrono::milliseconds timeout) {
  Frame f;
  // A read that timed out stays pending and is picked up by the next call,
  // so a time-out never costs the connection.
  if (!reading_) {
    reading_ = true;
    readDone_ = false;
    // Writes to members only: it may run during a later call, when the locals of this one are
    // gone.
    auto h = [this](error_code ec, std::size_t) {
      readEc_ = ec;
      readDone_ = true;
    };
    if (wss_) wss_->async_read(buf_, h);
    else ws_->async_read(buf_, h);
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!readDone_ && std::chrono::steady_clock::now() < deadline) {
    ioc_.restart();
    ioc_.run_one_until(deadline);
  }
  if (!readDone_) {
    f.error = "timeout";
    return f;
  }
  reading_ = false;
  if (readEc_) {
    f.error = readEc_.message();
    // The peer's close frame may be followed by a reset; its code still counts.
    auto code = wss_ ? wss_->reason().code : ws_->reason().code;
    if (readEc_ == websocket::error::closed || code != websocket::close_code::none) f.closeCode = code;
    return f;
  }
  f.ok = true;
  f.binary = wss_ ? wss_->got_binary() : ws_->got_binary();
  f.text = beast::buffers_to_string(buf_.data());
  // The next read appends to the buffer, so without this its text would begin with the old
  // message.
  buf_.consume(buf_.size());
  return f;
}

// One frame may carry several messages joined by newlines. They are queued and handed out one per
// call, so the timeout applies only when the queue is empty. A time-out and a closed connection
// both give nothing.
std::optional<std::string> WsClient::next(std::chrono::milliseconds timeout) {
  if (pending_.empty()) {
    Frame f = read(timeout);
    if (!f.ok) return std::nullopt;
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = f.text.find('\n', start);
      // For "ab\ncd" the newline is at 2: "ab" is stored and start becomes 3. Then none is found,
      // the length becomes huge, and substr cuts it at the end, giving "cd".
      pending_.push_back(f.text.substr(start, nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  std::string m = pending_.front();
  pending_.erase(pending_.begin());
  seen_.push_back(m);
  return m;
}

// The text is not copied; it stays valid because runFor() waits for the handler. A read left
// pending may go on beside the write.
bool WsClient::send(const std::string& text, bool binary) {
  error_code result = asio::error::timed_out;
  auto handler = [&](bool& done) {
    return [&](error_code ec, std::size_t) {
      result = ec;
      done = true;
    };
  };
  runFor(10s, [&](bool& d) {
    if (wss_) {
      wss_->binary(binary);
      wss_->async_write(asio::buffer(text), handler(d));
    } else {
      ws_->binary(binary);
      ws_->async_write(asio::buffer(text), handler(d));
    }
  });
  return !result;
}

// True means the closing handshake was completed, not merely that the close frame went out.
bool WsClient::close(int code) {
  error_code result = asio::error::timed_out;
  websocket::close_reason cr(static_cast<std::uint16_t>(code));
  runFor(5s, [&](bool& d) {
    auto h = [&](error_code ec) {
      result = ec;
      d = true;
    };
    if (wss_) wss_->async_close(cr, h);
    else ws_->async_close(cr, h);
  });
  return !result;
}

// Writes below the WebSocket layer, so the caller supplies header and mask of any frame. Plain
// connections only.
bool WsClient::sendRaw(const std::string& bytes) {
  error_code ec;
  if (ws_) asio::write(beast::get_lowest_layer(*ws_).socket(), asio::buffer(bytes), ec);
  else return false;
  return !ec;
}

// The caller owns the duplicate and must close it. Until then the connection stays open, even if
// the client closes its own socket.
int WsClient::dupHandle() {
  return ws_ ? ::dup(beast::get_lowest_layer(*ws_).socket().native_handle()) : -1;
}

// The certificate is self-signed, which the client accepts because it verifies none. The key has
// no passphrase. `dir` stands in single quotes in a shell command, so it must not contain one.
void makeCertificate(const std::string& dir) {
  std::string cmd = "mkdir -p '" + dir + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                    dir + "/key.pem' -out '" + dir +
                    "/cert.pem' -days 2 -subj /CN=127.0.0.1 >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
}

std::string filler(std::size_t n) { return std::string(n, 'x'); }

// A text search, not a JSON parser: it takes the first such key at any depth, and a string value
// ends at the next quote, even an escaped one. A missing key gives "".
std::string field(const std::string& msg, const std::string& key) {
  auto p = msg.find("\"" + key + "\":");
  if (p == std::string::npos) return "";
  // Skips the key, its two quotes and the colon: in {"Active":1} the match is at 1, and 1 + 6 + 3
  // = 10 is the digit.
  p += key.size() + 3;
  if (msg[p] == '"') return msg.substr(p + 1, msg.find('"', p + 1) - p - 1);
  return msg.substr(p, msg.find_first_of(",}]", p) - p);
}

// Messages before the match are consumed. The ten seconds apply to each message, so the whole wait
// can last `max` times as long.
std::optional<std::string> until(WsClient& c, const std::string& part, int max) {
  for (int i = 0; i < max; ++i) {
    auto m = c.next(10s);
    if (!m) return std::nullopt;
    if (m->find(part) != std::string::npos) return m;
  }
  return std::nullopt;
}

// A failed ASSERT leaves only this function, so the caller has to check for a fatal failure before
// using the pair. The order is fixed: the second client can join only with the session id from the
// first one's answer.
void seat(Pair& p, const Server& s, const std::string& name0, const std::string& name1,
          const ConnectOptions& opts) {
  for (WsClient& c : p.c) {
    ASSERT_EQ(c.connect(s.port(), opts), 101);
    ASSERT_TRUE(c.next());
  }
  ASSERT_TRUE(p.c[0].send(R"({"action":"new_session","data":{"info":{"name":")" + name0 + R"("}}})"));
  auto ok = until(p.c[0], R"("status":"ok")");
  ASSERT_TRUE(ok);
  p.session = field(*ok, "session");
  ASSERT_TRUE(p.c[1].send(R"({"action":"join","data":{"session":")" + p.session + R"(","info":{"name":")" + name1 +
                          R"("}}})"));
  auto init = until(p.c[0], R"("type":"init")");
  ASSERT_TRUE(init);
  ASSERT_TRUE(until(p.c[1], R"("type":"init")"));
  p.active = std::stoi(field(*init, "Active"));
}

// A file that cannot be opened gives "". In a damaged one reading stops at the error and what was
// unpacked before it is returned.
std::string gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return {};
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

// The statement stands in double quotes in a shell command: string literals need single quotes,
// and a dollar sign or backtick would be expanded. Error messages of sqlite3 come back as part of
// the result.
std::string sqlite(const Server& s, const std::string& sql) {
  std::string cmd = "sqlite3 '" + (s.dir() / "data/LexadoDB.sqlite") + "' \"" + sql + "\" 2>&1";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

}  // namespace e2e
