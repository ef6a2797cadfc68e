// A histogram of durations with fixed bucket bounds, as a metrics scrape
// reports it: cumulative counts per upper bound, the count and the sum.
// `Counter` is std::uint64_t for one thread, or std::atomic<std::uint64_t>
// when another thread reads while one writes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace util {

// Upper bounds in microseconds: 50 us .. 10 s, roughly 1-2.5-5 per decade.
inline constexpr std::array<std::uint64_t, 15> kDurationBoundsUs{
    50, 100, 250, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000, 10000000};

template <class Counter>
class DurationHistogram {
 public:
  static constexpr std::size_t kBuckets = kDurationBoundsUs.size();

  void observe(std::chrono::nanoseconds d) {
    const std::uint64_t ns = d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0;
    // Bounds are inclusive ("le"): exactly 50 us still counts as <= 50 us.
    std::size_t i = 0;
    while (i < kBuckets && ns > kDurationBoundsUs[i] * 1000) ++i;
    add(counts_[i], 1);
    add(sumNs_, ns);
  }

  // A copy for one scrape: counts per bucket (the last past every bound),
  // not yet cumulative.
  struct Snapshot {
    std::array<std::uint64_t, kBuckets + 1> counts{};
    std::uint64_t sumNs = 0;
    std::uint64_t count() const {
      std::uint64_t n = 0;
      for (auto c : counts) n += c;
      return n;
    }
  };
  Snapshot snapshot() const {
    Snapshot s;
    for (std::size_t i = 0; i <= kBuckets; ++i) s.counts[i] = load(counts_[i]);
    s.sumNs = load(sumNs_);
    return s;
  }

 private:
  static void add(std::uint64_t& c, std::uint64_t v) { c += v; }
  static void add(std::atomic<std::uint64_t>& c, std::uint64_t v) { c.fetch_add(v, std::memory_order_relaxed); }
  static std::uint64_t load(const std::uint64_t& c) { return c; }
  static std::uint64_t load(const std::atomic<std::uint64_t>& c) { return c.load(std::memory_order_relaxed); }

  std::array<Counter, kBuckets + 1> counts_{};
  Counter sumNs_{};
};

}  // namespace util
