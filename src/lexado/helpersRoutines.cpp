// Letters as Unicode runes: case, text forms, and small game helpers.
#include <unicode/uchar.h>

#include "lexado/lexado.h"
#include "util/util.h"

namespace lexado {

namespace {

// Converts between code points and UTF-8, maps case through ICU and answers whether a game can be
// restarted. The scalar test stands before each ICU call and before encoding, so surrogates and
// out-of-range values pass through case mapping unchanged and are written as U+FFFD.
bool validScalar(Rune r) { return r >= 0 && r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF); }

}  // namespace

Rune ToUpper(Rune r) { return validScalar(r) ? static_cast<Rune>(u_toupper(r)) : r; }

Rune ToLower(Rune r) { return validScalar(r) ? static_cast<Rune>(u_tolower(r)) : r; }

bool IsLower(Rune r) { return validScalar(r) && u_islower(r); }

std::string RuneText(Rune r) {
  std::string out;
  AppendRuneText(out, r);
  return out;
}

char* PutRuneText(char* p, Rune r) { return util::putUtf8(p, validScalar(r) ? static_cast<char32_t>(r) : 0xFFFD); }

void AppendRuneText(std::string& out, Rune r) {
  char buf[4];
  out.append(buf, static_cast<std::size_t>(PutRuneText(buf, r) - buf));
}

std::vector<Rune> Runes(std::string_view s) {
  std::vector<Rune> out;
  // A code point takes at least one byte, so the byte count is always enough room.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // One replacement per bad byte, as the JSON writer treats it.
    auto [r, n] = util::decodeRune(s, i);
    out.push_back(r == char32_t(-1) ? 0xFFFD : static_cast<Rune>(r));
    i += static_cast<std::size_t>(n);
  }
  return out;
}

std::string UpperText(std::string_view s) {
  std::string out;
  for (Rune r : Runes(s)) out += RuneText(ToUpper(r));
  return out;
}

std::vector<Rune> repeatRune(Rune r, int count) {
  if (count < 1) return {};
  return std::vector<Rune>(static_cast<std::size_t>(count), r);
}

bool Game::isRestartable() const {
  if (!Sack.empty()) return true;
  int n = 0;
  for (const auto& store : Stores)
    for (Rune c : store)
      if (c != 0) ++n;
  // With the sack empty, both stores together must hold more than 4 letters: 5 allow a restart, 4
  // do not.
  return n > RESTARTCOUNT;
}

}  // namespace lexado
