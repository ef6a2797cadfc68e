// Session and game identifiers: 17 digits, the local time as
// YYYYMMDDhhmmss and three more. Their text order is their time order.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace server {

// The key of a moment: its local time followed by "000".
std::string timeKey(std::time_t t);

// Hands out keys that are unique and rising: the first key of a second ends
// in "000", a later one in the same second takes the next number.
class KeyClock {
 public:
  std::string next() { return next(std::time(nullptr)); }
  std::string next(std::time_t now);

 private:
  std::uint64_t last_ = 0;
};

}  // namespace server
