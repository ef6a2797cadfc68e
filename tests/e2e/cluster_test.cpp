// Several nodes sharing one lobby through one PostgreSQL database: a client
// may reach any node and sees what one server would show it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "game.h"
#include "nodes.h"

using namespace e2e;

namespace {

// Ids are clock times: the same game played twice differs only there.
std::vector<std::string> normalised(const std::vector<std::string>& msgs) {
  static const std::regex id("[0-9]{17}");
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(std::regex_replace(m, id, "<id>"));
  return out;
}

std::string ask(WsClient& c, const std::string& msg) {
  if (!c.send(msg)) return "not sent";
  return c.next().value_or("nothing");
}

std::string listOf(WsClient& c) { return ask(c, R"({"action":"list_sessions"})"); }

// Seat changes reach the directory a moment after the seated client is
// answered: the list once it holds `part` (or the last one).
std::string listShowing(WsClient& c, const std::string& part) {
  std::string list = listOf(c);
  for (int i = 0; i < 100 && list.find(part) == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    list = listOf(c);
  }
  return list;
}

// A dead node's sessions leave the list by `deadline`.
void expectEmptyListBy(WsClient& v, std::chrono::steady_clock::time_point deadline) {
  std::string list;
  while (std::chrono::steady_clock::now() < deadline) {
    list = listOf(v);
    if (list == R"({"event":"list","data":[]})") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(list, R"({"event":"list","data":[]})") << "still listed after the lease";
}

struct Transcripts {
  std::vector<std::string> board[2], viewer;
};

// The scripted game: board 0 on ports[0] opens, board 1 on ports[1] joins,
// a viewer on viewPort lists and asks about the session, ten turns are
// accepted, and board 1 leaves.
Transcripts playScripted(std::array<int, 2> ports, int viewPort) {
  Transcripts out;
  Table t(ports, "ada", "bob");
  EXPECT_TRUE(t.ok);
  if (!t.ok) return out;
  WsClient v;
  EXPECT_EQ(v.connect(viewPort), 101);
  v.next();
  listOf(v);
  ask(v, R"({"action":"session_status","data":{"session":")" + t.session + R"("}})");
  ask(v, R"({"action":"session_status","data":{"session":"20000101000000000"}})");
  std::mt19937 rng(11);
  int accepted = 0;
  for (int i = 0; i < 10 && !::testing::Test::HasFailure(); ++i) {
    const int p = t.view[0].game.Active;
    if (t.playTurn(2, p, 1 - p, rng) >= 0) ++accepted;
  }
  EXPECT_EQ(accepted, 10);
  listOf(v);
  t.c[1].close();
  EXPECT_NE(t.next(0).find(R"("event":"client_disconnect")"), std::string::npos);
  out.viewer = normalised(v.seen());
  // The owner writes the seat change to the directory while it tells the
  // partner, so another node may list the old seats for a moment.
  std::string last = listOf(v);
  for (int i = 0; i < 50 && last.find(R"("bob")") != std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    last = listOf(v);
  }
  out.viewer.push_back(normalised({last})[0]);
  out.board[0] = normalised(t.c[0].seen());
  out.board[1] = normalised(t.c[1].seen());
  return out;
}

TEST(Cluster, AGameAcrossNodesShowsWhatOneServerShows) {
  PG_CLUSTER_OR_SKIP(pg);
  Transcripts one;
  {
    Recording rec("PostgreSQL");
    Server s(rec.args({"-WSTimeout=60000"}), {}, "default", {kSeed});
    one = playScripted({s.port(), s.port()}, s.port());
  }
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_GT(one.board[0].size(), 40u);

  Nodes n(*pg, 10);
  Server& a = n.start();
  Server& b = n.start();
  Server& c = n.start();
  // Board 1 and the viewer reach the session through other nodes.
  Transcripts three = playScripted({a.port(), b.port()}, c.port());
  EXPECT_EQ(three.board[0], one.board[0]);
  EXPECT_EQ(three.board[1], one.board[1]);
  EXPECT_EQ(three.viewer, one.viewer);
  EXPECT_TRUE(b.waitForLog("joins session")) << "board 1 was not relayed";
}

TEST(Cluster, EveryNodeListsEverySessionInIdOrder) {
  PG_CLUSTER_OR_SKIP(pg);
  Nodes n(*pg, 10);
  Server* node[3] = {&n.start(), &n.start(), &n.start()};
  WsClient opener[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(opener[i].connect(node[i]->port()), 101);
    opener[i].next();
    auto ok = [&] {
      opener[i].send(R"({"action":"new_session","data":{"info":{"name":"p)" + std::to_string(i) + R"("}}})");
      return until(opener[i], R"("status":"ok")");
    }();
    ASSERT_TRUE(ok);
    EXPECT_EQ(field(*ok, "num"), std::to_string(i + 1)) << "numbers run across the nodes";
  }
  static const std::regex entry(R"re(\{"num":"([0-9]+)","session":"([0-9]{17})","users":\["(p[0-9])"\]\})re");
  std::string first;
  for (int i = 0; i < 3; ++i) {
    WsClient v;
    ASSERT_EQ(v.connect(node[i]->port()), 101);
    v.next();
    for (const char* name : {R"("users":["p0"])", R"("users":["p1"])"}) listShowing(v, name);
    const std::string list = listShowing(v, R"("users":["p2"])");
    if (i == 0) first = list;
    EXPECT_EQ(list, first) << "node " << i;
    std::vector<std::string> ids;
    for (std::sregex_iterator it(list.begin(), list.end(), entry), end; it != end; ++it) ids.push_back((*it)[2]);
    ASSERT_EQ(ids.size(), 3u) << list;
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u) << "ids are unique across nodes";
  }
}

TEST(Cluster, AKilledOwnerLeavesTheListsAndItsGameGoesOnElsewhere) {
  PG_CLUSTER_OR_SKIP(pg);
  const int lease = 2;
  Nodes n(*pg, lease);
  Server& a = n.start();
  Server& b = n.start();
  Server& c = n.start();
  std::string gameid;
  std::mt19937 rng(5);
  {
    Table t({a.port(), b.port()}, "cleo", "dan");
    ASSERT_TRUE(t.ok) << a.log().substr(a.log().size() > 3000 ? a.log().size() - 3000 : 0);
    gameid = recordedGame(n.url);
    ASSERT_FALSE(gameid.empty());
    for (int i = 0; i < 2; ++i) {
      const int p = t.view[0].game.Active;
      t.playTurn(2, p, 1 - p, rng);
    }
    ASSERT_FALSE(::testing::Test::HasFailure());
    WsClient v;
    ASSERT_EQ(v.connect(c.port()), 101);
    v.next();
    ASSERT_NE(listShowing(v, R"("users":["cleo","dan"])").find(R"("users":["cleo","dan"])"), std::string::npos);

    ::kill(a.pid(), SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    // The client relayed through b goes as a dropped connection goes.
    Frame f = t.c[1].read(10s);
    EXPECT_FALSE(f.ok) << f.text;
    expectEmptyListBy(v, killed + std::chrono::seconds(lease) + 3s);
  }
  // The game goes on from what was stored, on the other nodes.
  auto stored = query(n.url, "SELECT gamestatus FROM games WHERE gameid = '" + gameid + "'");
  ASSERT_EQ(stored.size(), 1u);
  Table again({c.port(), b.port()}, "cleo", "dan", gameid, 0);
  ASSERT_TRUE(again.ok);
  // Stored as the last answer of the game left it, sent again as its init.
  const std::string want = std::regex_replace(stored[0][0], std::regex(R"re("type":"[a-z_]+"\}$)re"), R"("type":"init"})");
  EXPECT_EQ(again.init, want);
  const int p = again.view[0].game.Active;
  EXPECT_GE(again.playTurn(2, p, 1 - p, rng), 0);
}

// The lease alone decides: a dead node's row stays in the directory until
// a live node's renewal clears it, and the observer here renews only every
// 100 s, long after the dead node's 4 s lease has run out.
TEST(Cluster, ADeadNodesSessionIsListedWithinItsLeaseAndNotAfter) {
  PG_CLUSTER_OR_SKIP(pg);
  const int lease = 4;
  Nodes n(*pg, 300);
  Server& b = n.start();
  Server& a = n.start({}, lease);
  WsClient opener;
  ASSERT_EQ(opener.connect(a.port()), 101);
  opener.next();
  opener.send(R"({"action":"new_session","data":{"info":{"name":"gus"}}})");
  auto opened = until(opener, R"("status":"ok")");
  ASSERT_TRUE(opened);
  const std::string status = R"({"action":"session_status","data":{"session":")" + field(*opened, "session") + R"("}})";
  WsClient v;
  ASSERT_EQ(v.connect(b.port()), 101);
  v.next();
  ASSERT_NE(listShowing(v, R"("users":["gus"])").find(R"("users":["gus"])"), std::string::npos);

  ::kill(a.pid(), SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  // Renewed at most a third of the lease before the kill: still valid.
  EXPECT_NE(listOf(v).find(R"("users":["gus"])"), std::string::npos) << "dropped within its lease";
  EXPECT_NE(ask(v, status).find(R"("gus")"), std::string::npos) << "dropped within its lease";
  expectEmptyListBy(v, killed + std::chrono::seconds(lease) + 3s);
  EXPECT_EQ(ask(v, status).find(R"("gus")"), std::string::npos) << "still shown after the lease";
  // Nothing but the lease kept it out: the dead node's row is still there.
  EXPECT_EQ(query(n.url, "SELECT count(*) FROM lexado_nodes WHERE lease_until < clock_timestamp()"),
            (std::vector<std::vector<std::string>>{{"1"}}))
      << "a renewal cleared the row, so the list did not depend on the lease";
}

TEST(Cluster, AGameIsContinuedOnceWhenTwoNodesAreAskedAtOnce) {
  PG_CLUSTER_OR_SKIP(pg);
  Nodes n(*pg, 10);
  Server& a = n.start({"-SessTimeout=1"});
  Server& b = n.start({"-SessTimeout=1"});
  std::string gameid;
  {
    Table t({a.port(), a.port()}, "eve", "fay");
    ASSERT_TRUE(t.ok);
    gameid = recordedGame(n.url);
  }
  ASSERT_FALSE(gameid.empty());
  ASSERT_TRUE(a.waitForLog("Unregistered session:", 10s));
  for (int round = 0; round < 3; ++round) {
    WsClient c[2];
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(c[i].connect((i == 0 ? a : b).port()), 101);
      c[i].next();
    }
    for (int i = 0; i < 2; ++i)
      c[i].send(R"({"action":"new_session","data":{"session":")" + gameid + R"(","board_id":)" + std::to_string(i) +
                R"(,"info":{"name":")" + (i == 0 ? "eve" : "fay") + R"("}}})");
    std::string answers[2];
    for (int i = 0; i < 2; ++i) answers[i] = c[i].next(10s).value_or("");
    int ok = 0, refused = 0;
    for (int i = 0; i < 2; ++i) {
      if (answers[i].find(R"("status":"ok")") != std::string::npos) {
        ++ok;
        // The other is told which session has the game.
        EXPECT_NE(answers[1 - i].find("Game already running in session: " + field(answers[i], "session")),
                  std::string::npos)
            << answers[1 - i];
      } else if (answers[i].find("Game already running in session: ") != std::string::npos) {
        ++refused;
      }
    }
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(refused, 1);
    for (auto& cl : c) cl.close();
    // The winner's session ends once its player has gone.
    std::this_thread::sleep_for(1500ms);
  }
}

// Pings stay with the node that holds the connection: a relayed client that
// stops answering is dropped there, and the owner's session sees it leave.
TEST(Cluster, ARelayedClientThatStopsAnsweringPingsLeavesTheSession) {
  PG_CLUSTER_OR_SKIP(pg);
  Nodes n(*pg, 10);
  Server& a = n.start();
  Server& b = n.start({"-WSTimeout=1000"});
  WsClient c0, c1;
  ASSERT_EQ(c0.connect(a.port()), 101);
  c0.next();
  c0.send(R"({"action":"new_session","data":{"info":{"name":"ina"}}})");
  auto joined = until(c0, R"("status":"ok")");
  ASSERT_TRUE(joined);
  ConnectOptions silent;
  silent.answerPings = false;
  ASSERT_EQ(c1.connect(b.port(), silent), 101);
  c1.send(R"({"action":"join","data":{"session":")" + field(*joined, "session") + R"(","info":{"name":"jo"}}})");
  EXPECT_TRUE(until(c0, R"("event":"client_connected")"));
  EXPECT_TRUE(until(c0, R"("event":"client_disconnect")", 60)) << "still seated";
  EXPECT_TRUE(b.waitForLog("did not answer pings"));
  EXPECT_FALSE(a.waitForLog("did not answer pings", 100ms)) << "the owner pinged the relay";
}

// A node that stalls past its lease (stopped here with SIGSTOP) drops out of
// the lists, and enters again with the sessions it still runs once it goes
// on.
TEST(Cluster, ANodeStalledPastItsLeaseEntersAgainWithItsSessions) {
  PG_CLUSTER_OR_SKIP(pg);
  Nodes n(*pg, 2);
  Server& a = n.start();
  Server& b = n.start();
  WsClient opener[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(opener[i].connect((i == 0 ? a : b).port()), 101);
    opener[i].next();
    opener[i].send(R"({"action":"new_session","data":{"info":{"name":"k)" + std::to_string(i) + R"("}}})");
    ASSERT_TRUE(until(opener[i], R"("status":"ok")"));
  }
  WsClient v;
  ASSERT_EQ(v.connect(a.port()), 101);
  v.next();
  const std::string both = listShowing(v, R"("users":["k1"])");
  ASSERT_NE(both.find(R"("users":["k0"])"), std::string::npos) << both;
  ASSERT_NE(both.find(R"("users":["k1"])"), std::string::npos) << both;

  ::kill(b.pid(), SIGSTOP);
  std::string list = both;
  for (int i = 0; i < 100 && list.find(R"("users":["k1"])") != std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    list = listOf(v);
  }
  EXPECT_EQ(list.find(R"("users":["k1"])"), std::string::npos) << "listed past its lease";
  // Long enough for a's renewal to remove b's rows.
  std::this_thread::sleep_for(1500ms);
  ::kill(b.pid(), SIGCONT);
  for (int i = 0; i < 100 && list != both; ++i) {
    std::this_thread::sleep_for(100ms);
    list = listOf(v);
  }
  EXPECT_EQ(list, both);
  EXPECT_TRUE(b.waitForLog("Session directory: this node's lease had run out; entering its 1 sessions again."));
}

TEST(Cluster, TheNodesListenerAcceptsOnlyNodes) {
  PG_CLUSTER_OR_SKIP(pg);
  Nodes n(*pg, 10);
  n.start();
  const int port = n.nodePorts[0];
  struct Case {
    const char* what;
    std::map<std::string, std::string> headers;
    int status;
  } cases[] = {
      {"no secret", {}, 403},
      {"a wrong secret", {{"X-Lexado-Node", "a-secret-that-every-node-shares-012345678X"}}, 403},
      {"a prefix of it", {{"X-Lexado-Node", kSecret.substr(0, 20)}}, 403},
      {"the secret", {{"X-Lexado-Node", kSecret}}, 101},
  };
  for (const auto& k : cases) {
    WsClient c;
    ConnectOptions o;
    o.path = "/";
    o.headers = k.headers;
    EXPECT_EQ(c.connect(port, o), k.status) << k.what;
    if (k.status == 101) EXPECT_EQ(c.next().value_or(""), R"({"version":"0.23","maxsize":2048})");
  }
  EXPECT_TRUE(n[0].waitForLog("Refused node connection from 127.0.0.1: it does not know the cluster's secret"));
}

TEST(Cluster, SettingsThatCannotFormAClusterStopTheStart) {
  PG_CLUSTER_OR_SKIP(pg);
  TempDir dir;
  dir.write("short", "too-short\n");
  dir.write("good", kSecret + "\n");
  const std::string url = pg->freshDatabase();
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"-ClusterUrl=ws://127.0.0.1:1", "-ClusterKeyFile=" + dir / "good"},
       "ERROR! ClusterUrl needs Protocol=true and DBUrl"},
      {{"-Protocol=true", "-DBUrl=" + url, "-ClusterUrl=ws://127.0.0.1:1"}, "a cluster needs ClusterKeyFile"},
      {{"-Protocol=true", "-DBUrl=" + url, "-ClusterUrl=ws://127.0.0.1:1", "-ClusterKeyFile=" + dir / "short"},
       "is shorter than 32 characters"},
      {{"-Protocol=true", "-DBUrl=" + url, "-ClusterUrl=ws://127.0.0.1:1", "-ClusterKeyFile=" + dir / "none"},
       "cannot be read"},
      {{"-Protocol=true", "-DBUrl=" + url, "-ClusterUrl=http://127.0.0.1:1", "-ClusterKeyFile=" + dir / "good"},
       "ClusterUrl must read ws://HOST:PORT[/PATH]"},
  };
  for (const auto& k : cases) {
    TempDir run;
    RunResult r = runServer(run, k.args);
    EXPECT_EQ(r.exitCode, 1) << k.says;
    EXPECT_NE((r.out + r.err + run.read("log/lexado.log").value_or("")).find(k.says), std::string::npos)
        << k.says << "\n" << r.out << r.err;
  }
}

TEST(Cluster, AStoppingNodeLeavesTheListsAndStopsAsAlone) {
  PG_CLUSTER_OR_SKIP(pg);
  Nodes n(*pg, 10);
  Server& a = n.start();
  Server& b = n.start();
  Table t({a.port(), a.port()}, "gil", "hal");
  ASSERT_TRUE(t.ok);
  WsClient v;
  ASSERT_EQ(v.connect(b.port()), 101);
  v.next();
  ASSERT_NE(listShowing(v, R"("users":["gil","hal"])").find(R"("users":["gil","hal"])"), std::string::npos);
  const int status = a.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (auto& cl : t.c) {
    Frame f;
    do f = cl.read(5s);
    while (f.ok);
    EXPECT_EQ(f.closeCode, 1001);
  }
  EXPECT_EQ(listOf(v), R"({"event":"list","data":[]})");
  EXPECT_TRUE(query(n.url, "SELECT node FROM lexado_nodes WHERE node = 'ws://127.0.0.1:" +
                              std::to_string(n.nodePorts[0]) + "'")
                  .empty());
}

}  // namespace
