// The log file: opening it, and rotation into a gzip archive.
#include "logging/Logger.h"
#include "logging/Internal.h"

#include "util/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

namespace logging::detail {
namespace {

// Blocks read from the log and written to the archive: a rotation needs
// about this much memory besides the compressor's own, however large the
// file has grown.
constexpr std::size_t kBlock = 64 << 10;

// Whole file into a new gzip archive, then the file is removed. On failure
// no partial archive is left behind and the file is untouched.
std::string makeArchive(const std::string& filename) {
  // Archives are named by the second; a file that grows quickly is rotated
  // more often, and an earlier archive is never overwritten. Anything but an
  // archive in the way is a failure.
  const std::string base = filename + "_" + util::localStamp(std::time(nullptr), true);
  std::string archive = base + ".gz";
  struct stat st {};
  for (int n = 1; ::lstat(archive.c_str(), &st) == 0 && S_ISREG(st.st_mode) && n < 1000; ++n)
    archive = base + "_" + std::to_string(n) + ".gz";
  if (std::string err = gzipFile(filename, archive, kBlock); !err.empty()) return err;
  if (::unlink(filename.c_str()) != 0) return "remove " + filename + ": " + errorText(errno);
  return "";
}

bool writeAll(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

std::string gzipFile(const std::string& from, const std::string& to, std::size_t block) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return "open " + from + ": " + errorText(errno);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    std::string err = "create " + to + ": " + errorText(errno);
    ::close(in);
    return err;
  }
  z_stream z{};
  // 15 window bits plus 16: a gzip header and trailer around the deflate data.
  // The fastest level: a busy server rotates often, and log text still
  // shrinks to about a sixth.
  if (::deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    ::close(in);
    ::close(out);
    ::unlink(to.c_str());
    return "gzip " + to + ": cannot start compressor";
  }
  std::vector<unsigned char> inBuf(block), outBuf(block);
  std::string err;
  for (bool done = false; !done && err.empty();) {
    const ssize_t n = ::read(in, inBuf.data(), inBuf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = "read " + from + ": " + errorText(errno);
      break;
    }
    done = n == 0;
    z.next_in = inBuf.data();
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = outBuf.data();
      z.avail_out = static_cast<uInt>(outBuf.size());
      if (::deflate(&z, done ? Z_FINISH : Z_NO_FLUSH) == Z_STREAM_ERROR) {
        err = "gzip " + to + ": compressor failed";
        break;
      }
      if (!writeAll(out, outBuf.data(), outBuf.size() - z.avail_out)) {
        err = "write " + to + ": " + errorText(errno);
        break;
      }
    } while (z.avail_out == 0);
  }
  ::deflateEnd(&z);
  ::close(in);
  if (::close(out) != 0 && err.empty()) err = "close " + to + ": " + errorText(errno);
  if (!err.empty()) ::unlink(to.c_str());
  return err;
}

std::string openLogFile(const std::string& filename, int& fd) {
  if (filename.empty()) return "";
  fd = ::open(filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return "open " + filename + ": " + errorText(errno);
  return "";
}

// Runs off the loop thread; lines logged meanwhile follow the announcement.
std::string rotateLogFile(const std::string& filename, int& file, const std::string& note) {
  if (file < 0) return "";
  Core& core = Core::get();
  const int fd = core.beginHold();
  file = -1;
  if (::close(fd) != 0) {
    std::string err = "close " + filename + ": " + errorText(errno);
    core.endHold(-1, {});
    return err;
  }
  if (!makeArchive(filename).empty()) {
    const std::string sav = filename + "_sav";
    if (::rename(filename.c_str(), sav.c_str()) != 0) {
      std::string err = "rename " + filename + " " + sav + ": " + errorText(errno);
      core.endHold(-1, {});
      return err;
    }
  }
  if (std::string err = openLogFile(filename, file); !err.empty()) {
    core.endHold(-1, {});
    return err;
  }
  std::vector<std::string> first{Sprintln("Rotated logfile:", filename)};
  if (!note.empty()) first.push_back(note);
  core.endHold(file, first);
  return "";
}

}  // namespace logging::detail
