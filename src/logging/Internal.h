// Internals of the process log shared by its source files; not for use
// outside src/logging.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace logging::detail {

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
  std::int64_t fileBytes();
  // Lines wait because the file reached the hard limit.
  bool atHardLimit();

 private:
  Core() = default;

  // bufMu_ held.
  void appendLine(const std::string& stamp, std::string_view message);
  static void writeTo(const Sink& s, std::string_view out);
  static bool reachesStderr(const Sink& s) { return s.toStderr || (s.fileWanted && s.fileFd < 0); }
  // ioMu_ held, bufMu_ not. With mayHold false the hard limit is ignored
  // (the process is ending).
  void writeOut(std::string_view out, bool mayHold = true);
  void countFrom(int fd);
  void startThreads();

  std::mutex ioMu_;
  Sink sink_;
  std::int64_t fileBytes_ = 0;
  std::int64_t softLimit_ = 0;
  std::int64_t hardLimit_ = 0;
  bool softArmed_ = false;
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
  std::once_flag threads_;
};

// ExitFlush.cpp: once, when logging starts. A return from main and a
// SIGTERM/SIGINT then flush every buffered line first.
void installExitFlush();

// Rotation.cpp. Each returns an error text, "" on success.
// Opens (creating) the log file for appending; an empty name opens nothing
// and leaves fd as it was.
std::string openLogFile(const std::string& filename, int& fd);
// Archives the file and reopens it into fd (-1 when that failed); the new
// file starts with a line announcing the rotation, then `note` if any.
std::string rotateLogFile(const std::string& filename, int& fd, const std::string& note = "");
// Compresses the file at `from` into a new gzip file at `to`, reading and
// writing in blocks of `block` bytes; on failure `to` is removed.
std::string gzipFile(const std::string& from, const std::string& to, std::size_t block);

}  // namespace logging::detail
