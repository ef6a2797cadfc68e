// The shared lobby through faults of its database and its nodes: nothing a
// node changes while the database is away is lost, a game never runs in two
// sessions, and the lists come back whole.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "game.h"
#include "nodes.h"

using namespace e2e;

namespace {

std::string ask(WsClient& c, const std::string& msg) {
  if (!c.send(msg)) return "not sent";
  return c.next().value_or("nothing");
}

std::string listOf(WsClient& c) { return ask(c, R"({"action":"list_sessions"})"); }

void connectTo(WsClient& v, const Server& s) {
  EXPECT_EQ(v.connect(s.port()), 101);
  v.next();
}

// Opens a session on `s` for `name`; its id, or "" (and a failure).
std::string openSession(WsClient& c, const Server& s, const std::string& name) {
  EXPECT_EQ(c.connect(s.port()), 101);
  c.next();
  c.send(R"({"action":"new_session","data":{"info":{"name":")" + name + R"("}}})");
  auto ok = until(c, R"("status":"ok")");
  EXPECT_TRUE(ok);
  return ok ? field(*ok, "session") : "";
}

std::string continuation(const std::string& gameid, int board, const std::string& name) {
  return R"({"action":"new_session","data":{"session":")" + gameid + R"(","board_id":)" + std::to_string(board) +
         R"(,"info":{"name":")" + name + R"("}}})";
}

bool listed(const std::string& list, const std::string& session) {
  return list.find(R"("session":")" + session + '"') != std::string::npos;
}

const std::string kDown = "Session directory not reachable!";

// Nodes a and c, and on a ada and bob with a recorded game, one turn in.
struct GameOnA {
  static constexpr int kLease = 2;
  GameOnA(pgtest::Cluster& pg, unsigned seed)
      : n(pg, kLease), a(n.start()), c(n.start()), rng(seed), t(a, "ada", "bob") {}
  void playFirstTurn() {
    ASSERT_TRUE(t.ok);
    gameid = recordedGame(n.url);
    ASSERT_FALSE(gameid.empty());
    const int p = t.view[0].game.Active;
    ASSERT_GE(t.playTurn(2, p, 1 - p, rng), 0);
  }
  Nodes n;
  Server& a;
  Server& c;
  std::mt19937 rng;
  Table t;
  std::string gameid;
};

}  // namespace

// A session that ends and a seat that empties while PostgreSQL is down are
// written once it is back: no node lists the ended session or the old seat
// a lease later.
TEST(ClusterFaults, ChangesMadeWhileTheDatabaseIsAwayReachEveryList) {
  PG_CLUSTER_OR_SKIP(pg);
  const int lease = 2;
  Nodes n(*pg, lease);
  Server& a = n.start({"-SessTimeout=1"});
  Server& b = n.start();
  WsClient p0, p1;
  const std::string ends = openSession(p0, a, "kim");
  const std::string stays = openSession(p1, b, "lou");
  ASSERT_FALSE(ends.empty());
  ASSERT_FALSE(stays.empty());
  WsClient va, vb;
  connectTo(va, a);
  connectTo(vb, b);
  std::string list = listOf(vb);
  for (int i = 0; i < 100 && (list.find("kim") == std::string::npos || list.find("lou") == std::string::npos); ++i) {
    std::this_thread::sleep_for(20ms);
    list = listOf(vb);
  }
  ASSERT_TRUE(listed(list, ends) && listed(list, stays)) << list;

  ASSERT_TRUE(pg->stopServer());
  p0.close();  // its session ends a second later
  p1.close();  // its session waits for lou, with the seat empty
  ASSERT_TRUE(a.waitForLog("Session: " + ends + " ended.", 10s));
  std::this_thread::sleep_for(std::chrono::seconds(lease));
  ASSERT_TRUE(pg->startServer());
  const auto back = std::chrono::steady_clock::now();

  for (WsClient* v : {&va, &vb}) {
    std::string l;
    bool right = false;
    while (!right && std::chrono::steady_clock::now() < back + std::chrono::seconds(lease) + 2s) {
      l = listOf(*v);
      right = !listed(l, ends) && listed(l, stays) && l.find("lou") == std::string::npos;
      if (!right) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(right) << l;
  }
}

// PostgreSQL away for longer than the lease: nobody could renew, so nobody
// counts as stopped. The running game stays in its session on its node, a
// continuation elsewhere is refused, and the lists never come back empty.
TEST(ClusterFaults, AGameOutlivesAnOutageLongerThanTheLeaseInItsOneSession) {
  PG_CLUSTER_OR_SKIP(pg);
  GameOnA g(*pg, 7);
  g.playFirstTurn();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto& [n, a, c, rng, t, gameid] = g;
  const int lease = GameOnA::kLease;
  WsClient vc;
  connectTo(vc, c);
  ASSERT_TRUE(listed(listOf(vc), t.session));

  ASSERT_TRUE(pg->stopServer());
  std::this_thread::sleep_for(std::chrono::seconds(lease * 2 + 1));
  // The game goes on while the directory is away.
  const int q = t.view[0].game.Active;
  EXPECT_GE(t.playTurn(2, q, 1 - q, rng), 0);
  ASSERT_TRUE(pg->startServer());
  const auto back = std::chrono::steady_clock::now();

  WsClient cont;
  ASSERT_EQ(cont.connect(c.port()), 101);
  cont.next();
  int answered = 0;
  while (std::chrono::steady_clock::now() < back + 3s) {
    const std::string l = listOf(vc);
    if (l.find(kDown) == std::string::npos) {
      ++answered;
      EXPECT_TRUE(listed(l, t.session)) << "right after the database came back: " << l;
    }
    const std::string st = ask(vc, R"({"action":"session_status","data":{"session":")" + t.session + R"("}})");
    EXPECT_EQ(st.find("Unknown Session"), std::string::npos) << st;
    const std::string again = ask(cont, continuation(gameid, 0, "ada"));
    EXPECT_EQ(again.find(R"("status":"ok")"), std::string::npos) << "the game ran in two sessions: " << again;
    if (again.find(kDown) == std::string::npos) {
      EXPECT_NE(again.find("Game already running in session: " + t.session), std::string::npos) << again;
    }
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(answered, 0);
  const int r = t.view[0].game.Active;
  EXPECT_GE(t.playTurn(2, r, 1 - r, rng), 0);
}

// A node that stood still past its lease (while the database was there)
// has stopped for the others, and its game may go on elsewhere. When it
// wakes, its session ends without answering another turn of that game.
TEST(ClusterFaults, ANodeWokenAfterItsGameWasTakenPlaysNoMoreOfIt) {
  PG_CLUSTER_OR_SKIP(pg);
  GameOnA g(*pg, 9);
  g.playFirstTurn();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto& [n, a, c, rng, t, gameid] = g;
  const int lease = GameOnA::kLease;

  ::kill(a.pid(), SIGSTOP);
  std::this_thread::sleep_for(std::chrono::seconds(lease) + 1500ms);
  WsClient cont;
  ASSERT_EQ(cont.connect(c.port()), 101);
  cont.next();
  const std::string took = ask(cont, continuation(gameid, 0, "ada"));
  const bool taken = took.find(R"("status":"ok")") != std::string::npos;
  ::kill(a.pid(), SIGCONT);
  ASSERT_TRUE(taken) << took;

  const int q = t.view[0].game.Active;
  t.send(q, R"({"type":"request_result"})");
  for (int b = 0; b < 2; ++b) {
    const std::string got = t.c[b].next(10s).value_or("nothing");
    EXPECT_NE(got.find("Game continued in another session; this session has ended: " + t.session), std::string::npos)
        << "board " << b << ": " << got;
    EXPECT_FALSE(t.c[b].read(5s).ok) << "still connected";
  }
  EXPECT_TRUE(a.waitForLog("leaves game " + gameid + " to the session that took it.", 5s));
}
