// Accounts in PostgreSQL: the tables, the preparation, and the store with
// its thread and connection.
#include "protocoldb/pg_accounts.h"

#include <libpq-fe.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "logging/Logger.h"
#include "protocoldb/engine.h"

namespace protocoldb {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// The tables refer to users(userid), so the recording's schema has to exist first, and deleting a
// user takes the tokens and the name key along. The index on namekey is not unique on purpose of
// the data: several older names may share one normal form.
const char* const kTables = R"(
CREATE TABLE IF NOT EXISTS logintokens (
  tokenhash TEXT COLLATE "C" NOT NULL PRIMARY KEY,
  userid TEXT COLLATE "C" NOT NULL REFERENCES users(userid) ON DELETE CASCADE,
  expires BIGINT NOT NULL);
CREATE INDEX IF NOT EXISTS idxtokenexpiry ON logintokens (expires);
CREATE TABLE IF NOT EXISTS namekeys (
  userid TEXT COLLATE "C" NOT NULL PRIMARY KEY REFERENCES users(userid) ON DELETE CASCADE,
  namekey TEXT COLLATE "C" NOT NULL);
CREATE INDEX IF NOT EXISTS idxnamekey ON namekeys (namekey);
CREATE TABLE IF NOT EXISTS loginfailures (
  key TEXT COLLATE "C" NOT NULL PRIMARY KEY,
  failures INTEGER NOT NULL,
  unlogged INTEGER NOT NULL,
  last TIMESTAMPTZ NOT NULL,
  locked_until TIMESTAMPTZ,
  logged_at TIMESTAMPTZ);
)";

// The recording's schema lock: tables are created one node at a time.
const char* const kSchemaLock = "SELECT pg_advisory_xact_lock(7423810311)";

// A job older than this when its turn comes is not run: its caller has
// waited long enough behind an outage.
constexpr auto kQueueLimit = std::chrono::seconds(5);
// After a failed connection, operations fail at once for a while instead
// of each trying again.
constexpr auto kRetryPause = std::chrono::seconds(1);
// Keys whose failures were forgotten are swept this often.
constexpr auto kSweepEvery = std::chrono::minutes(1);
// At most one log line a minute per key, as the process's own counts do.
constexpr std::int64_t kLogEverySeconds = 60;

// One statement's result, cleared on scope exit.
struct Res {
  PGresult* r = nullptr;
  std::string error;
  bool away = false;  // no connection: the outage is logged once, not per statement
  Res() = default;
  // The source gives up its result, so PQclear runs once for it. Assignment is deleted, which
  // keeps a held result from being overwritten without being cleared.
  Res(Res&& o) noexcept : r(std::exchange(o.r, nullptr)), error(std::move(o.error)), away(o.away) {}
  Res& operator=(Res&&) = delete;
  ~Res() {
    if (r) PQclear(r);
  }
  // True means that the statement succeeded, not that it found rows; callers check rows() as well.
  explicit operator bool() const { return error.empty(); }
  int rows() const { return r ? PQntuples(r) : 0; }
  std::string at(int row, int col) const { return std::string(PQgetvalue(r, row, col), PQgetlength(r, row, col)); }
  bool isNull(int row, int col) const { return PQgetisnull(r, row, col); }
  // A NULL column reads as an empty text here and so gives 0; use isNull where the difference
  // counts.
  std::int64_t integer(int row, int col) const { return std::atoll(PQgetvalue(r, row, col)); }
};

// A connection that comes back by itself, with time-outs so that a server
// that is away or hangs fails a statement within seconds.
class Conn {
 public:
  explicit Conn(std::string url) : url_(std::move(url)) {}
  ~Conn() { close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  std::string connect() {
    close();
    // Settings in the URI come later and win.
    const char* keys[] = {"connect_timeout", "keepalives_idle", "keepalives_interval", "keepalives_count",
                          "tcp_user_timeout", "dbname", nullptr};
    // The values pair with the keys by position, and null ends both lists. The final 1 in the call
    // makes libpq read dbname as a whole URI. With these numbers a silent peer on an idle
    // connection is given up after about 5 + 2 * 2 = 9 seconds, and unacknowledged data after 5000
    // ms.
    const char* values[] = {"3", "5", "2", "2", "5000", url_.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys, values, 1);
    if (PQstatus(conn_) != CONNECTION_OK) {
      std::string err = detail::oneLine(PQerrorMessage(conn_));
      close();
      return err.empty() ? "cannot connect" : err;
    }
    // "already exists, skipping" is no news.
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
    // The limit, in milliseconds, belongs to the database session, so each new connection has to
    // set it again. This call goes back into exec, which does not connect a second time because
    // the status was just found to be OK.
    Res r = exec("SET statement_timeout = 5000");
    return r.error;
  }

  void close() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
  }

  // Runs one statement, connecting first when there is no working connection. A failure comes back
  // in the result's error, never as an exception of its own; away tells an outage from a statement
  // that the server refused. A statement that was lost under way is not sent again, since it may
  // have taken effect.
  Res exec(const char* sql, const std::vector<std::string>& params = {}) {
    Res out;
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
      // Within the pause after a failed connect the statement fails without touching the network.
      // Otherwise each queued job could wait out the connect time-out, and the queue would stand
      // still behind it.
      if (Clock::now() < retryAt_) {
        out.error = "PostgreSQL is away";
        out.away = true;
        return out;
      }
      if (std::string err = connect(); !err.empty()) {
        // away_ turns an outage into one line at its start and one at its end, however many
        // statements fail in between.
        if (!away_) logging::Println("Accounts: PostgreSQL cannot be reached (" + err + "); logins fail meanwhile.");
        away_ = true;
        retryAt_ = Clock::now() + kRetryPause;
        out.error = err;
        out.away = true;
        return out;
      }
      if (away_) logging::Println("Accounts: PostgreSQL is back.");
      away_ = false;
    }
    std::vector<const char*> values;
    values.reserve(params.size());
    // The pointers lead into params, which outlives the call. Values go as text ended by a zero
    // byte, which is why the statements cast numbers, as in $3::bigint.
    for (const auto& p : params) values.push_back(p.c_str());
    // Without parameters a script of several statements may run.
    out.r = params.empty() ? PQexec(conn_, sql)
                           : PQexecParams(conn_, sql, static_cast<int>(params.size()), nullptr, values.data(), nullptr,
                                          nullptr, 0);
    const auto st = PQresultStatus(out.r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      // The result can be null, for instance when memory runs out; the connection's own message is
      // used then. The primary field is preferred because it is the bare message without severity
      // or detail.
      const char* primary = out.r ? PQresultErrorField(out.r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
      out.error = detail::oneLine(primary ? primary : PQerrorMessage(conn_));
      if (out.error.empty()) out.error = "statement failed";
      if (PQstatus(conn_) != CONNECTION_OK) {
        // Lost under way: the next statement connects again.
        if (!away_) logging::Println("Accounts: the connection to PostgreSQL is lost (" + out.error + ").");
        away_ = true;
        out.away = true;
        // retryAt_ stays as it is, so the next statement may connect at once; the pause applies
        // after a connect that failed.
        close();
      }
    }
    return out;
  }

  // Runs body between BEGIN and COMMIT; rolls back when it returns an error.
  template <class F>
  std::string inTransaction(F body, bool* away = nullptr) {
    // Also sets away to false when BEGIN or COMMIT went well, so the flag speaks of the step that
    // ended the transaction.
    auto fail = [&](const Res& r) {
      if (away) *away = r.away;
      return r.error;
    };
    if (Res r = exec("BEGIN"); !r) return fail(r);
    // The body has to stop at its first failed statement and return the error. PostgreSQL answers
    // COMMIT in a failed transaction with a rollback that counts as success, so a swallowed error
    // would look like a commit. After a lost connection a further statement would even run on a
    // new one, outside the transaction.
    std::string err = body();
    if (err.empty()) {
      Res c = exec("COMMIT");
      return fail(c);
    }
    // The body's error is the one returned; a failed ROLLBACK can add only that the database is
    // away.
    if (Res r = exec("ROLLBACK"); !r && away) *away = r.away;
    return err;
  }

  PGconn* raw() { return conn_; }

 private:
  std::string url_;
  PGconn* conn_ = nullptr;
  bool away_ = false;
  Clock::time_point retryAt_{};
};

// Conn has already logged the outage itself, so just the other errors get a line here.
void logUnlessAway(const char* prefix, const Res& r) {
  if (!r.away) logging::Println(prefix, r.error);
}

// The public methods queue a job and wait for it; one thread takes the jobs in order and is the
// sole user of conn_ and nextSweep_, which therefore need no lock. mu_ guards queue_ and
// stopping_, which callers and the thread share.
class PgAccounts : public AccountStore {
 public:
  explicit PgAccounts(std::string url) : conn_(std::move(url)) {
    // Started in the body, when all members exist. Nothing connects yet: the first statement does.
    thread_ = std::thread([this] { loop(); });
  }
  ~PgAccounts() override {
    {
      std::lock_guard lk(mu_);
      // Set under the lock so that the thread cannot miss it between testing its condition and
      // going to sleep. A job that is already running is finished before join returns; the rest of
      // the queue is dropped.
      stopping_ = true;
      queue_.clear();
      cv_.notify_one();
    }
    thread_.join();
  }

  asio::awaitable<AccountAdded> addAccount(std::string name, std::string key, std::string hash, std::string email,
                                           bool handOver) override {
    auto task = onThread(AccountAdded::Failed, [=, this] { return add(name, key, hash, email, handOver); });
    co_return co_await std::move(task);
  }

  asio::awaitable<StoredPassword> passwordHash(std::string name, std::string key) override {
    auto task = onThread(StoredPassword{}, [name = std::move(name), key = std::move(key), this] {
      StoredPassword out;
      // The exact name first: accounts of older servers whose names collide
      // in the normal form each keep their own login.
      Res r = conn_.exec(
          "SELECT userid, password FROM ("
          "SELECT userid, password, 0 AS o FROM users WHERE userid = $1 AND password IS NOT NULL UNION ALL "
          "(SELECT users.userid, password, 1 FROM namekeys JOIN users USING (userid) "
          "WHERE namekey = $2 AND password IS NOT NULL ORDER BY users.userid COLLATE \"C\" LIMIT 1)) AS found ORDER BY o LIMIT 1",
          {name, key});
      if (!r) {
        logUnlessAway("Account:", r);
        return out;
      }
      // ok with an empty name means that the database was asked and knows no such account; ok
      // stays false when it could not be asked.
      out.ok = true;
      if (r.rows() == 1) {
        out.name = r.at(0, 0);
        out.hash = r.at(0, 1);
      }
      return out;
    });
    co_return co_await std::move(task);
  }

  asio::awaitable<bool> addToken(std::string tokenHash, std::string name, std::int64_t expires) override {
    auto task = onThread(false, [tokenHash = std::move(tokenHash), name = std::move(name), expires, this] {
      // Adding a token also clears out the expired ones. A failure there is logged, and the new
      // token is tried all the same.
      if (Res r = conn_.exec("DELETE FROM logintokens WHERE expires <= extract(epoch FROM now())"); !r)
        logUnlessAway("Token:", r);
      Res r = conn_.exec("INSERT INTO logintokens (tokenhash,userid,expires) VALUES ($1,$2,$3::bigint)",
                         {tokenHash, name, std::to_string(expires)});
      if (!r) logUnlessAway("Token:", r);
      return bool(r);
    });
    co_return co_await std::move(task);
  }

  // Empty stands for an unknown token, an expired one and a failed query alike. A token whose
  // expiry equals now no longer counts, which matches the <= in the clean-up of addToken.
  asio::awaitable<std::optional<std::string>> tokenOwner(std::string tokenHash, std::int64_t now) override {
    auto task = onThread(std::optional<std::string>{}, [tokenHash = std::move(tokenHash), now, this] {
      std::optional<std::string> out;
      Res r = conn_.exec("SELECT userid FROM logintokens WHERE tokenhash = $1 AND expires > $2::bigint",
                         {tokenHash, std::to_string(now)});
      if (!r) logUnlessAway("Token:", r);
      else if (r.rows() == 1) out = r.at(0, 0);
      return out;
    });
    co_return co_await std::move(task);
  }

  asio::awaitable<bool> dropToken(std::string tokenHash) override {
    auto task = onThread(false, [tokenHash = std::move(tokenHash), this] {
      Res r = conn_.exec("DELETE FROM logintokens WHERE tokenhash = $1", {tokenHash});
      if (!r) logUnlessAway("Token:", r);
      // True when the statement ran, even if there was no such token; false when it failed or its
      // turn came too late.
      return bool(r);
    });
    co_return co_await std::move(task);
  }

  bool sharesFailures() const override { return true; }

  asio::awaitable<std::int64_t> lockedFor(std::string key) override {
    auto task = onThread(std::int64_t{0}, [key = std::move(key), this]() -> std::int64_t {
      Res r = conn_.exec(
          "SELECT ceil(extract(epoch FROM locked_until - clock_timestamp()))::bigint FROM loginfailures "
          "WHERE key = $1 AND locked_until > clock_timestamp()",
          {key});
      if (!r) {
        logUnlessAway("Failed logins:", r);
        return 0;
      }
      // The clock moves on between the WHERE and the SELECT part, so a lock just running out could
      // give 0 and read as no lock; the floor of 1 prevents that. With 0.2 seconds left ceil gives
      // 1 anyway.
      return r.rows() == 1 ? std::max<std::int64_t>(r.integer(0, 0), 1) : 0;
    });
    co_return co_await std::move(task);
  }

  asio::awaitable<FailureNote> noteFailure(std::string key, int free, std::int64_t maxLock,
                                           std::int64_t forget) override {
    // The answer when the job waited too long to run: the caller sees a single failure, as if it
    // were the key's first.
    FailureNote failure;
    failure.failures = 1;
    failure.unlogged = 1;
    auto task = onThread(failure, [=, key = std::move(key), this] { return note(key, free, maxLock, forget); });
    co_return co_await std::move(task);
  }

  asio::awaitable<void> clearFailures(std::string key) override {
    auto task = onThread(false, [key = std::move(key), this] {
      // The lock is in the same row as the count, so this lifts it too.
      Res r = conn_.exec("DELETE FROM loginfailures WHERE key = $1", {key});
      if (!r) logUnlessAway("Failed logins:", r);
      return bool(r);
    });
    co_await std::move(task);
  }

 private:
  struct Job {
    std::function<void()> run;
    std::function<void()> deliver;
    // Keeps the caller's executor from running out of work, and its loop from returning, while the
    // job is still here.
    asio::executor_work_guard<asio::any_io_executor> work;
    Clock::time_point queued;
  };

  // Runs op on the store's thread and completes with its result on the
  // caller's executor; `failure` when it could not run in time.
  template <class R, class F>
  asio::awaitable<R> onThread(R failure, F op) {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
        [this, &failure, &op](auto handler) {
          using Handler = decltype(handler);
          // std::function needs something that can be copied and the handler can only be moved, so
          // both closures share it through a pointer.
          auto h = std::make_shared<Handler>(std::move(handler));
          // Starts out as the failure value: a job that is skipped delivers just this. run
          // overwrites it before deliver is posted, so the two threads do not touch it at the same
          // time.
          auto result = std::make_shared<R>(std::move(failure));
          asio::any_io_executor ex = asio::get_associated_executor(*h);
          Job job{[op = std::move(op), result] { *result = op(); }, [h, result] { (*h)(std::move(*result)); },
                  asio::make_work_guard(ex), Clock::now()};
          std::lock_guard lk(mu_);
          queue_.push_back(std::move(job));
          cv_.notify_one();
        },
        asio::use_awaitable);
  }

  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return !queue_.empty() || stopping_; });
      // Tested before the queue, so stopping wins over jobs that still wait.
      if (stopping_) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      // Statements run without the lock; callers can queue jobs while the database is slow.
      lk.unlock();
      // A job that waited 4 seconds still runs; one that waited 6 is skipped, and its caller gets
      // the failure value.
      if (Clock::now() - job.queued < kQueueLimit) job.run();
      asio::post(job.work.get_executor(), std::move(job.deliver));
      // Released after the post: by then the posted delivery itself counts as work on the caller's
      // executor.
      job.work.reset();
      lk.lock();
    }
  }

  AccountAdded add(const std::string& name, const std::string& key, const std::string& hash, const std::string& email,
                   bool handOver) {
    AccountAdded outcome = AccountAdded::Added;
    bool away = false;
    std::string err = conn_.inTransaction(
        [&]() -> std::string {
          // Nodes registering names of one normal form take turns; other
          // names go on side by side.
          if (Res r = conn_.exec("SELECT pg_advisory_xact_lock(742381, hashtext($1))", {key}); !r) {
            away = r.away;
            return r.error;
          }
          // Every row of the same normal form: an account refuses the name,
          // a player from before accounts refuses it unless it is this very
          // name, handed over by the operator.
          Res rows = conn_.exec(
              "SELECT users.userid, users.password IS NOT NULL FROM namekeys JOIN users USING (userid) "
              "WHERE namekey = $1 UNION SELECT userid, password IS NOT NULL FROM users WHERE userid = $2",
              {key, name});
          if (!rows) {
            away = rows.away;
            return rows.error;
          }
          bool exactPlayer = false;
          for (int i = 0; i < rows.rows(); ++i) {
            if (rows.at(i, 1) == "t") {
              // Taken overrides whatever an earlier row gave, while PreAccounts replaces just
              // Added. The order of the rows therefore does not matter: an old player followed by
              // an account gives Taken, and so does the reverse.
              outcome = AccountAdded::Taken;
            } else if (rows.at(i, 0) == name && handOver) {
              exactPlayer = true;
            } else if (outcome == AccountAdded::Added) {
              outcome = AccountAdded::PreAccounts;
            }
          }
          // The text makes inTransaction roll back, which also frees the advisory lock. It is not
          // logged, since the answer is in outcome.
          if (outcome != AccountAdded::Added) return "refused";
          // A player handed over keeps the existing row, and with it the games that refer to it.
          // Both statements number their parameters alike, and an empty email is stored as NULL.
          Res put = conn_.exec(exactPlayer ? "UPDATE users SET password = $2, email = NULLIF($3,'') WHERE userid = $1"
                                           : "INSERT INTO users (userid,name,vorname,password,email) "
                                             "VALUES ($1,NULL,NULL,$2,NULLIF($3,''))",
                               {name, hash, email});
          if (!put) {
            away = put.away;
            return put.error;
          }
          // A player handed over may have a name key already, so the insert has to cope with an
          // existing row.
          Res k = conn_.exec(
              "INSERT INTO namekeys (userid,namekey) VALUES ($1,$2) ON CONFLICT (userid) DO UPDATE SET namekey = "
              "EXCLUDED.namekey",
              {name, key});
          if (!k) {
            away = k.away;
            return k.error;
          }
          return {};
        },
        &away);
    // A refusal is an answer, not an error. An error with outcome still at Added means that
    // nothing was stored or that the commit was not confirmed, and becomes Failed.
    if (err.empty() || outcome != AccountAdded::Added) return outcome;
    if (!away) logging::Println("Account:", err);
    return AccountAdded::Failed;
  }

  // Counts one failed login for the key and works out the lock that follows. It reads the row,
  // computes here and writes back, all in one transaction, so that failures on several nodes add
  // up.
  FailureNote note(const std::string& key, int free, std::int64_t maxLock, std::int64_t forget) {
    sweep(forget);
    FailureNote n;
    bool away = false;
    std::string err = conn_.inTransaction(
        [&]() -> std::string {
          // Makes sure there is a row for FOR UPDATE to lock. Without it two nodes noting a key's
          // first failure would both find nothing and not wait for each other.
          if (Res r = conn_.exec(
                  "INSERT INTO loginfailures (key, failures, unlogged, last) VALUES ($1, 0, 0, clock_timestamp()) "
                  "ON CONFLICT (key) DO NOTHING",
                  {key});
              !r) {
            away = r.away;
            return r.error;
          }
          // The row is this node's until the commit: a failure counted on
          // another node meanwhile comes after this one.
          Res r = conn_.exec(
              "SELECT failures, unlogged, extract(epoch FROM clock_timestamp() - last) > $2::bigint, "
              "logged_at IS NULL OR clock_timestamp() - logged_at >= $3::bigint * interval '1 second' "
              "FROM loginfailures WHERE key = $1 FOR UPDATE",
              {key, std::to_string(forget), std::to_string(kLogEverySeconds)});
          if (!r || r.rows() != 1) {
            away = r.away;
            return r.error.empty() ? "no row for the key" : r.error;
          }
          int failures = static_cast<int>(r.integer(0, 0));
          // A pause longer than forget starts the count again: with forget at 600, a failure 700
          // seconds after the last one counts as the first. unlogged is kept, so failures not yet
          // reported still are.
          if (failures > 0 && r.at(0, 2) == "t") failures = 0;
          n.failures = failures + 1;
          n.unlogged = static_cast<int>(r.integer(0, 1)) + 1;
          if (n.failures >= free) {
            // The lock doubles with each failure from the free-th on: with free at 5, the 5th
            // gives 1 second, the 6th 2 and the 8th 8, up to maxLock. The bound of 20 keeps the
            // shift within 64 bits after thousands of failures.
            const int doublings = std::min(n.failures - free, 20);
            n.lockSeconds = std::min<std::int64_t>(std::int64_t{1} << doublings, maxLock);
          }
          // A failure that locks is logged each time, others once the last line is 60 seconds old.
          // Without locks, failures at 0, 10 and 65 seconds log the first and third, and the third
          // reports 2 unlogged.
          n.log = n.lockSeconds > 0 || r.at(0, 3) == "t";
          // The stored unlogged goes to 0 when this failure is logged, while n keeps the number
          // for the log line. A failure that sets no lock leaves an earlier locked_until in place.
          Res u = conn_.exec(
              "UPDATE loginfailures SET failures = $2::int, unlogged = $3::int, last = clock_timestamp(), "
              "locked_until = CASE WHEN $4::bigint > 0 THEN clock_timestamp() + $4::bigint * interval '1 second' "
              "ELSE locked_until END, "
              "logged_at = CASE WHEN $5::boolean THEN clock_timestamp() ELSE logged_at END WHERE key = $1",
              {key, std::to_string(n.failures), std::to_string(n.log ? 0 : n.unlogged), std::to_string(n.lockSeconds),
               n.log ? "true" : "false"});
          if (!u) {
            away = u.away;
            return u.error;
          }
          return {};
        },
        &away);
    if (err.empty()) return n;
    if (!away) logging::Println("Failed logins:", err);
    // n may be half filled when a statement fails, so a plain first failure is returned instead.
    FailureNote failure;
    failure.failures = 1;
    failure.unlogged = 1;
    return failure;
  }

  // Keys whose failures are forgotten and whose lock is over go, so the
  // table holds the recent guessers alone.
  void sweep(std::int64_t forget) {
    const auto now = Clock::now();
    if (now < nextSweep_) return;
    // Moved on before the statement runs, so a sweep that fails also waits a minute and does not
    // burden each failed login.
    nextSweep_ = now + kSweepEvery;
    Res r = conn_.exec(
        "DELETE FROM loginfailures WHERE last < clock_timestamp() - $1::bigint * interval '1 second' "
        "AND (locked_until IS NULL OR locked_until <= clock_timestamp())",
        {std::to_string(forget)});
    if (!r) logUnlessAway("Failed logins:", r);
  }

  Conn conn_;
  Clock::time_point nextSweep_{};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  // Joined in the destructor's body, before the members it uses are destroyed.
  std::thread thread_;
};

}  // namespace

const char* PgAccountTables() { return kTables; }

// Uses a connection of its own that closes on return. Tables and name keys are made in one
// transaction, so an error leaves neither behind; "" means that both are in place.
std::string PreparePgAccounts(const std::string& url, const NameKey& key) {
  Conn c(url);
  if (std::string err = c.connect(); !err.empty()) return err;
  return c.inTransaction([&]() -> std::string {
    // Held until the transaction ends, so a second node starting meanwhile waits here and then
    // finds tables and keys already made.
    if (Res r = c.exec(kSchemaLock); !r) return r.error;
    if (Res r = c.exec(kTables); !r) return r.error;
    // Rows from before (players recorded earlier, accounts of older
    // servers) get their normal form once.
    Res missing = c.exec("SELECT userid FROM users WHERE userid NOT IN (SELECT userid FROM namekeys)");
    if (!missing) return missing.error;
    // libpq holds the whole result in memory, so the same connection can insert while the rows are
    // being read.
    for (int i = 0; i < missing.rows(); ++i) {
      const std::string name = missing.at(i, 0);
      if (Res r = c.exec("INSERT INTO namekeys (userid,namekey) VALUES ($1,$2)", {name, key(name)}); !r)
        return r.error;
    }
    return {};
  });
}

// Returns without having connected; a database that cannot be reached shows in the first
// operation.
std::unique_ptr<AccountStore> PostgresAccountStore(const std::string& url) {
  return std::make_unique<PgAccounts>(url);
}

}  // namespace protocoldb
