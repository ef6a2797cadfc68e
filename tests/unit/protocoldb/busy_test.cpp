/*
 * Holds SQLite's write lock on a second connection for 200 ms and checks that a protocol line
 * inserted meanwhile is stored late but without a log message, with WAL on and off.
 */
#include <chrono>
#include <thread>

#include "helpers.h"

using namespace pdbtest;
using namespace std::chrono_literals;

namespace {

// Another connection (an operator's sqlite3 shell, a backup) holds the write
// lock for a moment: a protocol line waits for it instead of being lost.
class BusyLock : public testing::TestWithParam<bool> {};

TEST_P(BusyLock, WriteWaitsForALockHeldElsewhere) {
  TempDir dir;
  const std::string path = dir.file("busy.sqlite");
  sqlite3* db = openQuiet(path, {.wal = GetParam()});
  ASSERT_NE(db, nullptr);
  {
    LogCapture cap;
    ASSERT_EQ(protocoldb::InsertGameSync(db, "g1", {"a", "b"}), "g1");
  }

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // IMMEDIATE takes the write lock right here; a plain BEGIN would take none until the first
  // write, and the insert would not have to wait.
  exec(other, "BEGIN IMMEDIATE");
  const auto t0 = std::chrono::steady_clock::now();
  std::thread holder([other] {
    std::this_thread::sleep_for(200ms);
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  LogCapture cap;
  const std::int64_t line = protocoldb::InsertProtLineSync(db, "g1", 0, "{\"type\":\"move\"}");
  const auto waited = std::chrono::steady_clock::now() - t0;
  const std::string log = cap.text();
  // Joined before any check, since the thread still uses the other connection, which is closed
  // below.
  holder.join();

  EXPECT_GT(line, 0) << log;
  EXPECT_EQ(log, "");
  // The 50 ms below the holder's sleep is slack for timing.
  EXPECT_GE(waited, 150ms);
  EXPECT_EQ(one(db, "SELECT count(*) FROM protlines"), "1");
  sqlite3_close(other);
  protocoldb::closeDB(db);
}

INSTANTIATE_TEST_SUITE_P(Journals, BusyLock, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return std::string(i.param ? "Wal" : "Rollback"); });

}  // namespace
