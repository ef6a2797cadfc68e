// Limits corrected at start-up and the durations derived from them.
#include "server/Startup.h"

#include <cstdint>

namespace server {

Timing timing;

void normalize(Settings& s, Timing& t) {
  if (s.wsTimeout < 500) s.wsTimeout = 5000;
  if (s.sessionTimeout < 0) s.sessionTimeout = 0;
  // A value above the range falls back to 600 instead of being clamped: 3600 stays, 3601 becomes
  // 600.
  if (s.sessionTimeout > 3600) s.sessionTimeout = 600;
  t.EndTimeout = std::chrono::seconds(s.sessionTimeout);
  t.pongWait = std::chrono::milliseconds(s.wsTimeout);
  // Nine tenths of a millisecond is 900 microseconds, so 5000 gives 4,500,000; widening before the
  // multiplication keeps large timeouts from overflowing an int.
  t.pingPeriod = std::chrono::microseconds(std::int64_t(s.wsTimeout) * 900);
  if (s.maxMsgSize < 512) s.maxMsgSize = 2048;
  s.maxMessageSize = s.maxMsgSize;
  if (s.maxConnsPerAddr < 0) s.maxConnsPerAddr = 1024;
  if (s.tokenLifetime < 1 || s.tokenLifetime > 366 * 86400) s.tokenLifetime = 86400;
  if (s.clusterLease < 2 || s.clusterLease > 3600) s.clusterLease = 10;
}

}  // namespace server
