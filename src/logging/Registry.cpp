// The logger task: the registry of rotation predicates, the periodic size
// check, and starting the process log.
#include "logging/Registry.h"

#include "logging/Internal.h"
#include "logging/Logger.h"

#include "util/util.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <limits>

namespace logging {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using detail::errorText;

// Registration number plus the predicate's name.
std::string identify(const NamedAllow& f, std::uint64_t n) {
  std::string id = "#" + std::to_string(n) + " ";
  if (!f.allow) return id + "empty (allows every rotation)";
  return id + (f.name.empty() ? "unnamed" : f.name);
}

void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// Settings that may be given before the logger starts.
std::atomic<int> keepArchives{kDefaultKeptArchives};

class Logger {
 public:
  Logger(asio::io_context& ioc, std::string prefix, std::string filename, bool logstdout,
         std::chrono::milliseconds looptime, std::int64_t maxsize)
      : prefix(std::move(prefix)),
        filename(std::move(filename)),
        logstdout(logstdout),
        looptime(looptime),
        maxsize(maxsize),
        silence([] { return true; }),
        reg(std::make_shared<RegisterChannel>(ioc, 0)),
        timer_(ioc),
        hup_(ioc, SIGHUP) {
    // Background work: compressing must never take the processor from the games.
    asio::post(compressor_, [] { ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10); });
  }

  std::string prefix;
  std::string filename;
  int file = -1;
  bool logstdout;
  std::chrono::milliseconds looptime;
  std::int64_t maxsize;
  AllowFunc silence;
  std::shared_ptr<RegisterChannel> reg;
  // Files whose compression a stop cut short, found at start before any
  // rotation of this run can add one; compressed before anything else.
  std::vector<std::string> interrupted;

  // Opens the file when there is a path and directs the process log to the
  // chosen output; returns an error text or "".
  std::string initLogFile() {
    if (std::string err = detail::openLogFile(filename, file); !err.empty()) return err;
    detail::Sink s;
    s.toStderr = false;
    s.fileWanted = !filename.empty();
    s.fileFd = file;
    s.toStdout = logstdout;
    detail::Core::get().configure(s, prefix);
    return "";
  }

  static asio::awaitable<void> run(std::shared_ptr<Logger> self) {
    // The timer has a coroutine of its own, so this one only ever waits on
    // the register queue and no predicate can be lost between two waits.
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, checkLoop(self), rethrow);
    self->waitForHangup();
    if (!self->interrupted.empty()) asio::co_spawn(executor, finishInterrupted(self), rethrow);
    std::uint64_t registered = 0;
    for (;;) {
      auto [ec, f] = co_await self->reg->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const std::string id = identify(f, ++registered);
      self->silence = f.allow ? std::move(f.allow) : AllowFunc([] { return true; });
      Println("Registered new AllowFunc:", id);
    }
  }

  // Called by a writing thread when the file has grown past a limit.
  void wake() {
    woken_ = true;
    asio::post(timer_.get_executor(), [this] { timer_.cancel(); });
  }

  std::int64_t hardLimit() const {
    return maxsize > 0 && maxsize <= std::numeric_limits<std::int64_t>::max() / kHardFactor ? maxsize * kHardFactor : 0;
  }

  // No rotation starts after this; one under way is given until `deadline`
  // and then cut short, its file left whole for the next start.
  void stop(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(jobMu_);
    stopping_ = true;
    if (!jobCv_.wait_until(lk, deadline, [&] { return jobs_ == 0; })) {
      abort_ = true;
      jobCv_.wait_for(lk, 1s, [&] { return jobs_ == 0; });
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  // A file over the limit whose rotation was refused is asked about again
  // this often, so it goes soon after the last session ends.
  static constexpr auto kRecheck = 1s;
  // How often the file at the path is compared with the one written (a
  // stat): a file moved or deleted from outside is replaced within this
  // time, whatever the period of the size check.
  static constexpr auto kWatch = 1s;
  static constexpr std::int64_t kHardFactor = 10;

  asio::thread_pool worker_{1};
  asio::thread_pool compressor_{1};
  asio::steady_timer timer_;
  asio::signal_set hup_;
  std::atomic<bool> woken_{false};
  std::atomic<bool> hangup_{false};
  // Jobs on the worker, counted so that a stop can wait for them.
  std::mutex jobMu_;
  std::condition_variable jobCv_;
  int jobs_ = 0;
  bool stopping_ = false;
  std::atomic<bool> abort_{false};
  // Said once until the file works again.
  bool saidUnusable_ = false;
  bool saidNoRotation_ = false;

  bool stopping() {
    std::lock_guard lk(jobMu_);
    return stopping_;
  }

  // Runs `job` (returning the lines to log afterwards) on the worker, unless
  // the process is stopping. Lines are logged here, on the loop, and only
  // while no stop has begun, so that the stop's line stays the last.
  template <class Job>
  static asio::awaitable<void> onWorker(Logger* l, Job job) {
    co_await onThread(l, l->worker_, std::move(job));
  }

  // Compression has a thread of its own, so that the next rotation never
  // waits for the last one's archive.
  template <class Job>
  static asio::awaitable<void> onThread(Logger* l, asio::thread_pool& thread, Job job) {
    {
      std::lock_guard lk(l->jobMu_);
      if (l->stopping_) co_return;
      ++l->jobs_;
    }
    auto counted = [l, job = std::move(job)]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> lines = job();
      {
        std::lock_guard lk(l->jobMu_);
        --l->jobs_;
      }
      l->jobCv_.notify_all();
      co_return lines;
    };
    auto running = asio::co_spawn(thread, std::move(counted), asio::use_awaitable);
    std::vector<std::string> lines = co_await std::move(running);
    if (l->stopping()) co_return;
    for (const auto& line : lines) Output(line);
  }

  void waitForHangup() {
    hup_.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      hangup_ = true;
      wake();
      waitForHangup();
    });
  }

  bool askSilence() {
    try {
      return silence();
    } catch (const std::exception& e) {
      Println("AllowFunc failed:", e.what());
    } catch (...) {
      Println("AllowFunc failed.");
    }
    return false;
  }

  enum class Reopen { Hangup, Gone, Retry };

  // Worker side: the file at the path replaces the one written so far; when
  // it cannot be opened, lines go to standard error until it can.
  std::vector<std::string> reopen(Reopen why) {
    detail::Core& core = detail::Core::get();
    int fresh = -1;
    const std::string err = detail::openLogFile(filename, fresh);
    const int old = core.beginHold();
    if (old >= 0) ::close(old);
    file = fresh;
    if (!err.empty()) {
      core.endHold(-1, {});
      if (saidUnusable_) return {};
      saidUnusable_ = true;
      return {Sprintln("Log file", filename, "cannot be opened (" + err + "): lines go to standard error until it can.")};
    }
    std::string line;
    switch (why) {
      case Reopen::Hangup: line = Sprintln("Log file", filename, "reopened on SIGHUP."); break;
      case Reopen::Gone: line = Sprintln("Log file", filename, "was moved or deleted: reopened."); break;
      case Reopen::Retry: line = Sprintln("Log file", filename, "opened again."); break;
    }
    saidUnusable_ = false;
    core.endHold(fresh, {line});
    return {};
  }

  // The first step of a rotation. Only a rename and an open; the new file
  // is in use as soon as this returns.
  std::vector<std::string> detach(const std::string& note, std::string& source, bool mayWait, bool& busy) {
    std::vector<std::string> first{Sprintln("Rotated logfile:", filename)};
    if (!note.empty()) first.push_back(note);
    std::string err = detail::detachLogFile(filename, file, first, source, mayWait);
    busy = err == detail::kBusy;
    if (busy) return {};
    if (!err.empty()) {
      // Lines keep going into the old file rather than waiting for a
      // rotation that may never work.
      detail::Core::get().setHardLimit(0);
      if (saidNoRotation_) return {};
      saidNoRotation_ = true;
      return {Sprintln("Log file", filename, "cannot be rotated (" + err + "): it grows until a rotation works.")};
    }
    if (saidNoRotation_) detail::Core::get().setHardLimit(hardLimit());
    saidNoRotation_ = false;
    detail::counters().rotations.fetch_add(1, std::memory_order_relaxed);
    return {};
  }

  // Worker side: compresses one rotated file and keeps the number of
  // archives within the setting.
  std::vector<std::string> archive(const std::string& source) {
    std::vector<std::string> lines;
    const std::string err = detail::archiveLogFile(filename, source, &abort_);
    if (err == detail::kAborted) return lines;
    if (!err.empty()) lines.push_back(Sprintln("Log archive not made:", err));
    std::vector<std::string> errors;
    for (const auto& gone : detail::pruneArchives(filename, keepArchives.load(), errors))
      lines.push_back(Sprintln("Deleted old log archive:", gone));
    for (const auto& e : errors) lines.push_back(Sprintln("Log archive not deleted:", e));
    return lines;
  }

  static asio::awaitable<void> compress(std::shared_ptr<Logger> self, std::string source) {
    Logger* l = self.get();
    auto job = [l, source] { return l->archive(source); };
    auto compressing = onThread(l, l->compressor_, std::move(job));
    co_await std::move(compressing);
  }

  static asio::awaitable<void> finishInterrupted(std::shared_ptr<Logger> self) {
    Logger* l = self.get();
    auto job = [l, sources = std::move(l->interrupted)] {
      std::vector<std::string> lines;
      for (const auto& source : sources) {
        lines.push_back(Sprintln("Archiving log file left by an interrupted rotation:", source));
        for (auto& line : l->archive(source)) lines.push_back(std::move(line));
      }
      return lines;
    };
    auto finishing = onThread(l, l->compressor_, std::move(job));
    co_await std::move(finishing);
  }

  // Why the file at the path is not the one written, if it is not.
  std::optional<Reopen> lost(struct stat& atPath) {
    if (file < 0) return Reopen::Retry;
    if (::stat(filename.c_str(), &atPath) != 0) return Reopen::Gone;
    struct stat mine {};
    if (::fstat(file, &mine) != 0 || mine.st_dev != atPath.st_dev || mine.st_ino != atPath.st_ino) return Reopen::Gone;
    return std::nullopt;
  }

  // One timer serves the period, the recheck of a refused rotation, the
  // watch on the file, and the wake-ups from writers (which cancel it).
  static asio::awaitable<void> checkLoop(std::shared_ptr<Logger> self) {
    Logger& l = *self;
    detail::Core& core = detail::Core::get();
    auto next = Clock::now() + l.looptime;
    auto recheck = Clock::time_point::max();
    auto watch = Clock::now() + kWatch;
    for (;;) {
      bool woken = l.woken_.exchange(false);
      if (!woken) {
        l.timer_.expires_at(std::min({next, recheck, l.filename.empty() ? Clock::time_point::max() : watch}));
        co_await l.timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        woken = l.woken_.exchange(false);
      }
      if (l.stopping()) co_return;
      const auto now = Clock::now();
      const bool periodic = now >= next;
      const bool watching = now >= watch;
      const bool hangup = l.hangup_.exchange(false);
      if (now >= recheck) {
        recheck = Clock::time_point::max();
        woken = true;
      }
      if (!periodic && !woken && !hangup && !watching) continue;
      if (periodic) {
        next = now + l.looptime;
        Output("Logger looks for rotate.");
      }
      if (watching) watch = now + kWatch;
      if (l.filename.empty()) continue;
      // The size then counts every line logged so far (unless a writer is
      // at it: this task never waits on the outputs).
      if (periodic) core.tryFlush();
      // A file moved or deleted from outside, or one that could not be
      // opened, is taken care of first.
      struct stat st {};
      std::optional<Reopen> why = l.lost(st);
      if (hangup) why = Reopen::Hangup;
      if (why) {
        Logger* lp = self.get();
        auto job = [lp, r = *why] { return lp->reopen(r); };
        auto reopening = onWorker(lp, std::move(job));
        co_await std::move(reopening);
        continue;
      }
      const std::int64_t size = periodic ? static_cast<std::int64_t>(st.st_size) : core.fileBytes();
      bool forced = core.atHardLimit();
      if (l.saidNoRotation_) {
        // A rotation that failed is tried again at each watch, no more often.
        if (!watching && !periodic) continue;
        forced = forced || (l.hardLimit() > 0 && size >= l.hardLimit());
      } else if (!periodic && !woken) {
        continue;
      }
      if (!forced && size <= l.maxsize) {
        core.armSoft();
        continue;
      }
      const bool allowed = l.askSilence();
      if (!allowed && !forced) {
        recheck = now + kRecheck;
        continue;
      }
      std::string note;
      if (!allowed)
        note = Sprintf("Log file reached ten times MaxLog (%d bytes) while rotation was not allowed: rotated anyway.",
                       l.maxsize);
      // A rename and an open, done here: a hop to another thread would let
      // a flood take the file far past the limit before it happens.
      // When a writer has the file (a slow disk, a stuck reader of standard
      // output), the worker waits for it instead.
      auto source = std::make_shared<std::string>();
      bool busy = false;
      for (const auto& line : l.detach(note, *source, false, busy)) Output(line);
      if (busy) {
        Logger* lp = self.get();
        auto job = [lp, note, source] {
          bool ignored = false;
          return lp->detach(note, *source, true, ignored);
        };
        auto rotation = onWorker(lp, std::move(job));
        co_await std::move(rotation);
      }
      if (!source->empty()) asio::co_spawn(l.timer_.get_executor(), compress(self, *source), rethrow);
    }
  }
};

// The only logger; kept for the life of the process and never destroyed, so
// no exit path has to wait for its worker thread.
std::shared_ptr<Logger>* theLogger = nullptr;

}  // namespace

std::shared_ptr<RegisterChannel> StartLoggingEvery(asio::io_context& ioc, const std::string& prefix,
                                                   const std::string& logFile, bool logstdout,
                                                   std::chrono::milliseconds period, std::int64_t maxSize) {
  ::mkdir("./log/", 0777);  // a failure shows when the file is opened
  const std::string path = logFile.empty() ? "" : util::cleanPath("./log/" + logFile);
  const bool corrected = period <= 0ms;
  auto logger = std::make_shared<Logger>(ioc, prefix, path, logstdout, corrected ? 1min : period, maxSize);
  if (std::string err = logger->initLogFile(); !err.empty()) FatalLine(err);
  if (!path.empty()) logger->interrupted = detail::unfinishedArchives(path);
  if (corrected) Println("Loglooptime is not positive; the log file is checked every minute.");
  theLogger = new std::shared_ptr<Logger>(logger);
  if (!path.empty()) detail::Core::get().watchSize(maxSize, logger->hardLimit(), [l = logger.get()] { l->wake(); });
  asio::co_spawn(ioc, Logger::run(logger), rethrow);
  return logger->reg;
}

std::shared_ptr<RegisterChannel> StartLogging(asio::io_context& ioc, const std::string& prefix,
                                              const std::string& logFile, bool logstdout, int loopTime,
                                              std::int64_t maxSize) {
  return StartLoggingEvery(ioc, prefix, logFile, logstdout, std::chrono::minutes(loopTime), maxSize);
}

std::chrono::milliseconds CheckPeriod() { return theLogger ? (*theLogger)->looptime : 0ms; }

void KeepArchives(int count) { keepArchives = count < 0 ? 0 : count; }

void BoundWaitingLines(std::size_t bytes) { detail::Core::get().boundWaiting(bytes); }

void StopRotation(std::chrono::steady_clock::time_point deadline) {
  if (theLogger) (*theLogger)->stop(deadline);
}

}  // namespace logging
