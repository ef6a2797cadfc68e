// Whole games between two real clients: every turn type, who hears what,
// and the exact bytes of every answer. Each client keeps its own copy of the
// game from the messages and checks after each one that no letter was made
// or lost.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "game.h"

using namespace e2e;

namespace {

const std::string kRefusedTurn = R"({"type":"move_piece","joker":"","from":[-1,17],"to":[7,9]})";
const std::string kRefused = R"({"type":"do_moves","Actions":null})";

std::string errorRound(const std::string& text) { return R"({"type":"end_round","Error":")" + text + "\"}"; }

// Points of a word laid on the start line from [7, 7] on, [7, 7] doubling.
std::string firstResult(const lexado::Game& g, int p, const std::vector<Lay>& laid) {
  std::string word;
  std::int64_t sum = 0;
  for (const auto& l : laid) {
    lexado::Rune r = g.Boards[p][l.x][l.y];
    word += lexado::RuneText(r);
    if (!lexado::IsLower(r)) sum += lexado::values.at(r).value * (lexado::fieldtype[l.x][l.y] == 3 ? 2 : 1);
  }
  const std::string total = std::to_string(sum * 2);
  return R"({"type":"end_round","Result":{"Idx":)" + std::to_string(p) + R"(,"Total":)" + total +
         R"(,"Bonus":0,"Words":[{"Word":")" + word + R"(","Val":)" + total + "}]}}";
}

unsigned seedFrom(const char* env) {
  unsigned seed = std::random_device{}();
  if (const char* e = std::getenv(env)) seed = static_cast<unsigned>(std::stoul(e));
  std::printf("seed %u (%s)\n", seed, env);
  return seed;
}

TEST(Game, EveryTurnTypeOverTheWire) {
  Server s({"-WSTimeout=60000"});
  Table t(s, "anna", "ben");
  ASSERT_TRUE(t.ok);
  const int p = t.view[0].game.Active, q = 1 - p;
  std::mt19937 rng(1);

  // First turn, nothing on the start square: the error goes to the asker
  // alone, whether or not it is the active player and whatever is laid.
  ASSERT_TRUE(t.send(q, R"({"type":"request_result"})"));
  ASSERT_TRUE(t.send(q, kRefusedTurn));
  EXPECT_EQ(t.next(q), R"({"event":"send","data":)" + errorRound("Kein Buchstabe auf Startfeld!") + "}");
  t.expectBoth(kRefused);

  int slot = 0;
  while (t.view[0].game.Stores[p][slot] == lexado::Space) ++slot;  // a letter, not a blank
  const std::string letter = letterText(t.view[0].game.Stores[p][slot]);
  ASSERT_TRUE(t.send(p, layTurn(slot, 7, 8)));
  t.expectBoth(layAnswer(p, slot, letter, 7, 8));
  ASSERT_TRUE(t.send(p, R"({"type":"request_result"})"));
  ASSERT_TRUE(t.send(p, kRefusedTurn));
  EXPECT_EQ(t.next(p), R"({"event":"send","data":)" + errorRound("Kein Buchstabe auf Startfeld!") + "}");
  t.expectBoth(kRefused);
  // And back into the store, into another slot.
  ASSERT_TRUE(t.send(p, returnTurn(7, 8, 12)));
  t.expectBoth(returnAnswer(p, 7, 8, 12, letter));
  // A move from a slot that is now empty is refused to both.
  ASSERT_TRUE(t.send(p, layTurn(slot, 7, 7)));
  t.expectBoth(kRefused);

  // Two letters on the start line; either player may ask for the result.
  std::vector<Lay> laid{{12, 7, 7}, {slot == 0 ? 1 : 0, 7, 8}};
  t.lay(laid);
  ASSERT_TRUE(t.send(q, R"({"type":"request_result"})"));
  t.expectBoth(firstResult(t.view[0].game, p, laid));

  // A no, and a vote that says nothing, reject; the game stays as it is.
  for (const char* vote : {R"({"type":"vote_round","vote":false})", R"({"type":"vote_round"})",
                           R"({"type":"vote_round","vote":"yes"})"}) {
    ASSERT_TRUE(t.send(vote == std::string(R"({"type":"vote_round"})") ? p : q, vote));
    t.expectBoth(R"({"type":"reject_round"})");
  }
  // Yes: the same sync_round to both, the turn booked as the rules say.
  const auto before = t.view[0].game;
  ASSERT_TRUE(t.send(p, R"({"type":"vote_round","vote":true})"));
  const std::string round = t.sameToBoth();
  EXPECT_NE(round.find(R"("type":"sync_round"})"), std::string::npos);
  EXPECT_EQ(t.view[0].game.Points[p], before.LastResult->Total);
  EXPECT_EQ(t.view[0].game.Active, q);
  EXPECT_FALSE(t.view[0].game.First);
  // A second yes finds nothing waiting.
  ASSERT_TRUE(t.send(q, R"({"type":"vote_round","vote":true})"));
  t.expectBoth(R"({"type":"reject_round"})");

  // After the first turn an empty board is "nothing laid", again to the asker alone.
  ASSERT_TRUE(t.send(p, R"({"type":"request_result"})"));
  ASSERT_TRUE(t.send(p, kRefusedTurn));
  EXPECT_EQ(t.next(p), R"({"event":"send","data":)" + errorRound("Keine Buchstaben gelegt!") + "}");
  t.expectBoth(kRefused);

  // The standings twice, the same both times, and play goes on.
  ASSERT_TRUE(t.send(p, R"({"type":"requestEnd"})"));
  const std::string end = t.sameToBoth();
  ASSERT_TRUE(t.send(q, R"({"type":"requestEnd"})"));
  EXPECT_EQ(t.sameToBoth(), end);
  t.playTurn(3, p, p, rng);

  // Turns the game player does not act on reach the partner alone, compacted
  // and escaped but otherwise as written.
  struct Relay {
    std::string sent, heard;
  } relays[] = {
      {R"({ "type" : "endGame" })", R"({"type":"endGame"})"},
      {R"({"type":"endGame","note":"<b>&amp;","n":1.50})",
       R"({"type":"endGame","note":"\u003cb\u003e\u0026amp;","n":1.50})"},
      {R"({"type":"chat", "text":"Gr\u00fc\u00dfe <Ben> & co", "n":[1.50, -0.0, 1E3]})",
       R"({"type":"chat","text":"Gr\u00fc\u00dfe \u003cBen\u003e \u0026 co","n":[1.50,-0.0,1E3]})"},
      {R"({"type":"Move_piece","joker":"","from":[-1,0],"to":[7,7]})",
       R"({"type":"Move_piece","joker":"","from":[-1,0],"to":[7,7]})"},
      {R"({"type":"move_piece ","from":[-1,0],"to":[7,7]})", R"({"type":"move_piece ","from":[-1,0],"to":[7,7]})"},
      {R"({"n":1})", R"({"n":1})"},
      {R"({"type":7})", R"({"type":7})"},
      {R"([1, 2, 3])", R"([1,2,3])"},
      {R"("text")", R"("text")"},
      {"1.50", "1.50"},
  };
  for (const auto& r : relays) {
    SCOPED_TRACE(r.sent);
    for (int from : {0, 1}) {
      ASSERT_TRUE(t.send(from, r.sent));
      ASSERT_TRUE(t.send(from, kRefusedTurn));
      EXPECT_EQ(t.next(1 - from), R"({"event":"send","data":)" + r.heard + "}");
      t.expectBoth(kRefused);  // and the sender heard nothing before it
    }
  }

  // Giving up: the partner hears the turn first, then both get a new deal
  // (checked by the clients' copies) with no points.
  ASSERT_TRUE(t.send(1, R"({"type":"restartGame"})"));
  ASSERT_TRUE(t.send(1, kRefusedTurn));
  EXPECT_EQ(t.next(0), R"({"event":"send","data":{"type":"restartGame"}})");
  const std::string deal = t.sameToBoth();
  EXPECT_NE(deal.find(R"("Points":[0,0],"LastResult":null,"Clients":["anna","ben"],"type":"init"})"),
            std::string::npos) << deal;
  t.expectBoth(kRefused);
  // The new game is played like the first.
  t.playTurn(2, 0, 1, rng);
  EXPECT_TRUE(s.running());
}

TEST(Game, TenAcceptedTurnsKeepEveryLetter) {
  const unsigned seed = seedFrom("LEXADO_GAME_SEED");
  std::mt19937 rng(seed);
  Server s({"-WSTimeout=60000"});
  Table t(s, "cleo", "dora");
  ASSERT_TRUE(t.ok);
  std::array<std::int64_t, 2> booked{0, 0};
  for (int turn = 0; turn < 10; ++turn) {
    SCOPED_TRACE(turn);
    const int p = t.view[0].game.Active;
    auto letters = plan(t.view[0].game, p, 1 + static_cast<int>(rng() % 4), rng);
    ASSERT_FALSE(letters.empty());
    t.lay(letters);
    if (rng() % 3 == 0) {
      // Second thoughts: the last letter back into the store and down again.
      const Lay l = letters.back();
      const lexado::Rune r = t.view[0].game.Boards[p][l.x][l.y];
      const std::string back = lexado::IsLower(r) ? " " : letterText(r);  // a joker returns as a blank
      ASSERT_TRUE(t.send(p, returnTurn(l.x, l.y, l.slot)));
      t.expectBoth(returnAnswer(p, l.x, l.y, l.slot, back));
      t.lay({l});
    }
    ASSERT_TRUE(t.send(static_cast<int>(rng() % 2), R"({"type":"request_result"})"));
    const std::string res = t.sameToBoth();
    ASSERT_EQ(res.rfind(R"({"type":"end_round","Result":)", 0), 0u) << res;
    if (rng() % 3 == 0) {
      ASSERT_TRUE(t.send(static_cast<int>(rng() % 2), R"({"type":"vote_round","vote":false})"));
      t.expectBoth(R"({"type":"reject_round"})");
    }
    booked[p] += t.view[0].game.LastResult->Total;
    ASSERT_TRUE(t.send(static_cast<int>(rng() % 2), R"({"type":"vote_round","vote":true})"));
    const std::string round = t.sameToBoth();
    ASSERT_NE(round.find(R"("type":"sync_round"})"), std::string::npos);
    if (turn % 3 == 2) {
      ASSERT_TRUE(t.send(static_cast<int>(rng() % 2), R"({"type":"requestEnd"})"));
      t.sameToBoth();  // the copies check the standings
    }
  }
  EXPECT_EQ(t.view[0].game.Points, booked);
  EXPECT_EQ(t.view[1].game, t.view[0].game);
  EXPECT_EQ(tiles(t.view[0].game), 119);
}

// The whole store in one word: the bonus is booked on top of the words.
TEST(Game, AWholeStoreLaidInOneTurnEarnsTheBonus) {
  Server s({"-WSTimeout=60000"});
  Table t(s, "emil", "frida");
  ASSERT_TRUE(t.ok);
  const int p = t.view[0].game.Active;
  // Nine squares of the start row, the start square among them.
  std::vector<Lay> laid;
  for (int slot = 0; slot < lexado::StoreSize; ++slot)
    if (t.view[0].game.Stores[p][slot] != 0) laid.push_back({slot, 7, 3 + static_cast<int>(laid.size())});
  ASSERT_EQ(laid.size(), static_cast<std::size_t>(lexado::STORELETTERS));
  t.lay(laid);
  ASSERT_TRUE(t.send(p, R"({"type":"request_result"})"));
  const std::string res = t.sameToBoth();
  ASSERT_EQ(res.rfind(R"({"type":"end_round","Result":)", 0), 0u) << res;
  const auto r = t.view[0].game.LastResult;  // a copy: the vote clears it
  ASSERT_TRUE(r);
  std::int64_t words = 0;
  for (const auto& w : r->Words) words += w.Val;
  EXPECT_EQ(r->Bonus, 50) << res;
  EXPECT_EQ(r->Total, words + 50) << res;
  ASSERT_TRUE(t.send(1 - p, R"({"type":"vote_round","vote":true})"));
  ASSERT_NE(t.sameToBoth().find(R"("type":"sync_round"})"), std::string::npos);
  EXPECT_EQ(t.view[0].game.Points[p], r->Total);
}

}  // namespace
