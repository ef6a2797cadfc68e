#include <unicode/uchar.h>

#include "lexado/lexado.h"

namespace lexado {

namespace {

bool validScalar(Rune r) { return r >= 0 && r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF); }

}  // namespace

Rune ToUpper(Rune r) { return validScalar(r) ? static_cast<Rune>(u_toupper(r)) : r; }

Rune ToLower(Rune r) { return validScalar(r) ? static_cast<Rune>(u_tolower(r)) : r; }

bool IsLower(Rune r) { return validScalar(r) && u_islower(r); }

std::string RuneText(Rune r) {
  if (!validScalar(r)) r = 0xFFFD;
  std::string out;
  auto u = static_cast<std::uint32_t>(r);
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (u >> 18));
    out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
  return out;
}

std::vector<Rune> Runes(std::string_view s) {
  std::vector<Rune> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b0 = static_cast<unsigned char>(s[i]);
    int n = 0;
    std::uint32_t r = 0, min = 0;
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    } else if ((b0 & 0xE0) == 0xC0) {
      n = 2, r = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      n = 3, r = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      n = 4, r = b0 & 0x07, min = 0x10000;
    }
    bool ok = n > 0 && i + n <= s.size();
    for (int k = 1; ok && k < n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      r = (r << 6) | (b & 0x3F);
    }
    if (ok && r >= min && validScalar(static_cast<Rune>(r))) {
      out.push_back(static_cast<Rune>(r));
      i += n;
    } else {
      // One replacement per bad byte, as the JSON writer treats it.
      out.push_back(0xFFFD);
      ++i;
    }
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
  return n > RESTARTCOUNT;
}

}  // namespace lexado
