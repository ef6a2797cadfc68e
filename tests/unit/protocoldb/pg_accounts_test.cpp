// The PostgreSQL account store against the tests' private cluster: the
// SQLite store's answers, failure counts that two nodes share without
// losing one, and failure values at once while the database is away.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

#include "../../common/pgcluster.h"
#include "protocoldb/engine.h"
#include "protocoldb/pg_accounts.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocoldb::AccountAdded;
using protocoldb::AccountStore;
using protocoldb::FailureNote;

namespace {

// Keys are made byte by byte, so this folds plain ASCII names only. The lambda takes unsigned char
// because std::tolower is undefined for negative values, which a plain char may hold. Preparation
// and the tests both use this function, so their keys agree.
std::string lower(const std::string& s) {
  std::string out = s;
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Runs each task to its end on a loop of this thread.
template <class T>
std::vector<T> runAll(std::vector<asio::awaitable<T>> tasks) {
  // Results keep the order of the tasks, whatever order they finish in: out gets its full size
  // before anything runs, and each handler writes only its own slot.
  asio::io_context ioc;
  std::vector<T> out(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i)
    asio::co_spawn(ioc, std::move(tasks[i]), [&out, i](std::exception_ptr e, T v) {
      // Thrown from a handler, the exception leaves ioc.run() and fails the test, instead of
      // leaving a default value in the slot that might pass for an answer.
      if (e) std::rethrow_exception(e);
      out[i] = std::move(v);
    });
  ioc.run();
  return out;
}

template <class T>
T run(asio::awaitable<T> task) {
  // An awaitable can be moved but not copied, so the vector is filled with push_back; an
  // initializer list would have to copy it.
  std::vector<asio::awaitable<T>> one;
  one.push_back(std::move(task));
  return std::move(runAll(std::move(one))[0]);
}

// runAll needs a value to store for each task. This gives an awaitable<void> one, so that
// clearFailures can go through run as well.
asio::awaitable<bool> finished(asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

class PgAccounts : public testing::Test {
 protected:
  void SetUp() override {
    PG_CLUSTER_OR_SKIP(c);
    pg = c;
    url = pg->freshDatabase();
    // Opening the engine creates the users table that the INSERT below needs. The engine itself
    // goes away when SetUp returns; the tests use the store and plain queries.
    std::unique_ptr<protocoldb::Engine> schema;
    ASSERT_EQ(protocoldb::openPostgresEngine(url, schema), "");
    // A player recorded before accounts, and one that only differs in case.
    ASSERT_EQ(pgtest::Cluster::execUrl(url, "INSERT INTO users (userid) VALUES ('olga'), ('Pete')"), "");
    // Must come after the INSERT, since it gives keys to the names it finds in users: 'Pete' gets
    // "pete", 'olga' gets "olga".
    ASSERT_EQ(protocoldb::PreparePgAccounts(url, lower), "");
    store = protocoldb::PostgresAccountStore(url);
  }
  pgtest::Cluster* pg = nullptr;
  std::string url;
  std::unique_ptr<AccountStore> store;
};

TEST_F(PgAccounts, PreparationIsRepeatableAndKeysEveryEarlierName) {
  // SetUp has already prepared this database. A second pass must report no error and leave one key
  // row for each name.
  ASSERT_EQ(protocoldb::PreparePgAccounts(url, lower), "");
  // The expected order is that of bytes, where the capital P sorts before the small o.
  EXPECT_EQ(pgtest::Cluster::query(url, "SELECT userid, namekey FROM namekeys ORDER BY userid"),
            (std::vector<std::vector<std::string>>{{"Pete", "pete"}, {"olga", "olga"}}));
  EXPECT_EQ(pgtest::Cluster::query(url, "SELECT version FROM version"), (std::vector<std::vector<std::string>>{{"0.1"}}));
}

// The answers of the SQLite store, in order: each step sees the ones before.
TEST_F(PgAccounts, NamesHashesAndTokensAnswerAsOnSQLite) {
  // The key passed is lower(name). "Anna" takes the key "anna", so "ANNA" is Taken. The key "olga"
  // belongs to a recorded player and gives PreAccounts until a hand-over names "olga" exactly;
  // "pete" fails even with handOver because the player is spelled "Pete".
  struct Add {
    const char* what;
    std::string name;
    std::string hash;
    bool handOver;
    AccountAdded want;
  } adds[] = {
      {"a new name", "Anna", "h-anna", false, AccountAdded::Added},
      {"its look-alike", "ANNA", "h-other", false, AccountAdded::Taken},
      {"a player's look-alike", "OLGA", "h-other", false, AccountAdded::PreAccounts},
      {"a player's very name", "olga", "h-olga", false, AccountAdded::PreAccounts},
      {"handed over, but only that very name", "pete", "h-other", true, AccountAdded::PreAccounts},
      {"a player's name handed over", "olga", "h-olga", true, AccountAdded::Added},
      {"taken after the hand-over", "olga", "h-other", true, AccountAdded::Taken},
  };
  for (const auto& a : adds)
    EXPECT_EQ(run(store->addAccount(a.name, lower(a.name), a.hash, "", a.handOver)), a.want) << a.what;
  // Neither adding accounts nor handing a name over puts a row in userofgame.
  EXPECT_EQ(pgtest::Cluster::query(url, "SELECT count(*) FROM userofgame"), (std::vector<std::vector<std::string>>{{"0"}}));

  // "Pete" is a recorded player without an account, so he reads just like "nobody": ok is true and
  // hash is empty. That keeps "no such account" apart from a failed query, where ok is false.
  struct Read {
    std::string name;
    std::optional<std::string> hash;
    std::string account;
  } reads[] = {
      {"Anna", "h-anna", "Anna"}, {"aNNa", "h-anna", "Anna"}, {"olga", "h-olga", "olga"}, {"Pete", std::nullopt, ""},
      {"nobody", std::nullopt, ""},
  };
  for (const auto& r : reads) {
    const auto got = run(store->passwordHash(r.name, lower(r.name)));
    EXPECT_TRUE(got.ok) << r.name;
    EXPECT_EQ(got.hash, r.hash) << r.name;
    EXPECT_EQ(got.name, r.account) << r.name;
  }

  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  EXPECT_TRUE(run(store->addToken("t1", "Anna", now + 100)));
  EXPECT_FALSE(run(store->addToken("t1", "Anna", now + 100))) << "a token hash is stored once";
  EXPECT_FALSE(run(store->addToken("t2", "nobody", now + 100))) << "only for an account's row";
  EXPECT_EQ(run(store->tokenOwner("t1", now)), std::optional<std::string>("Anna"));
  // The expiry second itself is already too late: a token stored with now + 100 has no owner when
  // asked at now + 100.
  EXPECT_EQ(run(store->tokenOwner("t1", now + 100)), std::nullopt) << "expired";
  EXPECT_TRUE(run(store->dropToken("t1")));
  EXPECT_EQ(run(store->tokenOwner("t1", now)), std::nullopt);
  // True means that the statement went through, not that a row was there to delete.
  EXPECT_TRUE(run(store->dropToken("never")));
}

// Two nodes (two stores) counting failures of one key at once: every
// failure counts exactly once, and each sets the lock the count calls for.
TEST_F(PgAccounts, FailuresCountedOnTwoNodesAtOnceLoseNone) {
  auto other = protocoldb::PostgresAccountStore(url);
  EXPECT_TRUE(store->sharesFailures());
  constexpr int kEach = 15, kFree = 5;
  constexpr std::int64_t kMaxLock = 8;
  std::vector<asio::awaitable<FailureNote>> tasks;
  for (int i = 0; i < kEach; ++i) {
    tasks.push_back(store->noteFailure("name:anna", kFree, kMaxLock, 900));
    tasks.push_back(other->noteFailure("name:anna", kFree, kMaxLock, 900));
  }
  auto notes = runAll(std::move(tasks));
  // The order in which the two stores' calls finish is open, so the notes are sorted by count.
  // They must then read 1 to 30 without a gap or a repeat; a lost update would show as a repeated
  // number.
  std::sort(notes.begin(), notes.end(), [](const auto& a, const auto& b) { return a.failures < b.failures; });
  for (int i = 0; i < 2 * kEach; ++i) {
    const FailureNote& n = notes[i];
    ASSERT_EQ(n.failures, i + 1);
    // Failure 4 sets no lock, failure 5 sets 1 << 0 = 1 second, failure 8 sets 8, and failure 9
    // would set 16 but is capped at 8.
    const std::int64_t lock = n.failures < kFree ? 0 : std::min<std::int64_t>(1LL << (n.failures - kFree), kMaxLock);
    EXPECT_EQ(n.lockSeconds, lock) << n.failures;
    // A line for the first failure and for every lock; the others are
    // counted for the next line.
    EXPECT_EQ(n.log, n.failures == 1 || lock > 0) << n.failures;
    // Failure 1 is logged by itself. Failures 2 to 4 are not logged and pile up as 1, 2, 3, so the
    // line for failure 5 covers 4. From then on each failure has its own line and covers 1.
    EXPECT_EQ(n.unlogged, n.failures == 1 || n.failures > kFree ? 1 : n.failures - 1) << n.failures;
  }
  const std::int64_t left = run(other->lockedFor("name:anna"));
  // One second of slack, because time passes between the last failure and this question.
  EXPECT_GE(left, kMaxLock - 1);
  EXPECT_LE(left, kMaxLock);
  EXPECT_EQ(run(store->lockedFor("name:bert")), 0);

  // A success on either node clears the key for both.
  run(finished(other->clearFailures("name:anna")));
  EXPECT_EQ(run(store->lockedFor("name:anna")), 0);
  EXPECT_EQ(run(store->noteFailure("name:anna", kFree, kMaxLock, 900)).failures, 1);
}

TEST_F(PgAccounts, FailuresAreForgottenAfterAQuietSpell) {
  EXPECT_EQ(run(store->noteFailure("addr:10.0.0.1", 5, 60, 1)).failures, 1);
  EXPECT_EQ(run(store->noteFailure("addr:10.0.0.1", 5, 60, 1)).failures, 2);
  // The last argument of noteFailure is the quiet spell in seconds, here 1. Sleeping past it makes
  // the next failure count as 1 instead of 3.
  std::this_thread::sleep_for(1500ms);
  const FailureNote n = run(store->noteFailure("addr:10.0.0.1", 5, 60, 1));
  EXPECT_EQ(n.failures, 1);
  EXPECT_EQ(n.lockSeconds, 0);
}

// No database: every operation gives its failure value, each at once once
// the first has found the database away.
TEST_F(PgAccounts, AwayEachOperationGivesItsFailureValue) {
  // Added while the server is up, so that the end of the test has a row to read back.
  ASSERT_EQ(run(store->addAccount("Anna", "anna", "h", "", false)), AccountAdded::Added);
  ASSERT_TRUE(pg->stopServer());
  // A failed ASSERT returns from the test early. The destructor then starts the server again, so
  // the tests that follow still find the cluster running.
  struct Restart {
    pgtest::Cluster* pg;
    bool done = false;
    ~Restart() {
      if (!done) pg->startServer();
    }
  } restart{pg};
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(run(store->addAccount("Bert", "bert", "h", "", false)), AccountAdded::Failed);
    EXPECT_FALSE(run(store->passwordHash("Anna", "anna")).ok);
    // The expiry lies far in the future, so the false comes from the missing database and not from
    // an expired token.
    EXPECT_FALSE(run(store->addToken("t", "Anna", 1LL << 40)));
    EXPECT_EQ(run(store->tokenOwner("t", 0)), std::nullopt);
    EXPECT_FALSE(run(store->dropToken("t")));
    // Without the database no key counts as locked, and each failure below is reported as a first
    // one, in the third round too: nothing is added up in the meantime.
    EXPECT_EQ(run(store->lockedFor("name:anna")), 0);
    const FailureNote n = run(store->noteFailure("name:anna", 5, 60, 900));
    EXPECT_EQ(n.failures, 1);
    EXPECT_EQ(n.unlogged, 1);
    EXPECT_FALSE(n.log);
  }
  // The bound covers all 21 calls together, so they cannot each wait out a slow connection
  // attempt.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  ASSERT_TRUE(pg->startServer());
  // Set only after the start succeeded; if the ASSERT above fails, the guard tries once more.
  restart.done = true;
  bool back = false;
  // The store may need a while to find the server again, so it is asked up to 30 times with 200 ms
  // between tries. Reading "h" also shows that the account outlived the stop.
  for (int i = 0; i < 30 && !back; ++i) {
    back = run(store->passwordHash("Anna", "anna")).hash == std::optional<std::string>("h");
    if (!back) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(back);
}

}  // namespace
