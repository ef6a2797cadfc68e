/*
 * Tests the steps around a server's start and its talk with clients: limits are corrected and
 * durations derived, the service address is resolved, origins are judged, and JSON messages are
 * written and decoded. The ServiceUrl tests work in a temporary folder, because the presence of
 * key and certificate files decides between wss and ws. Message texts are compared byte for byte,
 * so member order and escapes are checked too.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "server/Messages.h"
#include "server/Startup.h"
#include "server/Client.h"
#include "server/Url.h"
#include "util/util.h"

using namespace std::chrono;
using namespace server;

// A value outside its range falls back to a standard one instead of the nearest limit: 499 becomes
// 5000, 511 becomes 2048 and 3601 becomes 600. The session time differs below zero, where -5
// becomes 0.
TEST(Normalize, LimitsAndDerivedDurations) {
  struct Case {
    int ws;
    int sess;
    std::int64_t maxMsg, maxsize;
    int wantWs, wantSess;
    std::int64_t wantMsg;
    // The ping period is nine tenths of the pong wait: 1001 ms gives 900.9 ms, which needs a unit
    // finer than milliseconds.
    nanoseconds pong, ping, end;
  } cases[] = {
      {5000, 600, 2048, 4096, 5000, 600, 2048, 5s, 4500ms, 600s},
      {499, 600, 2048, 4096, 5000, 600, 2048, 5s, 4500ms, 600s},
      {500, 600, 2048, 4096, 500, 600, 2048, 500ms, 450ms, 600s},
      {1001, -5, 511, 4096, 1001, 0, 2048, 1001ms, nanoseconds(900'900'000), 0s},
      {5000, 3600, 512, 4096, 5000, 3600, 512, 5s, 4500ms, 3600s},
      {5000, 3601, 4096, 100000, 5000, 600, 4096, 5s, 4500ms, 600s},
  };
  for (const auto& c : cases) {
    Settings s;
    s.wsTimeout = c.ws;
    s.sessionTimeout = c.sess;
    s.maxMsgSize = c.maxMsg;
    s.maxMessageSize = c.maxsize;
    Timing t;
    normalize(s, t);
    EXPECT_EQ(s.wsTimeout, c.wantWs) << c.ws;
    EXPECT_EQ(s.sessionTimeout, c.wantSess) << c.sess;
    EXPECT_EQ(s.maxMsgSize, c.wantMsg) << c.maxMsg;
    EXPECT_EQ(s.maxMessageSize, c.wantMsg) << "read limit follows MaxMsg";
    EXPECT_EQ(t.pongWait, c.pong) << c.ws;
    EXPECT_EQ(t.pingPeriod, c.ping) << c.ws;
    EXPECT_EQ(t.EndTimeout, c.end) << c.sess;
  }
}

class ServiceUrl : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lexado-url-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    std::remove(key().c_str());
    std::remove(cert().c_str());
    ::rmdir(dir_.c_str());
  }
  std::string key() const { return dir_ + "/key.pem"; }
  std::string cert() const { return dir_ + "/cert.pem"; }
  // The content is no certificate, yet the wss rows with both files count as secure, so their
  // presence is what matters here.
  void touch(const std::string& p) { std::ofstream(p) << "x"; }
  std::string dir_;
};

TEST_F(ServiceUrl, ResolutionTable) {
  struct Case {
    std::string url;
    bool key, cert;
    std::string addr, resolved;
    bool secure;
  } cases[] = {
      {"ws://127.0.0.1:8080/lexado", false, false, "127.0.0.1:8080", "ws://127.0.0.1:8080/lexado", false},
      {"wss://0.0.0.0:9443/game", true, true, "0.0.0.0:9443", "wss://0.0.0.0:9443/game", true},
      {"wss://0.0.0.0:9443/game", false, true, "0.0.0.0:9443", "ws://0.0.0.0:9443/game", false},
      {"wss://0.0.0.0:9443/game", true, false, "0.0.0.0:9443", "ws://0.0.0.0:9443/game", false},
      {"ws://:7000", false, false, "127.0.0.1:7000", "ws://127.0.0.1:7000/lexado", false},
      {"http://192.0.2.1", false, false, "192.0.2.1:8080", "ws://192.0.2.1:8080/lexado", false},
      {"WSS://example.org", true, true, "example.org:8443", "wss://example.org:8443/lexado", true},
      {"wss://", true, true, "127.0.0.1:8443", "wss://127.0.0.1:8443/lexado", true},
      {"ws://[::1]:9000/x?y=1", false, false, "[::1]:9000", "ws://[::1]:9000/x?y=1", false},
      {"ws://user@h:1/p#frag", false, false, "h:1", "ws://h:1/p", false},
  };
  for (const auto& c : cases) {
    // The folder is shared by all rows of this test, so files left by the row before have to go
    // first.
    std::remove(key().c_str());
    std::remove(cert().c_str());
    if (c.key) touch(key());
    if (c.cert) touch(cert());
    ServiceAddress r = checkSeverUrl(c.url, key(), cert());
    EXPECT_EQ(r.error, "") << c.url;
    EXPECT_EQ(r.addr, c.addr) << c.url;
    EXPECT_EQ(r.url.String(), c.resolved) << c.url;
    EXPECT_EQ(r.secure, c.secure) << c.url;
  }
}

TEST_F(ServiceUrl, UnparseableUrlsAreErrors) {
  for (std::string url : {"", "127.0.0.1:8080", "/lexado", "ws://h:port/", "ws://h:99999/",
                          "ws://[::1/x", "w s://h/", "1ws://h/", "ws://a:b:c/"}) {
    ServiceAddress r = checkSeverUrl(url, key(), cert());
    EXPECT_NE(r.error, "") << url;
  }
}

// Even a second part with a leading slash lands below the first, whereas ".." in it can climb out
// of conf.
TEST(JoinPath, CleansLikeTheFolders) {
  EXPECT_EQ(util::joinPath("./conf/", "cert.pem"), "conf/cert.pem");
  EXPECT_EQ(util::joinPath("./data/", "LexadoDB.sqlite"), "data/LexadoDB.sqlite");
  EXPECT_EQ(util::joinPath("./conf/", "../x/./y"), "x/y");
  EXPECT_EQ(util::joinPath("./conf/", "/abs/k.pem"), "conf/abs/k.pem");
}

// With no list, the origin's host and port must equal the host, ignoring case and path; a missing
// port is a mismatch. List entries are split at commas, trimmed and compared with the origin
// ignoring case, so a trailing slash in an entry prevents a match.
TEST(Origin, CheckTable) {
  struct Case {
    std::string origin, host, allowed;
    bool ok;
  } cases[] = {
      {"", "h:1", "", true},
      {"http://h:1", "h:1", "", true},
      {"https://H:1/path", "h:1", "", true},
      {"http://h:2", "h:1", "", false},
      {"http://h", "h:1", "", false},
      {"garbage", "h:1", "", false},
      {"http://x.org", "h:1", "a, http://X.org ,b", true},
      {"http://x.org", "h:1", "http://x.org/", false},
      {"http://x.org", "h:1", ",,", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkOrigin(c.origin, c.host, c.allowed), c.ok) << c.origin << " / " << c.allowed;
  }
}

TEST(Messages, EnvelopesByteForByte) {
  JoinInfo ji;
  ji.Session = "20201017154905000";
  ji.Num = "3";
  EXPECT_EQ(joinMessage("ok", ji),
            R"({"status":"ok","data":{"session":"20201017154905000","num":"3","board_id":-1,"info":{"name":""}}})");
  EXPECT_EQ(connectMessage("0.23", 2048), R"({"version":"0.23","maxsize":2048})");
  EXPECT_EQ(errorMessage("No Partner connected!"), R"({"status":"error","message":"No Partner connected!"})");
  EXPECT_EQ(errorMessage(""), R"({"status":"error"})");
  EXPECT_EQ(eventMessage("client_connected", ""), R"({"event":"client_connected"})");
  // The data is rewritten: spaces between members go and < is escaped, but the number 1.50 keeps
  // its spelling.
  EXPECT_EQ(eventMessage("send", R"({"type":"x", "n":1.50, "s":"\u00e9<"})"),
            R"({"event":"send","data":{"type":"x","n":1.50,"s":"\u00e9\u003c"}})");
  EXPECT_EQ(listMessage({}), R"({"event":"list","data":[]})");
  EXPECT_EQ(listMessage({{"1", "a", {}}, {"2", "b", {"x<y", "z"}}}),
            R"({"event":"list","data":[{"num":"1","session":"a"},{"num":"2","session":"b","users":["x\u003cy","z"]}]})");
  EXPECT_EQ(ji.String(), "{20201017154905000 3 -1 {}}");
}

TEST(Messages, DecodingRules) {
  Action a;
  EXPECT_EQ(decode(R"({"Action":"join","DATA":{"session":"s"}})", a), "");
  EXPECT_EQ(a.action, "join");
  EXPECT_EQ(a.data, R"({"session":"s"})");

  JoinInfo absent;
  EXPECT_NE(decode("", absent), "") << "absent data is an error";
  JoinInfo null;
  // Set beforehand to show that a null leaves the struct as it was.
  null.Num = "0";
  EXPECT_EQ(decode("null", null), "");
  EXPECT_EQ(null.Num, "0");

  JoinInfo j;
  EXPECT_EQ(decode(R"({"SESSION":"s1","board_id":1,"info":{"NAME":"Ann"},"extra":[1]})", j), "");
  EXPECT_EQ(j.Session, "s1");
  EXPECT_EQ(j.Board_Id, 1);
  EXPECT_EQ(j.Info.Name, "Ann");

  // Wrong types are refused rather than converted, and so is text after the closing brace; the
  // unknown member "extra" above was ignored.
  for (const char* bad : {R"({"board_id":"1"})", R"({"info":"Ann"})", R"({"num":3})",
                          R"({"session":"s"} x)"}) {
    JoinInfo b;
    EXPECT_NE(decode(bad, b), "") << bad;
  }

  GameSearchInfo g;
  EXPECT_EQ(decode(R"({"User":"ann","startdate":"2020-01-01T00:00:00Z"})", g), "");
  EXPECT_EQ(g.User, "ann");
  EXPECT_EQ(g.Startdate, "2020-01-01T00:00:00Z");
  EXPECT_EQ(g.Enddate, "");
}
