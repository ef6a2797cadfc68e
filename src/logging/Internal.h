// Internals of the process log shared by its source files; not for use
// outside src/logging.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace logging::detail {

// The figures behind GetCounts(); relaxed, as nothing is ordered by them.
struct Counters {
  std::atomic<std::uint64_t> lines{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> rotations{0};
};
Counters& counters();

inline std::string errorText(int err) { return std::strerror(err); }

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
  static Core& get();

  void output(std::string_view message);
  void flush();
  // flush(), unless a writer is at work already (which then writes it).
  void tryFlush();

  // Last flush before the process ends: waits a little for a running
  // rotation, then writes whatever is buffered. True when that output
  // includes standard error.
  bool flushForExit();

  // The last line of a process that ends, written like any line; with
  // toStderr also to standard error when the log goes elsewhere.
  void fatal(std::string_view message, bool toStderr);

  // Switches from the start-up output to the configured one; everything
  // buffered so far leaves through the old output.
  void configure(const Sink& sink, const std::string& prefix);

  // Rotation starts: what is buffered goes to the old file, later lines
  // wait; returns the file descriptor taken out of the output.
  int beginHold();
  // The same, unless a writer has the output (then -2): for the logger
  // task, which must never wait on the log's outputs.
  int tryBeginHold();

  // Rotation ends: `firstLines` (if any) go out ahead of the lines that
  // waited. With newFd -1 the file's lines go to standard error.
  void endHold(int newFd, const std::vector<std::string>& firstLines);

  // Size watch on the file, by a count of the bytes written to it. `wake`
  // is called from the writing thread with the output locked, so it must
  // only pass the news on (and never log): once when the file has grown past `soft` since armSoft(), and when a
  // chunk would take a non-empty file past `hard`; that chunk and all later
  // lines then wait for the next endHold. A limit of 0 watches nothing.
  void watchSize(std::int64_t soft, std::int64_t hard, std::function<void()> wake);
  void armSoft();
  // 0 lifts the hard limit (and frees lines waiting for it).
  void setHardLimit(std::int64_t hard);
  std::int64_t fileBytes();
  // Lines wait because the file reached the hard limit.
  bool atHardLimit();

  // Lines waiting to be written take at most about this many bytes; later
  // ones are dropped and counted, and the count is logged once there is room.
  void boundWaiting(std::size_t bytes);

 private:
  Core() = default;

  // ioMu_ held: what flush does once it has the output.
  void flushLocked();
  // ioMu_ held: what beginHold does once it has the output.
  int holdLocked();
  // bufMu_ held.
  void appendLine(const std::string& stamp, std::string_view message);
  static void writeTo(const Sink& s, std::string_view out);
  static bool reachesStderr(const Sink& s) { return s.toStderr || (s.fileWanted && s.fileFd < 0); }
  // ioMu_ held, bufMu_ not. With mayHold false the hard limit is ignored
  // (the process is ending).
  void writeOut(std::string_view out, bool mayHold = true);
  void countFrom(int fd);
  void startThreads();
  // ioMu_ held. Writes to the file, counting the lines a failing write
  // loses; returns false when the write failed.
  bool writeFile(std::string_view out);
  // bufMu_ held: the line that tells how many lines were dropped.
  void appendDroppedNote(const std::string& stamp);

  std::mutex ioMu_;
  Sink sink_;
  // Written under ioMu_; atomic so that the logger task can read and arm
  // them without waiting for a writer stuck on a slow output.
  std::atomic<std::int64_t> fileBytes_{0};
  std::atomic<std::int64_t> softLimit_{0};
  std::atomic<std::int64_t> hardLimit_{0};
  std::atomic<bool> softArmed_{false};
  std::function<void()> wake_;
  std::mutex bufMu_;
  std::condition_variable bufCv_;  // flusher wake-up and end of a rotation
  std::string pending_;
  // What the flusher writes, swapped with pending_ and kept (emptied) for
  // the next round, so that pending_ starts each round with its full room
  // instead of growing again from nothing. Guarded by ioMu_.
  std::string spare_;
  std::string prefix_;
  bool direct_ = true;  // before StartLogging every line is written at once
  bool hold_ = false;   // a rotation has the file
  bool capped_ = false;  // the file reached the hard limit; lines wait for a rotation
  std::size_t maxWaiting_ = 16u << 20;
  std::size_t eagerFlush_ = 1u << 20;
  std::uint64_t dropped_ = 0;  // guarded by bufMu_
  // Lines a failing write to the file lost since the last write that
  // worked, and why; guarded by ioMu_.
  std::uint64_t lost_ = 0;
  std::string lostWhy_;
  bool lostMidLine_ = false;
  std::once_flag threads_;
};

// ExitFlush.cpp: once, when logging starts. A return from main and a
// SIGTERM/SIGINT then flush every buffered line first.
void installExitFlush();

// Rotation.cpp. Each returns an error text, "" on success.
// Opens (creating) the log file for appending; an empty name opens nothing
// and leaves fd as it was.
std::string openLogFile(const std::string& filename, int& fd);

// What gzipFile returns when `abort` was set.
inline constexpr const char* kAborted = "aborted";
// Added to an archive's name while it is written.
inline constexpr const char* kPartSuffix = ".part";

// First step of a rotation: the file is renamed to `source` (its archive
// name without ".gz") and a new file is opened into `file`, starting with
// the lines `first`. Lines wait only meanwhile. On failure the old file
// stays in use and `source` is empty.
// With mayWait false, kBusy comes back at once when a writer has the file.
inline constexpr const char* kBusy = "busy";
std::string detachLogFile(const std::string& filename, int& file, const std::vector<std::string>& first,
                          std::string& source, bool mayWait = true);
// Second step: `source` is compressed into source + ".gz" (written under a
// temporary name and renamed when complete), then removed. If that fails,
// `source` becomes filename + "_sav" (replacing an older one). When `abort`
// is set meanwhile, kAborted is returned and `source` is left for
// unfinishedArchives at the next start.
std::string archiveLogFile(const std::string& filename, const std::string& source,
                           const std::atomic<bool>* abort = nullptr);
// Deletes the oldest archives of the file beyond the newest `keep` (0 keeps
// all); returns the paths deleted and adds failures to `errors`.
std::vector<std::string> pruneArchives(const std::string& filename, int keep, std::vector<std::string>& errors);
// Sources left by a rotation that a stop interrupted, oldest first; their
// half-written archives are removed.
std::vector<std::string> unfinishedArchives(const std::string& filename);
// Compresses the file at `from` into a new gzip file at `to`, reading and
// writing in blocks of `block` bytes; on failure `to` is removed.
std::string gzipFile(const std::string& from, const std::string& to, std::size_t block,
                     const std::atomic<bool>* abort = nullptr);

}  // namespace logging::detail
