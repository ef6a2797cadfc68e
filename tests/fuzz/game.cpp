// A game driven by a sequence of client turns, dispatched as the game player
// dispatches them. After every turn all 119 tiles are in the game, nobody
// holds more than a store's worth, a refused turn changed nothing, and the
// sync message reads back through SetGame as the same game.
//
// Input, one item a line: first the game, either a deal seed (digits) or a
// stored game state (a JSON object); then turns, each the sender's board
// digit, a blank and the session message as the client sends it, e.g.
//   0 {"action":"send","data":{"type":"move_piece","from":[-1,0],"to":[7,7]}}
#include <cstdint>
#include <string>

#include "check.h"
#include "games.h"
#include "server/Messages.h"

namespace {

using fuzzgame::Game;

constexpr std::size_t kMaxTurns = 200;
const std::array<std::string, lexado::NumPlayers> kNames{"alice", "bob"};

void checkUnchanged(const Game& before, const Game& after, std::string_view turn) {
  FUZZ_CHECK(before == after, std::string(turn) + "\nchanged\n" + fuzzgame::describe(before) + "\ninto\n" +
                                  fuzzgame::describe(after));
}

// One turn as the game player handles it; `restarts` numbers the deals.
// Returns whether the game changed.
bool play(Game& g, int board, const std::string& data, std::uint64_t& restarts) {
  const std::string type = lexado::GetActionType(data, fuzzgame::dropLines);
  const lexado::GameTurn turn{board, data};
  const Game before = g;
  if (type == "move_piece") {
    const lexado::Actions acts = g.DoMove(turn, fuzzgame::dropLines);
    const std::string text = lexado::MarshalActions(acts);
    FUZZ_CHECK(jsonio::validate(R"({"type":"do_moves","Actions":)" + text + "}").empty(), text);
    if (acts.empty()) checkUnchanged(before, g, data);
  } else if (type == "request_result") {
    const lexado::ResultAnswer r = g.DoResultRequest(fuzzgame::dropLines);
    if (!r.err.empty()) {
      checkUnchanged(before, g, data);
    } else {
      FUZZ_CHECK(g.LastResult && *g.LastResult == r.result && r.result.Idx == g.Active, r.result.String());
      FUZZ_CHECK(jsonio::validate(r.result.MarshalJSON()).empty(), r.result.MarshalJSON());
    }
  } else if (type == "vote_round") {
    const lexado::VoteAnswer v = g.DoVoteRound(turn, fuzzgame::dropLines);
    if (!v.result) {
      checkUnchanged(before, g, data);
    } else {
      FUZZ_CHECK(!g.LastResult && g.Active != before.Active && !g.First, v.text);
      for (const auto& w : v.result->Words) (void)lexado::UpperText(w.Word);
    }
  } else if (type == "requestEnd") {
    (void)g.DoRequestEnd();
    checkUnchanged(before, g, data);
  } else if (type == "restartGame") {
    // The real deal is checked, then replaced by one that replays.
    const Game fresh = lexado::NewGame(g.Clients);
    fuzzgame::checkSound(fresh);
    fuzzgame::checkSync(fresh);
    g = fuzzgame::deal(++restarts, g.Clients);
  }
  (void)g.GetClientName(board);
  return !(g == before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto lines = fuzzcheck::lines(fuzzcheck::text(data, size));
  if (lines.empty()) return 0;

  std::uint64_t seed = 0;
  for (char c : lines[0]) seed = seed * 31 + static_cast<unsigned char>(c);
  Game g = fuzzgame::deal(seed, kNames);
  if (!lines[0].empty() && lines[0][0] == '{') g.SetGame(lines[0], fuzzgame::dropLines);
  // A stored game that breaks the rules' invariants proves nothing about the
  // rules; it is still played, for crashes.
  const bool sound = fuzzgame::sound(g);
  fuzzgame::checkSync(g);

  std::uint64_t restarts = seed;
  for (std::size_t i = 1; i < lines.size() && i <= kMaxTurns; ++i) {
    std::string_view line = lines[i];
    if (line.empty()) continue;
    const int board = line[0] - '0';
    line.remove_prefix(1);
    if (!line.empty() && line[0] == ' ') line.remove_prefix(1);

    server::Action a;
    if (!server::decode(line, a).empty() || a.action != "send") continue;
    // An unchanged game was checked after the turn before.
    if (!play(g, board, a.data, restarts)) continue;
    if (sound) fuzzgame::checkSound(g);
    fuzzgame::checkSync(g);
  }
  return 0;
}
