// SetGame on arbitrary stored text, as a restarted session reads its game
// from the database: never a crash; a failed read keeps the game as it was;
// a successful one gives exactly the decoded game, which writes back and
// reads again as itself, and which the rules can go on with.
#include <cstdint>
#include <memory>
#include <string>

#include "check.h"
#include "games.h"

namespace {

using fuzzgame::Game;

// A game in progress, with a waiting result, to be kept on a failed read.
const Game& previous() {
  static const Game g = [] {
    Game p = fuzzgame::deal(7, {"alice", "bob"});
    p.First = false;
    p.Points = {12, 30};
    p.LastResult = std::make_shared<lexado::Result>(lexado::Result{1, 20, 0, {{"HAUS", 20}}});
    return p;
  }();
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stored = fuzzcheck::text(data, size);

  lexado::SyncMessage decoded;
  const jsonio::Err err = decoded.UnmarshalJSON(stored);

  Game g = previous();
  g.SetGame(stored, fuzzgame::dropLines);
  if (!err.empty()) {
    FUZZ_CHECK(g == previous(), err + "\nbut the game changed into\n" + fuzzgame::describe(g));
    return 0;
  }
  FUZZ_CHECK(g == static_cast<const Game&>(decoded), fuzzgame::describe(g));
  FUZZ_CHECK(g.Active == 0 || g.Active == 1, fuzzgame::describe(g));
  fuzzgame::checkSync(g);

  // The stored game goes on: the player to move lays from the first slots,
  // asks for the result, and the partner accepts it.
  const bool sound = fuzzgame::sound(g);
  (void)g.isRestartable();
  (void)g.DoRequestEnd();
  const int p = g.Active;
  for (int slot = 0; slot < 3; ++slot)
    (void)g.DoMove({p, R"({"type":"move_piece","joker":"e","from":[-1,)" + std::to_string(slot) + R"(],"to":[7,)" +
                           std::to_string(7 + slot) + "]}"},
                   fuzzgame::dropLines);
  (void)g.DoResultRequest(fuzzgame::dropLines);
  (void)g.DoVoteRound({1 - p, R"({"type":"vote_round","vote":true})"}, fuzzgame::dropLines);
  if (sound) fuzzgame::checkSound(g);
  fuzzgame::checkSync(g);
  return 0;
}
