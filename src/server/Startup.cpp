// Limits corrected at start-up and the durations derived from them.
#include "server/Startup.h"

#include <cstdint>

namespace server {

Timing timing;

void normalize(Settings& s, Timing& t) {
  if (s.WSTimeout < 500) s.WSTimeout = 5000;
  if (s.sessTimeout < 0) s.sessTimeout = 0;
  if (s.sessTimeout > 3600) s.sessTimeout = 600;
  t.EndTimeout = std::chrono::seconds(s.sessTimeout);
  t.pongWait = std::chrono::milliseconds(s.WSTimeout);
  t.pingPeriod = std::chrono::microseconds(std::int64_t(s.WSTimeout) * 900);
  if (s.MAXMsgSize < 512) s.MAXMsgSize = 2048;
  s.maxMessageSize = s.MAXMsgSize;
}

}  // namespace server
