// Long random games: no letter is ever created or lost, the display actions
// describe exactly what changed, and the JSON form survives a round trip.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "helpers.h"

namespace lexado {
namespace {

using test::move;

// The clients' picture of the places: replay the display actions on it.
void replay(Game& view, const Actions& acts) {
  for (const auto& a : acts) {
    std::vector<Rune> r = Runes(a.Letter);
    Rune code = r.empty() ? 0 : r.front();
    ASSERT_LE(r.size(), 1u);
    ASSERT_TRUE(a.Todo == "Set" || a.Todo == "Reset");
    if (a.Type == "s") {
      ASSERT_TRUE(a.Idx == 0 || a.Idx == 1);
      ASSERT_TRUE(a.Pos[1] >= 0 && a.Pos[1] < StoreSize);
      view.Stores[a.Idx][a.Pos[1]] = code;
    } else {
      ASSERT_EQ(a.Type, "b");
      ASSERT_TRUE(a.Idx >= 0 && a.Idx < NumBoards);
      ASSERT_TRUE(a.Pos[0] >= 0 && a.Pos[0] < BoardSize && a.Pos[1] >= 0 && a.Pos[1] < BoardSize);
      view.Boards[a.Idx][a.Pos[0]][a.Pos[1]] = code;
    }
  }
}

int lettersOf(const Game& g, int p) {
  int n = 0;
  for (Rune r : g.Stores[p]) n += r != 0;
  for (const auto& line : g.Boards[p])
    for (Rune r : line) n += r != Space;
  return n;
}

class Player {
 public:
  explicit Player(std::uint64_t seed) : rnd_(seed) {}

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rnd_); }

  std::string joker() {
    static const char* jokers[] = {"", "e", "Ä", "ü", "ß", " ", "1", "Zebra", "é"};
    return jokers[pick(0, 8)];
  }

  // Mostly sensible places, sometimes anything at all.
  std::array<long long, 2> place() {
    switch (pick(0, 9)) {
      case 0:
        return {pick(-3, 16), pick(-20, 20)};
      case 1:
        return {std::numeric_limits<long long>::min(), pick(-1, 1)};
      case 2:
        return {pick(-1, 1), std::numeric_limits<long long>::max()};
      case 3:
      case 4:
      case 5:
        return {-pick(1, 2), pick(-17, 17)};
      default:
        return {pick(4, 10), pick(4, 10)};
    }
  }

  std::string garbage() {
    static const char* msgs[] = {"",
                                 "null",
                                 "[]",
                                 "{",
                                 R"({"from":[1],"to":[1,2,3]})",
                                 R"({"from":"x","to":null,"joker":5})",
                                 R"({"FROM":[-1,1],"To":[7,7]})",
                                 R"({"from":[-1,1.5],"to":[7,7]})",
                                 R"({"from":[-1e3,1],"to":[7,7]})"};
    return msgs[pick(0, 8)];
  }

  // Lays a few store letters in a row next to something already there, so
  // that evaluations and votes actually succeed now and then.
  std::vector<std::string> sensibleTurn(const Game& g) {
    int p = g.Active;
    int x = 7, y = 7;
    if (!g.First) {
      std::vector<std::array<int, 2>> anchors;
      for (int i = 0; i < BoardSize; ++i)
        for (int j = 0; j < BoardSize; ++j)
          if (g.Boards[MainBoard][i][j] != Space) anchors.push_back({i, j});
      if (anchors.empty()) return {};
      auto a = anchors[pick(0, static_cast<int>(anchors.size()) - 1)];
      x = a[0], y = a[1];
    }
    bool along = pick(0, 1) == 0;
    int step = pick(0, 1) == 0 ? 1 : -1;
    std::vector<std::string> msgs;
    // First take back what lies on the own board, into slots empty now.
    std::vector<int> free;
    for (int slot = 0; slot < StoreSize; ++slot)
      if (g.Stores[p][slot] == 0) free.push_back(slot);
    for (int i = 0; i < BoardSize; ++i)
      for (int j = 0; j < BoardSize; ++j)
        if (g.Boards[p][i][j] != Space && !free.empty()) {
          msgs.push_back(move({i, j}, {-(p + 1), free.back()}));
          free.pop_back();
        }
    const int want = pick(1, 4);
    for (int slot = 0, laid = 0; slot < StoreSize && laid < want; ++slot) {
      if (g.Stores[p][slot] == 0) continue;
      // Step off the anchor to the next free square.
      while (x >= 0 && x < BoardSize && y >= 0 && y < BoardSize && g.Boards[MainBoard][x][y] != Space)
        along ? y += step : x += step;
      if (x < 0 || x >= BoardSize || y < 0 || y >= BoardSize) break;
      msgs.push_back(move({-(p + 1), slot}, {x, y}, "a"));
      along ? y += step : x += step;
      ++laid;
    }
    return msgs;
  }

 private:
  std::mt19937_64 rnd_;
};

void checkInvariants(const Game& g, const std::string& step) {
  ASSERT_EQ(test::tiles(g), test::fullSet()) << step;
  for (int p = 0; p < NumPlayers; ++p) ASSERT_LE(lettersOf(g, p), STORELETTERS) << step;
  ASSERT_TRUE(g.Active == 0 || g.Active == 1) << step;
}

TEST(Property, RandomGamesConserveEveryTile) {
  int accepted = 0, moved = 0;
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    Player pl(seed);
    Game g = NewGame({"anna", "ben"});
    for (int step = 0; step < 1500; ++step) {
      std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      int what = pl.pick(0, 99);
      if (what < 45) {
        int board = pl.pick(0, 19) == 0 ? pl.pick(-2, 3) : pl.pick(0, 1);
        std::string msg = pl.pick(0, 9) == 0 ? pl.garbage() : move(pl.place(), pl.place(), pl.joker());
        Game view = g;
        Actions acts = g.DoMove({board, msg});
        moved += !acts.empty();
        replay(view, acts);
        ASSERT_EQ(view.Boards, g.Boards) << where << " " << msg;
        ASSERT_EQ(view.Stores, g.Stores) << where << " " << msg;
      } else if (what < 65) {
        for (const auto& msg : pl.sensibleTurn(g)) {
          Game view = g;
          Actions acts = g.DoMove({g.Active, msg});
          moved += !acts.empty();
          replay(view, acts);
          ASSERT_EQ(view.Boards, g.Boards) << where << " " << msg;
          ASSERT_EQ(view.Stores, g.Stores) << where << " " << msg;
        }
        if (g.DoResultRequest().err.empty() && pl.pick(0, 3) > 0)
          accepted += g.DoVoteRound({0, R"({"vote":true})"}).result != nullptr;
      } else if (what < 80) {
        auto [r, err] = g.DoResultRequest();
        if (err.empty()) {
          ASSERT_NE(g.LastResult, nullptr);
          ASSERT_EQ(*g.LastResult, r);
        }
      } else if (what < 95) {
        int before = g.Active;
        VoteAnswer v =
            g.DoVoteRound({pl.pick(0, 1), pl.pick(0, 3) ? R"({"vote":true})" : R"({"vote":false})"});
        if (v.result) {
          ++accepted;
          ASSERT_NE(g.Active, before);
          for (const auto& line : g.Boards[before])
            for (Rune r : line) ASSERT_EQ(r, Space) << where;
        }
      } else {
        Game back;
        back.SetGame(g.NewSyncMessage("sync").msg);
        ASSERT_EQ(back, g) << where;
      }
      checkInvariants(g, where);
    }
  }
  RecordProperty("accepted", accepted);
  RecordProperty("moved", moved);
  // The walk must reach the interesting states, not only refusals.
  EXPECT_GT(accepted, 50);
  EXPECT_GT(moved, 1000);
}

TEST(Property, GarbageStoredGamesNeverCrash) {
  // Stored states the server never writes: codes everywhere, full stores.
  // In the first the squares left out hold code 0, so nearly every move is
  // refused; in the second they are empty, so letters do move among the odd
  // codes.
  auto empty = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += R"(,"")";
    return out;
  };
  struct {
    bool roomy;
    int active;
    std::string boards;
  } cases[] = {
      {false, 1, R"([["ABCDEFGHIJKLMNO","1a1b1c1d1e1f1g1"],["E14","14e"],["7A7","QQQQQQQQQQQQQQQ"]])"},
      {true, 0,
       R"([["ABCDEFGHIJKLMNO","1a1b1c1d1e1f1g1")" + empty(13) + R"(],["E14","14e")" + empty(13) +
           R"(],["7A7","QQQQQQQQQQQQQQQ")" + empty(13) + "]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.roomy ? "roomy" : "cramped");
    Player pl(99);
    Game g;
    g.SetGame(R"({"Boards":)" + c.boards + R"(,
                  "Stores":["A,B,C,D,E,F,G,H,I,J,K,L,M,N,O,P,Q,R"," ,1,#,e,,,,,,,,,,,,,,"],
                  "Sack":"\u0000Z","Active":)" + std::to_string(c.active) + R"(,"LastResult":{"Idx":0,"Total":9223372036854775807,"Words":[null]}})");
    // The garbage was taken, not refused in favour of a sound empty game.
    ASSERT_EQ(g.Sack.size(), 2u);
    ASSERT_EQ(g.Boards[0][0].MarshalJSON(), R"("ABCDEFGHIJKLMNO")");
    ASSERT_EQ(g.Stores[1][1], U'1');
    ASSERT_EQ(g.Active, c.active);
    int moved = 0;
    for (int step = 0; step < 3000; ++step) {
      const std::string where = "step " + std::to_string(step);
      // Whatever a move does, its display actions name real places and
      // describe the change exactly.
      auto doMove = [&](int board, const std::string& msg) {
        Game view = g;
        Actions acts = g.DoMove({board, msg});
        moved += !acts.empty();
        replay(view, acts);
        ASSERT_EQ(view.Boards, g.Boards) << where << " " << msg;
        ASSERT_EQ(view.Stores, g.Stores) << where << " " << msg;
      };
      switch (pl.pick(0, 4)) {
        case 0:
          doMove(pl.pick(-1, 2), move(pl.place(), pl.place(), pl.joker()));
          break;
        case 1:
          for (const auto& msg : pl.sensibleTurn(g)) doMove(g.Active, msg);
          break;
        case 2:
          g.DoResultRequest();
          break;
        case 3:
          g.DoVoteRound({pl.pick(-1, 2), R"({"vote":true})"});
          break;
        default:
          g.DoRequestEnd();
          break;
      }
      if (HasFatalFailure()) return;
      ASSERT_TRUE(g.Active == 0 || g.Active == 1) << where;
    }
    if (c.roomy) EXPECT_GT(moved, 0);
    // What is left can still be stored and read back.
    Game back;
    back.SetGame(g.NewSyncMessage("sync").msg);
    EXPECT_EQ(back, g);
  }
}

}  // namespace
}  // namespace lexado
