// The configuration file reader and the flag parser, fed as the server feeds
// them: the command line, then the file's lines ahead of it. A configuration
// that was read is written out as the file text and must read back the same.
//
// Input: the file text, then a NUL, then the command-line arguments
// separated by NULs.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "check.h"
#include "server/Config.h"
#include "server/FlagSet.h"
#include "util/util.h"

namespace {

struct NullBuf : std::streambuf {
  int overflow(int c) override { return c; }
};
NullBuf nullBuf;
std::ostream nowhere(&nullBuf);

struct Registered {
  server::Settings s;
  server::FlagSet fs{"Default"};
  Registered() {
    server::registerFlags(fs, s);
    fs.setOutput(&nowhere);
  }
};

// The integer syntax of the flags, read the long way.
std::optional<std::int64_t> referenceInteger(std::string_view s, std::int64_t lo, std::int64_t hi,
                                             bool& outOfRange) {
  outOfRange = false;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) neg = s[0] == '-', s.remove_prefix(1);
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16, s.remove_prefix(2);
  else if (s.size() >= 2 && s[0] == '0') base = 8, s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  __int128 mag = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    if (d >= base) return std::nullopt;
    mag = std::min<__int128>(mag * base + d, (__int128)1 << 80);
  }
  __int128 v = neg ? -mag : mag;
  if (v < lo || v > hi) {
    outOfRange = true;
    return std::nullopt;
  }
  return static_cast<std::int64_t>(v);
}

void checkInteger(std::string_view text) {
  static const std::pair<std::int64_t, std::int64_t> ranges[] = {
      {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()},
      {std::numeric_limits<int>::min(), std::numeric_limits<int>::max()},
      {-5, 300},
  };
  for (auto [lo, hi] : ranges) {
    bool range = true, refRange = true;
    auto got = server::parseInteger(text, lo, hi, &range);
    auto want = referenceInteger(text, lo, hi, refRange);
    FUZZ_CHECK(got == want && range == refRange, std::string(text));
  }
}

// Values that the file format can carry: one line, no comment sign, no
// second '=', nothing the reader trims away, not empty.
bool fileSafe(const std::string& v) {
  return !v.empty() && util::trim(v).size() == v.size() && v.find_first_of("#=\n\r") == std::string::npos;
}

bool isSetting(const server::FlagSet::Flag& f) { return !f.name.empty() && f.name[0] >= 'A' && f.name[0] <= 'Z'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzzcheck::text(data, size);
  const std::size_t nul = in.find('\0');
  const std::string_view file = in.substr(0, nul);
  std::vector<std::string> args;
  if (nul != std::string_view::npos) {
    std::string_view rest = in.substr(nul + 1);
    for (;;) {
      std::size_t z = rest.find('\0');
      args.emplace_back(rest.substr(0, z));
      if (z == std::string_view::npos) break;
      rest.remove_prefix(z + 1);
    }
  }
  for (const auto& a : args) checkInteger(a);
  checkInteger(file);

  std::vector<std::string> fromFile;
  if (auto err = server::setupFlagLine(file, fromFile)) {
    FUZZ_CHECK(err->find("too long") != std::string::npos, *err);
    return 0;
  }
  for (const auto& a : fromFile) {
    const std::size_t eq = a.find('=');
    FUZZ_CHECK(a.size() >= 3 && a[0] == '-' && eq != std::string::npos && eq + 1 < a.size() &&
                   a.find('=', eq + 1) == std::string::npos,
               a);
    FUZZ_CHECK(util::trim(a.substr(eq + 1)).size() == a.size() - eq - 1, a);
  }

  // The command line alone first, then the file's lines ahead of it.
  {
    Registered first;
    if (first.fs.parse(args)) return 0;
  }
  std::vector<std::string> all = fromFile;
  all.insert(all.end(), args.begin(), args.end());
  Registered read;
  if (read.fs.parse(all)) return 0;

  bool writable = true;
  read.fs.visitAll([&](const server::FlagSet::Flag& f) {
    if (isSetting(f) && !fileSafe(f.value())) writable = false;
  });
  const std::string text = server::configText(read.fs, "20260101000000");
  FUZZ_CHECK(fuzzcheck::validUtf8(text) || !fuzzcheck::validUtf8(in), text);
  if (!writable) return 0;

  std::vector<std::string> again;
  FUZZ_CHECK(!server::setupFlagLine(text, again), text);
  Registered back;
  FUZZ_CHECK(!back.fs.parse(again), text);
  read.fs.visitAll([&](const server::FlagSet::Flag& f) {
    if (!isSetting(f)) return;
    const server::FlagSet::Flag* g = back.fs.lookup(f.name);
    FUZZ_CHECK(g && g->value() == f.value(), f.name + ": " + f.value() + " read back as " + (g ? g->value() : "-") +
                                                 "\n" + text);
  });
  return 0;
}
