// A small set of named, typed command-line flags.
//
// Syntax: -name=value, --name=value, -name value (not for truth flags), and a
// truth flag alone for true. Parsing stops at the first argument that is not
// a flag ("x", "-"); "--" ends the flags and is consumed. Errors are returned
// to the caller after the error line and the usage listing went to output().
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace server {

class FlagSet {
 public:
  // A registered flag; `target` points at the variable the flag fills.
  struct Flag {
    std::string name;
    std::string usage;
    std::string defValue;  // the default as text
    std::variant<std::string*, bool*, int*, std::int64_t*> target;

    bool isBool() const { return std::holds_alternative<bool*>(target); }
    std::string value() const;  // current value as text
    // Parses and stores `text`; returns the reason on failure.
    std::optional<std::string> set(std::string_view text) const;
  };

  explicit FlagSet(std::string name);

  // Each registration sets *p to the default.
  void stringVar(std::string* p, std::string name, std::string def, std::string usage);
  void boolVar(bool* p, std::string name, bool def, std::string usage);
  void intVar(int* p, std::string name, int def, std::string usage);
  void int64Var(std::int64_t* p, std::string name, std::int64_t def, std::string usage);

  // Returns the error text, or nothing on success. The arguments left after
  // the flags are available through args().
  std::optional<std::string> parse(const std::vector<std::string>& arguments);
  const std::vector<std::string>& args() const { return rest_; }

  const std::string& name() const { return name_; }
  const Flag* lookup(std::string_view name) const;
  // Flags registered after this call are visited after all earlier ones, in
  // the order of their registration: listings that people and tests compare
  // then only grow at their end.
  void appendFromHere() { sortedCount_ = flags_.size(); }
  // Visits every flag in ascending byte order of the names (later ones as
  // said above).
  void visitAll(const std::function<void(const Flag&)>& fn) const;

  void setOutput(std::ostream* out) { out_ = out; }
  std::ostream& output() const;
  void printDefaults() const;

 private:
  void add(Flag f);
  std::optional<std::string> fail(std::string msg);

  std::string name_;
  std::vector<Flag> flags_;  // registration order
  std::size_t sortedCount_ = static_cast<std::size_t>(-1);
  std::vector<std::string> rest_;
  std::ostream* out_ = nullptr;
};

// Integer text: optional sign, then decimal, 0x/0X hexadecimal or 0-led octal.
// Fails on bad syntax and on values outside [lo, hi].
std::optional<std::int64_t> parseInteger(std::string_view s, std::int64_t lo, std::int64_t hi,
                                         bool* outOfRange = nullptr);
std::optional<bool> parseTruth(std::string_view s);

}  // namespace server
