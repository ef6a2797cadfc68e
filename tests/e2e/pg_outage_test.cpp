// PostgreSQL stopped for 10 s during recorded play: the game goes on at its
// own pace, and once the database is back every move line is written, in
// order, with the loss and the return each said once in the log.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "game.h"

using namespace e2e;

namespace {

int count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// Lays a letter on the centre and takes it back, again and again; each
// answer is the protocol line that must be written for it.
struct Mover {
  Table& t;
  int p, slot;
  std::vector<std::vector<std::string>>& lines;
  bool step(int i) {
    const std::string turn = i % 2 == 0 ? layTurn(slot, 7, 7) : returnTurn(7, 7, slot);
    if (!t.send(p, turn)) return false;
    lines.push_back({"-1", t.sameToBoth()});
    return !::testing::Test::HasFailure();
  }
};

TEST(PostgresOutage, NoMoveLineLostAndGamesGoOn) {
  PG_CLUSTER_OR_SKIP(pg);
  Recording rec("PostgreSQL");
  Server s(rec.args({"-WSTimeout=60000", "-MaxLog=1000000000"}));
  Table t(s, "uwe", "vera");
  ASSERT_TRUE(t.ok);
  std::vector<std::vector<std::string>> lines{{"-1", t.init}};
  const int p = t.view[0].game.Active;
  int slot = 0;
  while (t.view[0].game.Stores[p][slot] == 0) ++slot;
  Mover m{t, p, slot, lines};

  int i = 0;
  for (; i < 20; ++i) ASSERT_TRUE(m.step(i));
  ASSERT_TRUE(pg->stopServer("fast"));
  // Ten seconds without the database: every move is answered as before.
  const auto until = std::chrono::steady_clock::now() + 10s;
  const int before = i;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(m.step(i++));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(i - before, 50) << "moves waited for the database";
  ASSERT_TRUE(pg->startServer());
  for (int k = 0; k < 20; ++k) ASSERT_TRUE(m.step(i++));

  const std::string sql = "SELECT board, message FROM protlines WHERE board = -1 ORDER BY linenr";
  auto got = query(rec.url, sql);
  for (int w = 0; w < 300 && got.size() < lines.size(); ++w) {
    std::this_thread::sleep_for(100ms);
    got = query(rec.url, sql);
  }
  EXPECT_EQ(got, lines);
  const std::string log = s.log();
  EXPECT_EQ(count(log, "Recording: the connection to PostgreSQL is lost"), 1) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  EXPECT_EQ(count(log, "Recording: PostgreSQL is back after"), 1);
  EXPECT_EQ(count(log, "ERROR: Failed to insert protocol line"), 0);
}

}  // namespace
