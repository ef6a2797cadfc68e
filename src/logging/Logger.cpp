#include "logging/Logger.h"

#include "util/util.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <thread>

namespace logging {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How often buffered lines are pushed out when nobody asks.
constexpr auto kFlushEvery = 25ms;
// A buffer this large wakes the flusher before its period is over.
constexpr std::size_t kEagerFlush = 1 << 20;
// How long an exiting process waits for a running rotation to hand the file back.
constexpr auto kExitWait = 3s;

std::string errorText(int err) { return std::strerror(err); }

std::string localStamp(std::time_t t, bool compact) {
  struct tm tm {};
  ::localtime_r(&t, &tm);
  char b[32];
  std::snprintf(b, sizeof b, compact ? "%04d%02d%02d%02d%02d%02d" : "%04d/%02d/%02d %02d:%02d:%02d",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return b;
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log output
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Where flushed bytes go.
struct Sink {
  bool toStderr = true;  // before StartLogging
  bool fileWanted = false;
  int fileFd = -1;  // -1 while a rotation has the file, or after it failed
  bool toStdout = false;
};

// The process-wide line buffer and its outputs. Callers append under bufMu_;
// whoever writes holds ioMu_ (taken before bufMu_), so chunks leave in the
// order their lines came in and never interleave.
class Core {
 public:
  // Never destroyed: other threads may still log while the process exits.
  static Core& get() {
    static Core* core = new Core;
    return *core;
  }

  void output(std::string_view message) {
    const std::string stamp = localStamp(std::time(nullptr), false);
    bool direct, eager;
    {
      std::lock_guard lk(bufMu_);
      appendLine(stamp, message);
      direct = direct_;
      eager = pending_.size() >= kEagerFlush;
    }
    if (direct)
      flush();
    else if (eager)
      bufCv_.notify_all();
  }

  void flush() {
    std::unique_lock io(ioMu_);
    std::string out;
    {
      std::lock_guard lk(bufMu_);
      if (hold_ || pending_.empty()) return;
      out.swap(pending_);
    }
    writeOut(out);
  }

  // Last flush before the process ends: waits a little for a running
  // rotation, then writes whatever is buffered.
  void flushForExit() {
    {
      std::unique_lock lk(bufMu_);
      bufCv_.wait_for(lk, kExitWait, [&] { return !hold_; });
    }
    // Polled rather than try_lock_for: ThreadSanitizer does not see timed
    // locks of std::timed_mutex and reports their unlock.
    std::unique_lock io(ioMu_, std::defer_lock);
    const auto giveUp = std::chrono::steady_clock::now() + kExitWait;
    while (!io.try_lock() && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(1ms);
    const bool locked = io.owns_lock();
    std::string out;
    {
      std::lock_guard lk(bufMu_);
      out.swap(pending_);
    }
    if (!locked) {
      // A writer is stuck; lines reach the outputs out of order rather than never.
      Sink s = sink_;
      writeTo(s, out);
      return;
    }
    writeOut(out);
  }

  // Switches from the start-up output to the configured one; everything
  // buffered so far leaves through the old output.
  void configure(const Sink& sink, const std::string& prefix) {
    {
      std::unique_lock io(ioMu_);
      std::string out;
      {
        std::lock_guard lk(bufMu_);
        out.swap(pending_);
        prefix_ = prefix;
        direct_ = false;
      }
      writeOut(out);
      sink_ = sink;
    }
    std::call_once(threads_, [this] { startThreads(); });
  }

  // Rotation starts: what is buffered goes to the old file, later lines
  // wait; returns the file descriptor taken out of the output.
  int beginHold() {
    std::unique_lock io(ioMu_);
    std::string out;
    {
      std::lock_guard lk(bufMu_);
      out.swap(pending_);
      hold_ = true;
    }
    writeOut(out);
    int fd = sink_.fileFd;
    sink_.fileFd = -1;
    return fd;
  }

  // Rotation ends: `firstLine` (if any) goes out ahead of the lines that
  // waited. With newFd -1 the file's lines go to standard error.
  void endHold(int newFd, std::string_view firstLine) {
    const std::string stamp = localStamp(std::time(nullptr), false);
    {
      std::unique_lock io(ioMu_);
      sink_.fileFd = newFd;
      std::string out;
      {
        std::lock_guard lk(bufMu_);
        std::string waiting;
        waiting.swap(pending_);
        if (!firstLine.empty()) appendLine(stamp, firstLine);
        pending_ += waiting;
        out.swap(pending_);
        hold_ = false;
      }
      writeOut(out);
    }
    bufCv_.notify_all();
  }

 private:
  Core() = default;

  // bufMu_ held.
  void appendLine(const std::string& stamp, std::string_view message) {
    pending_ += prefix_;
    pending_ += stamp;
    pending_ += ' ';
    pending_ += message;
    if (message.empty() || message.back() != '\n') pending_ += '\n';
  }

  static void writeTo(const Sink& s, std::string_view out) {
    if (out.empty()) return;
    if (s.fileFd >= 0)
      writeAll(s.fileFd, out);
    else if (s.fileWanted)
      writeAll(STDERR_FILENO, out);
    if (s.toStdout) writeAll(STDOUT_FILENO, out);
    if (s.toStderr) writeAll(STDERR_FILENO, out);
  }

  // ioMu_ held.
  void writeOut(std::string_view out) { writeTo(sink_, out); }

  void startThreads();
  static void onSignal(int sig);

  std::mutex ioMu_;
  Sink sink_;
  std::mutex bufMu_;
  std::condition_variable bufCv_;  // flusher wake-up and end of a rotation
  std::string pending_;
  std::string prefix_;
  bool direct_ = true;  // before StartLogging every line is written at once
  bool hold_ = false;   // a rotation has the file
  std::once_flag threads_;
  static inline int sigPipe_[2] = {-1, -1};
};

void Core::onSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(sigPipe_[1], &b, 1);
  errno = saved;
}

void Core::startThreads() {
  std::thread([this] {
    for (;;) {
      {
        std::unique_lock lk(bufMu_);
        bufCv_.wait_for(lk, kFlushEvery, [&] { return !hold_ && pending_.size() >= kEagerFlush; });
      }
      flush();
    }
  }).detach();

  // SIGTERM and SIGINT may land on any thread, including one inside the
  // io_context; the handler only wakes this thread, which flushes and then
  // lets the signal end the process as it would have.
  // A plain return from main must not drop the buffer either.
  std::atexit([] { Core::get().flushForExit(); });

  if (::pipe2(sigPipe_, O_CLOEXEC) != 0) return;
  ::fcntl(sigPipe_[1], F_SETFL, O_NONBLOCK);
  std::thread([this] {
    unsigned char b = 0;
    for (;;) {
      ssize_t n = ::read(sigPipe_[0], &b, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    const int sig = b;
    flushForExit();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = &Core::onSignal;
  ::sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

std::string demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || !d) return name;
  std::string out = d;
  std::free(d);
  return out;
}

// Registration number plus what the predicate is: the code address of a
// plain function, otherwise the callable's type (a lambda's type names the
// place it was written).
std::string identify(const AllowFunc& f, std::uint64_t n) {
  std::string id = "#" + std::to_string(n) + " ";
  if (!f) return id + "empty (allows every rotation)";
  if (auto* fp = f.target<bool (*)()>()) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%jx", static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(*fp)));
    return id + b;
  }
  return id + demangle(f.target_type().name());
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
        reg(std::make_shared<RegisterChannel>(ioc, 0)) {}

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
    if (std::string err = openFile(); !err.empty()) return err;
    Sink s;
    s.toStderr = false;
    s.fileWanted = !filename.empty();
    s.fileFd = file;
    s.toStdout = logstdout;
    Core::get().configure(s, prefix);
    return "";
  }

  // Runs off the loop thread. Archives the file and starts a new one whose
  // first line announces the rotation; lines logged meanwhile follow it.
  std::string rotateLogFile() {
    if (file < 0) return "";
    Core& core = Core::get();
    const int fd = core.beginHold();
    file = -1;
    if (::close(fd) != 0) {
      std::string err = "close " + filename + ": " + errorText(errno);
      core.endHold(-1, "");
      return err;
    }
    if (!makeArchive().empty()) {
      const std::string sav = filename + "_sav";
      if (::rename(filename.c_str(), sav.c_str()) != 0) {
        std::string err = "rename " + filename + " " + sav + ": " + errorText(errno);
        core.endHold(-1, "");
        return err;
      }
    }
    if (std::string err = openFile(); !err.empty()) {
      core.endHold(-1, "");
      return err;
    }
    core.endHold(file, Sprintln("Rotated logfile:", filename));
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
      self->silence = f ? std::move(f) : AllowFunc([] { return true; });
      Println("Registered new AllowFunc:", id);
    }
  }

 private:
  asio::thread_pool worker_{1};

  std::string openFile() {
    if (filename.empty()) return "";
    file = ::open(filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (file < 0) return "open " + filename + ": " + errorText(errno);
    return "";
  }

  // Whole file into a new gzip archive, then the file is removed. On failure
  // no partial archive is left behind and the file is untouched.
  std::string makeArchive() {
    std::string content;
    {
      int in = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
      if (in < 0) return "open " + filename + ": " + errorText(errno);
      struct stat st {};
      if (::fstat(in, &st) == 0 && st.st_size > 0) content.reserve(static_cast<std::size_t>(st.st_size));
      char buf[1 << 16];
      for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
          if (errno == EINTR) continue;
          std::string err = "read " + filename + ": " + errorText(errno);
          ::close(in);
          return err;
        }
        content.append(buf, static_cast<std::size_t>(n));
      }
      ::close(in);
    }
    const std::string archive = filename + "_" + localStamp(std::time(nullptr), true) + ".gz";
    // Never overwrite an archive: a second rotation within the same second
    // keeps its content in the "_sav" file instead.
    const int out = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) return "create " + archive + ": " + errorText(errno);
    gzFile gz = ::gzdopen(out, "wb");
    if (!gz) {
      ::close(out);
      ::unlink(archive.c_str());
      return "gzip " + archive + ": cannot start compressor";
    }
    std::string_view rest = content;
    while (!rest.empty()) {
      const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(rest.size(), 1 << 20));
      if (::gzwrite(gz, rest.data(), chunk) != static_cast<int>(chunk)) {
        int zerr = 0;
        std::string err = "gzip " + archive + ": " + ::gzerror(gz, &zerr);
        ::gzclose(gz);
        ::unlink(archive.c_str());
        return err;
      }
      rest.remove_prefix(chunk);
    }
    if (int rc = ::gzclose(gz); rc != Z_OK) {
      ::unlink(archive.c_str());
      return "gzip " + archive + ": close failed (" + std::to_string(rc) + ")";
    }
    if (::unlink(filename.c_str()) != 0) return "remove " + filename + ": " + errorText(errno);
    return "";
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

  static asio::awaitable<void> checkLoop(std::shared_ptr<Logger> self) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(self->looptime);
      co_await timer.async_wait(asio::use_awaitable);
      Output("Logger looks for rotate.");
      if (self->filename.empty()) continue;
      // The size then counts every line logged so far.
      Flush();
      struct stat st {};
      if (::stat(self->filename.c_str(), &st) != 0)
        FatalLine("stat " + self->filename + ": " + errorText(errno));
      if (st.st_size <= self->maxsize || !self->askSilence()) continue;
      // gzip of a large file must not stall the loop. The job and its
      // awaitable are named: g++ 12 may destroy non-trivial temporaries of a
      // co_await expression twice.
      Logger* logger = self.get();
      auto job = [logger]() -> asio::awaitable<std::string> { co_return logger->rotateLogFile(); };
      auto rotation = asio::co_spawn(logger->worker_, job, asio::use_awaitable);
      std::string err = co_await std::move(rotation);
      if (!err.empty()) FatalLine(err);
    }
  }
};

// The only logger; kept for the life of the process and never destroyed, so
// no exit path has to wait for its worker thread.
std::shared_ptr<Logger>* theLogger = nullptr;

std::string hexOf(std::string_view text, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  auto hexNumber = [&](std::uint64_t v) {
    std::string s;
    do {
      s.insert(s.begin(), digits[v & 15]);
      v >>= 4;
    } while (v);
    return s;
  };
  const char* b = text.data();
  const char* e = b + text.size();
  auto whole = [&](auto& v) {
    auto [p, ec] = std::from_chars(b, e, v);
    return !text.empty() && ec == std::errc{} && p == e;
  };
  if (std::int64_t v = 0; whole(v))
    return v < 0 ? "-" + hexNumber(0 - static_cast<std::uint64_t>(v)) : hexNumber(static_cast<std::uint64_t>(v));
  if (std::uint64_t u = 0; whole(u)) return hexNumber(u);
  std::string s;
  for (unsigned char c : text) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

std::string formatWith(std::string_view fmt, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out += fmt[i];
      continue;
    }
    ++i;
    if (i < fmt.size() && fmt[i] == '%') {
      out += '%';
      continue;
    }
    bool left = false, zero = false;
    for (; i < fmt.size() && (fmt[i] == '-' || fmt[i] == '0'); ++i) (fmt[i] == '-' ? left : zero) = true;
    std::size_t width = 0;
    for (; i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9'; ++i) width = std::min<std::size_t>(width * 10 + (fmt[i] - '0'), 1000);
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = fmt[i];
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const std::string& arg = args[next++];
    std::string text;
    switch (verb) {
      case 'd':
      case 's':
      case 'v':
        text = arg;
        break;
      case 'x':
      case 'X':
        text = hexOf(arg, verb == 'X');
        break;
      default:
        text = std::string("%!") + verb + "(" + arg + ")";
        width = 0;
    }
    const std::size_t len = runeCount(text);
    if (width > len) {
      const std::size_t pad = width - len;
      if (left) {
        text.append(pad, ' ');
      } else if (zero && verb != 's' && verb != 'v') {
        text.insert(text.empty() || text[0] != '-' ? 0 : 1, pad, '0');
      } else {
        text.insert(0, pad, ' ');
      }
    }
    out += text;
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k];
    }
    out += ')';
  }
  return out;
}

void Output(std::string_view message) { Core::get().output(message); }

void Flush() { Core::get().flush(); }

void FatalLine(std::string_view message) {
  Core& core = Core::get();
  core.output(message);
  core.flushForExit();
  ::_exit(1);
}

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
  asio::co_spawn(ioc, Logger::run(logger), rethrow);
  return logger->reg;
}

std::shared_ptr<RegisterChannel> StartLogging(asio::io_context& ioc, const std::string& prefix,
                                              const std::string& logFile, bool logstdout, int loopTime,
                                              std::int64_t maxSize) {
  return StartLoggingEvery(ioc, prefix, logFile, logstdout, std::chrono::minutes(loopTime), maxSize);
}

}  // namespace logging
