#include "server/Ids.h"

#include <cstdio>

namespace server {

std::string timeKey(std::time_t t) {
  struct tm tm {};
  ::localtime_r(&t, &tm);
  char b[32];
  std::snprintf(b, sizeof b, "%04d%02d%02d%02d%02d%02d000", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return b;
}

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
