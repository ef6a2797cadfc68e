// The shared random generator: deals from several threads at once.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "helpers.h"

namespace lexado {
namespace {

TEST(Deal, ConcurrentDealsAreEachComplete) {
  constexpr int threads = 4, perThread = 100;
  std::vector<std::vector<Game>> dealt(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&dealt, t] {
      for (int i = 0; i < perThread; ++i) dealt[t].push_back(NewGame({"a", "b"}));
    });
  for (auto& th : pool) th.join();

  std::set<int> actives;
  std::set<std::string> sacks;
  for (const auto& games : dealt)
    for (const Game& g : games) {
      ASSERT_EQ(test::tiles(g), test::fullSet());
      ASSERT_EQ(g.Sack.size(), 101u);
      actives.insert(g.Active);
      sacks.insert(g.Sack.MarshalJSON());
    }
  // Each deal reseeds from the clock under the lock, so no two deals share a
  // seed: every sack is its own, and both players get to start.
  EXPECT_EQ(sacks.size(), static_cast<std::size_t>(threads * perThread));
  EXPECT_EQ(actives, (std::set<int>{0, 1}));
}

}  // namespace
}  // namespace lexado
