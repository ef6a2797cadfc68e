// The figures an operator scrapes. The loop thread counts into plain fields
// (only it writes them, and the scrape runs on it too); the log and the
// database thread keep their own atomics, read at the scrape.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/Histogram.h"

namespace server::metrics {

// Why a connection was refused or closed before its WebSocket upgrade.
enum class Refused : int { AddressPending, PendingTotal, Descriptors, Evicted, AddressLimit, Origin, Handshake, Count };
// Why a client was dropped by the server.
enum class Dropped : int { QueueFull, PongTimeout, WriteTimeout, Count };
// Turn types counted by name; anything else counts as "other".
inline constexpr std::array<std::string_view, 6> kTurnTypes{"move_piece", "request_result", "vote_round",
                                                            "requestEnd",  "endGame",        "restartGame"};

struct Loop {
  // Set once at start-up when the admin listener runs; the per-move clock
  // reads are skipped otherwise.
  bool timing = false;
  std::uint64_t connections = 0;  // upgraded
  std::array<std::uint64_t, static_cast<int>(Refused::Count)> refused{};
  std::array<std::uint64_t, static_cast<int>(Dropped::Count)> dropped{};
  std::uint64_t sessions = 0;  // created
  std::uint64_t gamesStarted = 0;
  std::int64_t gamesRunning = 0;
  std::array<std::uint64_t, kTurnTypes.size() + 1> moves{};  // the last: other
  util::DurationHistogram<std::uint64_t> moveTime;
  std::uint64_t messagesIn = 0, bytesIn = 0, messagesOut = 0, bytesOut = 0;
};

// Loop thread only.
extern Loop loop;

inline void refused(Refused r) { ++loop.refused[static_cast<int>(r)]; }
inline void dropped(Dropped d) { ++loop.dropped[static_cast<int>(d)]; }
// `index`: the turn type's place in kTurnTypes (the game player's handler
// table has the same order), kTurnTypes.size() for any other type.
inline void move(std::size_t index) { ++loop.moves[index < kTurnTypes.size() ? index : kTurnTypes.size()]; }
std::uint64_t movesTotal();

// Gauges the scrape asks their owners for.
struct Gauges {
  std::size_t connections = 0;
  int sessions = 0;
  bool ready = true;
};

// The whole scrape in the Prometheus text format (version 0.0.4).
std::string render(const Gauges& g);

// Marks the process start for process_start_time_seconds.
void markStart();

}  // namespace server::metrics
