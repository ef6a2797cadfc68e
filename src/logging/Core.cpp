// The line buffer, its flusher thread and its outputs.
#include "logging/Logger.h"
#include "logging/Internal.h"

#include "util/util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

namespace logging {
namespace detail {
namespace {

using namespace std::chrono_literals;

// How often buffered lines are pushed out when nobody asks.
constexpr auto kFlushEvery = 25ms;
// A buffer this large wakes the flusher before its period is over.
constexpr std::size_t kEagerFlush = 1 << 20;
// How long an exiting process waits for a running rotation to hand the file back.
constexpr auto kExitWait = 3s;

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

}  // namespace

Core& Core::get() {
  static Core* core = new Core;
  return *core;
}

void Core::output(std::string_view message) {
  const std::string stamp = util::localStamp(std::time(nullptr), false);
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

void Core::flush() {
  std::unique_lock io(ioMu_);
  {
    std::lock_guard lk(bufMu_);
    if (hold_ || capped_ || pending_.empty()) return;
    spare_.swap(pending_);
  }
  writeOut(spare_);
  // A burst must not keep its room for ever.
  if (spare_.capacity() > kEagerFlush) {
    std::string().swap(spare_);
  } else {
    spare_.clear();
  }
}

bool Core::flushForExit() {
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
    return reachesStderr(s);
  }
  writeOut(out, false);
  return reachesStderr(sink_);
}

void Core::fatal(std::string_view message, bool toStderr) {
  const std::string stamp = util::localStamp(std::time(nullptr), false);
  std::string line;
  {
    std::lock_guard lk(bufMu_);
    const std::size_t from = pending_.size();
    appendLine(stamp, message);
    if (toStderr) line = pending_.substr(from);
  }
  if (!flushForExit() && toStderr) writeAll(STDERR_FILENO, line);
}

void Core::configure(const Sink& sink, const std::string& prefix) {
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
    countFrom(sink_.fileFd);
  }
  std::call_once(threads_, [this] { startThreads(); });
}

int Core::beginHold() {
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

void Core::endHold(int newFd, const std::vector<std::string>& firstLines) {
  const std::string stamp = util::localStamp(std::time(nullptr), false);
  {
    std::unique_lock io(ioMu_);
    sink_.fileFd = newFd;
    countFrom(newFd);
    std::string out;
    {
      std::lock_guard lk(bufMu_);
      std::string waiting;
      waiting.swap(pending_);
      for (const auto& line : firstLines) appendLine(stamp, line);
      pending_ += waiting;
      out.swap(pending_);
      hold_ = false;
      capped_ = false;
    }
    writeOut(out);
  }
  bufCv_.notify_all();
}

void Core::watchSize(std::int64_t soft, std::int64_t hard, std::function<void()> wake) {
  std::lock_guard io(ioMu_);
  softLimit_ = soft;
  hardLimit_ = hard;
  softArmed_ = soft > 0;
  wake_ = std::move(wake);
}

void Core::armSoft() {
  std::lock_guard io(ioMu_);
  softArmed_ = softLimit_ > 0;
}

std::int64_t Core::fileBytes() {
  std::lock_guard io(ioMu_);
  return fileBytes_;
}

bool Core::atHardLimit() {
  std::lock_guard lk(bufMu_);
  return capped_;
}

// Appending opens an existing file: the count starts from its size.
void Core::countFrom(int fd) {
  struct stat st {};
  fileBytes_ = fd >= 0 && ::fstat(fd, &st) == 0 ? st.st_size : 0;
  softArmed_ = softLimit_ > 0;
}

void Core::writeOut(std::string_view out, bool mayHold) {
  if (out.empty()) return;
  if (sink_.fileFd >= 0) {
    if (mayHold && hardLimit_ > 0 && fileBytes_ + static_cast<std::int64_t>(out.size()) > hardLimit_) {
      // Whole lines up to the limit go out, the rest waits for a new file.
      // An empty file takes at least one line, so a huge line cannot stall
      // the log.
      const std::int64_t room = hardLimit_ - fileBytes_;
      std::size_t fits = room > 0 ? out.rfind('\n', static_cast<std::size_t>(room) - 1) : std::string_view::npos;
      if (fits == std::string_view::npos && fileBytes_ == 0) fits = out.find('\n');
      const std::size_t keep = fits == std::string_view::npos ? 0 : fits + 1;
      bool first;
      {
        std::lock_guard lk(bufMu_);
        pending_.insert(0, out.substr(keep));
        first = !capped_;
        capped_ = true;
      }
      if (first && wake_) wake_();
      out = out.substr(0, keep);
      if (out.empty()) return;
    }
    fileBytes_ += static_cast<std::int64_t>(out.size());
    if (softArmed_ && fileBytes_ > softLimit_) {
      softArmed_ = false;
      if (wake_) wake_();
    }
  }
  writeTo(sink_, out);
}

void Core::appendLine(const std::string& stamp, std::string_view message) {
  pending_ += prefix_;
  pending_ += stamp;
  pending_ += ' ';
  pending_ += message;
  if (message.empty() || message.back() != '\n') pending_ += '\n';
}

void Core::writeTo(const Sink& s, std::string_view out) {
  if (out.empty()) return;
  if (s.fileFd >= 0)
    writeAll(s.fileFd, out);
  else if (s.fileWanted)
    writeAll(STDERR_FILENO, out);
  if (s.toStdout) writeAll(STDOUT_FILENO, out);
  if (s.toStderr) writeAll(STDERR_FILENO, out);
}

void Core::startThreads() {
  std::thread([this] {
    for (;;) {
      {
        std::unique_lock lk(bufMu_);
        bufCv_.wait_for(lk, kFlushEvery, [&] { return !hold_ && !capped_ && pending_.size() >= kEagerFlush; });
      }
      flush();
    }
  }).detach();
  installExitFlush();
}

}  // namespace detail

void Output(std::string_view message) { detail::Core::get().output(message); }

void Flush() { detail::Core::get().flush(); }

void FatalLine(std::string_view message) {
  detail::Core::get().fatal(message, false);
  ::_exit(1);
}

void FatalStartLine(std::string_view message) {
  detail::Core::get().fatal(message, true);
  ::_exit(1);
}

}  // namespace logging
