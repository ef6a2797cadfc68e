// Start-up helpers: normalisation of limits and the durations derived from them.
#pragma once

#include <chrono>

#include "server/Config.h"

namespace server {

// Values derived from the normalised settings.
struct Timing {
  std::chrono::seconds EndTimeout{600};
  std::chrono::milliseconds pongWait{5000};
  // Nine tenths of pongWait; microseconds keep that exact.
  std::chrono::microseconds pingPeriod{4'500'000};
};

extern Timing timing;

// The write deadline of every frame the server sends.
inline constexpr std::chrono::seconds writeWait{5};

// Corrects out-of-range settings in place and derives the durations.
void normalize(Settings& s, Timing& t);

}  // namespace server
