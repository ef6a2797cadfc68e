// Accounts across the nodes of a cluster: one account, one token, one count
// of failed logins for every node; a relayed client is its account on the
// node that owns its session, and nobody else can claim to be.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "account_messages.h"
#include "nodes.h"

using namespace e2e;

namespace {

using namespace e2e::acct;

std::string loggedIn(const std::string& name) { return R"({"event":"login","data":{"name":)" + quoted(name) + "}}"; }

void open(WsClient& c, const Server& s, const ConnectOptions& opts = {}) {
  ASSERT_EQ(c.connect(s.port(), opts), 101);
  ASSERT_EQ(c.next(), kConnectAccounts);
}

// Logs in with the password; the token.
std::string loginAs(WsClient& c, const std::string& name) {
  const std::string answer = ask(c, action("login", credentials(name, "password", kPassword)));
  EXPECT_EQ(answer.rfind(R"({"event":"login","data":{"name":)" + quoted(name) + R"(,"token":")", 0), 0u) << answer;
  return field(answer, "token");
}

// A new connection to `s`, logged in as `name` (registered there first
// when `fresh`).
void account(WsClient& c, const Server& s, const std::string& name, bool fresh) {
  open(c, s);
  if (fresh)
    ASSERT_EQ(ask(c, action("register", credentials(name, "password", kPassword))),
              R"({"event":"register","data":{"name":)" + quoted(name) + "}}");
  loginAs(c, name);
}

std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

// Registered on one node, logged in on the other with the password, and
// back on the first with the second's token; a game whose second player
// is relayed to the owner under his account; strangers refused a seat and
// a continuation wherever they ask.
TEST(ClusterAccounts, AnAccountIsTheSameOnEveryNode) {
  PG_CLUSTER_OR_SKIP(pg);
  Nodes n(*pg, 10);
  Server& a = n.start({"-Accounts=true", "-SessTimeout=0"});
  Server& b = n.start({"-Accounts=true", "-SessTimeout=0"});

  WsClient annaA, annaB, annaAgain, taker;
  account(annaA, a, "anna", true);
  open(annaB, b);
  const std::string token = loginAs(annaB, "anna");
  open(annaAgain, a);
  EXPECT_EQ(ask(annaAgain, action("login", credentials("anna", "token", token))), loggedIn("anna"));
  open(taker, b);
  EXPECT_EQ(ask(taker, action("register", credentials("anna", "password", "another password"))),
            error("Name already taken!"));

  WsClient bert, mallory[2];
  account(bert, b, "bert", true);
  account(mallory[0], a, "mallory", true);
  account(mallory[1], b, "mallory", false);

  // Anna opens on A; Bert joins from B, relayed, under his account.
  const std::string opened = ask(annaAgain, action("new_session", nameData("")));
  const std::string id = field(opened, "session"), num = field(opened, "num");
  ASSERT_EQ(opened, joinOk(id, num, 0, "anna"));
  ASSERT_EQ(ask(bert, action("join", nameData("", id))), joinOk(id, num, 1, "bert"));
  ASSERT_TRUE(until(annaAgain, R"("type":"init")"));
  ASSERT_TRUE(until(bert, R"("type":"init")"));
  EXPECT_TRUE(b.waitForLog("joins session")) << "Bert was not relayed";

  for (auto& m : mallory) {
    EXPECT_EQ(ask(m, action("join", nameData("anna", id))), error("Not logged in as: anna"));
    EXPECT_EQ(ask(m, action("join", nameData("bert", id))), error("Not logged in as: bert"));
  }
  // Bert's board waits for his account alone: Mallory, relayed from B as
  // herself, finds no free board; Bert, back on B with his token, gets it.
  bert.close();
  ASSERT_TRUE(until(annaAgain, R"({"event":"client_disconnect"})"));
  for (auto& m : mallory) EXPECT_EQ(ask(m, action("join", nameData("", id))), error("No free Board found!"));
  WsClient bertBack;
  open(bertBack, b);
  const std::string bertToken = [&] {
    WsClient once;
    open(once, b);
    return loginAs(once, "bert");
  }();
  EXPECT_EQ(ask(bertBack, action("login", credentials("bert", "token", bertToken))), loggedIn("bert"));
  EXPECT_EQ(ask(bertBack, action("join", nameData("", id))), joinOk(id, num, 1, "bert"));
  ASSERT_TRUE(until(bertBack, R"("type":"sync")"));

  // The recorded game is its players' own on every node.
  annaAgain.close();
  bertBack.close();
  ASSERT_TRUE(a.waitForLog("Session: " + id + " ended.", 10s));
  const std::string gameid = recordedGame(n.url);
  ASSERT_FALSE(gameid.empty());
  const std::string span = R"("startdate":"2000-01-01T00:00:00Z","enddate":"2999-12-31T23:59:59Z")";
  const std::string cont0 = R"({"session":")" + gameid + R"(","board_id":0,"info":{"name":""}})";
  const std::string cont1 = R"({"session":")" + gameid + R"(","board_id":1,"info":{"name":""}})";
  // Fresh connections: each node answers for itself.
  for (Server* node : {&a, &b}) {
    WsClient m, bertHere;
    account(m, *node, "mallory", false);
    EXPECT_EQ(ask(m, action("new_session", cont0)), error("Not a player of game: " + gameid));
    EXPECT_EQ(ask(m, action("new_session", cont1)), error("Not a player of game: " + gameid));
    EXPECT_EQ(ask(m, action("list_games", "{" + span + R"(,"user":"anna"})")),
              error("Only your own games can be listed!"));
    account(bertHere, *node, "bert", false);
    EXPECT_NE(ask(bertHere, action("list_games", "{" + span + "}")).find(gameid), std::string::npos);
  }
  // Anna continues it on B, where she logged in with her password; Bert
  // joins from A, relayed to B.
  const std::string again = ask(annaB, action("new_session", cont0));
  ASSERT_EQ(again.rfind(R"({"status":"ok")", 0), 0u) << again;
  const std::string id2 = field(again, "session");
  WsClient bertOnA;
  account(bertOnA, a, "bert", false);
  EXPECT_EQ(ask(mallory[0], action("join", nameData("", id2))), error("No free Board found!"));
  EXPECT_EQ(ask(bertOnA, action("join", nameData("", id2))), joinOk(id2, field(again, "num"), 1, "bert"));
}

// Wrong passwords counted on one node lock the name on the other; the
// count goes on from there wherever the next failure happens.
TEST(ClusterAccounts, FailedLoginsAreCountedForTheWholeCluster) {
  PG_CLUSTER_OR_SKIP(pg);
  Nodes n(*pg, 10);
  Server& a = n.start({"-Accounts=true"});
  Server& b = n.start({"-Accounts=true"});
  WsClient owner;
  account(owner, a, "anna", true);
  WsClient guesser;
  open(guesser, a);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(ask(guesser, action("login", credentials("anna", "password", "guess " + std::to_string(i)))),
              error("Wrong name or password!"));
  // From another address, on the other node, with the right password.
  ConnectOptions far;
  far.source = "127.0.0.2";
  WsClient onB;
  open(onB, b, far);
  EXPECT_EQ(ask(onB, action("login", credentials("anna", "password", kPassword))),
            error("Too many failed logins, try again in seconds: 1"));
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(ask(onB, action("login", credentials("anna", "password", "guess 5"))), error("Wrong name or password!"));
  WsClient onA;
  open(onA, a, far);
  EXPECT_EQ(ask(onA, action("login", credentials("anna", "password", kPassword))),
            error("Too many failed logins, try again in seconds: 2"));
  std::this_thread::sleep_for(2100ms);
  loginAs(onA, "anna");
}

// The login header counts only from a node that knows the secret, on the
// nodes' listener: sent to the game port it gains nothing, not even with
// the secret beside it.
TEST(ClusterAccounts, AForgedLoginHeaderOnTheGamePortGivesNoLogin) {
  PG_CLUSTER_OR_SKIP(pg);
  Nodes n(*pg, 10);
  Server& a = n.start({"-Accounts=true"});
  WsClient anna;
  account(anna, a, "anna", true);
  const std::string forged = hex("anna") + "." + hex(std::string(64, 'a'));
  struct Case {
    const char* what;
    std::map<std::string, std::string> headers;
  } cases[] = {
      {"the login alone", {{"X-Lexado-Login", forged}}},
      {"with a client address", {{"X-Lexado-Login", forged}, {"X-Lexado-Client", "10.1.2.3:4"}}},
      {"with the secret", {{"X-Lexado-Login", forged}, {"X-Lexado-Node", kSecret}}},
  };
  for (const auto& k : cases) {
    WsClient c;
    ConnectOptions o;
    o.headers = k.headers;
    open(c, a, o);
    EXPECT_EQ(ask(c, action("list_sessions")), error("Login required!")) << k.what;
    EXPECT_EQ(ask(c, action("new_session", nameData("anna"))), error("Login required!")) << k.what;
  }
  // On the nodes' listener, after the secret, the same header is the
  // relayed client's login: the check above is not vacuous.
  WsClient node;
  ConnectOptions o;
  o.path = "/";
  o.headers = {{"X-Lexado-Node", kSecret}, {"X-Lexado-Login", forged}};
  ASSERT_EQ(node.connect(n.nodePorts[0], o), 101);
  ASSERT_EQ(node.next(), kConnectAccounts);
  EXPECT_EQ(ask(node, action("list_sessions")), R"({"event":"list","data":[]})");
}
