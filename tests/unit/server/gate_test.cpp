// The gate's bookkeeping of places per address: who is refused, who gives
// way, and that every place comes back exactly once.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "server/Http.h"

using namespace server;

namespace {

constexpr int kPerAddress = 64;
constexpr std::size_t kDescriptors = 1000;
constexpr int kHeadroom = 64;

// A gate that believes it has kDescriptors descriptors, so that they, not
// the 4096 in all, bound the pending connections; upgraded ones are limited
// to `openPerAddress` per address.
std::unique_ptr<UpgradeGate> smallGate(int openPerAddress = 0) {
  rlimit was{};
  ::getrlimit(RLIMIT_NOFILE, &was);
  rlimit small = was;
  small.rlim_cur = kDescriptors;
  if (was.rlim_max < kDescriptors || ::setrlimit(RLIMIT_NOFILE, &small) != 0) return nullptr;
  auto g = std::make_unique<UpgradeGate>(openPerAddress);
  ::setrlimit(RLIMIT_NOFILE, &was);
  return g;
}

struct Held {
  std::unique_ptr<PendingSlot> slot;
  std::string addr;
  long order;  // admission order
};

// Random admissions from a few heavy and many light addresses, and random
// departures, checked against a model after every step.
TEST(UpgradeGate, WhoIsRefusedAndWhoGivesWay) {
  auto gate = smallGate();
  ASSERT_TRUE(gate);
  const int limit = static_cast<int>(kDescriptors) - kHeadroom;
  std::mt19937 rng(12345);
  std::vector<Held> held;
  long order = 0;
  int evictions = 0, fullRefusals = 0;
  for (int step = 0; step < 6000; ++step) {
    // What every address holds, before this step.
    std::map<std::string, int> live;
    for (const Held& h : held)
      if (!h.slot->evicted()) ++live[h.addr];
    int total = 0, most = 0;
    for (auto& [a, n] : live) {
      total += n;
      most = std::max(most, n);
    }
    ASSERT_EQ(gate->pending(), total) << step;

    if (rng() % 10 < 1 && !held.empty()) {
      // A departure; an evicted one gives nothing back a second time.
      std::size_t i = rng() % held.size();
      held.erase(held.begin() + static_cast<long>(i));
      continue;
    }
    const std::string addr = rng() % 4 ? "10.0.0." + std::to_string(rng() % 8) : "10.1." + std::to_string(rng() % 600);
    const int mine = live[addr];
    std::vector<bool> before;
    for (const Held& h : held) before.push_back(h.slot->evicted());
    auto slot = gate->admit(addr);

    std::vector<std::size_t> newlyEvicted;
    for (std::size_t i = 0; i < held.size(); ++i)
      if (!before[i] && held[i].slot->evicted()) newlyEvicted.push_back(i);
    const bool full = total >= limit;
    if (!slot) {
      ASSERT_TRUE(newlyEvicted.empty()) << step;
      // Refused only at its own cap, or when full and holding the most.
      ASSERT_TRUE(mine >= kPerAddress || (full && mine >= most)) << step << " " << addr << " " << mine;
      if (mine < kPerAddress) ++fullRefusals;
      continue;
    }
    ASSERT_LT(mine, kPerAddress) << step;
    if (!full) {
      ASSERT_TRUE(newlyEvicted.empty()) << step;
    } else {
      // One place made: the oldest of an address that held the most, and
      // more than the newcomer.
      ASSERT_EQ(newlyEvicted.size(), 1u) << step;
      const Held& gone = held[newlyEvicted[0]];
      ASSERT_EQ(live[gone.addr], most) << step;
      ASSERT_GT(most, mine) << step;
      for (const Held& h : held)
        if (h.addr == gone.addr && &h != &gone && !h.slot->evicted()) {
          ASSERT_GT(h.order, gone.order) << step;
        }
      ++evictions;
    }
    held.push_back({std::move(slot), addr, order++});
  }
  // The run went through every case.
  EXPECT_GT(evictions, 100) << evictions;
  EXPECT_GT(fullRefusals, 100) << fullRefusals;
  held.clear();
  EXPECT_EQ(gate->pending(), 0);
}

TEST(UpgradeGate, UpgradedConnectionsPerAddress) {
  auto gate = smallGate(2);
  ASSERT_TRUE(gate);
  std::vector<OpenSlot> a;
  a.push_back(gate->admitUpgrade("a"));
  a.push_back(gate->admitUpgrade("a"));
  EXPECT_TRUE(a[0] && a[1]);
  EXPECT_FALSE(gate->admitUpgrade("a"));
  EXPECT_TRUE(gate->admitUpgrade("b")) << "another address is not held up";

  // Moved, the place goes back once, when its last holder lets it go.
  OpenSlot moved = std::move(a[0]);
  a[0].reset();
  EXPECT_FALSE(gate->admitUpgrade("a"));
  moved.reset();
  moved.reset();
  OpenSlot again = gate->admitUpgrade("a");
  EXPECT_TRUE(again);
  EXPECT_FALSE(gate->admitUpgrade("a"));

  // Upgraded connections take descriptors that pending ones then lack.
  auto unlimited = smallGate(0);
  ASSERT_TRUE(unlimited);
  std::vector<OpenSlot> many;
  for (int i = 0; i < 902; ++i) many.push_back(unlimited->admitUpgrade("c"));
  ASSERT_TRUE(many.back()) << "0: no limit";
  std::vector<std::unique_ptr<PendingSlot>> pending;
  for (int i = 0; i < 100; ++i)
    if (auto s = unlimited->admit("10.2.0." + std::to_string(i))) pending.push_back(std::move(s));
  // 1000 descriptors less 64 kept free, less the 902 upgraded now.
  EXPECT_EQ(unlimited->pending(), static_cast<int>(kDescriptors) - kHeadroom - 902);
}

}  // namespace
