// The line buffer, its flusher thread and its outputs.
#include "logging/Logger.h"
#include "logging/Internal.h"

#include "util/util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

namespace logging {
namespace detail {
namespace {

using namespace std::chrono_literals;

// How often buffered lines are pushed out when nobody asks.
constexpr auto kFlushEvery = 25ms;
// A buffer this large (or a quarter of the bound, if less) wakes the
// flusher before its period is over.
constexpr std::size_t kEagerFlush = 1 << 20;
// How long an exiting process waits for a running rotation to hand the file back.
constexpr auto kExitWait = 3s;

// Returns 0, or the errno of the write that failed after `done` bytes.
int writeAll(int fd, std::string_view s, std::size_t* done = nullptr) {
  std::size_t n0 = s.size();
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      if (done) *done = n0 - s.size();
      return err;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  if (done) *done = n0;
  return 0;
}

std::uint64_t linesIn(std::string_view s) { return static_cast<std::uint64_t>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace

Counters& counters() {
  static Counters* c = new Counters;
  return *c;
}

namespace {
void countBytes(std::size_t n) { counters().bytes.fetch_add(n, std::memory_order_relaxed); }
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
    if (!direct_ && pending_.size() >= maxWaiting_) {
      // The outputs do not keep up: a game must not wait on the log, and
      // the memory must not grow without end.
      ++dropped_;
      counters().dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (dropped_ > 0) appendDroppedNote(stamp);
    appendLine(stamp, message);
    direct = direct_;
    eager = pending_.size() >= eagerFlush_;
  }
  if (direct)
    flush();
  else if (eager)
    bufCv_.notify_all();
}

void Core::flush() {
  std::lock_guard io(ioMu_);
  flushLocked();
}

void Core::flushLocked() {
  {
    std::lock_guard lk(bufMu_);
    if (hold_ || capped_) return;
    if (dropped_ > 0) appendDroppedNote(util::localStamp(std::time(nullptr), false));
    if (pending_.empty()) return;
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
    if (dropped_ > 0) appendDroppedNote(util::localStamp(std::time(nullptr), false));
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

void Core::tryFlush() {
  std::unique_lock io(ioMu_, std::try_to_lock);
  if (io.owns_lock()) flushLocked();
}

int Core::tryBeginHold() {
  std::unique_lock io(ioMu_, std::try_to_lock);
  return io.owns_lock() ? holdLocked() : -2;
}

int Core::beginHold() {
  std::unique_lock io(ioMu_);
  return holdLocked();
}

int Core::holdLocked() {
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
  {
    // A flood must not pass the limit by a whole megabyte in one write
    // before a rotation can even start.
    std::lock_guard lk(bufMu_);
    if (soft > 0) eagerFlush_ = std::min<std::size_t>(eagerFlush_, std::max<std::int64_t>(soft / 4, 4096));
  }
  softArmed_ = soft > 0;
  wake_ = std::move(wake);
}

void Core::setHardLimit(std::int64_t hard) {
  hardLimit_ = hard;
  if (hard == 0) {
    std::lock_guard lk(bufMu_);
    capped_ = false;
  }
  bufCv_.notify_all();
}

void Core::armSoft() { softArmed_ = softLimit_ > 0; }

std::int64_t Core::fileBytes() { return fileBytes_; }

bool Core::atHardLimit() {
  std::lock_guard lk(bufMu_);
  return capped_;
}

void Core::boundWaiting(std::size_t bytes) {
  std::lock_guard lk(bufMu_);
  maxWaiting_ = std::max<std::size_t>(bytes, 4096);
  eagerFlush_ = std::min(eagerFlush_, maxWaiting_ / 4);
}

void Core::appendDroppedNote(const std::string& stamp) {
  const std::uint64_t n = dropped_;
  dropped_ = 0;
  appendLine(stamp, Sprintf("Log lines dropped: %d (more than %d bytes were waiting to be written).", n, maxWaiting_));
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
      const std::int64_t room = hardLimit_ - fileBytes_.load();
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
    writeFile(out);
    // After the count: the check that wakes up must see these bytes.
    if (softArmed_ && fileBytes_ > softLimit_) {
      softArmed_ = false;
      if (wake_) wake_();
    }
  } else if (sink_.fileWanted) {
    writeAll(STDERR_FILENO, out);
    countBytes(out.size());
  }
  if (sink_.toStdout) {
    writeAll(STDOUT_FILENO, out);
    countBytes(out.size());
  }
  if (sink_.toStderr) writeAll(STDERR_FILENO, out);
}

bool Core::writeFile(std::string_view out) {
  const int fd = sink_.fileFd;
  if (lost_ > 0 || lostMidLine_) {
    std::string note = lostMidLine_ ? "\n" : "";
    note += prefix_ + util::localStamp(std::time(nullptr), false) + " ";
    note += Sprintf("Log lines lost: %d (writing the log file failed: %s).\n", lost_, lostWhy_);
    std::size_t done = 0;
    if (writeAll(fd, note, &done) != 0) {
      fileBytes_ += static_cast<std::int64_t>(done);
      lostMidLine_ = lostMidLine_ || done > 0;
      counters().dropped.fetch_add(linesIn(out), std::memory_order_relaxed);
      lost_ += linesIn(out);
      return false;
    }
    fileBytes_ += static_cast<std::int64_t>(note.size());
    lost_ = 0;
    lostMidLine_ = false;
  }
  std::size_t done = 0;
  const int err = writeAll(fd, out, &done);
  fileBytes_ += static_cast<std::int64_t>(done);
  countBytes(done);
  if (err == 0) return true;
  if (lost_ == 0) {
    // Said once per outage, where somebody may still see it.
    std::string say = prefix_ + util::localStamp(std::time(nullptr), false) + " ";
    say += Sprintf("Writing the log file failed (%s): counting the lines lost until it works again.\n", errorText(err));
    writeAll(STDERR_FILENO, say);
  }
  lostWhy_ = errorText(err);
  counters().dropped.fetch_add(linesIn(out.substr(done)), std::memory_order_relaxed);
  lost_ += linesIn(out.substr(done));
  lostMidLine_ = done > 0 && out[done - 1] != '\n';
  return false;
}

void Core::appendLine(const std::string& stamp, std::string_view message) {
  counters().lines.fetch_add(1, std::memory_order_relaxed);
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
        bufCv_.wait_for(lk, kFlushEvery, [&] { return !hold_ && !capped_ && pending_.size() >= eagerFlush_; });
      }
      flush();
    }
  }).detach();
  installExitFlush();
}

}  // namespace detail

void Output(std::string_view message) { detail::Core::get().output(message); }

void Flush() { detail::Core::get().flush(); }

Counts GetCounts() {
  const auto& c = detail::counters();
  return {c.lines.load(std::memory_order_relaxed), c.dropped.load(std::memory_order_relaxed),
          c.bytes.load(std::memory_order_relaxed), c.rotations.load(std::memory_order_relaxed)};
}

void FatalLine(std::string_view message) {
  detail::Core::get().fatal(message, false);
  ::_exit(1);
}

void FatalStartLine(std::string_view message) {
  detail::Core::get().fatal(message, true);
  ::_exit(1);
}

}  // namespace logging
