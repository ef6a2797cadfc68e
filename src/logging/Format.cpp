// The printf-like formatting behind Printf, Sprintf and Fatalf.
#include "logging/Logger.h"

#include "util/util.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace logging {
namespace {

// %x of a whole number is its value in hexadecimal; of any other text, the
// hexadecimal of each byte.
std::string hexOf(std::string_view text, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  auto hexNumber = [&](std::uint64_t v) {
    std::string s;
    do {
      s.insert(s.begin(), digits[v & 15]);
      v >>= 4;
    } while (v);
    return s;
  };
  const char* b = text.data();
  const char* e = b + text.size();
  auto whole = [&](auto& v) {
    auto [p, ec] = std::from_chars(b, e, v);
    return !text.empty() && ec == std::errc{} && p == e;
  };
  if (std::int64_t v = 0; whole(v))
    return v < 0 ? "-" + hexNumber(0 - static_cast<std::uint64_t>(v)) : hexNumber(static_cast<std::uint64_t>(v));
  if (std::uint64_t u = 0; whole(u)) return hexNumber(u);
  std::string s;
  for (unsigned char c : text) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

}  // namespace

std::string formatWith(std::string_view fmt, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out += fmt[i];
      continue;
    }
    ++i;
    if (i < fmt.size() && fmt[i] == '%') {
      out += '%';
      continue;
    }
    bool left = false, zero = false;
    for (; i < fmt.size() && (fmt[i] == '-' || fmt[i] == '0'); ++i) (fmt[i] == '-' ? left : zero) = true;
    std::size_t width = 0;
    for (; i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9'; ++i) width = std::min<std::size_t>(width * 10 + (fmt[i] - '0'), 1000);
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = fmt[i];
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const std::string& arg = args[next++];
    std::string text;
    switch (verb) {
      case 'd':
      case 's':
      case 'v':
        text = arg;
        break;
      case 'x':
      case 'X':
        text = hexOf(arg, verb == 'X');
        break;
      default:
        text = std::string("%!") + verb + "(" + arg + ")";
        width = 0;
    }
    const std::size_t len = util::runeCount(text);
    if (width > len) {
      const std::size_t pad = width - len;
      if (left) {
        text.append(pad, ' ');
      } else if (zero && verb != 's' && verb != 'v') {
        text.insert(text.empty() || text[0] != '-' ? 0 : 1, pad, '0');
      } else {
        text.insert(0, pad, ' ');
      }
    }
    out += text;
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k];
    }
    out += ')';
  }
  return out;
}

}  // namespace logging
