// Small text, path, time and file helpers.
#include "util/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace util {

// Hand-written UTF-8, path, ASCII, time and file routines. The byte tests of UTF-8 are spelled out
// here, and appendUtf8 goes through putUtf8. Paths are handled purely as text, so no symbolic link
// is resolved; joinPath leaves all normalising to cleanPath. The only state kept between calls is
// the per-thread cache in localStamp, and readFile reports failure through its returned text
// rather than by throwing.
std::pair<char32_t, int> decodeRune(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  if (c0 < 0x80) return {c0, 1};
  // The bounds test comes first, so a sequence cut off by the end of s falls through to the
  // invalid result.
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 are left out because they could only encode values below 0x80 in overlong
  // form. C3 A9 gives 3 << 6 | 0x29 = 0xE9.
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(i + 1)) return {char32_t((c0 & 0x1F) << 6 | (b(i + 1) & 0x3F)), 2};
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(i + 1) && cont(i + 2)) {
    char32_t r = (c0 & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F);
    // The range can only be judged after decoding: E0 80 80 would give 0, an overlong form, and
    // D800 to DFFF are surrogates.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    char32_t r = (c0 & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  // Length 1 lets a caller step past the bad byte and try again at the next one.
  return {char32_t(-1), 1};
}

// Writes no terminator and does not check r: a surrogate would come out as three bytes. U+20AC
// becomes E2 82 AC.
char* putUtf8(char* p, char32_t r) {
  if (r < 0x80) {
    *p++ = static_cast<char>(r);
  } else if (r < 0x800) {
    *p++ = static_cast<char>(0xC0 | (r >> 6));
    *p++ = static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (r >> 12));
    *p++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (r & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (r >> 18));
    *p++ = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (r & 0x3F));
  }
  return p;
}

void appendUtf8(std::string& out, char32_t r) {
  char buf[4];
  out.append(buf, static_cast<std::size_t>(putUtf8(buf, r) - buf));
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // The last part sets pos to size + 1, which ends the loop. "a//b/../c" collects a and b, drops b
  // at "..", then adds c: "a/c".
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." must not be popped by the next one, so "../../a" stays as it is.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
      continue;  // ".." at the root stays at the root
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (!name.empty()) {
    p += '/';
    p += name;
  }
  return cleanPath(p);
}

namespace {

char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  // The second search cannot fail, as b already found a byte that is not white space.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string lowerAscii(std::string s) {
  for (char& c : s) c = foldAscii(c);
  return s;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (foldAscii(a[i]) != foldAscii(b[i])) return false;
  return true;
}

std::string localStamp(std::time_t t, bool compact) {
  // Every log line asks for the stamp of the current second; converting it
  // once per second per thread spares localtime_r's lock and the formatting.
  struct Cached {
    std::time_t t = -1;
    std::string text;
  };
  // One slot per format, so that alternating between the two does not evict either.
  thread_local Cached cache[2];
  Cached& c = cache[compact ? 1 : 0];
  // -1 is also a valid time, so the empty text is what marks an unused slot.
  if (c.t == t && !c.text.empty()) return c.text;
  struct tm tm {};
  ::localtime_r(&t, &tm);
  char b[32];
  std::snprintf(b, sizeof b, compact ? "%04d%02d%02d%02d%02d%02d" : "%04d/%02d/%02d %02d:%02d:%02d",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  c.t = t;
  c.text = b;
  return c.text;
}

std::string readFile(const std::string& path, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open " + path + ": " + std::strerror(errno);
  std::string content;
  struct stat st {};
  // The size is only a hint: the loop reads until end of file, so a file that reports 0 or grows
  // meanwhile still works.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) content.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built before close, which may overwrite errno.
      std::string err = "read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return err;
    }
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // out receives the content only here, so a read that fails halfway leaves it empty.
  out.swap(content);
  return "";
}

}  // namespace util
