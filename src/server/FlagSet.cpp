// Parsing of the command-line flags and their usage listing.
#include "server/FlagSet.h"

#include <algorithm>
#include <iostream>
#include <limits>

namespace server {

// Turns command-line arguments into values of registered variables and prints the usage listing
// when that fails. Each flag carries a typed pointer, and the visitors over that variant choose
// how text is parsed, shown and named. FlagSet::parse walks the arguments, finds the flag by name
// and lets Flag::set write through the pointer; a failure goes through fail, which prints the
// message and the listing before returning the text. Flags have to be registered before parsing,
// and the variables they point at must outlive the set.
std::optional<std::int64_t> parseInteger(std::string_view s, std::int64_t lo, std::int64_t hi,
                                         bool* outOfRange) {
  if (outOfRange) *outOfRange = false;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  // The prefix is examined after the sign, so "-0x10" gives -16. A lone "0" is too short for
  // either branch and stays decimal, while "010" gives 8 and "08" fails at its second digit.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  // Catches "", "-" and "0x", where no digit is left; outOfRange stays false, so they count as bad
  // syntax.
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = unsigned(c - '0');
    else if (c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    // Keep scanning after an overflow so that bad syntax still wins.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / base) overflow = true;
    else magnitude = magnitude * base + d;
  }
  // Bounds are compared as magnitudes, which requires lo <= 0 <= hi. For lo = -128 the next step
  // gives -(-127) + 1 = 128, so "-128" passes and "-129" is out of range.
  const std::uint64_t hiMag = std::uint64_t(hi);
  // |lo| computed without overflowing for INT64_MIN.
  const std::uint64_t loMag = std::uint64_t(-(lo + 1)) + 1;
  if (overflow || (negative ? magnitude > loMag : magnitude > hiMag)) {
    if (outOfRange) *outOfRange = true;
    return std::nullopt;
  }
  // A magnitude of 2^63 does not fit a signed 64-bit value, so one is taken off before the
  // conversion and again after the negation: 2^63 - 1 becomes -(2^63 - 1) - 1, the lowest value.
  // Zero is returned apart because magnitude - 1 would wrap.
  if (negative) return magnitude == 0 ? 0 : -std::int64_t(magnitude - 1) - 1;
  return std::int64_t(magnitude);
}

std::optional<bool> parseTruth(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (s == f) return false;
  return std::nullopt;
}

namespace {

// Merges several lambdas into one callable by inheriting their call operators; std::visit then
// picks the one whose parameter matches the pointer type held. A new type in Flag::target needs a
// lambda in each visitor, or the code no longer compiles.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Writes `out` only on success, so a rejected text leaves the old value in place.
std::optional<std::string> setInteger(std::string_view text, std::int64_t lo, std::int64_t hi,
                                      std::int64_t& out) {
  bool range = false;
  auto v = parseInteger(text, lo, hi, &range);
  if (!v) return range ? "value out of range" : "not an integer";
  out = *v;
  return std::nullopt;
}

const char* typeName(const FlagSet::Flag& f) {
  return std::visit(Overload{[](std::string*) { return "text"; },
                             [](bool*) { return "truth value"; },
                             [](int*) { return "integer"; },
                             [](std::int64_t*) { return "64-bit integer"; }},
                    f.target);
}

}  // namespace

std::string FlagSet::Flag::value() const {
  return std::visit(Overload{[](std::string* p) { return *p; },
                             [](bool* p) { return std::string(*p ? "true" : "false"); },
                             [](int* p) { return std::to_string(*p); },
                             [](std::int64_t* p) { return std::to_string(*p); }},
                    target);
}

// Const because only the variable behind `target` changes, not the flag itself. On failure that
// variable keeps its value.
std::optional<std::string> FlagSet::Flag::set(std::string_view text) const {
  return std::visit(
      Overload{[&](std::string* p) -> std::optional<std::string> {
                 *p = std::string(text);
                 return std::nullopt;
               },
               [&](bool* p) -> std::optional<std::string> {
                 auto v = parseTruth(text);
                 if (!v) return "not a truth value";
                 *p = *v;
                 return std::nullopt;
               },
               [&](int* p) -> std::optional<std::string> {
                 std::int64_t v = 0;
                 auto err = setInteger(text, std::numeric_limits<int>::min(),
                                       std::numeric_limits<int>::max(), v);
                 // The bounds passed above are those of int, so this narrowing cannot lose digits.
                 if (!err) *p = int(v);
                 return err;
               },
               [&](std::int64_t* p) -> std::optional<std::string> {
                 return setInteger(text, std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max(), *p);
               }},
      target);
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::add(Flag f) { flags_.push_back(std::move(f)); }

void FlagSet::stringVar(std::string* p, std::string name, std::string def, std::string usage) {
  *p = def;
  // `def` was copied into the variable first, so its text can be moved into the flag here.
  add({std::move(name), std::move(usage), std::move(def), p});
}

void FlagSet::boolVar(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  add({std::move(name), std::move(usage), def ? "true" : "false", p});
}

void FlagSet::intVar(int* p, std::string name, int def, std::string usage) {
  *p = def;
  add({std::move(name), std::move(usage), std::to_string(def), p});
}

void FlagSet::int64Var(std::int64_t* p, std::string name, std::int64_t def, std::string usage) {
  *p = def;
  add({std::move(name), std::move(usage), std::to_string(def), p});
}

// With two flags of one name the first registered wins. The pointer refers into flags_, so
// registering another flag may invalidate it.
const FlagSet::Flag* FlagSet::lookup(std::string_view name) const {
  for (const Flag& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

void FlagSet::visitAll(const std::function<void(const Flag&)>& fn) const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  // sortedCount_ starts as the largest size_t, so without appendFromHere the minimum is the whole
  // list. Registering b, a, then calling appendFromHere, then registering d, c visits a, b, d, c.
  const auto end = sorted.begin() + std::ptrdiff_t(std::min(sortedCount_, sorted.size()));
  std::stable_sort(sorted.begin(), end, [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) fn(*f);
}

std::ostream& FlagSet::output() const { return out_ ? *out_ : std::cerr; }

void FlagSet::printDefaults() const {
  std::ostream& os = output();
  os << "Flags of " << name_ << ":\n";
  visitAll([&](const Flag& f) {
    os << "  -" << f.name << " <" << typeName(f) << ">";
    // Text defaults are quoted, and an empty one is left out; the other types show theirs even
    // when it is 0 or false.
    if (std::holds_alternative<std::string*>(f.target)) {
      if (!f.defValue.empty()) os << "  (default \"" << f.defValue << "\")";
    } else {
      os << "  (default " << f.defValue << ")";
    }
    std::string_view usage = f.usage;
    while (!usage.empty() && usage.back() == '\n') usage.remove_suffix(1);
    os << "\n      ";
    for (char c : usage) {
      os << c;
      // Indents the continuation lines of a usage text; trailing newlines were cut above, so no
      // blank indented line ends the entry.
      if (c == '\n') os << "      ";
    }
    os << "\n";
  });
}

std::optional<std::string> FlagSet::fail(std::string msg) {
  output() << msg << "\n";
  printDefaults();
  return msg;
}

std::optional<std::string> FlagSet::parse(const std::vector<std::string>& arguments) {
  // Cleared first so that after a failed parse args() is empty and does not show the rest of an
  // earlier one. Flags set before the failing argument keep their new values.
  rest_.clear();
  std::size_t i = 0;
  while (i < arguments.size()) {
    const std::string& arg = arguments[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag, or a lone "-"
    if (arg == "--") {
      ++i;
      break;
    }
    ++i;
    std::string_view body(arg);
    body.remove_prefix(arg[1] == '-' ? 2 : 1);
    // One or two dashes are already gone, so this rejects "---x", "-=5" and "--=5", which have no
    // usable name.
    if (body.empty() || body[0] == '-' || body[0] == '=')
      return fail("bad flag syntax: " + arg);

    std::string_view name = body;
    std::optional<std::string_view> value;
    // Splits at the first '=', so "-url=a=b" gives the value "a=b". "-name=" gives an empty value,
    // which is not the same as none: text becomes empty, while numbers and truth values are
    // refused.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }

    const Flag* f = lookup(name);
    if (!f) {
      // Reached only when no flag of that name is registered, so a set may define its own h or
      // help. The request is returned as an error like the others.
      if (name == "h" || name == "help") return fail("help requested");
      return fail("unknown flag: -" + std::string(name));
    }
    if (f->isBool()) {
      if (!value) value = "true";  // a truth flag never takes the next argument
    } else if (!value) {
      if (i >= arguments.size()) return fail("flag needs a value: -" + std::string(name));
      // The next argument is taken whatever it looks like, so "-limit -5" sets -5 and "-name --"
      // stores "--" instead of ending the flags.
      value = arguments[i++];
    }
    if (auto why = f->set(*value))
      return fail("invalid value \"" + std::string(*value) + "\" for flag -" +
                  std::string(name) + ": " + *why);
  }
  // i stands on the first non-flag, or just past "--", so that marker is not among the remaining
  // arguments.
  rest_.assign(arguments.begin() + std::ptrdiff_t(i), arguments.end());
  return std::nullopt;
}

}  // namespace server
