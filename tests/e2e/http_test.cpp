// Connections that never finish their upgrade request cannot pile up.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "harness.h"

using namespace e2e;

namespace {

// A plain TCP connection to the server from the given loopback address.
int dial(int port, const char* from = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  // The port stays 0 from the zero initialisation, so the kernel picks a free one and the bind
  // fixes just the source address. That lets one machine show up as several clients.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True once the server has closed the connection (a read sees the end).
bool closedWithin(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Polling in slices of 100 ms lets the loop look at the deadline again while the socket is
  // quiet. Bytes that do arrive are thrown away, so a server that answers before closing is still
  // seen to close.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char b[256];
      ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
      // A reset counts as closed just like an orderly end. EAGAIN means that nothing could be read
      // after all, so the wait goes on.
      if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
    }
  }
  return false;
}

int countOf(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST(Http, UnfinishedRequestsAreClosedAfterTheDeadline) {
  Server s;
  // The blank line that would end the headers is left out, so even all 59 bytes never make a
  // complete request.
  const std::string request = "GET /lexado HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n";
  int idle = dial(s.port());
  int half = dial(s.port());
  int trickle = dial(s.port());
  ASSERT_GE(idle, 0);
  ASSERT_GE(half, 0);
  ASSERT_GE(trickle, 0);
  ASSERT_EQ(::send(half, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // One byte every half second would keep a per-read time-out happy for ever.
  std::atomic<bool> stop{false};
  Joined t([&] {
    for (std::size_t i = 0; i < request.size() && !stop; ++i) {
      // The server is expected to close this socket while the thread is still writing.
      // MSG_NOSIGNAL turns that into a failed send, which ends the thread, where SIGPIPE would end
      // the whole test process.
      if (::send(trickle, &request[i], 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(500ms);
    }
  }, [&] { stop = true; });
  EXPECT_TRUE(closedWithin(idle, 30s));
  EXPECT_TRUE(closedWithin(half, 30s));
  EXPECT_TRUE(closedWithin(trickle, 30s));
  stop = true;
  // The thread has to be gone before the descriptors are closed, or it could write to a number
  // already given to another socket.
  t.join();
  for (int fd : {idle, half, trickle}) ::close(fd);
  // And the server still serves.
  WsClient c;
  EXPECT_EQ(c.connect(s.port()), 101);
}

TEST(Http, AFloodOfIdleConnectionsLeavesRoomForPlayers) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // The flood holds up to 600 * 4 = 2400 sockets in this process, more than a usual soft limit of
  // 1024 allows.
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  Server s;
  std::vector<int> flood;
  const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  for (int round = 0; round < 600; ++round)
    for (const char* from : sources)
      if (int fd = dial(s.port(), from); fd >= 0) flood.push_back(fd);
  ASSERT_GT(flood.size(), 1000u);

  // Two players from another address open a session and get their game.
  WsClient a, b;
  ASSERT_EQ(a.connect(s.port()), 101);
  ASSERT_EQ(b.connect(s.port()), 101);
  ASSERT_TRUE(a.next());
  ASSERT_TRUE(b.next());
  ASSERT_TRUE(a.send(R"({"action":"new_session","data":{"info":{"name":"a"}}})"));
  auto ok = a.next();
  ASSERT_TRUE(ok);
  auto at = ok->find("\"session\":\"");
  ASSERT_NE(at, std::string::npos) << *ok;
  // 11 is the length of the searched text up to and including the value's opening quote, and 17 is
  // the length of a session id.
  std::string session = ok->substr(at + 11, 17);
  ASSERT_TRUE(b.send(R"({"action":"join","data":{"session":")" + session + R"(","info":{"name":"b"}}})"));
  bool dealt = false;
  // The join answer and the connect event come before the deal, so several messages may have to be
  // read.
  for (int i = 0; i < 5 && !dealt; ++i) {
    auto m = b.next(10s);
    ASSERT_TRUE(m);
    dealt = m->find(R"("type":"init")") != std::string::npos;
  }
  EXPECT_TRUE(dealt);

  // Each flooding address is named once, not once per refused connection.
  const std::string log = s.log();
  for (const char* from : sources)
    EXPECT_EQ(countOf(log, std::string("Refused connection from ") + from + ":"), 1) << from;
  for (int fd : flood) ::close(fd);
}

}  // namespace

namespace {

TEST(Liveness, ADropForSilenceIsLogged) {
  Server s({"-WSTimeout=1000"});
  WsClient quiet;
  ConnectOptions o;
  o.answerPings = false;
  ASSERT_EQ(quiet.connect(s.port(), o), 101);
  // The logged 1000 repeats the -WSTimeout value above; the two must change together.
  EXPECT_TRUE(s.waitForLog("Client 1 did not answer pings for 1000 ms: dropping it.", 20s)) << s.log();
}

}  // namespace
