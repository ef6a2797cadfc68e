// Stopping the server by signal: an orderly end with every line written and
// every game stored, and a way out when the orderly end hangs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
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


std::string lastLine(const std::string& log) {
  auto end = log.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  auto start = log.rfind('\n', end);
  return log.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

TEST(Stop, SignalEndsEverythingInOrder) {
  raiseFileLimit();
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Server s({"-Protocol=true", "-WSTimeout=60000"});
    Pair games[2];
    seat(games[0], s, "p0", "p1");
    seat(games[1], s, "q0", "q1");
    // A move in each game, so there is something to store.
    for (Pair& g : games) {
      WsClient& mover = g.mover();
      ASSERT_TRUE(mover.send(R"({"action":"send","data":{"type":"move_piece","joker":"","from":[-1,0],"to":[7,7]}})"));
      ASSERT_TRUE(until(g.c[0], "do_moves", 20));
      ASSERT_TRUE(until(g.c[1], "do_moves", 20));
    }
    constexpr int kLobby = 1000;
    std::vector<std::unique_ptr<WsClient>> lobby;
    for (int i = 0; i < kLobby; ++i) {
      lobby.push_back(std::make_unique<WsClient>());
      ASSERT_EQ(lobby.back()->connect(s.port()), 101) << i;
      ASSERT_TRUE(lobby.back()->next()) << i;
    }
    // Lines logged just before the signal must all reach the file.
    for (int i = 0; i < kLobby; i += 10) ASSERT_TRUE(lobby[i]->send(R"({"action":"bye)" + std::to_string(i) + "\"}"));
    for (int i = 0; i < kLobby; i += 10) ASSERT_TRUE(lobby[i]->next()) << i;

    s.signal(sig);
    auto st = s.waitExit(15s);
    ASSERT_TRUE(st) << "the server did not end";
    ASSERT_TRUE(WIFEXITED(*st)) << *st;
    EXPECT_EQ(WEXITSTATUS(*st), 0);

    const std::string log = s.log();
    EXPECT_NE(log.find("Got signal " + std::to_string(sig)), std::string::npos);
    const std::string last = lastLine(log);
    EXPECT_TRUE(last.size() > 22 && last.compare(last.size() - 22, 22, " LexadoServer stopped.") == 0) << last;
    for (int i = 0; i < kLobby; i += 10)
      EXPECT_NE(log.find(R"(Pool init read: {"action":"bye)" + std::to_string(i) + "\"}"), std::string::npos) << i;
    // Both games were ended and stored, as a game whose players left is.
    EXPECT_EQ(countOf(log, "Game Player ended game!"), 2);
    EXPECT_EQ(countOf(log, "Closed protocol :"), 2);
    EXPECT_EQ(sqlite(s, "PRAGMA integrity_check"), "ok\n");
    EXPECT_EQ(sqlite(s, "SELECT count(*) FROM games WHERE restartable IS NOT NULL"), "2\n");
    // Clients are told that the server goes away.
    Frame f = lobby[1]->read(5s);
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(f.closeCode, 1001) << f.error;
  }
}

// The database is held by another program, so storing the games hangs.
TEST(Stop, AHangingStopEndsAnyway) {
  struct Case {
    const char* name;
    bool secondSignal;
    const char* line;
  };
  for (Case c : {Case{"second signal", true, "Second signal while stopping."},
                 Case{"time limit", false, "The stop did not finish in time."}}) {
    SCOPED_TRACE(c.name);
    Server s({"-Protocol=true"});
    Pair g;
    seat(g, s, "h0", "h1");
    // The deal's record is written first, and the shell waits for the lock
    // rather than fail to take it while that write is under way.
    ASSERT_TRUE(s.waitForLog("Stored game for protid"));
    std::string cmd = "sqlite3 '" + (s.dir() / "data/LexadoDB.sqlite") + "' >/dev/null 2>&1";
    FILE* holder = ::popen(cmd.c_str(), "w");
    ASSERT_TRUE(holder);
    std::fputs(".timeout 5000\nBEGIN IMMEDIATE;\nINSERT INTO users (userid) VALUES ('holder');\n", holder);
    std::fflush(holder);
    std::this_thread::sleep_for(300ms);  // the shell has the lock before the stop needs it

    s.signal(SIGTERM);
    ASSERT_TRUE(s.waitForLog("stopping."));
    if (c.secondSignal) s.signal(SIGTERM);
    auto st = s.waitExit(15s);
    std::fputs("ROLLBACK;\n.quit\n", holder);
    ::pclose(holder);
    ASSERT_TRUE(st) << "the server did not end";
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) != 0) << *st;
    const std::string log = s.log();
    EXPECT_NE(log.find(c.line), std::string::npos) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    EXPECT_EQ(log.find("LexadoServer stopped."), std::string::npos);
    EXPECT_EQ(sqlite(s, "PRAGMA integrity_check"), "ok\n");
  }
}

}  // namespace
