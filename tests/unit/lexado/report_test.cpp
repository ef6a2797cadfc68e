// What the rules report reaches the Log their caller hands in, one line a
// call, in the text the server's log has always shown. Client text comes
// through raw: escaping it is the log's business.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "helpers.h"

namespace lexado {
namespace {

using test::move;

// One row of the table: turn makes a single call on a prepared game and passes the log on, and
// lines holds the exact text that call must report, in order. Empty lines mean the call must stay
// silent.
struct Report {
  const char* name;
  std::function<void(Game&, const Log&)> turn;
  std::vector<std::string> lines;
};

TEST(Reports, ArriveInTheGivenLog) {
  // Built by count, because a plain "\0" literal would convert to an empty string. An empty store
  // slot has code 0 and shows up as this byte in the reports.
  const std::string NUL(1, '\0');
  const Report cases[] = {
      {"a move sends the partner's pending letter home",
       [](Game& g, const Log& log) {
         // A move names a store as -(player + 1) plus the slot, so {-1, 3} is this A. The
         // partner's K on [4, 4] has to go home to slot 0 first, which is why the two
         // doRemoveFromBoard lines precede those of doMoveToBoard.
         g.Stores[0][3] = U'A';
         g.Boards[1][4][4] = U'K';
         g.DoMove({0, move({-1, 3}, {4, 4})}, log);
       },
       {R"(doRemoveFromBoard start: {"Type":"b","Idx":1,"Pos":[4,4],"Letter":"K"})"
        R"( to {"Type":"s","Idx":1,"Pos":[2,0],"Letter":""})",
        R"(doRemoveFromBoard Actions: [{"Action":"Reset","Type":"b","Idx":1,"Pos":[4,4],"Letter":" "},)"
        R"({"Action":"Set","Type":"s","Idx":1,"Pos":[2,0],"Letter":"K"}] [{Reset b 1 [4 4]  } {Set s 1 [2 0] K}])",
        R"(doMoveToBoard (start) from: {"Type":"s","Idx":0,"Pos":[1,3],"Letter":"A"})"
        R"( to: {"Type":"b","Idx":0,"Pos":[4,4],"Letter":" "})",
        R"(doMoveToBoard Actions: [{"Action":"Reset","Type":"s","Idx":0,"Pos":[1,3],"Letter":""},)"
        R"({"Action":"Set","Type":"b","Idx":0,"Pos":[4,4],"Letter":"A"}] [{Reset s 0 [1 3] )" +
            NUL + "} {Set b 0 [4 4] A}]"}},
      {"a real letter takes the joker's place",
       [](Game& g, const Log& log) {
         g.Stores[0][2] = U'A';
         // Lower case marks a joker standing for that letter. The real A matches it, so the square
         // gets the capital and slot 2 gets the joker back as a space.
         g.Boards[MainBoard][7][7] = U'a';
         g.DoMove({0, move({-1, 2}, {7, 7})}, log);
       },
       {R"(doJokerExchange start: {"Type":"s","Idx":0,"Pos":[1,2],"Letter":"A"})"
        R"( with: {"Type":"b","Idx":2,"Pos":[7,7],"Letter":"a"})",
        R"(doJokerexchange Actions: [{"Action":"Set","Type":"b","Idx":2,"Pos":[7,7],"Letter":"A"},)"
        R"({"Action":"Set","Type":"s","Idx":0,"Pos":[1,2],"Letter":" "}])"}},
      {"a refused move names what it found",
       [](Game& g, const Log& log) { g.DoMove({0, move({-1, 4}, {7, 7})}, log); },
       {"DoMove: Can't move from letter: " + NUL}},
      {"a blank cannot leave the board",
       [](Game& g, const Log& log) {
         g.Boards[0][6][6] = Space;
         g.DoMove({0, move({6, 6}, {7, 7})}, log);
       },
       {"DoMove: Can't move blank from  board!"}},
      {"a result that is no line",
       [](Game& g, const Log& log) {
         // The A covers the start square, so it is the line check that refuses this first turn.
         g.Boards[0][7][7] = U'A';
         g.Boards[0][8][8] = U'B';
         g.DoResultRequest(log);
       },
       {"Die Buchstaben liegen nicht in einer Linie!"}},
      {"an empty turn is no failure to report",
       [](Game& g, const Log& log) {
         // On a first turn the same empty board would be refused for the uncovered start square
         // instead.
         g.First = false;
         g.DoResultRequest(log);
       },
       {}},
      {"an accepted vote",
       [](Game& g, const Log& log) {
         // Client 1 votes on the result of player 0, whose points rise from 0 to 10, hence Total:
         // [10 0].
         g.LastResult = std::make_shared<Result>(Result{0, 10, 0, {{"AB", 10}}});
         g.DoVoteRound({1, R"({"type":"vote_round","vote":true})"}, log);
       },
       {"Vote_Round LastResult: &{0 10 0 [{AB 10}]}", "Client: 1(ben)-> VOTE (true) Total: [10 0]"}},
      {"a stored game that cannot be read",
       [](Game& g, const Log& log) { g.SetGame(R"({"Active":"x"})", log); },
       {"Failed to unmarshal game from db: cannot unmarshal string into value of type int64"}},
      {"a turn without a readable type", [](Game&, const Log& log) { GetActionType("[1]", log); },
       {"GetActionType Error: cannot unmarshal array into value of type object"}},
  };
  for (const Report& c : cases) {
    Game g = test::emptyGame(true);
    std::vector<std::string> lines;
    c.turn(g, [&](std::string line) { lines.push_back(std::move(line)); });
    // Comparing whole lists also catches extra, missing or reordered lines.
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

}  // namespace
}  // namespace lexado
