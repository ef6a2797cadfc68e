// The server binary running in the background, and a WebSocket test client.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace e2e {

using namespace std::chrono_literals;

// A test's helper thread, joined on every way out of its scope, a failed
// assertion included: a std::thread still joinable there would end the whole
// run, every later test with it, and leave its servers behind. `stop`, if
// given, tells the thread to end before the join.
class Joined {
 public:
  template <class F>
  explicit Joined(F&& f, std::function<void()> stop = {}) : stop_(std::move(stop)), t_(std::forward<F>(f)) {}
  Joined(Joined&&) = default;
  Joined& operator=(Joined&&) = delete;
  ~Joined() { join(); }
  void join() {
    if (!t_.joinable()) return;
    if (stop_) stop_();
    t_.join();
  }

 private:
  std::function<void()> stop_;
  std::thread t_;
};

// Raises this process's open-file limit to its hard limit, for tests that
// hold many connections.
void raiseFileLimit();

// A loopback port that was free a moment ago.
int freePort();

// The binary started in a fresh working directory, killed on destruction.
class Server {
 public:
  // `args` come after the service URL flag; `prepare` may put files into the
  // directory before the start. With `url` empty the URL flag is left out.
  // `env` ("NAME=value") is added to the inherited environment. With
  // `runAs` set the server runs as that user (and its group), which needs
  // root; `prepare` then has to make the directory theirs. A `port` other
  // than 0 is used instead of a free one (a node restarted at its address).
  explicit Server(std::vector<std::string> args = {},
                  std::function<void(const TempDir&)> prepare = {},
                  std::string url = "default", std::vector<std::string> env = {},
                  std::optional<uid_t> runAs = std::nullopt, int port = 0);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  const TempDir& dir() const { return dir_; }
  // The log file's contents.
  std::string log() const;
  // Waits until the log contains `text`; false after the time-out.
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = 5s) const;
  bool running();
  // Standard output and error so far.
  std::string out() const;
  std::string err() const;
  // Sends a signal and waits for the exit; returns the wait status.
  int stop(int sig);
  // Sends a signal and returns at once.
  void signal(int sig);
  pid_t pid() const { return pid_; }
  // The wait status once the process has ended, or nothing after the time-out.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The server binary under test: LEXADO_SERVER_BINARY when set, else the one
// built beside the tests.
std::string serverBinary();

// A start that is expected to fail: the binary run to its end in `dir` on a
// free port, with `args` after the service URL flag. Killed after `timeout`.
RunResult runServer(const TempDir& dir, const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout = 10s);

struct Frame {
  bool ok = false;            // a message was read
  std::string text;           // its payload
  bool binary = false;
  std::string error;          // why reading ended
  int closeCode = -1;         // the server's close code, when it sent one
};

struct ConnectOptions {
  std::string path = "/lexado";
  std::map<std::string, std::string> headers;
  bool tls = false;
  bool answerPings = true;  // read() replies to pings; false never reads them
  std::string source;       // the local address to connect from, e.g. "127.0.0.2"
};

// A synchronous client; every operation has a time-out.
class WsClient {
 public:
  WsClient();
  ~WsClient();

  // Connects and upgrades. Returns the HTTP status of the answer (101 on
  // success).
  int connect(int port, const ConnectOptions& opts = {});
  // Shrinks the socket's buffers before connecting: the server's writes stall
  // while this client does not read, and raw writes show what the server took.
  void smallReceiveBuffer() { smallRcv_ = true; }
  // Reads the next data message.
  Frame read(std::chrono::milliseconds timeout = 5s);
  // Reads data messages until one arrives, splitting coalesced ones at
  // newline bytes into the queue.
  std::optional<std::string> next(std::chrono::milliseconds timeout = 5s);
  bool send(const std::string& text, bool binary = false);
  bool close(int code = 1000);
  // Sends raw bytes on the socket below the WebSocket layer.
  bool sendRaw(const std::string& bytes);
  // A duplicate of the socket's descriptor, for writing from another thread.
  int dupHandle();
  int pingsSeen() const { return pings_; }
  // Every message next() has returned, in order.
  const std::vector<std::string>& seen() const { return seen_; }
  const std::string& responseBody() const { return body_; }

 private:
  template <class Op>
  bool runFor(std::chrono::milliseconds timeout, Op&& start);

  boost::asio::io_context ioc_;
  boost::asio::ssl::context ssl_{boost::asio::ssl::context::tls_client};
  std::unique_ptr<boost::beast::websocket::stream<boost::beast::tcp_stream>> ws_;
  std::unique_ptr<
      boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>>
      wss_;
  boost::beast::flat_buffer buf_;
  std::vector<std::string> pending_;
  std::vector<std::string> seen_;
  int pings_ = 0;
  bool smallRcv_ = false;
  bool reading_ = false;
  bool readDone_ = false;
  boost::system::error_code readEc_;
  std::string body_;
};

// A member of a flat message: the text of a string, the source of a number.
std::string field(const std::string& msg, const std::string& key);

// Rows of a query on the server's recording file, as the sqlite3 shell
// prints them (errors included).
std::string sqlite(const Server& s, const std::string& sql);

// Reads messages until one contains `part`; nothing after `max` messages or
// a time-out.
std::optional<std::string> until(WsClient& c, const std::string& part, int max = 30);

// Two clients seated in a new session by seat(), their game dealt.
struct Pair {
  WsClient c[2];
  std::string session;
  int active = -1;  // the board that moves first
  WsClient& mover() { return c[active]; }
};

// Connects both clients of `p` with `opts`, opens a session for `name0` and
// joins `name1` to it; fails the test when the game is not dealt to both.
void seat(Pair& p, const Server& s, const std::string& name0, const std::string& name1,
          const ConnectOptions& opts = {});

// The contents of a gzip file, empty when it cannot be read.
std::string gunzip(const std::string& path);

// Makes a self-signed certificate and key in `dir` (cert.pem, key.pem).
void makeCertificate(const std::string& dir);

// A message of exactly `n` bytes that is not valid JSON.
std::string filler(std::size_t n);

}  // namespace e2e
