// The printf-like formatting behind Printf, Sprintf and Fatalf.
#include "logging/Logger.h"

#include "util/util.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace logging {
namespace {

// %x of a whole number is its value in hexadecimal; of any other text, the
// hexadecimal of each byte.
std::string hexOf(std::string_view text, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Digits come out lowest first, so each goes in at the front. The do-while runs once even for
  // zero, which gives "0" rather than an empty string.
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
  // The number must use up the whole text: "12a" or "5 " fails here and falls through to the byte
  // form.
  auto whole = [&](auto& v) {
    auto [p, ec] = std::from_chars(b, e, v);
    return !text.empty() && ec == std::errc{} && p == e;
  };
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude has no
  // signed form. "-255" becomes "-ff".
  if (std::int64_t v = 0; whole(v))
    return v < 0 ? "-" + hexNumber(0 - static_cast<std::uint64_t>(v)) : hexNumber(static_cast<std::uint64_t>(v));
  // Reached by values above the int64 maximum. What does not fit in uint64 either is treated as
  // plain text.
  if (std::uint64_t u = 0; whole(u)) return hexNumber(u);
  std::string s;
  for (unsigned char c : text) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// Bytes that may start something to escape: C0 controls, DEL, the lead
// byte of U+0080..U+00BF (only U+0080..U+009F are controls), and the lead
// byte of U+2028/U+2029, which many readers take for line ends.
constexpr bool mayNeedEscape(unsigned char c) { return c < 0x20 || c == 0x7f || c == 0xc2 || c == 0xe2; }

// Expects 0xc2 at i. A lead byte cut off at the end of the text is no match and passes through
// unchanged.
bool isC1(std::string_view text, std::size_t i) {
  return i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

bool isLineSeparator(std::string_view text, std::size_t i) {
  return i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
         (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9);
}

// Whether the candidate at i is something to escape.
bool escapes(std::string_view text, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  if (c == 0xc2) return isC1(text, i);
  if (c == 0xe2) return isLineSeparator(text, i);
  // Tab and newline are candidates but stay as they are here; appendPeer replaces them before the
  // text gets this far.
  return c != '\t' && c != '\n';
}

// Position of the next byte at or after i that may need an escape. Every
// log line passes here, so 16 bytes are looked at in one go where SSE2 is.
std::size_t nextCandidate(std::string_view text, std::size_t i) {
#if defined(__SSE2__)
  const __m128i controls = _mm_set1_epi8(0x1f);
  const __m128i del = _mm_set1_epi8(0x7f);
  const __m128i lead = _mm_set1_epi8(static_cast<char>(0xc2));
  const __m128i sepLead = _mm_set1_epi8(static_cast<char>(0xe2));
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i leads = _mm_or_si128(_mm_cmpeq_epi8(v, lead), _mm_cmpeq_epi8(v, sepLead));
    // SSE2 compares bytes as signed, which would count 0x80 and above as small. The unsigned
    // minimum avoids that: min(v, 0x1f) equals v exactly when v is at most 0x1f.
    const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, controls), v),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, del), leads));
    // Bit n of the mask stands for byte n, so the lowest set bit is the earliest hit: a mask of 8
    // means i + 3.
    if (const int bits = _mm_movemask_epi8(hit)) return i + static_cast<std::size_t>(__builtin_ctz(bits));
  }
#endif
  // Handles the last bytes, fewer than 16, or the whole text without SSE2.
  for (; i < text.size(); ++i)
    if (mayNeedEscape(static_cast<unsigned char>(text[i]))) return i;
  return text.size();
}

// Position of the first character to escape, or npos.
std::size_t firstControl(std::string_view text) {
  for (std::size_t i = nextCandidate(text, 0); i < text.size(); i = nextCandidate(text, i + 1))
    if (escapes(text, i)) return i;
  return std::string_view::npos;
}

// Copies text from i on, writing escapes where needed. The multi-byte branches read ahead without
// a bounds check because escapes() has already made sure those bytes exist.
void appendFrom(std::string& out, std::string_view text, std::size_t i) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!mayNeedEscape(c) || !escapes(text, i)) {
      out += static_cast<char>(c);
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == 0xc2) {
      const unsigned char n = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += kHex[n >> 4];
      out += kHex[n & 15];
    } else if (c == 0xe2) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace

// Text with nothing to escape returns untouched, without an allocation.
void escapeControls(std::string& text) {
  const std::size_t first = firstControl(text);
  if (first == std::string::npos) return;
  std::string out;
  out.reserve(text.size() + 16);
  out.append(text, 0, first);
  appendFrom(out, text, first);
  text.swap(out);
}

// The text must not be a view into out, since the first append may move the buffer it points to.
void appendEscaped(std::string& out, std::string_view text) {
  const std::size_t first = firstControl(text);
  if (first == std::string_view::npos) {
    out += text;
    return;
  }
  out.append(text.substr(0, first));
  appendFrom(out, text, first);
}

void appendPeer(std::string& out, std::string_view text) {
  // Every line passes here: the usual text, without either, is scanned at
  // memchr's pace and escaped as the server's own.
  if (text.empty() || (!std::memchr(text.data(), '\n', text.size()) && !std::memchr(text.data(), '\t', text.size()))) {
    appendEscaped(out, text);
    return;
  }
  std::size_t done = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Cutting at these two bytes cannot split a UTF-8 sequence, as neither occurs inside one.
    if (c != '\n' && c != '\t') continue;
    appendEscaped(out, text.substr(done, i - done));
    out += c == '\n' ? "\\n" : "\\t";
    done = i + 1;
  }
  appendEscaped(out, text.substr(done));
}

std::string peerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendPeer(out, text);
  return out;
}

// Arguments arrive already turned into text. Mismatches between format and arguments do not throw
// but leave a marker such as %!d(MISSING) in the result.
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
    // Leading zeros are taken as flags, so "%05d" gives zero = true and width 5.
    for (; i < fmt.size() && (fmt[i] == '-' || fmt[i] == '0'); ++i) (fmt[i] == '-' ? left : zero) = true;
    std::size_t width = 0;
    // Capping at every digit keeps a long width from overflowing or asking for huge padding.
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
        // An unknown verb still uses up its argument, so later verbs stay matched with theirs.
        text = std::string("%!") + verb + "(" + arg + ")";
        width = 0;
    }
    const std::size_t len = util::runeCount(text);
    if (width > len) {
      const std::size_t pad = width - len;
      // The minus flag wins over zero, as zeros on the right would change a number.
      if (left) {
        text.append(pad, ' ');
      } else if (zero && verb != 's' && verb != 'v') {
        // Zeros go after the sign: -42 under "%05d" has length 3, gets 2 zeros and becomes
        // "-0042".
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
