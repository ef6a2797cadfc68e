// What an operator sees: the admin listener's metrics, health and status
// page, and the service manager's notifications, from the real binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "harness.h"

using namespace e2e;

namespace {

namespace http = boost::beast::http;

// Drives the server over real sockets and checks what it tells an operator. The listener tests
// start it through AdminServer, play turns over WebSocket where counters need traffic, fetch pages
// with httpGet and pick single values out of a scrape with sample. The notification tests bind a
// NotifySocket before they start the server with its name in the environment, because a message
// sent before the bind would be lost. Status 0 stands for no answer and a sample of -1 for a
// missing series, so neither passes for a real result.
struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string body;
  std::string contentType;
};

// One request on a fresh connection. Failures to connect, write or read end in the empty catch and
// leave status 0, because the answer is filled in only after a complete read; tests can therefore
// also ask a server that has gone.
HttpAnswer httpGet(int port, const std::string& target, http::verb method = http::verb::get) {
  HttpAnswer a;
  try {
    boost::asio::io_context ioc;
    boost::beast::tcp_stream s(ioc);
    s.expires_after(5s);
    s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    http::request<http::empty_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(s, req);
    boost::beast::flat_buffer buf;
    http::response_parser<http::string_body> p;
    // An answer to HEAD may announce a Content-Length but carries no body. Without the skip the
    // parser would wait for bytes that never come.
    p.skip(method == http::verb::head);
    http::read(s, buf, p);
    a.status = p.get().result_int();
    a.body = p.get().body();
    a.contentType = std::string(p.get()[http::field::content_type]);
  } catch (const std::exception&) {
  }
  return a;
}

// The value of the sample line starting with `series ` in a scrape; -1 when absent.
double sample(const std::string& text, const std::string& series) {
  // The newline in front ties the match to the start of a line, so "# TYPE x gauge" is not taken
  // for x; the space behind keeps a name from matching a longer one that begins with it. The text
  // gets a newline of its own below so that its first line can match too.
  const std::string head = "\n" + series + " ";
  const std::size_t p = ("\n" + text).find(head);
  if (p == std::string::npos) return -1;
  // p counts in the copy with the extra newline, so the value starts one place earlier in text.
  // For "a 3" and the series "a", p is 0 and the value is at 0 + 1 + 1 = 2. stod stops at the end
  // of the line.
  return std::stod(text.substr(p + series.size() + 1));
}

// The scrape checked by Prometheus' own linter; its complaints, or "".
std::string promtool(const std::string& text) {
  TempDir d;
  d.write("m.txt", text);
  // popen hands back only standard output, so the linter's complaints on standard error are joined
  // to it.
  std::string cmd = "promtool check metrics < '" + (d / "m.txt") + "' 2>&1";
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return "promtool did not run";
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  const int st = ::pclose(f);
  // Only a normal exit with code 0 counts as a pass. If promtool is not installed, the shell still
  // runs and exits non-zero, so the caller sees its message and the test fails instead of passing
  // unchecked.
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return "";
  // A failure without output still needs a text, since "" means that the scrape passed.
  return out.empty() ? "promtool failed" : out;
}

const std::string kMove0 = R"({"action":"send","data":{"type":"move_piece","joker":"","from":[-1,0],"to":[7,7]}})";
// Starts on the square where kMove0 ends, so it has to follow that move, from the same player.
const std::string kMove1 = R"({"action":"send","data":{"type":"move_piece","joker":"","from":[7,7],"to":[7,8]}})";
const std::string kResult = R"({"action":"send","data":{"type":"request_result"}})";
const std::string kChat = R"({"action":"send","data":{"type":"chat","text":"hi"}})";

struct AdminServer {
  // Must stay declared before s: members are initialised in this order, and the constructor puts
  // the port into the arguments of s.
  int adminPort = freePort();
  Server s;
  explicit AdminServer(std::vector<std::string> more = {}, std::vector<std::string> env = {})
      : s(withAdmin(adminPort, std::move(more)), {}, "default", std::move(env)) {}
  // Static because it runs while s is still being constructed; it works only on what it is handed.
  static std::vector<std::string> withAdmin(int port, std::vector<std::string> more) {
    more.push_back("-AdminUrl=http://127.0.0.1:" + std::to_string(port));
    more.push_back("-MaxLog=100000000");
    return more;
  }
  HttpAnswer get(const std::string& target, http::verb m = http::verb::get) { return httpGet(adminPort, target, m); }
};

TEST(Operator, MetricsCountTheTrafficAndPassPromtool) {
  AdminServer a;
  Pair p;
  // A fatal failure inside seat leaves only seat itself; the macro makes it end the test as well.
  ASSERT_NO_FATAL_FAILURE(seat(p, a.s, "anna", "bert"));
  WsClient lobby;
  ASSERT_EQ(lobby.connect(a.s.port()), 101);
  ASSERT_TRUE(lobby.next());
  // Refused for its origin: counted, not connected.
  WsClient stranger;
  ASSERT_EQ(stranger.connect(a.s.port(), ConnectOptions{.headers = {{"Origin", "http://evil.example"}}}), 403);

  WsClient& mover = p.mover();
  WsClient& other = p.c[1 - p.active];
  // Both players' answers are awaited before the next turn goes out. With the waits after the
  // result and the chat, no turn is still unanswered when the scrape is taken.
  for (const std::string& turn : {kMove0, kMove1}) {
    ASSERT_TRUE(mover.send(turn));
    ASSERT_TRUE(until(mover, "do_moves"));
    ASSERT_TRUE(until(other, "do_moves"));
  }
  ASSERT_TRUE(mover.send(kResult));
  ASSERT_TRUE(until(mover, "\"event\":\"send\""));
  ASSERT_TRUE(mover.send(kChat));
  ASSERT_TRUE(until(other, "chat"));

  const HttpAnswer m = a.get("/metrics");
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(m.contentType, "text/plain; version=0.0.4; charset=utf-8");
  const std::string& t = m.body;
  // The connections are the two players and the lobby client. The four timed turns are two moves,
  // one request_result and the chat, which is booked as "other". Rows with 0 also check that the
  // series is there before its first event, since a missing one would read -1.
  const std::pair<std::string, double> expected[] = {
      {"lexado_connections_open", 3},
      {"lexado_connections_total", 3},
      {"lexado_upgrades_refused_total{reason=\"origin\"}", 1},
      {"lexado_upgrades_refused_total{reason=\"address_limit\"}", 0},
      {"lexado_sessions", 1},
      {"lexado_sessions_created_total", 1},
      {"lexado_games_running", 1},
      {"lexado_games_started_total", 1},
      {"lexado_moves_total{type=\"move_piece\"}", 2},
      {"lexado_moves_total{type=\"request_result\"}", 1},
      {"lexado_moves_total{type=\"vote_round\"}", 0},
      {"lexado_moves_total{type=\"other\"}", 1},
      {"lexado_move_duration_seconds_count", 4},
      {"lexado_move_duration_seconds_bucket{le=\"+Inf\"}", 4},
      {"lexado_clients_dropped_total{reason=\"queue_full\"}", 0},
      {"lexado_db_queue_depth", 0},
      {"lexado_log_lines_dropped_total", 0},
      {"lexado_ready", 1},
  };
  for (const auto& [series, value] : expected) EXPECT_EQ(sample(t, series), value) << series << "\n" << t;
  // Two joins, a new_session, four turns; the lobby client sent nothing.
  EXPECT_EQ(sample(t, "lexado_messages_received_total"), 6) << t;
  // These values differ from run to run, so only lower bounds are checked. The start time must be
  // in seconds since the epoch: an uptime would be far below 1.7e9.
  EXPECT_GT(sample(t, "lexado_sent_bytes_total"), 0);
  EXPECT_GT(sample(t, "lexado_log_lines_total"), 10);
  EXPECT_GT(sample(t, "process_resident_memory_bytes"), 1e6);
  EXPECT_GT(sample(t, "process_open_fds"), 5);
  EXPECT_GT(sample(t, "process_start_time_seconds"), 1.7e9);
  EXPECT_EQ(promtool(t), "") << t;

  // The game endpoint knows nothing of it.
  const HttpAnswer onGame = httpGet(a.s.port(), "/metrics");
  EXPECT_EQ(onGame.status, 404);
  EXPECT_EQ(onGame.body, "404 page not found\n");
}

// Each turn type a different number of times: a turn booked under its
// neighbour's name shows in two counters at once.
TEST(Operator, EveryTurnTypeIsCountedUnderItsOwnName) {
  AdminServer a;
  Pair p;
  ASSERT_NO_FATAL_FAILURE(seat(p, a.s, "carl", "dina"));
  const struct {
    std::string type;
    std::string turn;
    int times;
  } cases[] = {
      {"move_piece", kMove0, 1},
      {"request_result", kResult, 2},
      {"vote_round", R"({"action":"send","data":{"type":"vote_round","vote":false}})", 3},
      {"requestEnd", R"({"action":"send","data":{"type":"requestEnd"}})", 4},
      {"endGame", R"({"action":"send","data":{"type":"endGame"}})", 5},
      {"restartGame", R"({"action":"send","data":{"type":"restartGame"}})", 6},
      {"other", kChat, 7},
  };
  // Counted up with each send, to 1 + 2 + ... + 7 = 28.
  int total = 0;
  for (const auto& c : cases)
    for (int i = 0; i < c.times; ++i, ++total) ASSERT_TRUE(p.mover().send(c.turn)) << c.type;
  // One session handles its turns in order: the count reaches the total
  // once the last one is in.
  std::string t;
  // The turns were sent without reading replies, so the counters may lag behind. 500 rounds with
  // 10 ms of sleep give them at least 5 s; a missing series reads -1 and keeps the loop going.
  // Leaving at >= lets a count that is too high reach the exact check below at once.
  for (int i = 0; i < 500; ++i) {
    t = a.get("/metrics").body;
    if (sample(t, "lexado_move_duration_seconds_count") >= total) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(sample(t, "lexado_move_duration_seconds_count"), total) << t;
  for (const auto& c : cases)
    EXPECT_EQ(sample(t, "lexado_moves_total{type=\"" + c.type + "\"}"), c.times) << c.type << "\n" << t;
}

TEST(Operator, RequestsTheListenerAnswers) {
  AdminServer a;
  // The rows fix how targets are matched: a query does not change the route, a trailing slash
  // does, and a known path with the wrong method gives 405, not 404. A refresh value that is no
  // number still gets the page, with 5 s.
  struct Case {
    const char* target;
    http::verb method;
    int status;
    const char* bodyHas;
  } cases[] = {
      {"/healthz", http::verb::get, 200, "ok"},
      {"/readyz", http::verb::get, 200, "ok"},
      {"/readyz?x=1", http::verb::get, 200, "ok"},
      {"/", http::verb::get, 200, "<h1>LexadoServer</h1>"},
      {"/?refresh=3", http::verb::get, 200, "<meta http-equiv=\"refresh\" content=\"3\">"},
      {"/?refresh=junk", http::verb::get, 200, "Reload every 5 s"},
      {"/lexado", http::verb::get, 404, "404 page not found"},
      {"/metrics/", http::verb::get, 404, "404 page not found"},
      {"/metrics", http::verb::post, 405, "method not allowed"},
      {"/metrics", http::verb::head, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpAnswer r = a.get(c.target, c.method);
    EXPECT_EQ(r.status, c.status);
    // An empty bodyHas is found at position 0 of any body, so the HEAD row passes here whatever
    // came.
    EXPECT_NE(r.body.find(c.bodyHas), std::string::npos) << r.body;
    if (c.method == http::verb::head) EXPECT_EQ(r.body, "");
  }
}

// Player names come from clients: the page must show them as text.
TEST(Operator, StatusPageListsSessionsWithTheirPlayersEscaped) {
  AdminServer a;
  Pair p;
  // The second name as JSON text: its quotes escaped.
  ASSERT_NO_FATAL_FAILURE(seat(p, a.s, "<b>anna</b>", R"(bert & \"co\")"));
  const HttpAnswer page = a.get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  const std::string& b = page.body;
  EXPECT_NE(b.find(p.session), std::string::npos) << b;
  EXPECT_NE(b.find("<span class=\"player\">&lt;b&gt;anna&lt;/b&gt;</span>"), std::string::npos) << b;
  // The name reaches the server as bert & "co", since the backslashes belong to the JSON. Escaping
  // it twice would turn the quotes into &amp;quot; and miss this match.
  EXPECT_NE(b.find("<span class=\"player\">bert &amp; &quot;co&quot;</span>"), std::string::npos) << b;
  EXPECT_EQ(b.find("<b>anna"), std::string::npos);
  EXPECT_NE(b.find("<td id=\"sessions\">1</td>"), std::string::npos);
  EXPECT_NE(b.find("<td id=\"games\">1</td>"), std::string::npos);
  EXPECT_NE(b.find("<svg"), std::string::npos);
  EXPECT_EQ(b.find("<script"), std::string::npos);
  // Nothing from outside: no scripts, styles or images to fetch.
  EXPECT_EQ(b.find(" src="), std::string::npos);
  EXPECT_EQ(b.find("<link"), std::string::npos);
}

// /readyz turns 503 with the signal, while /healthz answers until the end.
// A client that never answers the close keeps the stop going for seconds.
TEST(Operator, ReadyzFailsFromTheSignalWhileHealthzAnswers) {
  AdminServer a({"-WSTimeout=60000"});
  WsClient deaf;
  ASSERT_EQ(deaf.connect(a.s.port()), 101);
  ASSERT_TRUE(deaf.next());
  // The baseline: without it, a 503 further down might have had another cause than the signal.
  ASSERT_EQ(a.get("/readyz").status, 200);

  a.s.signal(SIGTERM);
  const auto sent = std::chrono::steady_clock::now();
  int ready = 200;
  while (ready == 200 && std::chrono::steady_clock::now() - sent < 2s) ready = a.get("/readyz").status;
  // The loop also ends on status 0, so a listener that closed at the signal fails here instead of
  // passing as not ready.
  EXPECT_EQ(ready, 503);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 500ms);
  EXPECT_TRUE(a.s.running()) << "the stop is still under way";
  EXPECT_EQ(a.get("/healthz").status, 200);
  const HttpAnswer m = a.get("/metrics");
  EXPECT_EQ(sample(m.body, "lexado_ready"), 0) << m.body;

  auto st = a.s.waitExit(10s);
  ASSERT_TRUE(st);
  // The process must end by itself with code 0; being killed by SIGTERM would fail WIFEXITED.
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
  EXPECT_EQ(a.get("/healthz").status, 0) << "nothing answers after the stop";
}

// Another program holds the database: the server goes on with its games,
// but after 10 s without finishing queued work it is no longer ready, and
// it is again once the database is free.
TEST(Operator, ReadyzFailsWhileTheDatabaseIsStuck) {
  AdminServer a({"-Protocol=true", "-WSTimeout=60000"});
  Pair p;
  ASSERT_NO_FATAL_FAILURE(seat(p, a.s, "anna", "bert"));
  // The new game is written before the lock is taken, so the move below is what gets stuck.
  ASSERT_TRUE(a.s.waitForLog("Stored game for protid"));
  sqlite3* holder = nullptr;
  // Opened without SQLITE_OPEN_CREATE: a wrong path fails here instead of making an empty file and
  // locking that.
  ASSERT_EQ(sqlite3_open_v2((a.s.dir() / "data/LexadoDB.sqlite").c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  // The server may be in the middle of a write; BEGIN EXCLUSIVE then waits up to 5 s for its turn
  // instead of failing at once.
  sqlite3_busy_timeout(holder, 5000);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE; INSERT INTO users (userid) VALUES ('holder');", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  // Taken once the lock is held and before the move is sent, so the stall cannot have begun
  // earlier and 10 s from here is a true lower bound for the 503.
  const auto held = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.mover().send(kMove0));
  ASSERT_TRUE(until(p.mover(), "do_moves")) << "play goes on";
  EXPECT_EQ(a.get("/readyz").status, 200) << "a short wait is no stall";
  HttpAnswer r;
  while (std::chrono::steady_clock::now() - held < 20s && (r = a.get("/readyz")).status == 200)
    std::this_thread::sleep_for(200ms);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "database not keeping up\n");
  EXPECT_GE(std::chrono::steady_clock::now() - held, 10s);
  EXPECT_EQ(a.get("/healthz").status, 200);
  // Gives the lock back and drops the inserted user, which was never committed.
  sqlite3_exec(holder, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  int ready = 0;
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end && ready != 200;)
    if ((ready = a.get("/readyz").status) != 200) std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ready, 200);
}

TEST(Operator, AdminUrlThatCannotBeUsedStopsTheStart) {
  const int busy = freePort();
  // In turn: a scheme other than http, no host, a path, a port above 65535, and a name under
  // .invalid, which is reserved never to resolve.
  const std::string cases[] = {"https://127.0.0.1:9100", "http://:9100", "http://127.0.0.1:9100/admin",
                               "http://127.0.0.1:99999", "http://no.such.host.invalid:9100"};
  for (const std::string& url : cases) {
    SCOPED_TRACE(url);
    TempDir dir;
    RunResult r = runServer(dir, {"-AdminUrl=" + url});
    // A server that accepted the URL would go on running, and its exit code would mean nothing.
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("AdminUrl " + url + " cannot be used:"), std::string::npos) << r.err;
  }
  // The game endpoint's own port.
  TempDir dir;
  // Both URLs name the same free port, so the clash arises inside the one server and needs no
  // second program.
  RunResult r = runServer(dir, {"-ServerUrl=ws://127.0.0.1:" + std::to_string(busy) + "/lexado",
                                "-AdminUrl=http://127.0.0.1:" + std::to_string(busy)});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("cannot be used: listen tcp 127.0.0.1:" + std::to_string(busy)), std::string::npos) << r.err;
}

// A datagram socket standing in for the service manager.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) : name_(name) {
    // Close-on-exec keeps the descriptor out of the servers that the test starts.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, name.data(), name.size());
    socklen_t len = offsetof(sockaddr_un, sun_path) + name.size();
    // A leading '@' means Linux's abstract namespace: the first byte becomes NUL, and the length
    // must be exact because each byte counted belongs to the name. A file path instead counts its
    // closing NUL, which the zeroed sa already holds.
    if (name[0] == '@') sa.sun_path[0] = '\0';
    else ++len;
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) == 0;
    // 100000 microseconds: recv gives up after 100 ms, so that next() can look at its deadline. A
    // wait may therefore run over by about that much.
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // The next datagram within `timeout`, or nothing.
  std::optional<std::string> next(std::chrono::milliseconds timeout = 5s) {
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
      char buf[512];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // One recv takes one whole datagram, so messages never run together. An error, the timeout
      // included, just goes round again until the deadline.
      if (n >= 0) return std::string(buf, std::size_t(n));
    }
    return std::nullopt;
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool ok_ = false;
};

TEST(Operator, NotifiesReadyWatchdogAndStoppingInThatOrder) {
  TempDir sockDir;
  // The two forms of address a service manager may hand out. An abstract name has no directory to
  // keep it apart, so the process id separates runs at the same time.
  const std::string names[] = {sockDir / "notify", "@lexado-notify-test-" + std::to_string(::getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    NotifySocket sock(name);
    ASSERT_TRUE(sock.ok());
    Server s({}, {}, "default", {"NOTIFY_SOCKET=" + name, "WATCHDOG_USEC=200000"});
    EXPECT_EQ(sock.next(), "READY=1");
    // Every 100 ms: half the interval.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sock.next(1s), "WATCHDOG=1") << i;
    s.signal(SIGTERM);
    std::vector<std::string> rest;
    // Watchdog messages sent before the signal took effect may still be queued, so they are
    // collected up to STOPPING=1. Stopping there leaves later messages in the socket for the last
    // check.
    while (auto d = sock.next(2s)) {
      rest.push_back(*d);
      if (*d == "STOPPING=1") break;
    }
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), "STOPPING=1");
    for (std::size_t i = 0; i + 1 < rest.size(); ++i) EXPECT_EQ(rest[i], "WATCHDOG=1");
    auto st = s.waitExit(10s);
    ASSERT_TRUE(st);
    // Datagrams stay queued after their sender has exited, so a late one would still be found
    // here.
    EXPECT_EQ(sock.next(300ms), std::nullopt) << "nothing after STOPPING=1";
  }
}

// A watchdog meant for another process is not ours to feed.
TEST(Operator, WatchdogOfAnotherProcessIsLeftAlone) {
  TempDir sockDir;
  NotifySocket sock(sockDir / "notify");
  ASSERT_TRUE(sock.ok());
  // Process 1 is never the server under test. 100000 microseconds would mean a message every 50
  // ms, so 500 ms of silence spans about ten missed beats. READY=1 is still due, as it does not
  // depend on the watchdog.
  Server s({}, {}, "default", {"NOTIFY_SOCKET=" + (sockDir / "notify"), "WATCHDOG_USEC=100000", "WATCHDOG_PID=1"});
  EXPECT_EQ(sock.next(), "READY=1");
  EXPECT_EQ(sock.next(500ms), std::nullopt);
}

}  // namespace
