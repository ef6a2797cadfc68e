// Runs a program to completion in a working directory of its own and
// captures what it wrote.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// A fresh directory below $TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Absolute path of `rel` inside the directory.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes `content` to `rel`, creating missing parent folders.
  void write(const std::string& rel, const std::string& content) const;
  // Whole contents of `rel`, or nothing if it cannot be read.
  std::optional<std::string> read(const std::string& rel) const;

 private:
  std::string path_;
};

struct RunOptions {
  std::chrono::milliseconds timeout{10000};
  std::optional<mode_t> umask;  // the child's file-creation mask, if set
};

struct RunResult {
  std::string out;
  std::string err;
  int exitCode = -1;   // valid when the program exited
  int signal = 0;      // set when it was ended by a signal
  bool timedOut = false;  // killed by us after the time-out
};

// Starts `program` with `args` in `cwd`, waits for it (killing it after the
// time-out) and returns its standard outputs and how it ended.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::string& cwd, const RunOptions& opts = {});

}  // namespace e2e
