// Connection slots: neither one address nor many together can take every
// place, whether their connections are upgraded or never finish the upgrade.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <memory>
#include <thread>

#include "harness.h"

using namespace e2e;

namespace {

int countOf(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}


ConnectOptions from(const std::string& source) {
  ConnectOptions o;
  o.source = source;
  return o;
}

// The mover lays a letter and both players see the move.
void playAMove(Pair& p) {
  WsClient& mover = p.mover();
  ASSERT_TRUE(mover.send(R"({"action":"send","data":{"type":"move_piece","joker":"","from":[-1,0],"to":[7,7]}})"));
  EXPECT_TRUE(until(p.c[0], "do_moves", 20));
  EXPECT_TRUE(until(p.c[1], "do_moves", 20));
}

// Connects from `source` until the server takes the connection again.
bool connectsAgainWithin(WsClient& c, const Server& s, const std::string& source, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (c.connect(s.port(), from(source)) == 101) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

const std::string kRefusedOpen = ": too many WebSocket connections from this address";

// ------------------------------------------------------------ upgraded connections

TEST(Slots, AnAddressAtItsCapShutsOutOnlyItself) {
  raiseFileLimit();
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int held;            // connections that one address gets
    bool nextIsRefused;  // and whether one more is refused
  } cases[] = {
      {"a small cap", {"-MaxConnsPerAddr=5"}, 5, true},
      {"the default", {}, 1024, true},
      {"no cap", {"-MaxConnsPerAddr=0"}, 1100, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    // Idle connections stay: no ping time-out within the test.
    std::vector<std::string> args = k.args;
    args.push_back("-WSTimeout=60000");
    Server s(args);
    std::vector<std::unique_ptr<WsClient>> held;
    for (int i = 0; i < k.held; ++i) {
      held.push_back(std::make_unique<WsClient>());
      ASSERT_EQ(held.back()->connect(s.port(), from("127.0.0.2")), 101) << i;
      ASSERT_TRUE(held.back()->next()) << i;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      WsClient extra;
      if (k.nextIsRefused) {
        EXPECT_EQ(extra.connect(s.port(), from("127.0.0.2")), 503);
        EXPECT_EQ(extra.responseBody(), "Too many connections from your address\n");
      } else {
        EXPECT_EQ(extra.connect(s.port(), from("127.0.0.2")), 101);
      }
    }

    // Another address plays.
    Pair p;
    seat(p, s, "a", "b");
    playAMove(p);
    // The capped address's connections are still served.
    ASSERT_TRUE(held.front()->send(R"({"action":"list_sessions"})"));
    EXPECT_TRUE(until(*held.front(), R"("event":"list")"));

    // Refused before the upgrade, so none of its work was done; named once.
    const int upgrades = k.held + 2 + (k.nextIsRefused ? 0 : 2);
    ASSERT_TRUE(s.waitForLog("Connected client:"));
    const std::string log = s.log();
    EXPECT_EQ(countOf(log, "Got client request"), upgrades);
    EXPECT_EQ(countOf(log, "Refused connection from 127.0.0.2" + kRefusedOpen), k.nextIsRefused ? 1 : 0);
  }
}

TEST(Slots, EveryWayOutGivesThePlaceBack) {
  // One connection per address; each case has an address of its own.
  Server s({"-MaxConnsPerAddr=1", "-WSTimeout=2000", "-MaxMsg=1024"});
  struct Case {
    const char* label;
    std::function<void(std::unique_ptr<WsClient>&)> end;
  } cases[] = {
      {"closed by the client", [](auto& c) { EXPECT_TRUE(c->close(1000)); }},
      {"going away", [](auto& c) { EXPECT_TRUE(c->close(1001)); }},
      {"dropped without a close", [](auto& c) { c.reset(); }},
      {"a message above the limit", [](auto& c) {
         ASSERT_TRUE(c->send(filler(1025)));
         Frame f = c->read();
         while (f.ok) f = c->read();  // the connect message first
         EXPECT_EQ(f.closeCode, 1009);
       }},
      {"silent until the ping time-out", [](auto&) {}},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    const std::string source = "127.0.1." + std::to_string(++n);
    auto first = std::make_unique<WsClient>();
    ASSERT_EQ(first->connect(s.port(), from(source)), 101);
    WsClient refused;
    ASSERT_EQ(refused.connect(s.port(), from(source)), 503);
    k.end(first);
    WsClient next;
    EXPECT_TRUE(connectsAgainWithin(next, s, source, 15s));
    // Given back once: the cap holds as before.
    WsClient over;
    EXPECT_EQ(over.connect(s.port(), from(source)), 503);
    next.close(1000);
  }
  // An upgrade refused for its origin gives its place back as well.
  const std::string source = "127.0.1." + std::to_string(++n);
  WsClient foreign;
  ConnectOptions o = from(source);
  o.headers["Origin"] = "http://evil.example";
  EXPECT_EQ(foreign.connect(s.port(), o), 403);
  WsClient after;
  EXPECT_EQ(after.connect(s.port(), from(source)), 101);
  EXPECT_EQ(s.log().find("exception"), std::string::npos) << s.log();
}

// ------------------------------------------------------------ unfinished upgrades

// A plain TCP connection to the server from the given loopback address.
int dial(int port, const std::string& source) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes the connections of `fds` that the server has ended (they never get
// data, so anything readable is the end) and counts them.
int reapClosed(std::vector<int>& fds) {
  std::vector<pollfd> ps;
  for (int fd : fds)
    if (fd >= 0) ps.push_back({fd, POLLIN, 0});
  if (::poll(ps.data(), ps.size(), 0) <= 0) return 0;
  int n = 0;
  for (const pollfd& p : ps) {
    if (!p.revents) continue;
    char b[64];
    ssize_t r = ::recv(p.fd, b, sizeof b, MSG_DONTWAIT);
    if (r > 0 || (r < 0 && errno == EAGAIN)) continue;
    ::close(p.fd);
    *std::find(fds.begin(), fds.end(), p.fd) = -1;
    ++n;
  }
  return n;
}

TEST(Slots, ManyAddressesFillingThePendingCapLeaveRoomForPlayers) {
  raiseFileLimit();
  constexpr int kAddresses = 100, kPerAddress = 64;
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < kAddresses * kPerAddress + 200)
    GTEST_SKIP() << "needs " << kAddresses * kPerAddress + 200 << " descriptors";
  struct Case {
    const char* label;
    bool tls;
    // Half the plain connections send the start of an upgrade request (a
    // TLS server would end those at once, as failed handshakes).
    bool partial;
  } cases[] = {{"plain", false, true}, {"tls", true, false}};
  const std::string request = "GET /lexado HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    std::unique_ptr<Server> s;
    if (k.tls)
      s = std::make_unique<Server>(std::vector<std::string>{}, [](const TempDir& d) { makeCertificate(d / "conf"); },
                                   "wss://127.0.0.1:PORT/lexado");
    else
      s = std::make_unique<Server>();

    // Each address at its cap of 64: 6400 in all, over the cap of 4096.
    const auto begun = std::chrono::steady_clock::now();
    std::vector<int> flood;
    for (int a = 0; a < kAddresses; ++a) {
      const std::string source = "127.0.2." + std::to_string(a + 1);
      for (int i = 0; i < kPerAddress; ++i) {
        int fd = dial(s->port(), source);
        if (fd < 0) continue;
        if (k.partial && i % 2) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        flood.push_back(fd);
      }
    }
    // 4096 in all, unless the server's descriptors, less 64 kept free, are fewer.
    int pendingCap = 4096;
    const std::string log0 = s->log();
    if (auto at = log0.find("Open file limit: "); at != std::string::npos && std::isdigit(log0[at + 17]))
      pendingCap = std::min(pendingCap, std::stoi(log0.substr(at + 17)) - 64);
    ASSERT_GT(flood.size(), static_cast<std::size_t>(pendingCap) + 1000);
    // The server holds exactly its cap once it has closed the rest.
    const int overflow = static_cast<int>(flood.size()) - pendingCap;
    int closed = 0;
    while (closed < overflow && std::chrono::steady_clock::now() - begun < 30s) {
      closed += reapClosed(flood);
      std::this_thread::sleep_for(20ms);
    }
    // Before the first of them runs out of time (10 s), or the cap is not
    // full and the count means nothing. The sanitizer build on a busy
    // machine can be that slow; the optimised run checks this anyway.
    const auto took = std::chrono::steady_clock::now() - begun;
    if (took >= 8s) {
      for (int fd : flood)
        if (fd >= 0) ::close(fd);
      GTEST_SKIP() << "the flood took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                   << " ms here, too long to fill the cap before its deadline";
    }
    ASSERT_EQ(closed, overflow);

    // Players from another address get in and play.
    ConnectOptions o;
    o.tls = k.tls;
    Pair p;
    seat(p, *s, "a", "b", o);
    playAMove(p);
    // Their room was made by closing flood connections.
    closed += reapClosed(flood);
    EXPECT_GT(closed, overflow);

    // Every flood address that gave way is named once; the task of each
    // connection closed ended without trouble.
    const std::string log = s->log();
    EXPECT_GT(countOf(log, "Closed a connection before its upgrade from 127.0.2."), 0) << log;
    for (int a = 0; a < kAddresses; ++a)
      EXPECT_LE(countOf(log, "from 127.0.2." + std::to_string(a + 1) + ":"), 1) << a;
    EXPECT_EQ(log.find("Closed a connection before its upgrade from 127.0.0.1"), std::string::npos);
    EXPECT_EQ(log.find("exception"), std::string::npos);
    EXPECT_TRUE(s->running());
    for (int fd : flood)
      if (fd >= 0) ::close(fd);
  }
}

// The stop ends connections still before their upgrade at once, rather
// than at their deadline, so none of them can upgrade while it runs.
TEST(Slots, TheStopClosesUnfinishedUpgrades) {
  Server s;
  WsClient player;
  ASSERT_EQ(player.connect(s.port()), 101);
  ASSERT_TRUE(player.next());
  const std::string request = "GET /lexado HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  std::vector<int> waiting;
  for (int i = 0; i < 6; ++i) {
    int fd = dial(s.port(), "127.0.3." + std::to_string(1 + i % 2));
    ASSERT_GE(fd, 0);
    if (i % 3 == 0) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    waiting.push_back(fd);
  }
  // The last one has been accepted once its predecessors are served.
  WsClient late;
  ASSERT_EQ(late.connect(s.port()), 101);
  const auto signalled = std::chrono::steady_clock::now();
  s.signal(SIGTERM);
  int closed = 0;
  while (closed < 6 && std::chrono::steady_clock::now() - signalled < 3s) {
    closed += reapClosed(waiting);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(closed, 6);
  // Long before the stop is over (the players, who do not answer the
  // goodbye, hold it for seconds) and the process goes.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1s);
  EXPECT_TRUE(s.running());
  auto st = s.waitExit(10s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
  for (int fd : waiting)
    if (fd >= 0) ::close(fd);
}

}  // namespace
