// The endpoint, its pumps and the lobby's framing, seen from a real client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "harness.h"

using namespace e2e;

namespace {

const std::string kMalformed = R"({"status":"error","message":"Malformed JSON!"})";
const std::string kUnexpected = R"({"status":"error","message":"Unexpected Message!"})";
const std::string kConnect = R"({"version":"0.23","maxsize":2048})";

// Connects and consumes the connect message.
void join(WsClient& c, const Server& s, ConnectOptions o = {}) {
  ASSERT_EQ(c.connect(s.port(), o), 101);
  auto first = c.next();
  ASSERT_TRUE(first);
}

}  // namespace

TEST(Startup, FreshDirectoryCreatesFoldersAndServes) {
  Server s;
  struct stat st;
  for (const char* d : {"log", "data", "conf"}) {
    ASSERT_EQ(::stat((s.dir() / d).c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
  }
  WsClient c;
  ASSERT_EQ(c.connect(s.port()), 101);
  EXPECT_EQ(c.next(), kConnect);
  EXPECT_NE(s.out().find("File: conf/LexadoServer.conf not found.\n"), std::string::npos) << s.out();
  ASSERT_TRUE(s.waitForLog("Starting nosecure Server on: ws://127.0.0.1:"));
  std::string first = s.log().substr(0, s.log().find('\n'));
  EXPECT_TRUE(std::regex_match(
      first, std::regex(R"(LexadoServer: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d Started LexadoServer Version: 0\.230000 Build: 00120 Datum: 202010171549 .+)")))
      << first;
}

TEST(Startup, UnparseableServiceUrlStops) {
  for (std::string url : {"127.0.0.1:9000", "ws://host:port/x", "ws://[::1/x", "w s://h/"}) {
    TempDir d;
    RunResult r = run(LEXADO_BINARY, {"-ServerUrl=" + url}, d.path());
    EXPECT_EQ(r.exitCode, 1) << url;
    std::string log = d.read("log/lexado.log").value_or("");
    EXPECT_NE(log.find("cannot be used"), std::string::npos) << url << "\n" << log;
    EXPECT_NE(r.err.find("cannot be used"), std::string::npos) << url << "\n" << r.err;
  }
}

TEST(Startup, ListenerFailureIsFatal) {
  Server first;
  TempDir d;
  RunResult r = run(LEXADO_BINARY, {"-ServerUrl=ws://127.0.0.1:" + std::to_string(first.port()) + "/lexado"},
                    d.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(d.read("log/lexado.log").value_or("").find("ListenAndServe: "), std::string::npos);
  EXPECT_NE(r.err.find("ListenAndServe: "), std::string::npos) << r.err;
}

TEST(Endpoint, ConnectMessageFollowsNormalisedMaxMsg) {
  struct Case {
    std::string flag;
    std::string expect;
  } cases[] = {
      {"-MaxMsg=4096", R"({"version":"0.23","maxsize":4096})"},
      {"-MaxMsg=511", R"({"version":"0.23","maxsize":2048})"},
      {"-MaxMsg=512", R"({"version":"0.23","maxsize":512})"},
  };
  for (const auto& c : cases) {
    Server s({c.flag});
    WsClient ws;
    ASSERT_EQ(ws.connect(s.port()), 101);
    EXPECT_EQ(ws.next(), c.expect) << c.flag;
  }
}

TEST(Endpoint, ClientNumbersStartAtOneAndAreNotReused) {
  Server s;
  {
    WsClient a;
    join(a, s);
    a.close();
  }
  WsClient b;
  join(b, s);
  EXPECT_TRUE(s.waitForLog("Started read- and writePump of client 1 (IP: 127.0.0.1:"));
  EXPECT_TRUE(s.waitForLog("Started read- and writePump of client 2 (IP: 127.0.0.1:"));
  EXPECT_TRUE(s.waitForLog("Send connect message to  client 2"));
}

TEST(Endpoint, PathAndOriginChecks) {
  Server s({"-AllowedOrigins= http://friend.example:3000 , https://other.example"});
  std::string self = "http://127.0.0.1:" + std::to_string(s.port());
  struct Case {
    std::string path;
    std::string origin;  // empty: no Origin header
    int status;
  } cases[] = {
      {"/lexado", "", 101},
      {"/lexado", self, 101},
      {"/lexado", "HTTP://127.0.0.1:" + std::to_string(s.port()), 101},
      {"/lexado", "http://evil.example", 403},
      {"/lexado", "http://127.0.0.1:1", 403},
      {"/lexado", "http://friend.example:3000", 101},
      {"/lexado", "HTTPS://OTHER.example", 101},
      {"/lexado", "null", 403},
      {"/other", "", 404},
      {"/lexado/", "", 404},
      {"/", "", 404},
      {"/lexado?x=1", "", 101},
  };
  for (const auto& c : cases) {
    WsClient ws;
    ConnectOptions o;
    o.path = c.path;
    if (!c.origin.empty()) o.headers["Origin"] = c.origin;
    EXPECT_EQ(ws.connect(s.port(), o), c.status) << c.path << " " << c.origin;
    if (c.status == 101) {
      EXPECT_EQ(ws.next(), kConnect);
    }
  }
  // The server is still fine afterwards.
  WsClient ws;
  join(ws, s);
}

TEST(Endpoint, ReadLimitClosesWith1009) {
  Server s;
  WsClient ok;
  join(ok, s);
  ASSERT_TRUE(ok.send(filler(2048)));
  EXPECT_EQ(ok.next(), kMalformed);

  WsClient big;
  join(big, s);
  ASSERT_TRUE(big.send(filler(2049)));
  Frame f = big.read();
  EXPECT_FALSE(f.ok);
  EXPECT_EQ(f.closeCode, 1009) << f.error;
  ASSERT_TRUE(s.waitForLog("readPump of client 2  has ended."));
  EXPECT_EQ(s.log().find("Client 2: Got error"), std::string::npos);

  // The first client is unaffected.
  ASSERT_TRUE(ok.send("{}"));
  EXPECT_EQ(ok.next(), kUnexpected);
}

TEST(Endpoint, NewlinesInAMessageAreSpaces) {
  Server s;
  WsClient c;
  join(c, s);
  ASSERT_TRUE(c.send("\n\n{\"action\":\n\"list\"}\n"));
  EXPECT_EQ(c.next(), kUnexpected);
  ASSERT_TRUE(s.waitForLog("Pool init read: {\"action\": \"list\"}\n"));
}

TEST(Endpoint, MalformedJsonTable) {
  Server s;
  WsClient c;
  join(c, s);
  struct Case {
    std::string msg;
    std::string answer;
  } cases[] = {
      {"", kMalformed},
      {"   ", kMalformed},
      {"not json", kMalformed},
      {"{\"action\":\"join\"} trailing", kMalformed},
      {"{\"action\":1}", kMalformed},
      {"[1,2,3]", kMalformed},
      {"\"text\"", kMalformed},
      {"null", kUnexpected},
      {"{}", kUnexpected},
      {"{\"ACTION\":\"whatever\",\"data\":{}}", kUnexpected},
      {"{\"action\":\"send\",\"data\":{\"x\":1}}", kUnexpected},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c.send(k.msg));
    EXPECT_EQ(c.next(), k.answer) << k.msg;
  }
}

// Order, not time: the server pings a client that never reads, then drops it
// for the missing pong although it keeps sending data; a client that reads
// (and so pongs) stays. How long each step takes is for the benchmarks.
TEST(Endpoint, SilentClientIsPingedThenDropped) {
  // 10 % of the time-out is what a pong may take: 300 ms even on a busy machine.
  Server s({"-WSTimeout=3000"});
  WsClient live;
  join(live, s);
  WsClient silent;
  ASSERT_EQ(silent.connect(s.port()), 101);
  const std::string dropped = "Client 2 did not answer pings for 3000 ms: dropping it.";
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  std::string log;
  for (;;) {
    log = s.log();
    if (log.find(dropped) != std::string::npos) break;
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the silent client was never dropped\n" << log;
    silent.send("{}");  // may already meet a closed connection
    Frame f = live.read(100ms);  // keeps the live client reading, and so ponging
    ASSERT_FALSE(f.ok) << "unexpected message " << f.text;
    ASSERT_EQ(f.error, "timeout") << "the live client lost its connection";
  }
  // The live client started first: without its pongs it would have been
  // dropped first.
  EXPECT_EQ(log.find("Client 1 did not answer pings"), std::string::npos) << log;
  const auto silentData = log.find("Pool init read: {}");
  ASSERT_NE(silentData, std::string::npos) << "the silent client's data never arrived";
  EXPECT_LT(silentData, log.find(dropped));
  ASSERT_TRUE(s.waitForLog("readPump of client 2  has ended.", 30s));

  // The silent client never read, so never ponged. What reached it before the
  // drop holds a ping; then the connection ends.
  EXPECT_EQ(silent.pingsSeen(), 0);
  Frame f = silent.read(30s);
  EXPECT_EQ(f.text, kConnect);
  while ((f = silent.read(30s)).ok) EXPECT_EQ(f.text, kUnexpected);
  EXPECT_NE(f.error, "timeout");
  EXPECT_GE(silent.pingsSeen(), 1);

  // The live client has been pinged too, and still works.
  while (live.pingsSeen() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the live client saw no ping";
    Frame l = live.read(100ms);
    ASSERT_FALSE(l.ok) << "unexpected message " << l.text;
    ASSERT_EQ(l.error, "timeout") << "the live client lost its connection";
  }
  ASSERT_TRUE(live.send("{}"));
  EXPECT_EQ(live.next(30s), kUnexpected);
  EXPECT_EQ(s.log().find("readPump of client 1  has ended."), std::string::npos);
}

// Bytes the kernel holds unsent or unacknowledged on the server's side of the
// connection from `clientPort` (Send-Q), or -1.
long serverSendQueue(int serverPort, int clientPort) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    unsigned lport = 0, rport = 0;
    unsigned long tx = 0;
    if (std::sscanf(line.c_str(), " %*d: %*8X:%X %*8X:%X %*X %lX", &lport, &rport, &tx) == 3 &&
        static_cast<int>(lport) == serverPort && static_cast<int>(rport) == clientPort)
      return static_cast<long>(tx);
  }
  return -1;
}

// Bytes of answers on their way: unsent or unacknowledged on the server's
// side, received but unread on the client's (fd). While the client does not
// read, a sum that stops growing means nothing more gets out.
long bytesOnTheWay(int serverPort, int clientPort, int fd) {
  int unread = 0;
  if (::ioctl(fd, FIONREAD, &unread) != 0) return -1;
  long unsent = serverSendQueue(serverPort, clientPort);
  return unsent < 0 ? -1 : unsent + unread;
}

TEST(Endpoint, PiledUpAnswersShareOneTextMessage) {
  // The first ping comes after 108 s: a client that never reads may stay.
  // The test looks for its lines in the log file itself, which must not be
  // rotated away under it.
  Server s({"-WSTimeout=120000", "-MaxLog=1000000000"});
  WsClient c;
  c.smallReceiveBuffer();
  join(c, s);
  int fd = c.dupHandle();
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
  const int clientPort = ntohs(local.sin_port);

  // Messages alternate between two answers, so that order shows.
  std::vector<const std::string*> expected;
  auto message = [&](int i) -> std::string {
    expected.push_back(i % 2 == 1 ? &kMalformed : &kUnexpected);
    return i % 2 == 1 ? "bad" + std::to_string(i) : "{\"n\":" + std::to_string(i) + "}";
  };
  auto sendAll = [&](const std::string& bytes) {
    for (std::size_t off = 0; off < bytes.size();) {
      ssize_t w = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {  // non-blocking
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 1000);
        continue;
      }
      if (w <= 0) return false;
      off += static_cast<std::size_t>(w);
    }
    return true;
  };

  // The client sends but never reads. Once the buffers in between are full,
  // the server's writer waits in a write and the answers offered meanwhile
  // pile up behind it. Each small batch is taken by the lobby before the next
  // goes out, and sending stops after the first batch of which nothing got
  // out: the pile, at most two batches, stays below the queue's bound, which
  // would close the connection.
  constexpr int kBatch = 64;
  int sent = 0;
  long before = -1;
  const auto giveUp = std::chrono::steady_clock::now() + 240s;
  for (;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the server's writer never had to wait";
    std::string batch;
    for (int k = 0; k < kBatch; ++k, ++sent) {
      std::string payload = message(sent);
      batch += static_cast<char>(0x81);
      batch += static_cast<char>(0x80 | payload.size());
      batch += std::string(4, '\0');  // zero mask key
      batch += payload;
    }
    ASSERT_TRUE(sendAll(batch));
    // The lobby reads the batch's last message (odd, so "bad") after it has
    // answered every earlier one.
    ASSERT_TRUE(s.waitForLog("Pool init read: bad" + std::to_string(sent - 1) + "\n", 30s));
    const long onTheWay = bytesOnTheWay(s.port(), clientPort, fd);
    ASSERT_GT(onTheWay, 0);
    if (onTheWay == before) break;
    before = onTheWay;
  }
  ::close(fd);

  // A whole batch was offered while the writer waited: those answers go out
  // together, in one text message, in the order they were asked for.
  int answers = 0, most = 0;
  while (answers < sent) {
    Frame f = c.read(30s);
    ASSERT_TRUE(f.ok) << f.error << " after " << answers << " of " << sent;
    int inThis = 0;
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = f.text.find('\n', start);
      std::string one = f.text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      ASSERT_LT(answers, sent) << "more answers than messages";
      ASSERT_EQ(one, *expected[answers]) << "answer " << answers << " in " << f.text.substr(0, 200);
      ++answers, ++inThis;
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    most = std::max(most, inThis);
  }
  EXPECT_GT(most, 1) << "no answers shared a message";
  EXPECT_LE(most, 2 * kBatch) << "one write takes at most what was queued";
}

TEST(Endpoint, TlsWithCertificateAndPlainWithoutIt) {
  {
    Server s({}, [](const TempDir& d) { makeCertificate(d / "conf"); }, "wss://127.0.0.1:PORT/game");
    WsClient c;
    ConnectOptions o;
    o.tls = true;
    o.path = "/game";
    ASSERT_EQ(c.connect(s.port(), o), 101);
    EXPECT_EQ(c.next(), kConnect);
    ASSERT_TRUE(c.send("{}"));
    EXPECT_EQ(c.next(), kUnexpected);
    EXPECT_TRUE(s.waitForLog("Starting secure Server on: wss://127.0.0.1:" + std::to_string(s.port()) + "/game"));
    WsClient plain;
    ConnectOptions po;
    po.path = "/game";
    EXPECT_NE(plain.connect(s.port(), po), 101);
  }
  {
    Server s({}, [](const TempDir& d) {
      makeCertificate(d / "conf");
      std::remove((d / "conf/key.pem").c_str());
    }, "wss://127.0.0.1:PORT/game");
    WsClient c;
    ConnectOptions o;
    o.path = "/game";
    ASSERT_EQ(c.connect(s.port(), o), 101);
    EXPECT_EQ(c.next(), kConnect);
    EXPECT_TRUE(s.waitForLog("Starting nosecure Server on: ws://127.0.0.1:" + std::to_string(s.port()) + "/game"));
  }
}

TEST(Endpoint, CloseCodesInTheLog) {
  Server s;
  {
    WsClient c;
    join(c, s);
    c.close(1001);
  }
  {
    WsClient c;
    join(c, s);
    c.close(4000);
  }
  {
    WsClient c;
    join(c, s);
  }  // dropped without a close frame
  ASSERT_TRUE(s.waitForLog("readPump of client 3  has ended."));
  std::string log = s.log();
  EXPECT_EQ(log.find("Client 1: Got error"), std::string::npos);
  EXPECT_NE(log.find("Client 2: Got error: websocket: close 4000 from ReadMessage."), std::string::npos) << log;
  EXPECT_NE(log.find("Client 3: Got error: websocket: close 1006 (abnormal closure)"), std::string::npos) << log;
}

TEST(Logging, NoLineLostOnTerm) {
  for (int sig : {SIGTERM, SIGINT}) {
    Server s;
    WsClient c;
    join(c, s);
    ASSERT_TRUE(c.send("{\"action\":\"last-words\"}"));
    EXPECT_EQ(c.next(), kUnexpected);
    s.stop(sig);
    EXPECT_NE(s.log().find("Pool init read: {\"action\":\"last-words\"}"), std::string::npos) << sig;
  }
}
