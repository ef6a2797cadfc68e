// The JSON reader, the record decoders and the writer.
#include "jsonio/jsonio.h"

#include "util/util.h"

#include <array>
#include <charconv>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace jsonio {
namespace {

using util::appendUtf8;
using util::decodeRune;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view s, std::size_t p) {
  while (p < s.size() && isSpace(s[p])) ++p;
  return p;
}

// Bytes outside printable ASCII are shown in hex, so an error text stays printable whatever the
// input holds: a newline, 0x0A, has high half 0 and low half 10 and gives '\x0A'.
std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  unsigned char u = static_cast<unsigned char>(c);
  if (u < 0x20 || u >= 0x7f) {
    static const char* hex = "0123456789ABCDEF";
    return std::string("'\\x") + hex[u >> 4] + hex[u & 15] + "'";
  }
  return std::string("'") + c + "'";
}

Err unexpectedEnd() { return "unexpected end of JSON input"; }

// A position at or past the end gives the end-of-input error instead, so s[p] is read only inside
// s.
Err invalid(std::string_view s, std::size_t p, const char* context) {
  if (p >= s.size()) return unexpectedEnd();
  return "invalid character " + quoteChar(s[p]) + " " + context;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

#if defined(__SSE2__)
// Bytes of v below 0x20.
__m128i controlsIn(__m128i v) { return _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v); }
#endif

// Position of the next quote, backslash or control byte at or after p: the
// bytes in between need no look. Every message passes here several times.
std::size_t skipStringText(std::string_view s, std::size_t p) {
#if defined(__SSE2__)
  // Whole blocks only, since the load reads 16 bytes. The byte loop below takes the last 0 to 15,
  // or the whole text without SSE2.
  for (; p + 16 <= s.size(); p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                  _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                     controlsIn(v));
    // Bit k of the mask stands for byte k, so the lowest set bit is the first hit: hits at bytes 5
    // and 9 give 0x220, ctz gives 5 and the result is p + 5. ctz is undefined for 0, which the
    // condition rules out.
    if (const int bits = _mm_movemask_epi8(hit)) return p + static_cast<std::size_t>(__builtin_ctz(bits));
  }
#endif
  for (; p < s.size(); ++p) {
    // Unsigned, because a byte of 0x80 or more in a signed char is negative and would pass for a
    // control byte.
    const unsigned char c = static_cast<unsigned char>(s[p]);
    if (c == '"' || c == '\\' || c < 0x20) return p;
  }
  return p;
}

// s[p] is the opening quote; on success p is just past the closing quote.
Err scanString(std::string_view s, std::size_t& p) {
  ++p;
  // Bytes of 0x80 and above pass unchecked: broken UTF-8 is no syntax error here, and unescape
  // replaces it later.
  while ((p = skipStringText(s, p)) < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[p]);
    if (c == '"') {
      ++p;
      return {};
    }
    if (c < 0x20) return invalid(s, p, "in string literal");
    if (c == '\\') {
      ++p;
      if (p >= s.size()) return unexpectedEnd();
      char e = s[p];
      if (e == 'u') {
        for (int i = 1; i <= 4; ++i) {
          if (p + i >= s.size()) return unexpectedEnd();
          if (!isHex(s[p + i])) return invalid(s, p + i, "in \\u hexadecimal character escape");
        }
        // p is on the u: one step for it and four for the digits. Half of a surrogate pair is
        // accepted alone; unescape settles pairs.
        p += 5;
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
          e != 't')
        return invalid(s, p, "in string escape code");
      ++p;
      continue;
    }
    ++p;
  }
  return unexpectedEnd();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Takes the longest prefix that fits the JSON grammar and leaves the byte after it to the caller.
// A point or an exponent must be followed by at least one digit.
Err scanNumber(std::string_view s, std::size_t& p) {
  if (p < s.size() && s[p] == '-') ++p;
  if (p >= s.size()) return unexpectedEnd();
  // A leading zero stands alone: for 01 the scan stops after the 0, and parse then rejects the 1
  // as a character after the top-level value.
  if (s[p] == '0') {
    ++p;
  } else if (isDigit(s[p])) {
    while (p < s.size() && isDigit(s[p])) ++p;
  } else {
    return invalid(s, p, "in numeric literal");
  }
  if (p < s.size() && s[p] == '.') {
    ++p;
    if (p >= s.size()) return unexpectedEnd();
    if (!isDigit(s[p])) return invalid(s, p, "after decimal point in numeric literal");
    while (p < s.size() && isDigit(s[p])) ++p;
  }
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    ++p;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
    if (p >= s.size()) return unexpectedEnd();
    if (!isDigit(s[p])) return invalid(s, p, "in exponent of numeric literal");
    while (p < s.size() && isDigit(s[p])) ++p;
  }
  return {};
}

Err scanLiteral(std::string_view s, std::size_t& p, std::string_view word) {
  for (char w : word) {
    if (p >= s.size()) return unexpectedEnd();
    if (s[p] != w) return invalid(s, p, "in literal");
    ++p;
  }
  return {};
}

// The first byte decides. The default is right only for a value that passed scanValue, where a
// minus sign and the digits are the only other starts.
Kind kindOf(char c) {
  switch (c) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't':
    case 'f': return Kind::Bool;
    case 'n': return Kind::Null;
    default: return Kind::Number;
  }
}

// Scans one value starting at p (no leading blanks); p ends just past it.
// Containers are tracked on an explicit stack, never by recursion.
Err scanValue(std::string_view s, std::size_t& p) {
  // One entry per open container, its opening bracket. It tells whether a comma must be followed
  // by a key and which closing bracket fits.
  std::vector<char> stack;
  for (;;) {
    // A value is expected at p.
    p = skipSpace(s, p);
    if (p >= s.size()) return unexpectedEnd();
    char c = s[p];
    Err e;
    // Set when a container has been opened and its first value is still to come. For an object,
    // the first key and its colon have been read by then.
    bool opened = false;
    switch (c) {
      case '{':
        stack.push_back('{');
        p = skipSpace(s, p + 1);
        // An object may close without a member only here, right after its opening brace. In
        // {"a":1,} the comma leads to the key check further down, which rejects the brace.
        if (p < s.size() && s[p] == '}') {
          ++p;
          stack.pop_back();
          break;
        }
        if (p >= s.size()) return unexpectedEnd();
        if (s[p] != '"') return invalid(s, p, "looking for beginning of object key string");
        if (!(e = scanString(s, p)).empty()) return e;
        p = skipSpace(s, p);
        if (p >= s.size()) return unexpectedEnd();
        if (s[p] != ':') return invalid(s, p, "after object key");
        ++p;
        opened = true;
        break;
      case '[':
        stack.push_back('[');
        p = skipSpace(s, p + 1);
        if (p < s.size() && s[p] == ']') {
          ++p;
          stack.pop_back();
          break;
        }
        opened = true;
        break;
      case '"': e = scanString(s, p); break;
      case 't': e = scanLiteral(s, p, "true"); break;
      case 'f': e = scanLiteral(s, p, "false"); break;
      case 'n': e = scanLiteral(s, p, "null"); break;
      default:
        if (c == '-' || isDigit(c)) {
          e = scanNumber(s, p);
        } else {
          return invalid(s, p, "looking for beginning of value");
        }
    }
    if (!e.empty()) return e;
    if (opened) continue;
    // A value just ended: close containers or move to the next member.
    for (;;) {
      // With no container open, the value that just ended was the top-level one, and p is just
      // past it.
      if (stack.empty()) return {};
      p = skipSpace(s, p);
      if (p >= s.size()) return unexpectedEnd();
      char top = stack.back();
      if (s[p] == ',') {
        p = skipSpace(s, p + 1);
        if (top == '{') {
          if (p >= s.size()) return unexpectedEnd();
          if (s[p] != '"') return invalid(s, p, "looking for beginning of object key string");
          if (!(e = scanString(s, p)).empty()) return e;
          p = skipSpace(s, p);
          if (p >= s.size()) return unexpectedEnd();
          if (s[p] != ':') return invalid(s, p, "after object key");
          ++p;
        }
        break;  // next value
      }
      if ((top == '{' && s[p] == '}') || (top == '[' && s[p] == ']')) {
        ++p;
        stack.pop_back();
        // The closed container is itself a finished value of the one around it, so the same checks
        // run again: after the 1 in [[1]], two turns close brackets and a third finds the stack
        // empty.
        continue;
      }
      return invalid(s, p, top == '{' ? "after object key:value pair" : "after array element");
    }
  }
}

// End of the value that starts at p in text already known to be valid JSON
// (every Raw is): only strings and nesting need following. It never reads
// outside s, whatever the text.
std::size_t skipValid(std::string_view s, std::size_t p) {
  // Counts open brackets of both sorts together. For {"a":[1,2]} depth goes 1, 2, back to 1, and
  // the last brace ends the value. Brackets inside strings do not count, as strings are stepped
  // over whole.
  std::size_t depth = 0;
  while (p < s.size()) {
    const char c = s[p];
    if (c == '"') {
      ++p;
      for (;;) {
        p = skipStringText(s, p);
        // A backslash as the last byte carries p past the end, so the size is returned, not p.
        if (p >= s.size()) return s.size();
        if (s[p] == '"') break;
        p += s[p] == '\\' ? 2 : 1;
      }
      ++p;
      if (depth == 0) return p;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++p;
    } else if (c == '}' || c == ']') {
      ++p;
      // At depth 1 this bracket closes the value itself. Depth 0 would be a stray bracket, and
      // returning for it too keeps the unsigned count from wrapping.
      if (depth <= 1) return p;
      --depth;
    } else if (depth == 0) {
      while (p < s.size() && s[p] != ',' && s[p] != '}' && s[p] != ']' && !isSpace(s[p])) ++p;
      // The delimiter is not consumed: for 12,3 p stops on the comma, which the walks look at
      // next.
      return p;
    } else {
      ++p;
    }
  }
  return s.size();
}

const char* kHex = "0123456789abcdef";

void appendU(std::string& out, unsigned v) {
  out += "\\u";
  out += kHex[(v >> 12) & 15];
  out += kHex[(v >> 8) & 15];
  out += kHex[(v >> 4) & 15];
  out += kHex[v & 15];
}

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

// Only a number shows its own text, as in "cannot unmarshal number 1.5 into value of type int64".
// Other kinds show just their name, which keeps long strings and objects out of the error.
Err typeError(Raw v, const char* want) {
  std::string shown = v.kind == Kind::Number ? "number " + std::string(v.text) : kindName(v.kind);
  return "cannot unmarshal " + shown + " into value of type " + want;
}

}  // namespace

Err validate(std::string_view in) {
  Raw r;
  return parse(in, r);
}

Err parse(std::string_view in, Raw& out) {
  std::size_t p = skipSpace(in, 0);
  std::size_t start = p;
  Err e = scanValue(in, p);
  if (!e.empty()) return e;
  // A view into in, not a copy: out and the Raws later cut from it are usable only while the text
  // behind in lives.
  out.text = in.substr(start, p - start);
  out.kind = kindOf(in[start]);
  p = skipSpace(in, p);
  if (p < in.size()) return invalid(in, p, "after top-level value");
  return {};
}

Err forEachMember(Raw obj, const std::function<Err(const std::string&, Raw)>& fn) {
  if (obj.kind != Kind::Object) return typeError(obj, "object");
  std::string_view s = obj.text;
  // Starts behind the brace. In {"a" : 1, "b":2} the first turn takes "a", steps over the colon,
  // hands out 1 and skips the comma, so the next turn starts on the quote of "b". A repeated key
  // is handed out each time.
  std::size_t p = skipSpace(s, 1);
  if (p < s.size() && s[p] == '}') return {};
  // The text was checked when it was read; the walk only finds the ends.
  for (;;) {
    if (p >= s.size()) return {};
    std::size_t ks = p;
    p = skipValid(s, p);
    std::string key = unescape(s.substr(ks, p - ks));
    p = skipSpace(s, p) + 1;  // past ':'
    p = skipSpace(s, p);
    // Valid text has a value here; the check keeps s[vs] inside s for a Raw made by hand.
    if (p >= s.size()) return {};
    std::size_t vs = p;
    p = skipValid(s, p);
    Raw v{s.substr(vs, p - vs), kindOf(s[vs])};
    if (Err e = fn(key, v); !e.empty()) return e;
    p = skipSpace(s, p);
    if (p >= s.size() || s[p] == '}') return {};
    p = skipSpace(s, p + 1);  // past ','
  }
}

// The same walk as forEachMember without key and colon. The Raws given to fn are views into arr's
// text.
Err forEachElement(Raw arr, const std::function<Err(Raw)>& fn) {
  if (arr.kind != Kind::Array) return typeError(arr, "array");
  std::string_view s = arr.text;
  std::size_t p = skipSpace(s, 1);
  if (p < s.size() && s[p] == ']') return {};
  for (;;) {
    if (p >= s.size()) return {};
    std::size_t vs = p;
    p = skipValid(s, p);
    Raw v{s.substr(vs, p - vs), kindOf(s[vs])};
    if (Err e = fn(v); !e.empty()) return e;
    p = skipSpace(s, p);
    if (p >= s.size() || s[p] == ']') return {};
    p = skipSpace(s, p + 1);
  }
}

std::string unescape(std::string_view q) {
  std::string out;
  if (q.size() < 2) return out;
  std::string_view s = q.substr(1, q.size() - 2);
  // An escape never takes less room than the character it stands for; only U+FFFD put in for a bad
  // byte can make the result longer.
  out.reserve(s.size());
  auto hex4 = [&](std::size_t i) {
    unsigned v = 0;
    for (std::size_t k = i; k < i + 4 && k < s.size(); ++k) {
      char c = s[k];
      // Setting bit 0x20 folds letters to lower case, so F and f both give 15. Digits sort below
      // letters, so one comparison tells them apart.
      v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  };
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      char e = s[i + 1];
      switch (e) {
        case 'b': out += '\b'; i += 2; continue;
        case 'f': out += '\f'; i += 2; continue;
        case 'n': out += '\n'; i += 2; continue;
        case 'r': out += '\r'; i += 2; continue;
        case 't': out += '\t'; i += 2; continue;
        case 'u': {
          char32_t r = hex4(i + 2);
          i += 6;
          if (r >= 0xD800 && r < 0xDC00) {
            if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
              char32_t lo = hex4(i + 2);
              if (lo >= 0xDC00 && lo < 0xE000) {
                appendUtf8(out, 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00));
                i += 6;
                continue;
              }
            }
            r = 0xFFFD;
          } else if (r >= 0xDC00 && r < 0xE000) {
            r = 0xFFFD;
          }
          appendUtf8(out, r);
          continue;
        }
        // A quote, backslash or slash stands for itself.
        default: out += e; i += 2; continue;
      }
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      // A run of plain ASCII goes over in one piece.
      std::size_t j = i + 1;
      while (j < s.size() && s[j] != '\\' && static_cast<unsigned char>(s[j]) < 0x80) ++j;
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    auto [r, n] = decodeRune(s, i);
    // -1 marks a broken sequence, and n is how far to step over it. A sound character is copied
    // from the source bytes without encoding it again.
    if (r == char32_t(-1)) {
      appendUtf8(out, 0xFFFD);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

Err getString(Raw v, std::string& out) {
  if (v.kind == Kind::Null) return {};
  if (v.kind != Kind::String) return typeError(v, "string");
  out = unescape(v.text);
  return {};
}

Err getBool(Raw v, bool& out) {
  if (v.kind == Kind::Null) return {};
  if (v.kind != Kind::Bool) return typeError(v, "bool");
  out = v.text == "true";
  return {};
}

Err getInt(Raw v, std::int64_t& out) {
  if (v.kind == Kind::Null) return {};
  if (v.kind != Kind::Number) return typeError(v, "int64");
  std::int64_t r = 0;
  auto [ptr, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), r);
  // from_chars stops at the first byte that is not part of an integer, so the end must be checked
  // too: 1e3 would otherwise read as 1, and 12.0 as 12. A value beyond 64 bits sets ec.
  if (ec != std::errc() || ptr != v.text.data() + v.text.size()) return typeError(v, "int64");
  out = r;
  return {};
}

Err getInt(Raw v, int& out, std::int64_t min, std::int64_t max) {
  // Needed although the call below accepts null as well: that call would leave r at 0, and 0 would
  // then be stored in out.
  if (v.kind == Kind::Null) return {};
  std::int64_t r = 0;
  Err e = getInt(v, r);
  // The range is checked on the 64-bit value, before the cast could cut bits off.
  if (!e.empty() || r < min || r > max) return typeError(v, "int");
  out = static_cast<int>(r);
  return {};
}

Err getInt(Raw v, std::int32_t& out) {
  // Starts from the present value, so after null or an error the assignment below stores back what
  // was there.
  int r = out;
  Err e = getInt(v, r, std::numeric_limits<std::int32_t>::min(),
                 std::numeric_limits<std::int32_t>::max());
  out = r;
  return e;
}

Err decodeObject(std::string_view in, const std::vector<Field>& fields) {
  Raw obj;
  Err e = parse(in, obj);
  if (!e.empty()) return e;
  return decodeObject(obj, fields);
}

Err decodeObject(Raw obj, const std::vector<Field>& fields) {
  // null counts as an object without members: no field changes and there is no error.
  if (obj.kind == Kind::Null) return {};
  Err first;
  Err e = forEachMember(obj, [&](const std::string& key, Raw v) -> Err {
    const Field* f = nullptr;
    // All fields are tried for an exact match before any is tried without regard to case. With
    // fields id and ID, the key ID therefore reaches the second, whatever their order.
    for (const Field& c : fields) {
      if (c.name == key) {
        f = &c;
        break;
      }
    }
    if (!f) {
      for (const Field& c : fields) {
        if (util::equalFoldAscii(c.name, key)) {
          f = &c;
          break;
        }
      }
    }
    if (f) {
      // The error is kept aside and the lambda returns success, as a returned error would stop the
      // walk and leave later fields unread.
      Err fe = f->read(v);
      if (!fe.empty() && first.empty()) first = std::move(fe);
    }
    return {};
  });
  // Set only when obj is not an object, since the lambda itself returns no error.
  if (!e.empty()) return e;
  return first;
}

// These readers hold a reference to the target, so it must outlive the Field that stores the
// reader.
std::function<Err(Raw)> into(std::string& s) {
  return [&s](Raw v) { return getString(v, s); };
}
std::function<Err(Raw)> into(bool& b) {
  return [&b](Raw v) { return getBool(v, b); };
}
std::function<Err(Raw)> into(std::int64_t& i) {
  return [&i](Raw v) { return getInt(v, i); };
}
std::function<Err(Raw)> into(int& i) {
  return [&i](Raw v) { return getInt(v, i); };
}
std::function<Err(Raw)> intoRaw(std::string& r) {
  return [&r](Raw v) -> Err {
    // Copies the text, so r stays valid after the message is gone.
    r.assign(v.text);
    return {};
  };
}

// ---------------------------------------------------------------- writing

namespace {

// Position of the next byte at or after i that appendString must look at:
// one to escape, or any byte of a multi-byte sequence.
std::size_t skipPlainText(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  // As in skipStringText, whole blocks first and the rest byte by byte.
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i hit = _mm_or_si128(controlsIn(v), _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    // The sign bit marks the bytes of 0x80 and above.
    if (const int bits = _mm_movemask_epi8(hit) | _mm_movemask_epi8(v))
      return i + static_cast<std::size_t>(__builtin_ctz(bits));
  }
#endif
  // Most strings written are short (a key, a line of a board): a table
  // decides each byte in one look.
  static constexpr auto look = [] {
    // Filled at compile time. It must mark the same bytes as the vector tests above, or the output
    // would depend on where in the string a byte falls.
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c)
      t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
    return t;
  }();
  for (; i < s.size(); ++i)
    if (look[static_cast<unsigned char>(s[i])]) return i;
  return i;
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;
  auto flush = [&](std::size_t i) {
    if (i > start) out.append(s.substr(start, i - start));
  };
  for (std::size_t i = 0; (i = skipPlainText(s, i)) < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: appendU(out, c);
      }
      start = ++i;
      continue;
    }
    auto [r, n] = decodeRune(s, i);
    if (r == char32_t(-1) || r == 0x2028 || r == 0x2029) {
      flush(i);
      appendU(out, r == char32_t(-1) ? 0xFFFD : r);
      i += n;
      start = i;
      continue;
    }
    // A sound character needs no change: only i moves on, and its bytes go out with the next
    // flush.
    i += n;
  }
  flush(s.size());
  out += '"';
}

void appendInteger(std::string& out, std::int64_t i) {
  // The longest value, -9223372036854775808, takes 20 characters. to_chars adds no terminating
  // zero, so the length comes from r.ptr.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

bool appendRaw(std::string& out, std::string_view raw) {
  // Checked in full before the first byte is written; that is why out is untouched on failure and
  // why the loop need not check the structure again.
  if (!validate(raw).empty()) return false;
  out.reserve(out.size() + raw.size());
  bool inString = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (!inString) {
      if (isSpace(c)) continue;
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    // Inside a string: the run up to the next byte that needs a look goes
    // out as it stands.
    if (std::size_t end = skipPlainText(raw, i); end > i) {
      out.append(raw.substr(i, end - i));
      // The loop's own ++i then lands on end.
      i = end - 1;
      continue;
    }
    if (c == '\\') {
      // Both bytes go out together, so an escaped quote does not end the string and an existing
      // escape is not escaped twice.
      out += c;
      out += raw[++i];  // valid JSON: an escape always has its next byte
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
      continue;
    }
    if (c == '<' || c == '>' || c == '&') {
      appendU(out, static_cast<unsigned char>(c));
      continue;
    }
    // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. They differ only in the lowest bit,
    // which the mask ignores and the next line puts back.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < raw.size() &&
        static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(raw[i + 2]) & 0xFE) == 0xA8) {
      appendU(out, 0x2028 | (static_cast<unsigned char>(raw[i + 2]) & 1));
      i += 2;
      continue;
    }
    // Bytes of other multi-byte characters go out one by one, unchanged and without a UTF-8 check.
    out += c;
  }
  return true;
}

std::string compact(std::string_view raw) {
  std::string out;
  appendRaw(out, raw);
  return out;
}

// Runs before each key and value to place the comma. In {"a":1,"b":2} key a finds '1' and turns it
// into '0', the value 1 finds afterKey_ set and adds nothing, and key b finds '0' and writes the
// comma. At the top level no comma is written.
void Writer::sep() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (first_.back() == '0') out_ += ',';
    first_.back() = '0';
  }
}

Writer& Writer::beginObject() {
  sep();
  out_ += '{';
  // Pushed after sep, which has to mark this container as an item of the outer one first.
  first_.push_back('1');
  return *this;
}
Writer& Writer::endObject() {
  out_ += '}';
  // The caller must pair each end with its begin: pop_back on an empty string is undefined, and
  // the kind of container is not checked.
  first_.pop_back();
  return *this;
}
Writer& Writer::beginArray() {
  sep();
  out_ += '[';
  first_.push_back('1');
  return *this;
}
Writer& Writer::endArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}
Writer& Writer::key(std::string_view k) {
  sep();
  appendString(out_, k);
  out_ += ':';
  // The next call must write the value. Its sep clears the flag, also when the value is a
  // container.
  afterKey_ = true;
  return *this;
}
Writer& Writer::string(std::string_view s) {
  sep();
  appendString(out_, s);
  return *this;
}
Writer& Writer::integer(std::int64_t i) {
  sep();
  appendInteger(out_, i);
  return *this;
}
Writer& Writer::boolean(bool b) {
  sep();
  out_ += b ? "true" : "false";
  return *this;
}
Writer& Writer::null() {
  sep();
  out_ += "null";
  return *this;
}
Writer& Writer::raw(std::string_view r) {
  sep();
  // A failed appendRaw has added nothing, so null takes the value's place and a key already
  // written still gets one.
  if (!appendRaw(out_, r)) out_ += "null";
  return *this;
}

}  // namespace jsonio
