// Small builders shared by the rule tests.
#pragma once

#include <map>
#include <string>

#include "lexado/lexado.h"

namespace lexado::test {

// An empty game: all boards empty, stores empty, sack empty, player 0 active.
inline Game emptyGame(bool first = false) {
  Game g;
  for (auto& board : g.Boards)
    for (auto& line : board) line.fill(Space);
  g.Clients = {"anna", "ben"};
  g.First = first;
  return g;
}

// Lays a UTF-8 word on board b from [x, y], along the line or across lines.
inline void lay(Game& g, int b, int x, int y, std::string_view word, bool along = true) {
  for (Rune r : Runes(word)) {
    g.Boards[b][x][y] = r;
    along ? ++y : ++x;
  }
}

inline std::string move(std::array<long long, 2> from, std::array<long long, 2> to, std::string joker = "") {
  return "{\"type\":\"move_piece\",\"joker\":\"" + joker + "\",\"from\":[" + std::to_string(from[0]) + "," +
         std::to_string(from[1]) + "],\"to\":[" + std::to_string(to[0]) + "," + std::to_string(to[1]) + "]}";
}

inline Action act(std::string todo, std::string type, int idx, std::int64_t a, std::int64_t b,
                  std::string letter) {
  return {std::move(todo), std::move(type), idx, {a, b}, std::move(letter)};
}

// Every tile in play, jokers counted as blanks.
inline std::map<Rune, int> tiles(const Game& g) {
  std::map<Rune, int> n;
  auto add = [&](Rune r) { ++n[IsLower(r) ? Space : r]; };
  for (const auto& store : g.Stores)
    for (Rune r : store)
      if (r != 0) add(r);
  for (const auto& board : g.Boards)
    for (const auto& line : board)
      for (Rune r : line)
        if (r != Space) add(r);
  for (Rune r : g.Sack) add(r);
  return n;
}

// The tiles of a game, written out rather than read from the rules' table,
// so that a wrong count there shows.
inline std::map<Rune, int> fullSet() {
  return {{U'A', 6},  {U'B', 2}, {U'C', 4}, {U'D', 6}, {U'E', 16}, {U'F', 3}, {U'G', 3}, {U'H', 5},
          {U'I', 9},  {U'J', 1}, {U'K', 2}, {U'L', 4}, {U'M', 4}, {U'N', 10}, {U'O', 4}, {U'P', 1},
          {U'Q', 1},  {U'R', 7}, {U'S', 8}, {U'T', 5}, {U'U', 6}, {U'V', 1},  {U'W', 2}, {U'X', 1},
          {U'Y', 1},  {U'Z', 2}, {U'Ä', 1}, {U'Ü', 1}, {U'Ö', 1}, {Space, 2}};
}

}  // namespace lexado::test
