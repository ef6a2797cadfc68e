// The database thread: every operation on the recording runs here, one
// after another, those that wait together in one transaction.
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "logging/Logger.h"
#include "protocoldb/protocoldb.h"
#include "protocoldb/stmt.h"

namespace protocoldb {
namespace {

namespace asio = boost::asio;

// One operation: run on the database thread, then deliver hands its result
// to the waiting coroutine, on that coroutine's executor, which the work
// guard keeps running meanwhile.
// A posted write has no result and nobody waiting: no deliver, no work.
struct Job {
  std::function<void(sqlite3*)> run;
  std::function<void()> deliver;
  std::optional<asio::executor_work_guard<asio::any_io_executor>> work;
  // It opens a transaction of its own, so it cannot share one.
  bool ownTransaction = false;
};

// The database thread is the lock: one thread runs one operation at a time.
// Operations that arrive while it works are run together in one transaction
// (group commit), so that many games share one commit instead of queueing
// for one each; every caller gets its result after that commit. The handle
// is published once the database is at the current version; until then
// (and with recording off) operations fail without waiting.
struct Service {
  std::mutex mu;  // start and stop only
  std::thread dbThread;
  std::atomic<sqlite3*> db{nullptr};

  std::mutex qmu;
  std::condition_variable cv;
  std::vector<Job> queue;
  bool stopping = false;
  bool kickPending = false;
  // The thread lets a transaction fill; kicks need not wake it meanwhile.
  bool lingering = false;
  static constexpr std::size_t fullBatch = 512;

  // For the metrics: operations not finished, and when the thread last
  // finished a batch (or work arrived at an idle thread), in steady-clock
  // nanoseconds.
  std::atomic<std::size_t> inFlight{0};
  std::atomic<std::int64_t> progressNs{0};
  CommitHistogram commits;

  static std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
  }

  // Once the thread is stopping the job is not run: its caller gets the
  // failure value its result still holds. The thread is not
  // woken here but by a kick posted behind the handlers the loop has ready,
  // so that the operations of one round of the loop wake it once and make
  // one batch.
  void enqueue(Job&& job, const asio::any_io_executor& ex) {
    bool refused = false, kickNow = false;
    {
      std::lock_guard lk(qmu);
      if (stopping) {
        refused = true;
      } else {
        queue.push_back(std::move(job));
        if (inFlight.fetch_add(1, std::memory_order_relaxed) == 0) progressNs.store(nowNs(), std::memory_order_relaxed);
        kickNow = !kickPending;
        kickPending = true;
      }
    }
    if (refused) {
      if (job.deliver) asio::post(ex, std::move(job.deliver));
    }
    else if (kickNow)
      asio::post(ex, Kick(this));
  }

  // A kick dropped unrun, because its loop stopped, still wakes the thread;
  // else kickPending would stay set and no later operation would wake it.
  struct Kick {
    Service* s;
    explicit Kick(Service* svc) : s(svc) {}
    Kick(Kick&& o) noexcept : s(std::exchange(o.s, nullptr)) {}
    Kick& operator=(Kick&&) = delete;
    ~Kick() {
      if (s) s->kick();
    }
    void operator()() { std::exchange(s, nullptr)->kick(); }
  };

  void kick() {
    bool wake;
    {
      std::lock_guard lk(qmu);
      kickPending = false;
      wake = !lingering || queue.size() >= fullBatch;
    }
    if (wake) cv.notify_one();
  }
};

Service& service() {
  static Service* s = new Service;  // operations may still run while the process exits
  return *s;
}

bool execPlain(sqlite3* db, const char* sql) {
  detail::Stmt st(db, sql);
  if (st.exec()) return true;
  logging::Println(st.error());
  return false;
}

// Jobs [from, to) share one transaction. Should the transaction fail as a
// whole (the commit, or an error that rolled it back part-way), it is rolled
// back and each job runs again on its own, so that no caller is told of a
// write that was lost.
void runTogether(sqlite3* db, std::vector<Job>& jobs, std::size_t from, std::size_t to) {
  if (to - from == 1 || !execPlain(db, "BEGIN")) {
    for (std::size_t i = from; i < to; ++i) jobs[i].run(db);
    return;
  }
  bool whole = true;
  for (std::size_t i = from; i < to && whole; ++i) {
    jobs[i].run(db);
    whole = !sqlite3_get_autocommit(db);
  }
  if (whole && execPlain(db, "COMMIT")) return;
  if (!sqlite3_get_autocommit(db)) execPlain(db, "ROLLBACK");
  logging::Println("A shared transaction failed; its", to - from, "operations run one by one.");
  for (std::size_t i = from; i < to; ++i) jobs[i].run(db);
}

void runBatch(sqlite3* db, std::vector<Job>& jobs) {
  std::size_t from = 0;
  for (std::size_t i = 0; i <= jobs.size(); ++i) {
    if (i < jobs.size() && !jobs[i].ownTransaction) continue;
    if (i > from) runTogether(db, jobs, from, i);
    if (i < jobs.size()) jobs[i].run(db);
    from = i + 1;
  }
  // One hand-over per executor, not per job: each wakes the loop from this
  // thread, which costs a system call.
  for (std::size_t i = 0; i < jobs.size();) {
    if (!jobs[i].work) {
      ++i;
      continue;
    }
    const asio::any_io_executor ex = jobs[i].work->get_executor();
    std::size_t j = i + 1;
    while (j < jobs.size() && (!jobs[j].work || jobs[j].work->get_executor() == ex)) ++j;
    std::vector<std::function<void()>> deliveries;
    deliveries.reserve(j - i);
    for (std::size_t k = i; k < j; ++k)
      if (jobs[k].work) deliveries.push_back(std::move(jobs[k].deliver));
    asio::post(ex, [deliveries = std::move(deliveries)] {
      for (const auto& d : deliveries) d();
    });
    i = j;
  }
}

// Each transaction costs file locks and a write of every page it touched,
// whatever it holds. Writes wait for nobody, so after a transaction the
// thread lets the next one fill for a moment instead of committing every
// round of the loop on its own; a stop or a long queue cuts the pause short.
constexpr auto kCommitGap = std::chrono::milliseconds(2);

void dbLoop(Service& s, sqlite3* db) {
  std::vector<Job> batch;
  for (;;) {
    {
      std::unique_lock lk(s.qmu);
      s.cv.wait(lk, [&] { return !s.queue.empty() || s.stopping; });
      if (s.queue.empty()) return;
      s.lingering = true;
      s.cv.wait_for(lk, kCommitGap, [&] { return s.stopping || s.queue.size() >= Service::fullBatch; });
      s.lingering = false;
      batch.swap(s.queue);
    }
    const auto began = std::chrono::steady_clock::now();
    runBatch(db, batch);
    const auto ended = std::chrono::steady_clock::now();
    s.commits.observe(ended - began);
    s.progressNs.store(Service::nowNs(), std::memory_order_relaxed);
    s.inFlight.fetch_sub(batch.size(), std::memory_order_relaxed);
    batch.clear();
  }
}

template <class R, class F>
asio::awaitable<R> onDbThread(R failure, F op, bool ownTransaction = false) {
  Service& s = service();
  if (!s.db.load(std::memory_order_acquire)) co_return failure;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [&s, &failure, &op, ownTransaction](auto handler) {
        using Handler = decltype(handler);
        auto h = std::make_shared<Handler>(std::move(handler));
        auto result = std::make_shared<R>(std::move(failure));
        asio::any_io_executor ex = asio::get_associated_executor(*h);
        Job job{[op = std::move(op), result](sqlite3* db) { *result = op(db); },
                [h, result] { (*h)(std::move(*result)); }, asio::make_work_guard(ex), ownTransaction};
        s.enqueue(std::move(job), ex);
      },
      asio::use_awaitable);
}

}  // namespace

std::string StartDBProtocol(const std::string& path, bool create) {
  Service& s = service();
  std::lock_guard lk(s.mu);
  if (s.db.load()) return "protocol database already started";
  sqlite3* db = nullptr;
  if (auto err = openDB(path, create, &db); !err.empty()) return err;
  {
    std::lock_guard q(s.qmu);
    s.stopping = false;
  }
  s.dbThread = std::thread([&s, db] { dbLoop(s, db); });
  s.db.store(db, std::memory_order_release);
  return {};
}

bool DBStarted() { return service().db.load() != nullptr; }

bool Post(const asio::any_io_executor& ex, std::function<void(sqlite3*)> op, bool ownTransaction) {
  Service& s = service();
  if (!s.db.load(std::memory_order_acquire)) return false;
  s.enqueue(Job{std::move(op), {}, std::nullopt, ownTransaction}, ex);
  return true;
}

void StopDBProtocol() {
  Service& s = service();
  std::lock_guard lk(s.mu);
  sqlite3* db = s.db.exchange(nullptr);
  if (!db) return;
  {
    std::lock_guard q(s.qmu);
    s.stopping = true;
    s.kickPending = false;
  }
  s.cv.notify_one();
  s.dbThread.join();  // runs what is queued
  closeDB(db);
}

asio::awaitable<std::string> InsertGame(std::string game, std::vector<std::string> users) {
  auto task = onDbThread<std::string>(
      {}, [game = std::move(game), users = std::move(users)](sqlite3* db) { return InsertGameSync(db, game, users); },
      true);
  co_return co_await std::move(task);
}

asio::awaitable<std::pair<std::string, int>> UpdateGamePoints(std::string game, std::string user, int points) {
  auto task = onDbThread<std::pair<std::string, int>>(
      {"", -1}, [game = std::move(game), user = std::move(user), points](sqlite3* db) {
        return UpdateGamePointsSync(db, game, user, points);
      });
  co_return co_await std::move(task);
}

asio::awaitable<std::string> SetGameEndStatus(std::string game, bool restartable, std::string status) {
  auto task = onDbThread<std::string>({}, [game = std::move(game), restartable, status = std::move(status)](
                                              sqlite3* db) { return SetGameEndStatusSync(db, game, restartable, status); });
  co_return co_await std::move(task);
}

asio::awaitable<std::int64_t> InsertProtLine(std::string game, int board, std::string message) {
  auto task = onDbThread<std::int64_t>(-1, [game = std::move(game), board, message = std::move(message)](
                                               sqlite3* db) { return InsertProtLineSync(db, game, board, message); });
  co_return co_await std::move(task);
}

asio::awaitable<std::pair<std::string, int>> InsertWord(std::string word, std::string user) {
  auto task = onDbThread<std::pair<std::string, int>>(
      {"", 0}, [word = std::move(word), user = std::move(user)](sqlite3* db) { return InsertWordSync(db, word, user); });
  co_return co_await std::move(task);
}

asio::awaitable<std::vector<GameInfo>> GetUserGames(std::string start, std::string end, std::string user,
                                                    bool restartable) {
  auto task = onDbThread<std::vector<GameInfo>>(
      {}, [start = std::move(start), end = std::move(end), user = std::move(user), restartable](sqlite3* db) {
        return GetUserGamesSync(db, start, end, user, restartable);
      });
  co_return co_await std::move(task);
}

asio::awaitable<std::string> GetGameStatus(std::string gameid) {
  auto task = onDbThread<std::string>({}, [gameid = std::move(gameid)](sqlite3* db) { return GetGameStatusSync(db, gameid); });
  co_return co_await std::move(task);
}

asio::awaitable<int> GetUserBoard(std::string gameid, std::string userid) {
  auto task = onDbThread<int>(-1, [gameid = std::move(gameid), userid = std::move(userid)](sqlite3* db) {
    return GetUserBoardSync(db, gameid, userid);
  });
  co_return co_await std::move(task);
}

asio::awaitable<bool> GameExists(std::string game) {
  auto task = onDbThread<bool>(false, [game = std::move(game)](sqlite3* db) { return GameExistsSync(db, game); });
  co_return co_await std::move(task);
}

asio::awaitable<void> Drain() {
  // The database thread runs operations in order, so an empty one behind
  // them finishes last.
  auto task = onDbThread<bool>(false, [](sqlite3*) { return true; });
  co_await std::move(task);
}

asio::awaitable<bool> Run(std::function<void(sqlite3*)> op) {
  auto task = onDbThread<bool>(false, [op = std::move(op)](sqlite3* db) {
    op(db);
    return true;
  });
  co_return co_await std::move(task);
}

std::size_t QueueDepth() { return service().inFlight.load(std::memory_order_relaxed); }

std::chrono::steady_clock::duration StalledFor() {
  Service& s = service();
  if (s.inFlight.load(std::memory_order_relaxed) == 0) return {};
  const std::int64_t since = Service::nowNs() - s.progressNs.load(std::memory_order_relaxed);
  return since > 0 ? std::chrono::nanoseconds(since) : std::chrono::nanoseconds(0);
}

CommitHistogram::Snapshot CommitTimes() { return service().commits.snapshot(); }

}  // namespace protocoldb
