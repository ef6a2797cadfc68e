// Hostile and heavy input: the server answers or drops the offender, and
// keeps serving everybody else.
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <random>
#include <thread>
#include <vector>

#include "harness.h"
#include "jsonio/jsonio.h"

using namespace e2e;

namespace {

const std::string kMalformed = R"({"status":"error","message":"Malformed JSON!"})";
const std::string kUnexpected = R"({"status":"error","message":"Unexpected Message!"})";

void join(WsClient& c, const Server& s) {
  ASSERT_EQ(c.connect(s.port()), 101);
  ASSERT_TRUE(c.next());
}

// The server still greets and answers a newcomer.
void expectHealthy(const Server& s) {
  WsClient c;
  ASSERT_EQ(c.connect(s.port()), 101);
  EXPECT_EQ(c.next(), R"({"version":"0.23","maxsize":2048})");
  ASSERT_TRUE(c.send("{}"));
  EXPECT_EQ(c.next(), kUnexpected);
}

// Says that nothing more comes on fd, then reads until the server ends the
// connection. False when it keeps the connection open past a generous deadline.
bool serverCloses(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;  // end of stream or reset
  }
}

std::string randomBytes(std::mt19937& rng, std::size_t n) {
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng() & 0xff);
  return s;
}

}  // namespace

TEST(Hostile, GarbageInsteadOfHttpOrFrames) {
  Server s;
  std::mt19937 rng(7);
  for (int i = 0; i < 20; ++i) {
    // Garbage where the HTTP request belongs.
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket sock(ioc);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.port())});
    boost::system::error_code ec;
    boost::asio::write(sock, boost::asio::buffer(randomBytes(rng, 1 + rng() % 5000)), ec);
    EXPECT_TRUE(serverCloses(sock.native_handle())) << "HTTP garbage " << i;
  }
  for (int i = 0; i < 20; ++i) {
    // Garbage where WebSocket frames belong: whatever answers the bytes
    // amount to, the connection ends once no more come.
    WsClient c;
    join(c, s);
    c.sendRaw(randomBytes(rng, 1 + rng() % 5000));
    int fd = c.dupHandle();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(serverCloses(fd)) << "frame garbage " << i;
    ::close(fd);
  }
  expectHealthy(s);
}

TEST(Hostile, BinaryFramesAreMessagesToo) {
  Server s;
  WsClient c;
  join(c, s);
  struct Case {
    std::string payload;
    std::string answer;
  } cases[] = {
      {R"({"action":"nope"})", kUnexpected},
      {std::string("\x00\x01\x02\xff", 4), kMalformed},
      {"{\"action\":\"x\xff\xfe\"}", kUnexpected},  // invalid UTF-8 inside a string
      {"\xc3\x28\xa0\xa1", kMalformed},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c.send(k.payload, true));
    EXPECT_EQ(c.next(), k.answer);
  }
}

// A masked client frame with an all-zero key, so the payload stays readable.
std::string clientFrame(unsigned char opcode, bool fin, const std::string& payload) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | opcode);
  f += static_cast<char>(0x80 | payload.size());  // payloads here stay under 126 bytes
  f += std::string(4, '\0');
  return f + payload;
}

TEST(Hostile, HowFramesArriveDoesNotChangeTheMessages) {
  // Each row goes out in one write, so the server finds several frames, or
  // an empty message, already buffered when it looks for the next message.
  const std::string text = "{}";
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> answers;
  } cases[] = {
      {"two messages at once", clientFrame(0x1, true, text) + clientFrame(0x1, true, text), {kUnexpected, kUnexpected}},
      {"an empty message, then one", clientFrame(0x1, true, "") + clientFrame(0x1, true, text),
       {kMalformed, kUnexpected}},
      {"fragments around an empty fragment and a ping",
       clientFrame(0x1, false, "{") + clientFrame(0x0, false, "") + clientFrame(0x9, true, "p") +
           clientFrame(0x0, true, "}"),
       {kUnexpected}},
  };
  Server s;
  for (const auto& k : cases) {
    WsClient c;
    join(c, s);
    ASSERT_TRUE(c.sendRaw(k.bytes)) << k.what;
    for (const auto& a : k.answers) EXPECT_EQ(c.next(), a) << k.what;
    // Nothing was left behind: the next message gets its own answer.
    ASSERT_TRUE(c.send(text)) << k.what;
    EXPECT_EQ(c.next(), kUnexpected) << k.what;
  }
}

TEST(Hostile, InvalidUtf8TextFrameClosesOnlyThatConnection) {
  Server s;
  WsClient bystander;
  join(bystander, s);
  WsClient c;
  join(c, s);
  // A text frame must carry UTF-8; the connection fails with 1007.
  std::string payload = "{\"action\":\"\xff\"}";
  std::string frame;
  frame += static_cast<char>(0x81);
  frame += static_cast<char>(0x80 | payload.size());
  frame += std::string(4, '\0');
  frame += payload;
  ASSERT_TRUE(c.sendRaw(frame));
  Frame f = c.read();
  EXPECT_FALSE(f.ok);
  EXPECT_EQ(f.closeCode, 1007) << f.error;
  ASSERT_TRUE(bystander.send("{}"));
  EXPECT_EQ(bystander.next(), kUnexpected);
}

TEST(Hostile, DeepNestingIsMalformedNotACrash) {
  Server s({"-MaxMsg=400000"});
  WsClient c;
  ASSERT_EQ(c.connect(s.port()), 101);
  ASSERT_TRUE(c.next());
  const std::size_t depth = 100000;
  std::string arrays = std::string(depth, '[') + std::string(depth, ']');
  std::string unclosed = "{\"action\":\"join\",\"data\":" + std::string(depth, '{');
  std::string inData = "{\"action\":\"x\",\"data\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  std::string objects;
  for (std::size_t i = 0; i < depth / 10; ++i) objects += "{\"a\":";
  objects += "1" + std::string(depth / 10, '}');
  struct Case {
    std::string msg;
    std::string answer;
  } cases[] = {
      {arrays, kMalformed},
      {unclosed, kMalformed},
      {inData, kUnexpected},
      {objects, kUnexpected},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c.send(k.msg));
    EXPECT_EQ(c.next(10s), k.answer) << k.msg.substr(0, 40);
  }
}

TEST(Hostile, RandomisedMessagesEachGetOneAnswer) {
  Server s;
  WsClient c;
  join(c, s);
  std::mt19937 rng(11);
  const std::vector<std::string> seeds = {
      R"({"action":"join","data":{"session":"1","info":{"name":"a"}}})",
      R"({"action":"list_sessions"})",
      R"({"action":"send","data":{"type":"move_piece","from":[-1,3],"to":[7,7]}})",
      R"({"action":"new_session","data":null})",
  };
  const std::string alphabet = "{}[]\":,\\ 0123456789-.eEtrufalsn\x80\xff";
  for (int i = 0; i < 1500; ++i) {
    std::string m = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !m.empty(); ++e) {
      std::size_t at = rng() % m.size();
      switch (rng() % 3) {
        case 0: m.erase(at, 1); break;
        case 1: m.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        default: m[at] = alphabet[rng() % alphabet.size()];
      }
    }
    ASSERT_TRUE(c.send(m, true)) << i;
    auto answer = c.next();
    ASSERT_TRUE(answer) << "no answer to " << m;
    // A mutation may still be a valid lobby action (a listing, an unknown
    // session, even a new session); every answer is one envelope.
    const bool envelope = answer->rfind(R"({"status":"error","message":")", 0) == 0 ||
                          answer->rfind(R"({"status":"ok","data":{)", 0) == 0 ||
                          answer->rfind(R"({"event":"list","data":[)", 0) == 0;
    EXPECT_TRUE(envelope) << *answer;
    ASSERT_EQ(jsonio::validate(*answer), "") << *answer;
  }
}

TEST(Hostile, ManyClientsSendMegabytesAtOnce) {
  // The clients only answer pings while they read; a slow machine must not
  // turn the sending phase into a liveness failure.
  Server s({"-WSTimeout=120000"});
  const int clients = 12, perClient = 300;
  std::vector<int> answered(clients, 0);
  std::vector<std::string> why(clients);
  std::vector<std::thread> threads;
  for (int k = 0; k < clients; ++k) {
    threads.emplace_back([&, k] {
      WsClient c;
      if (c.connect(s.port()) != 101 || !c.next()) {
        why[k] = "no connection";
        return;
      }
      std::string big(2000, 'y');
      for (int i = 0; i < perClient; ++i) {
        if (!c.send(big)) {
          why[k] = "send failed";
          return;
        }
      }
      for (int i = 0; i < perClient; ++i) {
        auto a = c.next(30s);
        if (!a || *a != kMalformed) {
          why[k] = a ? "wrong answer " + *a : "no answer";
          return;
        }
        ++answered[k];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int k = 0; k < clients; ++k) EXPECT_EQ(answered[k], perClient) << "client " << k << ": " << why[k];
  expectHealthy(s);
}
