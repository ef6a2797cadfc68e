// Shared by the fuzz targets: a failed property aborts with its reason, so
// libFuzzer keeps the input that broke it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// Turns a broken property into an abort and gives the targets views over their raw input. The
// macro evaluates its detail only on failure, so costly messages cost passing runs nothing, and
// its do-while keeps it one statement under an if.
#define FUZZ_CHECK(cond, detail)                                                          \
  do {                                                                                    \
    if (!(cond)) fuzzcheck::fail(__FILE__, __LINE__, #cond, (detail));                    \
  } while (0)

namespace fuzzcheck {

[[noreturn]] inline void fail(const char* file, int line, const char* what, std::string_view detail) {
  // The precision bounds the print, since a view need not end in a NUL.
  std::fprintf(stderr, "%s:%d: property failed: %s\n%.*s\n", file, line, what, int(detail.size()),
               detail.data());
  std::abort();
}

// Borrows the bytes, so the view must not outlive data.
inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The lines of s, without their line feeds.
inline std::vector<std::string_view> lines(std::string_view s) {
  // "a\n\nb" gives "a", "" and "b"; a final line feed adds no empty line.
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto lf = s.find('\n');
    out.push_back(s.substr(0, lf));
    if (lf == std::string_view::npos) break;
    s.remove_prefix(lf + 1);
  }
  return out;
}

inline bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    char32_t r;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // C0 and C1 could only start overlong forms, so two-byte leads begin at C2.
      n = 1, r = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, r = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, r = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      // C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
      r = (r << 6) | (d & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 yields 0, below 0x800), surrogates and values past
    // 0x10FFFF.
    if ((n == 2 && r < 0x800) || (n == 3 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace fuzzcheck
