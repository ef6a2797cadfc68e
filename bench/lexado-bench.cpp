// lexado-bench: plays real games against a running LexadoServer (or one it
// starts itself) and reports moves per second, latency and, given the
// server's pid, its CPU time per move and resident memory.
//
//   lexado-bench [-host 127.0.0.1] [-port 8080] [-path /lexado]
//                [-sessions 50] [-turns moves|full] [-duration 10] [-moves 0]
//                [-idle 0] [-pid PID] [-server PATH [-record [-dburl URI]]] [-scrape PORT] [-json]
//
// -scrape PORT fetches http://HOST:PORT/metrics once a second while it
// measures, as Prometheus would; with -server the server is started with
// its admin listener on that port. A failed scrape counts as an error.
//
// Moves mode: in every session the two players take turns moving one letter
// between their store and their own board; each move must reach both
// players as do_moves with the letter where the mover put it. Full mode adds
// evaluation and an accepted vote for every laid letter, and a new deal when
// a game runs dry. Idle mode holds connections that only answer pings.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Coroutines on one io_context, run by the main thread, play the games or hold the idle
// connections and count into `stats` without locks. parse() fills `opt` first; then main() starts
// or finds the server, takes a baseline sample and spawns the work. A ticker coroutine prints each
// second's figures and stops the loop once stopping() holds. Scraper is the exception: it works on
// its own thread with its own counters, which main() adds to `stats` only after joining it. The
// server is stopped last, since the samples read its /proc entries.
struct Options {
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string path = "/lexado";
  int sessions = 50;
  bool full = false;
  double duration = 10;
  long maxMoves = 0;  // 0: no limit but the duration
  int idle = 0;
  int pid = 0;
  std::string server;
  bool record = false;
  std::string dbUrl;  // with -record: PostgreSQL instead of SQLite
  bool json = false;
  int scrapePort = 0;
};

Options opt;

// ------------------------------------------------------------ results

struct Stats {
  // Filled by bothSee() with move times only; the ticker empties it after each progress line.
  std::vector<double> latUs;  // this second's
  // Times of the whole run for the final percentiles. In full mode it also holds the evaluation
  // and vote times, which latUs leaves out.
  std::vector<double> allUs;
  long moves = 0;
  long turns = 0;  // accepted results (full mode)
  long errors = 0;
  std::string firstError;
};
Stats stats;

// Records an error without throwing, so the caller carries on. Only the first reason is kept, but
// a single error is enough to make the exit status 1.
void fail(const std::string& why) {
  if (stats.errors++ == 0) stats.firstError = why;
}

// Picks the value at index p * size without a full sort: with 10 values, p = 0.5 gives index 5,
// the sixth smallest. It reorders the vector, so callers must not rely on the order of arrival
// afterwards. An empty vector gives 0.
double pct(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  // The cap keeps the index inside the vector when p * size reaches the size, as it would for p =
  // 1.
  std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

struct ProcSample {
  double cpuSec = 0;
  long rssKb = 0;
  int fds = 0;
};

// Reads one moment of a process from /proc. Without a pid, or once the process is gone, it returns
// nothing, and the callers then leave out the server's figures or print 0.
std::optional<ProcSample> sample(int pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(st, line)) return std::nullopt;
  // Fields after the command name, which may hold spaces: ") S ppid ...".
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string x; rest >> x;) f.push_back(x);
  // f[0] is the state, the third field of the stat line, so utime and stime, fields 14 and 15, are
  // f[11] and f[12]. Thirteen entries are the least that hold both.
  if (f.size() < 13) return std::nullopt;
  ProcSample s;
  // The kernel counts CPU time in clock ticks; at 100 ticks a second, 250 ticks are 2.5 s.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  s.cpuSec = (std::stod(f[11]) + std::stod(f[12])) / tick;  // utime + stime of all threads
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::stol(line.substr(6));
  // With an error code instead of exceptions, a descriptor directory that can't be read just
  // leaves the count at 0.
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++s.fds;
  return s;
}

// ------------------------------------------------------------ one connection

// Source addresses 127.0.0.1 .. 127.0.0.250 spread many connections over
// more local ports than one address has.
tcp::endpoint source(int n) {
  asio::ip::address_v4::bytes_type b{127, 0, 0, static_cast<unsigned char>(1 + n % 250)};
  return tcp::endpoint(asio::ip::address_v4(b), 0);
}

// One WebSocket client. open() must finish before anything else is called. After that a single
// coroutine sends and reads, since next() and hold() share one buffer.
class Conn {
 public:
  explicit Conn(asio::any_io_executor ex) : ws_(ex) {}

  asio::awaitable<void> open(int n) {
    // The socket is opened by hand because it must be bound to its source address before it
    // connects.
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.open(tcp::v4());
    sock.bind(source(n));
    co_await beast::get_lowest_layer(ws_).async_connect(
        tcp::endpoint(asio::ip::make_address(opt.host), static_cast<unsigned short>(opt.port)), asio::use_awaitable);
    // No timer on the TCP layer, so a connection may stay quiet for as long as hold() waits.
    beast::get_lowest_layer(ws_).expires_never();
    co_await ws_.async_handshake(opt.host + ":" + std::to_string(opt.port), opt.path, asio::use_awaitable);
    // The greeting is consumed here, so later calls to until() see only the answers to what was
    // sent. A first message without "version" means the other end isn't the expected server.
    auto hello = co_await next();
    if (hello.find("\"version\"") == std::string::npos) throw std::runtime_error("unexpected first message: " + hello);
  }

  asio::awaitable<void> send(const std::string& m) { co_await ws_.async_write(asio::buffer(m), asio::use_awaitable); }

  // The next message; the server may join several with newlines.
  asio::awaitable<std::string> next() {
    while (pending_.empty()) {
      // async_read appends to the buffer, so the previous frame must be dropped first or it would
      // be parsed again.
      buf_.consume(buf_.size());
      co_await ws_.async_read(buf_, asio::use_awaitable);
      std::string text = beast::buffers_to_string(buf_.data());
      std::size_t start = 0;
      for (;;) {
        std::size_t nl = text.find('\n', start);
        // A frame "a\nb" queues "a" and then "b". Later calls take them from the queue without
        // reading the socket.
        pending_.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    }
    std::string m = std::move(pending_.front());
    pending_.pop_front();
    co_return m;
  }

  // Skips messages until one contains `part`; errors and surprises count.
  asio::awaitable<std::string> until(const std::string& part) {
    // Skipped messages are lost for good, so callers must wait for messages in the order the
    // server sends them. The wanted text is tested before the error status, so a message with both
    // is returned and not thrown.
    for (;;) {
      std::string m = co_await next();
      if (m.find(part) != std::string::npos) co_return m;
      if (m.find("\"status\":\"error\"") != std::string::npos) throw std::runtime_error("server error: " + m);
    }
  }

  // Reads only to answer pings, until the connection ends.
  asio::awaitable<void> hold() {
    for (;;) {
      buf_.consume(buf_.size());
      // Beast answers pings only while a read is in progress, so one is always pending. The loop
      // has no exit of its own: it ends when the read throws or the io_context is destroyed.
      co_await ws_.async_read(buf_, asio::use_awaitable);
    }
  }

  void close() {
    // Closes the socket with no WebSocket close handshake; the error code keeps a connection that
    // is already broken from throwing.
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  std::deque<std::string> pending_;
};

// ------------------------------------------------------------ game state

std::string field(const std::string& msg, const std::string& key) {
  auto p = msg.find("\"" + key + "\":");
  if (p == std::string::npos) return "";
  // Steps over the key, its two quotes and the colon.
  p += key.size() + 3;
  if (msg[p] == '"') return msg.substr(p + 1, msg.find('"', p + 1) - p - 1);
  return msg.substr(p, msg.find_first_of(",}]", p) - p);
}

// The JSON strings of an array member such as "Stores":["...","..."].
std::vector<std::string> strings(const std::string& msg, const std::string& key, std::size_t from = 0) {
  std::vector<std::string> out;
  auto p = msg.find("\"" + key + "\":[", from);
  if (p == std::string::npos) return out;
  // Steps over the key, two quotes, the colon and the opening bracket, to land on the first
  // string's quote. An empty array has a bracket there, so the loop doesn't run.
  p += key.size() + 4;
  while (p < msg.size() && msg[p] == '"') {
    auto e = msg.find('"', p + 1);
    out.push_back(msg.substr(p + 1, e - p - 1));
    p = e + 1;
    if (msg[p] == ',') ++p;
  }
  return out;
}

// Empty parts are kept, so positions stay slot numbers: "A,,B" gives "A", "" and "B", with slot 1
// empty.
std::vector<std::string> split(const std::string& s, char c) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto e = s.find(c, start);
    out.push_back(s.substr(start, e == std::string::npos ? std::string::npos : e - start));
    if (e == std::string::npos) return out;
    start = e + 1;
  }
}

// What a player needs to know: whose turn, its store, the main board.
struct View {
  int active = 0;
  std::array<std::vector<std::string>, 2> stores;  // 18 slots, "" empty
  std::array<std::array<bool, 15>, 15> main{};     // occupied squares
};

// Builds a View from an init or sync_round message. Parts that aren't found keep their defaults:
// player 0 active, stores without slots, an empty board.
View readGame(const std::string& sync) {
  View v;
  v.active = std::atoi(field(sync, "Active").c_str());
  auto stores = strings(sync, "Stores");
  // Each store is one comma-separated string, and the position in it is the slot number that
  // moveTurn() sends.
  for (std::size_t p = 0; p < 2 && p < stores.size(); ++p) v.stores[p] = split(stores[p], ',');
  // Boards: three arrays of 15 run-length lines; the main board is the last.
  auto b = sync.find("\"Boards\":[");
  if (b == std::string::npos) return v;
  b += 10;
  for (int board = 0; board < 3; ++board) {
    auto open = sync.find('[', b);
    // Every board is a flat array of strings, so the next closing bracket ends it. The search for
    // the following board goes on from there.
    auto close = sync.find(']', open);
    if (open == std::string::npos || close == std::string::npos) return v;
    b = close + 1;
    if (board < 2) continue;
    // strings() looks for a named member, so the bare array is given the made-up key "x".
    auto lines = strings("\"x\":" + sync.substr(open, close - open + 1), "x");
    for (std::size_t x = 0; x < lines.size() && x < 15; ++x) {
      const std::string& l = lines[x];
      std::size_t y = 0;
      for (std::size_t i = 0; i < l.size() && y < 15;) {
        // A number stands for that many free squares and may have several digits: "7E7" marks only
        // y = 7, and "15" is an empty line.
        if (l[i] >= '0' && l[i] <= '9') {
          std::size_t n = 0;
          while (i < l.size() && l[i] >= '0' && l[i] <= '9') n = n * 10 + (l[i++] - '0');
          y += n;
        } else if (l[i] == ' ') {
          ++y, ++i;
        } else {
          // One letter takes one square however many bytes it has, so the UTF-8 continuation bytes
          // after it are skipped without moving y.
          v.main[x][y++] = true;
          ++i;
          while (i < l.size() && (static_cast<unsigned char>(l[i]) & 0xC0) == 0x80) ++i;
        }
      }
    }
  }
  return v;
}

// A first coordinate of -1 means the store, with the slot as the second; otherwise the pair is a
// board square. So {-1, 3} to {7, 7} lays the letter of slot 3 on the start square. `joker` is the
// letter that a blank tile is to stand for.
std::string moveTurn(std::array<int, 2> from, std::array<int, 2> to, const std::string& joker = "") {
  return R"({"action":"send","data":{"type":"move_piece","joker":")" + joker + R"(","from":[)" +
         std::to_string(from[0]) + "," + std::to_string(from[1]) + "],\"to\":[" + std::to_string(to[0]) + "," +
         std::to_string(to[1]) + "]}}";
}

// ------------------------------------------------------------ a session

Clock::time_point deadline;
// Sessions ask this between moves, so an exchange already begun isn't cut short and the move count
// may end slightly above the limit when many sessions run.
bool stopping() { return Clock::now() >= deadline || (opt.maxMoves > 0 && stats.moves >= opt.maxMoves); }

// Both players must see the same do_moves, and it must not be a refusal.
asio::awaitable<void> bothSee(std::array<Conn*, 2> c, const std::string& part, Clock::time_point t0) {
  std::string first;
  for (int p = 0; p < 2; ++p) {
    std::string m = co_await c[p]->until(part);
    if (m.find("\"Actions\":null") != std::string::npos) fail("a move was refused: " + m);
    if (p == 0) first = m;
    else if (m != first) fail("the players saw different answers");
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  stats.latUs.push_back(us);
  stats.allUs.push_back(us);
}

// The first free square next to a laid letter, or the start square.
std::optional<std::array<int, 2>> nextSquare(const View& v) {
  if (!v.main[7][7]) return std::array<int, 2>{7, 7};
  for (int x = 0; x < 15; ++x)
    for (int y = 0; y < 15; ++y) {
      if (v.main[x][y]) continue;
      bool touches = (x > 0 && v.main[x - 1][y]) || (x < 14 && v.main[x + 1][y]) || (y > 0 && v.main[x][y - 1]) ||
                     (y < 14 && v.main[x][y + 1]);
      if (touches) return std::array<int, 2>{x, y};
    }
  return std::nullopt;
}

// Plays one game between two connections for the whole run. Any exception ends this session alone;
// the others carry on.
asio::awaitable<void> session(int n) {
  auto ex = co_await asio::this_coro::executor;
  Conn a(ex), b(ex);
  std::array<Conn*, 2> c{&a, &b};
  try {
    // Session n uses connection numbers 2n and 2n + 1, so no two connections of a run share a
    // number and the source addresses are spread evenly.
    co_await a.open(2 * n);
    co_await b.open(2 * n + 1);
    co_await a.send(R"({"action":"new_session","data":{"info":{"name":"bench)" + std::to_string(n) + "a\"}}}");
    // The answer carries the session id that the second player needs to join, so the join can't be
    // sent earlier.
    std::string ok = co_await a.until("\"status\":\"ok\"");
    co_await b.send(R"({"action":"join","data":{"session":")" + field(ok, "session") + R"(","info":{"name":"bench)" +
                    std::to_string(n) + "b\"}}}");
    std::string init = co_await a.until("\"type\":\"init\"");
    // Both init messages must be consumed before play; the second player's would otherwise still
    // be queued when its first answer is awaited.
    co_await b.until("\"type\":\"init\"");
    View v = readGame(init);

    if (!opt.full) {
      // Each player moves one letter of its store to its own board and back,
      // on squares of their own: a letter laid on the partner's pending one
      // would send that back to the partner's store.
      std::array<int, 2> slot{-1, -1};
      std::array<bool, 2> onBoard{false, false};
      for (int p = 0; p < 2; ++p)
        for (int s = 0; s < 18 && slot[p] < 0; ++s)
          if (s < static_cast<int>(v.stores[p].size()) && !v.stores[p][s].empty() && v.stores[p][s] != " ") slot[p] = s;
      if (slot[0] < 0 || slot[1] < 0) throw std::runtime_error("no letter to move");
      for (int p = 0; !stopping(); p = 1 - p) {
        // Player 0 uses [7][7] and player 1 uses [7][8]. The order is: 0 lays, 1 lays, 0 takes
        // back, 1 takes back, and so on, so the game never runs out of letters.
        const std::array<int, 2> square{7, 7 + p};
        std::string m = onBoard[p] ? moveTurn(square, {-1, slot[p]}) : moveTurn({-1, slot[p]}, square);
        auto t0 = Clock::now();
        co_await c[p]->send(m);
        co_await bothSee(c, "\"do_moves\"", t0);
        // Decides the direction of this player's next move. The letter returns to the slot it came
        // from, so slot[p] stays right for the whole run.
        onBoard[p] = !onBoard[p];
        ++stats.moves;
      }
    } else {
      while (!stopping()) {
        const int p = v.active;
        int s = -1;
        // Unlike moves mode, a blank tile is welcome here; it is laid as an "E" below.
        for (int k = 0; k < 18 && s < 0; ++k)
          if (k < static_cast<int>(v.stores[p].size()) && !v.stores[p][k].empty()) s = k;
        auto square = nextSquare(v);
        if (s < 0 || !square) {  // the game has run dry: a new deal
          co_await c[p]->send(R"({"action":"send","data":{"type":"restartGame"}})");
          std::string fresh = co_await c[p]->until("\"type\":\"init\"");
          // The partner gets the new deal too and must consume it, or its next wait for init would
          // find this old one.
          co_await c[1 - p]->until("\"type\":\"init\"");
          v = readGame(fresh);
          continue;
        }
        // One round: lay a letter, have it evaluated, let the partner accept it, then read the new
        // state. Each step waits for the answer to the one before.
        auto t0 = Clock::now();
        co_await c[p]->send(moveTurn({-1, s}, *square, v.stores[p][s] == " " ? "E" : ""));
        co_await bothSee(c, "\"do_moves\"", t0);
        ++stats.moves;
        t0 = Clock::now();
        co_await c[p]->send(R"({"action":"send","data":{"type":"request_result"}})");
        std::string r = co_await c[p]->until("\"end_round\"");
        if (r.find("\"Error\"") != std::string::npos) throw std::runtime_error("evaluation refused: " + r);
        // The partner votes only after it has seen the end of the round itself.
        co_await c[1 - p]->until("\"end_round\"");
        co_await c[1 - p]->send(R"({"action":"send","data":{"type":"vote_round","vote":true}})");
        std::string round = co_await c[p]->until("\"sync_round\"");
        co_await c[1 - p]->until("\"sync_round\"");
        // This time runs from the request to the moment both players have the new state. It goes
        // into allUs only, so the progress lines show move times and the final percentiles mix
        // both kinds.
        stats.allUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        View next = readGame(round);
        // An accepted round must hand the turn to the partner; the next pass takes its player from
        // this new view.
        if (next.active == p) fail("the turn did not pass");
        v = next;
        ++stats.turns;
      }
    }
  } catch (const std::exception& e) {
    // Once the run is over, a broken connection is no longer an error.
    if (!stopping()) fail(e.what());
  }
  a.close();
  b.close();
}

// Idle connections being opened now: the server caps unfinished upgrades
// per address, so they are opened a few at a time.
int opening = 0;
// With 200 idle connections asked for, the 65th isn't started until one of the first 64 has
// finished its handshake.
constexpr int kMaxOpening = 64;

// `open` counts connections that finished their handshake and is never lowered, so a connection
// lost later shows up as an error and not as a smaller count.
asio::awaitable<void> idler(int n, int& open) {
  Conn conn(co_await asio::this_coro::executor);
  try {
    ++opening;
    co_await conn.open(n);
    --opening;
    ++open;
    co_await conn.hold();
  } catch (const std::exception& e) {
    if (!stopping()) fail(std::string("idle connection: ") + e.what());
  }
}

asio::awaitable<void> openIdle(int& open) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  for (int i = 0; i < opt.idle && !stopping(); ++i) {
    // A failed open keeps its place in `opening`, so the error test is what stops this wait from
    // lasting until the deadline.
    while (opening >= kMaxOpening && stats.errors == 0 && !stopping()) {
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::use_awaitable);
    }
    asio::co_spawn(ex, idler(i, open), asio::detached);
  }
}

// ------------------------------------------------------------ the server

pid_t started = -1;
std::string startedDir;

// Tries a blocking connect and drops it at once. The host must be a numeric address, as
// make_address resolves no names and throws on one.
bool portOpen(int port) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address(opt.host), static_cast<unsigned short>(port)), ec);
  return !ec;
}

// Starts the server in a fresh directory under /tmp and returns once it accepts connections. It
// throws if the server ends early or its ports stay closed for about 10 seconds (500 tries, 20 ms
// apart).
void startServer() {
  // mkdtemp writes the final name into this array, so it can't be a string literal.
  char tmpl[] = "/tmp/lexado-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("cannot make a working directory");
  startedDir = tmpl;
  // The server runs in its own directory, so a relative path is resolved here.
  std::vector<std::string> args{std::filesystem::absolute(opt.server).string(), "-ServerUrl=ws://" + opt.host + ":" + std::to_string(opt.port) + opt.path};
  if (opt.record) args.push_back("-Protocol=true");
  if (opt.scrapePort > 0) args.push_back("-AdminUrl=http://" + opt.host + ":" + std::to_string(opt.scrapePort));
  if (opt.record && !opt.dbUrl.empty()) args.push_back("-DBUrl=" + opt.dbUrl);
  started = ::fork();
  if (started == 0) {
    // The child leaves with _exit, so it doesn't flush the parent's buffered output or run its
    // exit handlers a second time.
    if (::chdir(startedDir.c_str()) != 0) _exit(127);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  for (int i = 0; i < 500; ++i) {
    // With scraping on, the admin port must answer as well, or the first scrape could fail merely
    // because the server was still starting.
    if (portOpen(opt.port) && (opt.scrapePort == 0 || portOpen(opt.scrapePort))) {
      // From here on the started server is the process sampled, whatever -pid said.
      opt.pid = started;
      return;
    }
    int st;
    // WNOHANG only looks whether the child has ended, so a bad option or path is reported at once
    // and not after the full wait.
    if (::waitpid(started, &st, WNOHANG) == started) throw std::runtime_error("the server ended at start");
    ::usleep(20000);
  }
  throw std::runtime_error("the server did not open its port");
}

void stopServer() {
  // `started` is -1 when no server was launched, and kill() with -1 would signal every process
  // this user may signal.
  if (started <= 0) return;
  ::kill(started, SIGTERM);
  int st;
  ::waitpid(started, &st, 0);
  // Removed only after the wait, as the server may use its working directory until it exits.
  std::filesystem::remove_all(startedDir);
}

void usage() {
  std::fprintf(stderr,
               "usage: lexado-bench [-host H] [-port N] [-path P] [-sessions N] [-turns moves|full]\n"
               "                    [-duration S] [-moves N] [-idle N] [-pid PID] [-server PATH [-record [-dburl URI]]] [-scrape PORT] [-json]\n");
  std::exit(2);
}

void parse(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Drops one of two leading dashes, so --port and -port mean the same.
    if (a.size() > 1 && a[0] == '-' && a[1] == '-') a = a.substr(1);
    // Takes the next argument and moves `i` past it, so the loop doesn't read the value as an
    // option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    try {
      if (a == "-host") opt.host = value();
      else if (a == "-port") opt.port = std::stoi(value());
      else if (a == "-path") opt.path = value();
      else if (a == "-sessions") opt.sessions = std::stoi(value());
      else if (a == "-turns") {
        std::string t = value();
        if (t != "moves" && t != "full") usage();
        opt.full = t == "full";
      } else if (a == "-duration") opt.duration = std::stod(value());
      else if (a == "-moves") opt.maxMoves = std::stol(value());
      else if (a == "-idle") opt.idle = std::stoi(value());
      else if (a == "-pid") opt.pid = std::stoi(value());
      else if (a == "-server") opt.server = value();
      else if (a == "-record") opt.record = true;
      else if (a == "-dburl") opt.dbUrl = value();
      else if (a == "-json") opt.json = true;
      else if (a == "-scrape") opt.scrapePort = std::stoi(value());
      else usage();
    } catch (const std::invalid_argument&) {
      usage();
    } catch (const std::out_of_range&) {
      usage();
    }
  }
  // Zero sessions or idle connections are allowed, but a run needs a positive duration.
  if (opt.sessions < 0 || opt.idle < 0 || opt.duration <= 0) usage();
}

// One scrape of /metrics; the error, or "" when a full 200 answer came.
std::string scrapeOnce(long& bytes) {
  try {
    asio::io_context ioc;
    beast::tcp_stream s(ioc);
    s.expires_after(std::chrono::seconds(5));
    s.connect(tcp::endpoint(asio::ip::make_address(opt.host), static_cast<unsigned short>(opt.scrapePort)));
    beast::http::request<beast::http::empty_body> req{beast::http::verb::get, "/metrics", 11};
    req.set(beast::http::field::host, opt.host);
    req.keep_alive(false);
    beast::http::write(s, req);
    beast::flat_buffer buf;
    beast::http::response<beast::http::string_body> res;
    beast::http::read(s, buf, res);
    if (res.result_int() != 200) return "scrape answered " + std::to_string(res.result_int());
    // The leading newline and the brace match a sample line with labels; a comment line that only
    // names the metric doesn't count.
    if (res.body().find("\nlexado_moves_total{") == std::string::npos) return "scrape without lexado_moves_total";
    bytes += static_cast<long>(res.body().size());
    return {};
  } catch (const std::exception& e) {
    return std::string("scrape failed: ") + e.what();
  }
}

// Scrapes once a second on a thread of its own until `done`.
struct Scraper {
  std::atomic<bool> done{false};
  long count = 0, bytes = 0, failed = 0;
  std::string firstError;
  std::thread t;
  void start(Clock::time_point begin) {
    t = std::thread([this, begin] {
      for (int sec = 1; !done; ++sec) {
        // Scrapes fall at 0.5 s, 1.5 s, 2.5 s and so on, halfway between the progress lines.
        // Counting from `begin` keeps the schedule from drifting by the length of a scrape.
        std::this_thread::sleep_until(begin + std::chrono::seconds(sec) - std::chrono::milliseconds(500));
        // Tested again because stop() may have been called during the sleep.
        if (done) break;
        std::string err = scrapeOnce(bytes);
        ++count;
        if (!err.empty() && failed++ == 0) firstError = err;
      }
    });
  }
  void stop() {
    done = true;
    if (t.joinable()) t.join();
  }
};

}  // namespace

int main(int argc, char** argv) {
  parse(argc, argv);
  // A write to a connection the server has closed should come back as an error, not end the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // Each connection needs a descriptor, so the soft limit is raised to the hard one. This comes
  // before startServer(), so a forked server inherits it.
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  try {
    if (!opt.server.empty()) startServer();
    if (!portOpen(opt.port)) {
      std::fprintf(stderr, "lexado-bench: no server at %s:%d\n", opt.host.c_str(), opt.port);
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lexado-bench: %s\n", e.what());
    stopServer();
    return 1;
  }

  // Held by pointer so that idle mode can destroy the loop, and its connections with it, before
  // the program ends.
  auto iocHolder = std::make_unique<asio::io_context>(1);
  asio::io_context& ioc = *iocHolder;
  const auto begin = Clock::now();
  deadline = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.duration));
  // Taken before any connection of the run is opened, as the baseline for CPU, memory and
  // descriptors.
  auto before = sample(opt.pid);
  Scraper scraper;
  if (opt.scrapePort > 0) scraper.start(begin);
  int openCount = 0;
  // Idle mode replaces the sessions; the two are never mixed.
  if (opt.idle > 0) {
    asio::co_spawn(ioc, openIdle(openCount), asio::detached);
  } else {
    for (int i = 0; i < opt.sessions; ++i) asio::co_spawn(ioc, session(i), asio::detached);
  }

  // A progress line each second; the run ends by time (or move count).
  std::optional<ProcSample> last = before;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    asio::steady_timer t(ioc);
    long lastMoves = 0;
    for (int sec = 1;; ++sec) {
      // Set from `begin` and not from now, so the ticks stay on whole seconds.
      t.expires_at(begin + std::chrono::seconds(sec));
      co_await t.async_wait(asio::use_awaitable);
      auto now = sample(opt.pid);
      if (opt.idle > 0) {
        std::printf("%3ds idle connections %d, errors %ld", sec, openCount, stats.errors);
        if (now) std::printf(", server rss %ld KB, fds %d", now->rssKb, now->fds);
        std::printf("\n");
      } else {
        std::printf("%3ds moves/s %6ld  p50 %.2f ms  p99 %.2f ms  errors %ld\n", sec, stats.moves - lastMoves,
                    pct(stats.latUs, 0.5) / 1000, pct(stats.latUs, 0.99) / 1000, stats.errors);
      }
      std::fflush(stdout);
      last = now ? now : last;
      lastMoves = stats.moves;
      stats.latUs.clear();
      // Tested only at a tick, so the run ends on a whole second: with a duration of 2.5 it stops
      // at 3 s.
      if (stopping()) break;
    }
    // Ends run() even though sessions or idle connections are still waiting for a read.
    ioc.stop();
  }, asio::detached);
  ioc.run();
  const double secs = std::chrono::duration<double>(Clock::now() - begin).count();
  auto after = sample(opt.pid);
  scraper.stop();
  // Joining the scraper has made its counters readable here, and its failures now count towards
  // the exit status.
  if (scraper.failed > 0) {
    stats.errors += scraper.failed;
    if (stats.firstError.empty()) stats.firstError = scraper.firstError;
  }
  std::optional<ProcSample> closed;
  if (opt.idle > 0) {
    // Dropping the loop closes every connection; the server needs a moment
    // to see them go.
    iocHolder.reset();
    const auto giveUp = Clock::now() + std::chrono::seconds(15);
    // Waits until the server is within two descriptors of the baseline: from 12 at the start, 14
    // is low enough. Without a sample the loop ends after one pass, and it gives up after 15
    // seconds.
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      closed = sample(opt.pid);
    } while (closed && before && closed->fds > before->fds + 2 && Clock::now() < giveUp);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    closed = sample(opt.pid);
  }

  double cpuUs = 0;
  // 1.5 s of CPU over 30000 moves gives 50 us per move. It stays 0 without both samples or without
  // moves.
  if (before && after && stats.moves > 0) cpuUs = (after->cpuSec - before->cpuSec) * 1e6 / stats.moves;
  std::vector<double>& all = stats.allUs;
  const double p50 = pct(all, 0.5), p99 = pct(all, 0.99), p999 = pct(all, 0.999);
  // pct() leaves the vector only partly ordered, so the maximum needs a search of its own.
  const double mx = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
  if (opt.idle > 0) {
    std::printf("idle: %d of %d connections held for %.1f s, errors %ld", openCount, opt.idle, secs, stats.errors);
    if (before && after && openCount > 0)
      std::printf("; server rss %ld KB -> %ld KB, %.2f KB per connection, fds %d -> %d", before->rssKb,
                  after->rssKb, static_cast<double>(after->rssKb - before->rssKb) / openCount, before->fds,
                  after->fds);
    std::printf("\n");
    if (closed) std::printf("after closing them: server rss %ld KB, fds %d\n", closed->rssKb, closed->fds);
  } else {
    std::printf("%s: %d sessions, %ld moves%s in %.1f s: %.0f moves/s; latency p50 %.3f ms, p99 %.3f ms, p99.9 %.3f ms, "
                "max %.3f ms; errors %ld\n",
                opt.full ? "full" : "moves", opt.sessions, stats.moves,
                opt.full ? (", " + std::to_string(stats.turns) + " accepted turns").c_str() : "", secs,
                stats.moves / secs, p50 / 1000, p99 / 1000, p999 / 1000, mx / 1000, stats.errors);
    if (after) std::printf("server: %.2f us CPU per move, rss %ld KB\n", cpuUs, after->rssKb);
  }
  if (opt.scrapePort > 0)
    std::printf("scrapes: %ld of /metrics, %ld bytes each on average, %ld failed\n", scraper.count,
                scraper.count > 0 ? scraper.bytes / scraper.count : 0L, scraper.failed);
  if (stats.errors) std::printf("first error: %s\n", stats.firstError.c_str());
  if (opt.json) {
    // Here "idle" is the number of connections that opened, not the number asked for, and server
    // figures without a sample are written as 0.
    std::printf("{\"mode\":\"%s\",\"sessions\":%d,\"idle\":%d,\"seconds\":%.3f,\"moves\":%ld,\"turns\":%ld,"
                "\"moves_per_s\":%.1f,\"p50_ms\":%.4f,\"p99_ms\":%.4f,\"p999_ms\":%.4f,\"max_ms\":%.4f,\"errors\":%ld,"
                "\"server_cpu_us_per_move\":%.3f,\"server_rss_kb\":%ld,\"server_rss_before_kb\":%ld,"
                "\"server_rss_closed_kb\":%ld,\"server_fds_closed\":%d}\n",
                opt.idle > 0 ? "idle" : opt.full ? "full" : "moves", opt.sessions, openCount, secs, stats.moves,
                stats.turns, stats.moves / secs, p50 / 1000, p99 / 1000, p999 / 1000, mx / 1000, stats.errors, cpuUs,
                after ? after->rssKb : 0L, before ? before->rssKb : 0L, closed ? closed->rssKb : 0L,
                closed ? closed->fds : 0);
  }
  stopServer();
  return stats.errors > 0 ? 1 : 0;
}
