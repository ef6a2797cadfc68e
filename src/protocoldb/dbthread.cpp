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
#include "protocoldb/engine.h"
#include "protocoldb/protocoldb.h"

namespace protocoldb {
namespace {

namespace asio = boost::asio;

// One operation: run on the database thread, then deliver hands its result
// to the waiting coroutine, on that coroutine's executor, which the work
// guard keeps running meanwhile.
// A posted write has no result and nobody waiting: no deliver, no work.
struct Job {
  std::function<void(Engine&)> run;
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
  std::atomic<Engine*> db{nullptr};
  std::unique_ptr<Engine> owner;

  std::mutex qmu;
  std::condition_variable cv;
  std::vector<Job> queue;
  bool stopping = false;
  std::chrono::steady_clock::time_point stopAt;
  // The connection stayed away through a stop: nothing more is tried, and
  // the operations left are counted for one line at the end.
  bool gaveUp = false;
  std::size_t notWritten = 0;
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

// How long a stop waits for a lost connection to come back before the
// records still waiting are given up.
constexpr auto kStopGrace = std::chrono::seconds(3);

// Waits for the engine's connection to come back; false when the stop has
// waited long enough for it.
bool waitForEngine(Service& s, Engine& e) {
  if (s.gaveUp) return false;
  const bool back = e.reconnect([&s](std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
      {
        std::lock_guard lk(s.qmu);
        if (s.stopping && std::chrono::steady_clock::now() - s.stopAt > kStopGrace) return false;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return true;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
    }
  });
  if (!back) s.gaveUp = true;
  return back;
}

enum class Ran { Done, Failed, Again, GaveUp };

// One group on a pipelined engine. A group whose connection was lost runs
// again once it is back, unless it had committed after all.
Ran runGroup(Service& s, Engine& e, std::vector<Job>& jobs, std::size_t from, std::size_t to, bool deliverFailures) {
  if (s.gaveUp) return Ran::GaveUp;
  if (e.begin()) {
    for (std::size_t i = from; i < to && e.groupIntact(); ++i) jobs[i].run(e);
  }
  switch (e.commit(deliverFailures)) {
    case Outcome::Committed:
      return Ran::Done;
    case Outcome::Failed:
      return Ran::Failed;
    case Outcome::Lost:
      break;
  }
  if (!waitForEngine(s, e)) return Ran::GaveUp;
  return e.lostGroupCommitted() ? Ran::Done : Ran::Again;
}

Ran runUntilSettled(Service& s, Engine& e, std::vector<Job>& jobs, std::size_t from, std::size_t to,
                    bool deliverFailures) {
  for (;;) {
    Ran r = runGroup(s, e, jobs, from, to, deliverFailures);
    if (r != Ran::Again) return r;
  }
}

// Jobs [from, to) share one transaction. Should the transaction fail as a
// whole (the commit, or an error that rolled it back part-way), it is rolled
// back and each job runs again on its own, so that no caller is told of a
// write that was lost.
void runTogether(Service& s, Engine& e, std::vector<Job>& jobs, std::size_t from, std::size_t to) {
  if (e.needsGroup()) {
    Ran r = runUntilSettled(s, e, jobs, from, to, to - from == 1);
    if (r == Ran::Failed && to - from > 1) {
      logging::Println("A shared transaction failed; its", to - from, "operations run one by one.");
      for (std::size_t i = from; i < to && r != Ran::GaveUp; ++i) r = runUntilSettled(s, e, jobs, i, i + 1, true);
    }
    if (r == Ran::GaveUp) s.notWritten += to - from;
    return;
  }
  if (to - from == 1 || !e.begin()) {
    for (std::size_t i = from; i < to; ++i) jobs[i].run(e);
    return;
  }
  bool whole = true;
  for (std::size_t i = from; i < to && whole; ++i) {
    jobs[i].run(e);
    whole = e.groupIntact();
  }
  if (e.commit(false) == Outcome::Committed) return;
  logging::Println("A shared transaction failed; its", to - from, "operations run one by one.");
  for (std::size_t i = from; i < to; ++i) jobs[i].run(e);
}

void runBatch(Service& s, Engine& e, std::vector<Job>& jobs) {
  std::size_t from = 0;
  for (std::size_t i = 0; i <= jobs.size(); ++i) {
    if (i < jobs.size() && !jobs[i].ownTransaction) continue;
    if (i > from) runTogether(s, e, jobs, from, i);
    if (i < jobs.size()) runTogether(s, e, jobs, i, i + 1);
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

void dbLoop(Service& s, Engine& e) {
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
    runBatch(s, e, batch);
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
        Job job{[op = std::move(op), result](Engine& e) {
                  if constexpr (std::is_invocable_v<F&, Engine&>) {
                    *result = op(e);
                  } else if (sqlite3* db = e.sqliteHandle()) {
                    *result = op(db);
                  } else {
                    logging::Println("Recording: an operation only SQLite has was asked of", e.kind());
                  }
                },
                [h, result] { (*h)(std::move(*result)); }, asio::make_work_guard(ex), ownTransaction};
        s.enqueue(std::move(job), ex);
      },
      asio::use_awaitable);
}

}  // namespace

namespace {

std::string start(std::unique_ptr<Engine> e) {
  Service& s = service();
  {
    std::lock_guard q(s.qmu);
    s.stopping = false;
    s.gaveUp = false;
  }
  Engine* raw = e.get();
  s.owner = std::move(e);
  s.dbThread = std::thread([&s, raw] { dbLoop(s, *raw); });
  s.db.store(raw, std::memory_order_release);
  return {};
}

}  // namespace

std::string StartDBProtocol(const std::string& path, bool create) {
  Service& s = service();
  std::lock_guard lk(s.mu);
  if (s.db.load()) return "protocol database already started";
  std::unique_ptr<Engine> e;
  if (auto err = openSQLiteEngine(path, create, e); !err.empty()) return err;
  return start(std::move(e));
}

std::string StartDBProtocolURL(const std::string& url) {
  Service& s = service();
  std::lock_guard lk(s.mu);
  if (s.db.load()) return "protocol database already started";
  std::unique_ptr<Engine> e;
  if (auto err = openPostgresEngine(url, e); !err.empty()) return err;
  return start(std::move(e));
}

bool DBStarted() { return service().db.load() != nullptr; }

bool Post(const asio::any_io_executor& ex, std::function<void(Engine&)> op, bool ownTransaction) {
  Service& s = service();
  if (!s.db.load(std::memory_order_acquire)) return false;
  s.enqueue(Job{std::move(op), {}, std::nullopt, ownTransaction}, ex);
  return true;
}

void StopDBProtocol() {
  Service& s = service();
  std::lock_guard lk(s.mu);
  Engine* db = s.db.exchange(nullptr);
  if (!db) return;
  {
    std::lock_guard q(s.qmu);
    s.stopping = true;
    s.stopAt = std::chrono::steady_clock::now();
    s.kickPending = false;
  }
  s.cv.notify_one();
  s.dbThread.join();  // runs what is queued
  if (s.notWritten)
    logging::Println("Recording:", s.notWritten, "operations were not written: the database stayed unreachable through the stop.");
  s.notWritten = 0;
  s.owner.reset();
}

asio::awaitable<std::string> InsertGame(std::string game, std::vector<std::string> users) {
  auto task = onDbThread<std::string>(
      {},
      [game = std::move(game), users = std::move(users)](Engine& e) {
        return resultOf<std::string>(e, {}, [&](auto done) { e.insertGame(game, users, std::move(done)); });
      },
      true);
  co_return co_await std::move(task);
}

asio::awaitable<std::pair<std::string, int>> UpdateGamePoints(std::string game, std::string user, int points) {
  auto task = onDbThread<std::pair<std::string, int>>(
      {"", -1}, [game = std::move(game), user = std::move(user), points](Engine& e) {
        return resultOf<std::pair<std::string, int>>(
            e, {"", -1}, [&](auto done) { e.updateGamePoints(game, user, points, std::move(done)); });
      });
  co_return co_await std::move(task);
}

asio::awaitable<std::string> SetGameEndStatus(std::string game, bool restartable, std::string status) {
  auto task = onDbThread<std::string>(
      {}, [game = std::move(game), restartable, status = std::move(status)](Engine& e) {
        return resultOf<std::string>(e, {},
                                     [&](auto done) { e.setGameEndStatus(game, restartable, status, std::move(done)); });
      });
  co_return co_await std::move(task);
}

asio::awaitable<std::int64_t> InsertProtLine(std::string game, int board, std::string message) {
  auto task = onDbThread<std::int64_t>(-1, [game = std::move(game), board, message = std::move(message)](Engine& e) {
    return resultOf<std::int64_t>(e, -1, [&](auto done) { e.insertProtLine(game, board, message, std::move(done)); });
  });
  co_return co_await std::move(task);
}

asio::awaitable<std::pair<std::string, int>> InsertWord(std::string word, std::string user) {
  auto task = onDbThread<std::pair<std::string, int>>({"", 0}, [word = std::move(word), user = std::move(user)](Engine& e) {
    return resultOf<std::pair<std::string, int>>(e, {"", 0},
                                                 [&](auto done) { e.insertWord(word, user, std::move(done)); });
  });
  co_return co_await std::move(task);
}

asio::awaitable<std::vector<GameInfo>> GetUserGames(std::string start, std::string end, std::string user,
                                                    bool restartable) {
  auto task = onDbThread<std::vector<GameInfo>>(
      {}, [start = std::move(start), end = std::move(end), user = std::move(user), restartable](Engine& e) {
        return e.getUserGames(start, end, user, restartable);
      });
  co_return co_await std::move(task);
}

asio::awaitable<std::string> GetGameStatus(std::string gameid) {
  auto task = onDbThread<std::string>({}, [gameid = std::move(gameid)](Engine& e) { return e.getGameStatus(gameid); });
  co_return co_await std::move(task);
}

asio::awaitable<int> GetUserBoard(std::string gameid, std::string userid) {
  auto task = onDbThread<int>(-1, [gameid = std::move(gameid), userid = std::move(userid)](Engine& e) {
    return e.getUserBoard(gameid, userid);
  });
  co_return co_await std::move(task);
}

asio::awaitable<bool> GameExists(std::string game) {
  auto task = onDbThread<bool>(false, [game = std::move(game)](Engine& e) { return e.gameExists(game); });
  co_return co_await std::move(task);
}

asio::awaitable<void> Drain() {
  // The database thread runs operations in order, so an empty one behind
  // them finishes last.
  auto task = onDbThread<bool>(false, [](Engine&) { return true; });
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

std::string DBKind() {
  Engine* e = service().db.load();
  return e ? e->kind() : "";
}

}  // namespace protocoldb
