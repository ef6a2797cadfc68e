// The log file: opening it, and rotation into a gzip archive.
#include "logging/Logger.h"
#include "logging/Internal.h"

#include "util/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

namespace logging::detail {
namespace {

// Blocks read from the log and written to the archive: a rotation needs
// about this much memory besides the compressor's own, however large the
// file has grown.
constexpr std::size_t kBlock = 64 << 10;

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool isRegular(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The file's folder and its own name within it.
std::pair<std::string, std::string> split(const std::string& filename) {
  const auto slash = filename.rfind('/');
  if (slash == std::string::npos) return {".", filename};
  return {filename.substr(0, slash), filename.substr(slash + 1)};
}

// For "<name>_" followed by 14 digits, optionally "_<number>", then `suffix`:
// the time and the number, for ordering.
std::optional<std::pair<std::string, long>> archiveKey(const std::string& entry, const std::string& name,
                                                       const std::string& suffix) {
  const std::string head = name + "_";
  if (entry.size() < head.size() + 14 + suffix.size() || entry.compare(0, head.size(), head) != 0 ||
      entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0)
    return std::nullopt;
  const std::string mid = entry.substr(head.size(), entry.size() - head.size() - suffix.size());
  auto digits = [](const std::string& t) {
    return !t.empty() && t.size() <= 9 + 14 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (mid.size() < 14 || !digits(mid.substr(0, 14))) return std::nullopt;
  if (mid.size() == 14) return std::make_pair(mid, 0L);
  if (mid[14] != '_' || !digits(mid.substr(15)) || mid.size() > 15 + 9) return std::nullopt;
  return std::make_pair(mid.substr(0, 14), std::stol(mid.substr(15)));
}

// Entries of the file's folder that match, oldest first.
std::vector<std::string> listMatching(const std::string& filename, const std::string& suffix) {
  const auto [dir, name] = split(filename);
  std::vector<std::pair<std::pair<std::string, long>, std::string>> found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (auto key = archiveKey(e->d_name, name, suffix)) found.emplace_back(*key, e->d_name);
    ::closedir(d);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(dir + "/" + f.second);
  return out;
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

std::string gzipFile(const std::string& from, const std::string& to, std::size_t block,
                     const std::atomic<bool>* abort) {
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
    if (abort && abort->load()) {
      err = kAborted;
      break;
    }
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

std::string detachLogFile(const std::string& filename, int& file, const std::vector<std::string>& first,
                          std::string& source, bool mayWait) {
  if (file < 0) return "";
  // Named by the second; a file that grows quickly is rotated more often,
  // and an earlier archive is never overwritten. Anything but an archive in
  // the way is left for the archiving to fail on.
  const std::string base = filename + "_" + util::localStamp(std::time(nullptr), true);
  // A flood rotates hundreds of times a second: the numbering goes on from
  // the last name used instead of trying every earlier one again.
  static std::string lastBase;
  static int lastNumber = 0;
  int n = base == lastBase ? lastNumber + 1 : 0;
  auto named = [&](int k) { return k == 0 ? base : base + "_" + std::to_string(k); };
  for (source = named(n); (exists(source) || isRegular(source + ".gz")) && n < 100000; source = named(++n)) {
  }
  if (exists(source)) return "rotate " + filename + ": no free archive name";
  Core& core = Core::get();
  // Only a rename and an open happen while lines wait; the compression
  // runs afterwards, beside the new file.
  const int old = mayWait ? core.beginHold() : core.tryBeginHold();
  if (old == -2) {
    source.clear();
    return kBusy;
  }
  lastBase = base;
  lastNumber = n;
  if (::rename(filename.c_str(), source.c_str()) != 0) {
    std::string err = "rename " + filename + " " + source + ": " + errorText(errno);
    core.endHold(old, {});
    return err;
  }
  int fresh = -1;
  if (std::string err = openLogFile(filename, fresh); !err.empty()) {
    // The lines go on into the renamed file; the next check tries again.
    ::rename(source.c_str(), filename.c_str());
    core.endHold(old, {});
    source.clear();
    return err;
  }
  ::close(old);
  file = fresh;
  core.endHold(fresh, first);
  return "";
}

std::string archiveLogFile(const std::string& filename, const std::string& source, const std::atomic<bool>* abort) {
  const std::string archive = source + ".gz";
  const std::string part = archive + kPartSuffix;
  ::unlink(part.c_str());
  std::string err = gzipFile(source, part, kBlock, abort);
  if (err.empty() && ::rename(part.c_str(), archive.c_str()) != 0) {
    err = "rename " + part + " " + archive + ": " + errorText(errno);
    ::unlink(part.c_str());
  }
  if (err == kAborted) return err;  // the source stays for the next start
  if (err.empty()) {
    if (::unlink(source.c_str()) != 0) return "remove " + source + ": " + errorText(errno);
    return "";
  }
  // No archive: the content survives under the fallback name, quietly.
  const std::string sav = filename + "_sav";
  if (::rename(source.c_str(), sav.c_str()) != 0)
    return "rename " + source + " " + sav + ": " + errorText(errno);
  return "";
}

std::vector<std::string> pruneArchives(const std::string& filename, int keep, std::vector<std::string>& errors) {
  std::vector<std::string> gone;
  if (keep <= 0) return gone;
  const std::vector<std::string> all = listMatching(filename, ".gz");
  for (std::size_t i = 0; i + static_cast<std::size_t>(keep) < all.size(); ++i) {
    if (!isRegular(all[i])) continue;
    if (::unlink(all[i].c_str()) == 0)
      gone.push_back(all[i]);
    else
      errors.push_back("remove " + all[i] + ": " + errorText(errno));
  }
  return gone;
}

std::vector<std::string> unfinishedArchives(const std::string& filename) {
  for (const std::string& part : listMatching(filename, std::string(".gz") + kPartSuffix)) ::unlink(part.c_str());
  std::vector<std::string> sources;
  for (const std::string& src : listMatching(filename, ""))
    if (isRegular(src)) sources.push_back(src);
  return sources;
}

}  // namespace logging::detail
