// Session and game identifiers from the local time.
#include "server/Ids.h"

#include <cstdio>

#include "util/util.h"

namespace server {

std::string timeKey(std::time_t t) { return util::localStamp(t, true) + "000"; }

std::string KeyClock::next(std::time_t now) {
  std::uint64_t key = std::stoull(timeKey(now));
  // More than a thousand keys in one second borrow from the next second,
  // and a clock set back never repeats a key.
  if (key <= last_) key = last_ + 1;
  last_ = key;
  char b[24];
  std::snprintf(b, sizeof b, "%017llu", static_cast<unsigned long long>(key));
  return b;
}

}  // namespace server
