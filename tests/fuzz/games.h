// Game helpers shared by the game fuzz targets.
#pragma once

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <string>

#include "check.h"
#include "jsonio/jsonio.h"
#include "lexado/lexado.h"

namespace fuzzgame {

using lexado::Game;
using lexado::Rune;

// Takes the rules' lines and drops them: building them from what the input
// put on the boards is fuzzed too.
inline const lexado::Log dropLines = [](std::string) {};

// A deal like NewGame's, but the same for the same seed, so that a kept
// input replays the same game.
inline Game deal(std::uint64_t seed, const std::array<std::string, lexado::NumPlayers>& names) {
  Game g;
  g.Clients = names;
  for (auto& board : g.Boards)
    for (auto& line : board) line.fill(lexado::Space);
  g.Sack.assign(lexado::playLETTERS.begin(), lexado::playLETTERS.end());
  std::mt19937_64 rng(seed);
  std::shuffle(g.Sack.begin(), g.Sack.end(), rng);
  g.Active = static_cast<int>(seed & 1);
  for (int j = 0; j < lexado::STORELETTERS; ++j)
    for (auto& store : g.Stores) store[j] = g.Sack.pop();
  g.First = true;
  return g;
}

// The tile a code stands for: a joker is a blank.
inline Rune tile(Rune r) { return lexado::IsLower(r) ? lexado::Space : r; }

inline std::map<Rune, int> tiles(const Game& g) {
  std::map<Rune, int> n;
  for (Rune r : g.Sack) ++n[tile(r)];
  for (const auto& store : g.Stores)
    for (Rune r : store)
      if (r != 0) ++n[tile(r)];
  for (const auto& board : g.Boards)
    for (const auto& line : board)
      for (Rune r : line)
        if (r != lexado::Space) ++n[tile(r)];
  return n;
}

inline const std::map<Rune, int>& allTiles() {
  static const std::map<Rune, int> all = [] {
    std::map<Rune, int> n;
    for (Rune r : lexado::playLETTERS) ++n[r];
    return n;
  }();
  return all;
}

inline int inStore(const Game& g, int p) {
  return static_cast<int>(std::count_if(g.Stores[p].begin(), g.Stores[p].end(), [](Rune r) { return r != 0; }));
}

// Letters a player has laid and not yet had accepted.
inline int laid(const Game& g, int p) {
  int n = 0;
  for (const auto& line : g.Boards[p])
    for (Rune r : line)
      if (r != lexado::Space) ++n;
  return n;
}

// Every tile of the set in exactly one place, and no player with more than
// a store's worth of letters in hand and laid.
inline bool sound(const Game& g) {
  if (tiles(g) != allTiles()) return false;
  for (int p = 0; p < lexado::NumPlayers; ++p)
    if (inStore(g, p) + laid(g, p) > lexado::STORELETTERS) return false;
  return true;
}

inline std::string describe(const Game& g) { return g.NewSyncMessage("sync").msg; }

inline void checkSound(const Game& g) {
  FUZZ_CHECK(lexado::playLETTERS.size() == 119, "the tile set");
  FUZZ_CHECK(tiles(g) == allTiles(), describe(g));
  for (int p = 0; p < lexado::NumPlayers; ++p) {
    FUZZ_CHECK(inStore(g, p) <= lexado::STORELETTERS, describe(g));
    FUZZ_CHECK(inStore(g, p) + laid(g, p) <= lexado::STORELETTERS, describe(g));
  }
}

// A store is written as its codes joined by commas, so a comma that a vote
// drew from a stored sack holding codes that are no tiles (which the reader
// accepts) cannot be told apart.
inline bool commaInStore(const Game& g) {
  for (const auto& store : g.Stores)
    for (Rune r : store)
      if (r == ',') return true;
  return false;
}

// The sync message is JSON and reads back through SetGame as the same game.
inline void checkSync(const Game& g) {
  const lexado::SyncAnswer s = g.NewSyncMessage("sync");
  FUZZ_CHECK(jsonio::validate(s.msg).empty(), s.msg);
  FUZZ_CHECK(s.restartable == g.isRestartable(), s.msg);
  if (commaInStore(g)) return;
  Game back = deal(99, {"x", "y"});
  back.Points = {-7, -7};
  back.SetGame(s.msg);
  FUZZ_CHECK(back == g, s.msg + "\nread back as\n" + describe(back));
}

}  // namespace fuzzgame
