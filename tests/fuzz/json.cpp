// The JSON scanner, compactor and string writer against an independent
// strict reader: the scanner accepts exactly the JSON texts, compacting is
// idempotent and keeps every value, and whatever is written is JSON.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "check.h"
#include "jsonio/jsonio.h"

namespace {

// A plain recursive reading of the JSON grammar, written apart from the
// scanner so that the two can disagree.
struct Strict {
  std::string_view s;
  // Index of the next unread byte. It stays at or below s.size(), because steps are taken over
  // bytes already checked, so p == s.size() means the whole text was read.
  std::size_t p = 0;
  int depth = 0;
  bool tooDeep = false;

  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  static bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
  bool at(char c) const { return p < s.size() && s[p] == c; }
  void ws() {
    while (p < s.size() && blank(s[p])) ++p;
  }

  bool literal(std::string_view w) {
    // substr is cut short at the end of the text, so "tru" compares unequal instead of being read
    // past its end.
    if (s.substr(p, w.size()) != w) return false;
    p += w.size();
    return true;
  }

  bool digits() {
    std::size_t start = p;
    while (p < s.size() && digit(s[p])) ++p;
    return p > start;
  }

  bool number() {
    if (at('-')) ++p;
    // A leading zero stands alone. For "01" the reader stops on the 1, and the caller then rejects
    // it as neither a separator nor the end.
    if (at('0')) {
      ++p;
    } else if (p < s.size() && s[p] >= '1' && s[p] <= '9') {
      // The result can be ignored: the branch was entered on a digit, so at least one is there.
      digits();
    } else {
      return false;
    }
    if (at('.')) {
      ++p;
      if (!digits()) return false;
    }
    if (at('e') || at('E')) {
      ++p;
      if (at('+') || at('-')) ++p;
      if (!digits()) return false;
    }
    return true;
  }

  bool string() {
    if (!at('"')) return false;
    ++p;
    while (p < s.size()) {
      // Where char is signed, a byte such as 0xC3 would be negative and fall under the 0x20 test
      // below; unsigned, it passes as string content. UTF-8 is not checked here.
      unsigned char c = static_cast<unsigned char>(s[p]);
      if (c == '"') {
        ++p;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++p;
        if (p >= s.size()) return false;
        char e = s[p++];
        if (e == 'u') {
          // p moves along with i, so after four hex digits it stands behind the escape. Surrogates
          // need not come in pairs.
          for (int i = 0; i < 4; ++i, ++p)
            if (p >= s.size() || !hex(s[p])) return false;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
        continue;
      }
      ++p;
    }
    return false;
  }

  bool value() {
    // Bounds the recursion, since a document may nest deeper than the stack allows. The early
    // return leaves depth raised, which does no harm: the callers all fail in turn and document()
    // answers -1.
    if (++depth > 20000) {
      tooDeep = true;
      return false;
    }
    bool ok = false;
    if (p >= s.size()) {
      ok = false;
    } else if (s[p] == '{') {
      ++p;
      ws();
      if (at('}')) {
        ++p;
        ok = true;
      } else {
        // ok turns true only at the closing brace, so any other way out of the loop is a failure.
        // After a comma the loop starts again with string(), which is why {"a":1,} fails at the
        // brace.
        for (;;) {
          if (!string()) break;
          ws();
          if (!at(':')) break;
          ++p;
          ws();
          if (!value()) break;
          ws();
          if (at('}')) {
            ++p;
            ok = true;
            break;
          }
          if (!at(',')) break;
          ++p;
          ws();
        }
      }
    } else if (s[p] == '[') {
      ++p;
      ws();
      if (at(']')) {
        ++p;
        ok = true;
      } else {
        for (;;) {
          if (!value()) break;
          ws();
          if (at(']')) {
            ++p;
            ok = true;
            break;
          }
          if (!at(',')) break;
          ++p;
          ws();
        }
      }
    } else if (s[p] == '"') {
      ok = string();
    } else if (s[p] == 't') {
      ok = literal("true");
    } else if (s[p] == 'f') {
      ok = literal("false");
    } else if (s[p] == 'n') {
      ok = literal("null");
    } else {
      // Any other first byte must start a number; a stray one such as ']' in "[1,]" fails there
      // without being consumed.
      ok = number();
    }
    --depth;
    return ok;
  }

  // 1 valid, 0 invalid, -1 too deep to tell.
  int document() {
    ws();
    bool ok = value();
    // Asked before ok is used, because value() also returns false when it merely gave up.
    if (tooDeep) return -1;
    ws();
    return ok && p == s.size() ? 1 : 0;
  }
};

int strictValid(std::string_view s) { return Strict{s}.document(); }

using Members = std::vector<std::pair<std::string, jsonio::Raw>>;

// Same values, member for member; strings compared unescaped, numbers by
// their text. Very deep documents are compared down to a fixed depth.
bool sameValue(jsonio::Raw a, jsonio::Raw b, int depth) {
  if (a.kind != b.kind) return false;
  // Kinds are compared before this cut, so at depth 65 two values still need the same kind, but
  // their contents go unread. It keeps the recursion short on documents nested thousands deep.
  if (depth > 64) return true;
  switch (a.kind) {
    case jsonio::Kind::String:
      return jsonio::unescape(a.text) == jsonio::unescape(b.text);
    case jsonio::Kind::Null:
    case jsonio::Kind::Bool:
    case jsonio::Kind::Number:
      return a.text == b.text;
    case jsonio::Kind::Array: {
      std::vector<jsonio::Raw> ea, eb;
      // The comma operator stores the element and then returns an empty Err, the sign of success.
      // A failing walk on either side counts as a difference.
      if (!jsonio::forEachElement(a, [&](jsonio::Raw v) { return ea.push_back(v), jsonio::Err(); }).empty() ||
          !jsonio::forEachElement(b, [&](jsonio::Raw v) { return eb.push_back(v), jsonio::Err(); }).empty() ||
          ea.size() != eb.size())
        return false;
      for (std::size_t i = 0; i < ea.size(); ++i)
        if (!sameValue(ea[i], eb[i], depth + 1)) return false;
      return true;
    }
    case jsonio::Kind::Object: {
      Members ma, mb;
      // Builds the callback for one list. It holds m by reference, which is fine as ma and mb
      // outlive the walks.
      auto collect = [](Members& m) {
        return [&m](const std::string& k, jsonio::Raw v) { return m.emplace_back(k, v), jsonio::Err(); };
      };
      if (!jsonio::forEachMember(a, collect(ma)).empty() || !jsonio::forEachMember(b, collect(mb)).empty() ||
          ma.size() != mb.size())
        return false;
      // Compared by position, so order and repeated keys must survive compacting too.
      for (std::size_t i = 0; i < ma.size(); ++i)
        if (ma[i].first != mb[i].first || !sameValue(ma[i].second, mb[i].second, depth + 1)) return false;
      return true;
    }
  }
  return false;
}

// No blanks between tokens, and none of < > & U+2028 U+2029 as they stand.
void checkCompactForm(std::string_view c) {
  bool inString = false;
  for (std::size_t i = 0; i < c.size(); ++i) {
    char ch = c[i];
    FUZZ_CHECK(ch != '<' && ch != '>' && ch != '&', c);
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9. Masking the lowest bit of the third byte
    // catches both, and the i + 2 test keeps the look ahead inside the text.
    FUZZ_CHECK(!(static_cast<unsigned char>(ch) == 0xE2 && i + 2 < c.size() &&
                 static_cast<unsigned char>(c[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(c[i + 2]) & 0xFE) == 0xA8),
               c);
    if (inString) {
      // Steps over the escaped byte, so the quote in \" does not end the string.
      if (ch == '\\') ++i;
      else if (ch == '"') inString = false;
    } else {
      FUZZ_CHECK(!Strict::blank(ch), c);
      if (ch == '"') inString = true;
    }
  }
}

// An integer text with no fraction or exponent reads exactly when it fits.
void checkInteger(jsonio::Raw v) {
  std::string_view t = v.text;
  if (t.find_first_of(".eE") != std::string_view::npos) return;
  bool neg = !t.empty() && t[0] == '-';
  __int128 mag = 0;
  // Capped at 2^70, so a long run of digits cannot overflow: ten times the cap plus nine still
  // fits in 128 bits. The cap lies far outside the 64-bit range, so it cannot turn a number that
  // is too large into one that fits.
  for (char c : t.substr(neg ? 1 : 0)) mag = std::min<__int128>(mag * 10 + (c - '0'), (__int128)1 << 70);
  __int128 val = neg ? -mag : mag;
  // 9223372036854775808 does not fit, but with a minus sign it does, hence the sign is applied
  // before the comparison.
  bool fits = val >= INT64_MIN && val <= INT64_MAX;
  // A marker value: a refused read must leave the target as it was.
  std::int64_t got = 12345;
  jsonio::Err e = jsonio::getInt(v, got);
  FUZZ_CHECK(e.empty() == fits, t);
  if (fits) FUZZ_CHECK(got == static_cast<std::int64_t>(val), t);
  else FUZZ_CHECK(got == 12345, t);
}

}  // namespace

// libFuzzer calls this once per input. The bytes serve twice: first as supposed JSON text, then,
// valid or not, as the content of a string to be written.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzzcheck::text(data, size);

  // The scanner against the strict reader.
  const jsonio::Err err = jsonio::validate(in);
  jsonio::Raw raw;
  const jsonio::Err perr = jsonio::parse(in, raw);
  // Both entry points must give the same error text, not just agree on whether there is one.
  FUZZ_CHECK(err == perr, err + " / " + perr);
  const int strict = strictValid(in);
  // A strict result of -1 says nothing about validity, so such documents are left out of this
  // comparison.
  if (strict >= 0) FUZZ_CHECK((strict == 1) == err.empty(), "scanner: " + (err.empty() ? "accepts" : err));

  const std::string c = jsonio::compact(in);
  if (!err.empty()) {
    // An empty result is how compact reports invalid input; valid JSON has at least one byte, so
    // the two cannot be confused.
    FUZZ_CHECK(c.empty(), c);
  } else {
    FUZZ_CHECK(!c.empty(), in);
    // Accepts -1 as well, since a document too deep for the strict reader is still too deep once
    // compacted.
    FUZZ_CHECK(strictValid(c) != 0, c);
    FUZZ_CHECK(jsonio::validate(c).empty(), c);
    FUZZ_CHECK(jsonio::compact(c) == c, c);
    // Bytes pass through strings unchanged, so valid text stays valid.
    if (fuzzcheck::validUtf8(in)) FUZZ_CHECK(fuzzcheck::validUtf8(c), c);
    checkCompactForm(c);
    jsonio::Raw craw;
    FUZZ_CHECK(jsonio::parse(c, craw).empty(), c);
    FUZZ_CHECK(sameValue(raw, craw, 0), c);
    if (raw.kind == jsonio::Kind::Number) checkInteger(raw);

    // A raw member inside a written record stays what it was.
    std::string rec;
    jsonio::Writer(rec).beginObject().key("data").raw(in).endObject();
    FUZZ_CHECK(rec == "{\"data\":" + c + "}", rec);
  }

  // Any bytes written as a string are JSON, valid UTF-8, and read back as
  // themselves (invalid sequences as U+FFFD).
  std::string s;
  jsonio::appendString(s, in);
  // Demands exactly 1: a lone string is one level deep, so the strict reader cannot give up on it.
  FUZZ_CHECK(strictValid(s) == 1, s);
  FUZZ_CHECK(fuzzcheck::validUtf8(s), s);
  checkCompactForm(s);
  FUZZ_CHECK(jsonio::compact(s) == s, s);
  const std::string back = jsonio::unescape(s);
  if (fuzzcheck::validUtf8(in)) FUZZ_CHECK(back == in, s);
  FUZZ_CHECK(fuzzcheck::validUtf8(back), s);
  return 0;
}
