/*
 * Feeds durations to util::DurationHistogram and checks the snapshots for bucket, count and
 * nanosecond sum, once with a plain counter type and once with an atomic one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "util/Histogram.h"

namespace {

using namespace std::chrono;

// Buckets are "less or equal" bounds, as a scrape reports them; durations
// below zero (a clock that stepped) count as zero.
TEST(DurationHistogram, ValuesLandInTheirInclusiveBucket) {
  struct Case {
    nanoseconds d;
    // Index 15 takes what exceeds the last bound: 10 s still lands in 14, one nanosecond more in
    // 15.
    std::size_t bucket;
  } cases[] = {
      {nanoseconds(-5), 0},  {nanoseconds(0), 0},      {microseconds(50), 0},   {nanoseconds(50001), 1},
      {microseconds(100), 1}, {milliseconds(1), 4},    {seconds(10), 14},       {nanoseconds(10'000'000'001), 15},
      {seconds(3600), 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d.count());
    // A new histogram for each case, so exactly one bucket may hold 1.
    util::DurationHistogram<std::uint64_t> h;
    h.observe(c.d);
    const auto s = h.snapshot();
    for (std::size_t i = 0; i < s.counts.size(); ++i) EXPECT_EQ(s.counts[i], i == c.bucket ? 1u : 0u) << i;
  }
}

TEST(DurationHistogram, CountsAndSumsEveryObservation) {
  util::DurationHistogram<std::atomic<std::uint64_t>> h;
  h.observe(microseconds(30));
  h.observe(microseconds(30));
  h.observe(milliseconds(2));
  const auto s = h.snapshot();
  EXPECT_EQ(s.count(), 3u);
  EXPECT_EQ(s.counts[0], 2u);
  // 2 * 30,000 ns + 2,000,000 ns.
  EXPECT_EQ(s.sumNs, 2'060'000u);
}

}  // namespace
