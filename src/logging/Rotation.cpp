// The log file: opening it, and rotation into a gzip archive.
#include "logging/Logger.h"
#include "logging/core.h"

#include "util/util.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace logging::detail {
namespace {

// Whole file into a new gzip archive, then the file is removed. On failure
// no partial archive is left behind and the file is untouched.
std::string makeArchive(const std::string& filename) {
  std::string content;
  if (std::string err = util::readFile(filename, content); !err.empty()) return err;
  const std::string archive = filename + "_" + util::localStamp(std::time(nullptr), true) + ".gz";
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

}  // namespace

std::string openLogFile(const std::string& filename, int& fd) {
  if (filename.empty()) return "";
  fd = ::open(filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return "open " + filename + ": " + errorText(errno);
  return "";
}

// Runs off the loop thread; lines logged meanwhile follow the announcement.
std::string rotateLogFile(const std::string& filename, int& file) {
  if (file < 0) return "";
  Core& core = Core::get();
  const int fd = core.beginHold();
  file = -1;
  if (::close(fd) != 0) {
    std::string err = "close " + filename + ": " + errorText(errno);
    core.endHold(-1, "");
    return err;
  }
  if (!makeArchive(filename).empty()) {
    const std::string sav = filename + "_sav";
    if (::rename(filename.c_str(), sav.c_str()) != 0) {
      std::string err = "rename " + filename + " " + sav + ": " + errorText(errno);
      core.endHold(-1, "");
      return err;
    }
  }
  if (std::string err = openLogFile(filename, file); !err.empty()) {
    core.endHold(-1, "");
    return err;
  }
  core.endHold(file, Sprintln("Rotated logfile:", filename));
  return "";
}

}  // namespace logging::detail
