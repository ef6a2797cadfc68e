// The endpoint, its pumps and the lobby's framing, seen from a real client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <arpa/inet.h>
#include <netinet/in.h>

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

TEST(Endpoint, PingsAtNineTenthsAndSilentClientIsDropped) {
  Server s({"-WSTimeout=1000"});
  // A client that reads answers pings automatically and stays.
  WsClient live;
  join(live, s);
  // A client that never reads sends no pongs; its data messages do not help.
  WsClient silent;
  ASSERT_EQ(silent.connect(s.port()), 101);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 12; ++i) {
    silent.send("{}");
    Frame f = live.read(250ms);  // keeps the live client reading (and ponging)
    if (f.ok) FAIL() << "unexpected message " << f.text;
  }
  // 3 s have passed: pings came about every 900 ms.
  EXPECT_GE(live.pingsSeen(), 2);
  EXPECT_LE(live.pingsSeen(), 4);
  ASSERT_TRUE(s.waitForLog("readPump of client 2  has ended.", 1s));
  EXPECT_EQ(s.log().find("readPump of client 1  has ended."), std::string::npos);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, 5s);
  // The live client still works.
  ASSERT_TRUE(live.send("{}"));
  EXPECT_EQ(live.next(), kUnexpected);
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

TEST(Endpoint, PiledUpAnswersShareOneTextMessage) {
  // No pong of ours may cut into the raw frames; no log keeps the server quick.
  Server s({"-WSTimeout=120000", "-LogFile="});
  WsClient c;
  c.smallReceiveBuffer();
  join(c, s);
  int fd = c.dupHandle();
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
  int clientPort = ntohs(local.sin_port);

  // Bad messages go out in batches until the server stops taking them: its
  // writer is then stuck on a full socket and its answers pile up.
  std::string batch;
  for (int i = 0; i < 500; ++i) {
    std::string payload = "bad" + std::to_string(i);
    batch += static_cast<char>(0x81);
    batch += static_cast<char>(0x80 | payload.size());
    batch += std::string(4, '\0');  // zero mask key
    batch += payload;
  }
  std::atomic<int> batches{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      for (std::size_t off = 0; off < batch.size() && !stop;) {
        ssize_t w = ::send(fd, batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {  // the descriptor is non-blocking
          pollfd p{fd, POLLOUT, 0};
          ::poll(&p, 1, 100);
          continue;
        }
        if (w <= 0) return;
        off += static_cast<std::size_t>(w);
        if (off == batch.size()) ++batches;
      }
    }
  });
  long lastQueue = -1;
  auto still = std::chrono::steady_clock::now();
  auto giveUp = still + 120s;
  while (std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(100ms);
    long q = serverSendQueue(s.port(), clientPort);
    // A send queue that stops growing means the writer is stuck; it must not
    // stay stuck for the 5 s write deadline, so the client reads soon after.
    if (q != lastQueue) {
      lastQueue = q;
      still = std::chrono::steady_clock::now();
    } else if (q > 0 && std::chrono::steady_clock::now() - still > 1s) {
      break;
    }
  }
  stop = true;
  // Whatever of a batch went out unfinished is no message; count whole ones.
  writer.join();
  ::close(fd);
  const int n = batches * 500;
  ASSERT_GT(lastQueue, 0) << "the server never stalled";

  int answers = 0, messages = 0, most = 0;
  while (answers < n) {
    Frame f = c.read(10s);
    if (!f.ok) {
      ADD_FAILURE() << f.error << " after " << answers;
      break;
    }
    ++messages;
    std::size_t start = 0;
    int inThis = 0;
    for (;;) {
      std::size_t nl = f.text.find('\n', start);
      if (f.text.compare(start, nl == std::string::npos ? std::string::npos : nl - start, kMalformed) != 0) {
        ADD_FAILURE() << "bad answer in " << f.text.substr(0, 200);
        break;
      }
      ++inThis;
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    answers += inThis;
    most = std::max(most, inThis);
  }
  EXPECT_GE(answers, n);
  EXPECT_GT(most, 1) << messages << " messages for " << answers << " answers";
  EXPECT_LE(most, 257) << "one wake-up takes at most what was queued";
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
