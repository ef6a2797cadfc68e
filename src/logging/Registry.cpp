// The logger task: the registry of rotation predicates, the periodic size
// check, and starting the process log.
#include "logging/Registry.h"

#include "logging/Internal.h"
#include "logging/Logger.h"

#include "util/util.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>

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
        timer_(ioc) {}

  std::string prefix;
  std::string filename;
  int file = -1;
  bool logstdout;
  std::chrono::milliseconds looptime;
  std::int64_t maxsize;
  AllowFunc silence;
  std::shared_ptr<RegisterChannel> reg;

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

 private:
  using Clock = std::chrono::steady_clock;

  // A file over the limit whose rotation was refused is asked about again
  // this often, so it goes soon after the last session ends.
  static constexpr auto kRecheck = 1s;
  static constexpr std::int64_t kHardFactor = 10;

  asio::thread_pool worker_{1};
  asio::steady_timer timer_;
  std::atomic<bool> woken_{false};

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

  // One timer serves the period, the recheck of a refused rotation, and the
  // wake-ups from writers (which cancel it).
  static asio::awaitable<void> checkLoop(std::shared_ptr<Logger> self) {
    Logger& l = *self;
    detail::Core& core = detail::Core::get();
    auto next = Clock::now() + l.looptime;
    auto recheck = Clock::time_point::max();
    for (;;) {
      bool woken = l.woken_.exchange(false);
      if (!woken) {
        l.timer_.expires_at(std::min(next, recheck));
        co_await l.timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        woken = l.woken_.exchange(false);
      }
      const auto now = Clock::now();
      const bool periodic = now >= next;
      if (now >= recheck) {
        recheck = Clock::time_point::max();
        woken = true;
      }
      if (!periodic && !woken) continue;
      std::int64_t size = 0;
      if (periodic) {
        next = now + l.looptime;
        Output("Logger looks for rotate.");
        if (l.filename.empty()) continue;
        // The size then counts every line logged so far.
        Flush();
        struct stat st {};
        if (::stat(l.filename.c_str(), &st) != 0) FatalLine("stat " + l.filename + ": " + errorText(errno));
        size = st.st_size;
      } else {
        if (l.filename.empty()) continue;
        size = core.fileBytes();
      }
      const bool forced = core.atHardLimit();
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
      // gzip of a large file must not stall the loop. The job and its
      // awaitable are named: g++ 12 may destroy non-trivial temporaries of a
      // co_await expression twice.
      Logger* logger = self.get();
      auto job = [logger, note]() -> asio::awaitable<std::string> {
        co_return detail::rotateLogFile(logger->filename, logger->file, note);
      };
      auto rotation = asio::co_spawn(logger->worker_, job, asio::use_awaitable);
      std::string err = co_await std::move(rotation);
      if (!err.empty()) FatalLine(err);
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

}  // namespace logging
