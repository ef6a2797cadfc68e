#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "helpers.h"

using namespace pdbtest;
namespace asio = boost::asio;

namespace {

// g++ 12 mishandles temporaries inside a co_await expression: name the task first.
#define AWAIT(var, expr)  \
  auto var##Task = expr;  \
  auto var = co_await std::move(var##Task)

// Runs one coroutine to its end on a fresh loop; returns how many handlers
// the loop ran, which grows with every wait inside the coroutine.
template <class F>
std::size_t runLoop(F f) {
  asio::io_context ioc;
  asio::co_spawn(ioc, f, [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  return ioc.run();
}

TEST(RecordingOff, EveryOperationFailsAtOnce) {
  ASSERT_FALSE(protocoldb::DBStarted());
  const std::size_t handlers = runLoop([]() -> asio::awaitable<void> {
    AWAIT(game, protocoldb::InsertGame("g", {"a", "b"}));
    EXPECT_EQ(game, "");
    AWAIT(pts, protocoldb::UpdateGamePoints("g", "a", 3));
    EXPECT_EQ(pts, (std::pair<std::string, int>{"", -1}));
    AWAIT(end, protocoldb::SetGameEndStatus("g", true, "s"));
    EXPECT_EQ(end, "");
    AWAIT(line, protocoldb::InsertProtLine("g", 0, "m"));
    EXPECT_EQ(line, -1);
    AWAIT(w, protocoldb::InsertWord("w", "a"));
    EXPECT_EQ(w, (std::pair<std::string, int>{"", 0}));
    AWAIT(games, protocoldb::GetUserGames("", "z", "a", true));
    EXPECT_TRUE(games.empty());
    EXPECT_EQ(protocoldb::toJSON(games), "[]");
    AWAIT(status, protocoldb::GetGameStatus("g"));
    EXPECT_EQ(status, "");
    AWAIT(board, protocoldb::GetUserBoard("g", "a"));
    EXPECT_EQ(board, -1);
  });
  // Eight operations, and the loop never had to wait for one of them: each
  // wait (a hop to another thread and back) would cost at least one handler.
  EXPECT_LT(handlers, 8u) << "an operation waited";
}

class Started : public testing::Test {
 protected:
  void SetUp() override {
    LogCapture cap;
    ASSERT_EQ(protocoldb::StartDBProtocol(dir.file("LexadoDB.sqlite"), true), "");
    ASSERT_TRUE(protocoldb::DBStarted());
  }
  void TearDown() override {
    protocoldb::StopDBProtocol();
    EXPECT_FALSE(protocoldb::DBStarted());
  }
  TempDir dir;
};

TEST_F(Started, OpensAtTheCurrentVersionBeforeReturning) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("LexadoDB.sqlite").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(one(db, "SELECT version FROM version"), "0.1");
  sqlite3_close(db);
  EXPECT_NE(protocoldb::StartDBProtocol(dir.file("other.sqlite"), true), "");
}

TEST_F(Started, AGameThroughTheLoop) {
  const std::size_t handlers = runLoop([]() -> asio::awaitable<void> {
    AWAIT(game, protocoldb::InsertGame("g1", {"ann", "bob"}));
    EXPECT_EQ(game, "g1");
    AWAIT(pts, protocoldb::UpdateGamePoints("g1", "bob", 7));
    EXPECT_EQ(pts, (std::pair<std::string, int>{"bob", 7}));
    AWAIT(line, protocoldb::InsertProtLine("g1", 1, "m"));
    EXPECT_GT(line, 0);
    AWAIT(w, protocoldb::InsertWord("HAUS", "bob"));
    EXPECT_EQ(w, (std::pair<std::string, int>{"HAUS", 1}));
    AWAIT(end, protocoldb::SetGameEndStatus("g1", true, "{}"));
    EXPECT_EQ(end, "g1");
    AWAIT(status, protocoldb::GetGameStatus("g1"));
    EXPECT_EQ(status, "{}");
    AWAIT(board, protocoldb::GetUserBoard("g1", "bob"));
    EXPECT_EQ(board, 1);
    AWAIT(games, protocoldb::GetUserGames("", "z", "bob", true));
    EXPECT_EQ(games.size(), 1u);
    if (games.size() == 1 && games[0].Users) {
      EXPECT_EQ((*games[0].Users)[1].Points, 7);
    } else {
      ADD_FAILURE() << "no players listed";
    }
  });
  EXPECT_GE(handlers, 8u) << "each operation is a wait for the database thread";
}

// Many tasks on one loop: every result is right, each comes back on the
// loop's thread, and the operations never overlap.
TEST_F(Started, ConcurrentCoroutinesAreSerialised) {
  constexpr int kTasks = 300;
  asio::io_context ioc;
  const auto loopThread = std::this_thread::get_id();
  std::vector<int> counts;
  std::set<std::int64_t> lines;
  std::vector<int> points;
  int wrongThread = 0, done = 0;
  auto first = protocoldb::InsertGame("g", {"ann", "bob"});
  asio::co_spawn(ioc, std::move(first), [&](std::exception_ptr, std::string id) {
    ASSERT_EQ(id, "g");
    for (int i = 0; i < kTasks; ++i) {
      asio::co_spawn(
          ioc,
          [&, i]() -> asio::awaitable<void> {
            AWAIT(w, protocoldb::InsertWord("w", "ann"));
            if (std::this_thread::get_id() != loopThread) ++wrongThread;
            counts.push_back(w.second);
            std::string msg = "line " + std::to_string(i);
            AWAIT(line, protocoldb::InsertProtLine("g", i % 2, msg));
            lines.insert(line);
            AWAIT(p, protocoldb::UpdateGamePoints("g", "bob", 1));
            points.push_back(p.second);
            if (std::this_thread::get_id() != loopThread) ++wrongThread;
            ++done;
          },
          asio::detached);
    }
  });
  ioc.run();
  ASSERT_EQ(done, kTasks);
  EXPECT_EQ(wrongThread, 0);
  std::sort(counts.begin(), counts.end());
  std::sort(points.begin(), points.end());
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_EQ(counts[i], i + 1);
    EXPECT_EQ(points[i], i + 1);
  }
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kTasks));
  EXPECT_EQ(lines.count(-1), 0u);
}

// Operations queued together share a transaction. One that fails inside it
// (a line for a game never recorded) must fail alone, and a game insert,
// which opens its own transaction, must still work between them.
TEST_F(Started, FailuresInASharedTransactionStayWithTheirCaller) {
  constexpr int kTasks = 60;
  asio::io_context ioc;
  std::map<int, std::int64_t> lines;
  std::vector<std::string> games;
  int done = 0;
  auto first = protocoldb::InsertGame("g", {"ann", "bob"});
  asio::co_spawn(ioc, std::move(first), [&](std::exception_ptr, std::string id) {
    ASSERT_EQ(id, "g");
    for (int i = 0; i < kTasks; ++i) {
      asio::co_spawn(
          ioc,
          [&, i]() -> asio::awaitable<void> {
            if (i % 10 == 5) {
              AWAIT(g, protocoldb::InsertGame("n" + std::to_string(i), {"cid", "dan"}));
              games.push_back(g);
            }
            // Every third line names a game that is not recorded.
            AWAIT(line, protocoldb::InsertProtLine(i % 3 == 0 ? "nope" : "g", 0, std::to_string(i)));
            lines[i] = line;
            ++done;
          },
          asio::detached);
    }
  });
  ioc.run();
  ASSERT_EQ(done, kTasks);
  EXPECT_EQ(games.size(), static_cast<std::size_t>(kTasks / 10));
  for (const auto& g : games) EXPECT_EQ(g.substr(0, 1), "n");
  int stored = 0;
  for (const auto& [i, line] : lines) {
    if (i % 3 == 0) {
      EXPECT_EQ(line, -1) << i;
    } else {
      EXPECT_GT(line, 0) << i;
      ++stored;
    }
  }
  protocoldb::StopDBProtocol();
  sqlite3* db = openQuiet(dir.file("LexadoDB.sqlite"));
  EXPECT_EQ(one(db, "SELECT count(*) FROM protlines"), std::to_string(stored));
  EXPECT_EQ(one(db, "SELECT count(*) FROM protlines WHERE gameid <> 'g'"), "0");
  EXPECT_EQ(one(db, "SELECT count(*) FROM games"), std::to_string(1 + kTasks / 10));
  protocoldb::closeDB(db);
}

// A writer killed at any moment leaves a sound file holding every line it
// was told was written.
// The seed comes from LEXADO_SEED when set, so a failing run can be repeated.
std::uint32_t testSeed() {
  const char* env = std::getenv("LEXADO_SEED");
  std::uint32_t seed = env && *env ? static_cast<std::uint32_t>(std::stoul(env)) : std::random_device{}();
  std::printf("LEXADO_SEED=%u\n", seed);
  std::fflush(stdout);
  return seed;
}

TEST(CrashSafety, KilledWriterLosesNoReportedLine) {
  const std::uint32_t seed = testSeed();
  SCOPED_TRACE("LEXADO_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 3; ++round) {
    TempDir dir;
    const std::string path = dir.file("crash.sqlite");
    {
      sqlite3* db = openQuiet(path);
      ASSERT_EQ(protocoldb::InsertGameSync(db, "g", {"ann", "bob"}), "g");
      protocoldb::closeDB(db);
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      sqlite3* db = nullptr;
      testing::internal::CaptureStderr();  // keep the child quiet
      if (!protocoldb::openDB(path, true, &db).empty()) ::_exit(2);
      for (int i = 0;; ++i) {
        std::int64_t line = protocoldb::InsertProtLineSync(db, "g", i % 2, std::string(200 + i % 300, 'x'));
        if (line < 0) ::_exit(3);
        if (i % 5 == 0) protocoldb::SetGameEndStatusSync(db, "g", true, std::string(1500, 's'));
        if (::write(fds[1], &line, sizeof line) != sizeof line) ::_exit(4);
      }
    }
    ::close(fds[1]);
    // The kill lands after some reported lines, never before the first: the
    // pipe holds thousands, so the child does not wait for us meanwhile.
    std::vector<std::int64_t> reported;
    std::int64_t v;
    auto nextLine = [&] {
      pollfd p{fds[0], POLLIN, 0};
      return ::poll(&p, 1, 60000) == 1 && ::read(fds[0], &v, sizeof v) == sizeof v;
    };
    const std::size_t before = 1 + rng() % 400;
    while (reported.size() < before && nextLine()) reported.push_back(v);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended early with " << WEXITSTATUS(status);
    while (::read(fds[0], &v, sizeof v) == sizeof v) reported.push_back(v);
    ::close(fds[0]);
    ASSERT_FALSE(reported.empty());

    sqlite3* db = openQuiet(path);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(one(db, "PRAGMA integrity_check"), "ok");
    std::set<std::int64_t> present;
    for (auto& r : rows(db, "SELECT linenr FROM protlines")) present.insert(std::stoll(r[0]));
    int missing = 0;
    for (auto l : reported) missing += present.count(l) == 0;
    EXPECT_EQ(missing, 0) << "of " << reported.size() << " reported lines";
    protocoldb::closeDB(db);
  }
}

}  // namespace
