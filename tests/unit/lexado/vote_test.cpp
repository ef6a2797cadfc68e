// Votes, refills, restartability, standings and names.
#include <gtest/gtest.h>

#include "helpers.h"

namespace lexado {
namespace {

using test::emptyGame;
using test::lay;

// Only a message that parses and whose vote is the boolean true accepts;
// NoAcceptanceChangesNothing lists ways to miss that.
const char* YES = R"({"type":"vote_round","vote":true})";
const char* NO = R"({"type":"vote_round","vote":false})";

// Player 1 is active with a waiting result of 10 for HAUS on its own board.
class Vote : public ::testing::Test {
 protected:
  // gtest skips the test body when an ASSERT fails here, so each test can rely on the waiting
  // result.
  void SetUp() override {
    g = emptyGame(true);
    g.Active = 1;
    lay(g, 1, 7, 5, "HAUS");
    // Slots 0 to 4 are taken, so a refill starts at slot 5. The sack runs from A to T, and
    // replacing the four letters of HAUS leaves 16 of its 20 codes.
    for (int i = 0; i < 5; ++i) g.Stores[1][i] = U'E';
    for (int i = 0; i < 20; ++i) g.Sack.push_back(U'A' + i);
    auto [r, err] = g.DoResultRequest();
    ASSERT_EQ(err, "");
    ASSERT_EQ(r.Total, 10);
  }
  Game g;
};

TEST_F(Vote, AcceptBooksPointsFixesLettersRefillsAndPassesTheTurn) {
  // Acceptance clears LastResult, so the pointer is kept first to compare with the one in the
  // answer.
  auto waiting = g.LastResult;
  VoteAnswer v = g.DoVoteRound({0, YES});
  EXPECT_EQ(v.result, waiting);
  // The points go to active player 1 although board 0 sent the vote.
  EXPECT_EQ(g.Points, (std::array<std::int64_t, 2>{0, 10}));
  // The sack's last code goes to slot 5, the one before it to slot 6, ...
  EXPECT_EQ(g.Stores[1][5], U'T');
  EXPECT_EQ(g.Stores[1][6], U'S');
  EXPECT_EQ(g.Stores[1][7], U'R');
  EXPECT_EQ(g.Stores[1][8], U'Q');
  EXPECT_EQ(g.Stores[1][9], 0);
  EXPECT_EQ(g.Sack.size(), 16u);
  EXPECT_EQ(g.Boards[2][7][5], U'H');
  EXPECT_EQ(g.Boards[2][7][8], U'S');
  for (const auto& line : g.Boards[1])
    for (Rune r : line) ASSERT_EQ(r, Space);
  EXPECT_EQ(g.Active, 0);
  EXPECT_FALSE(g.First);
  EXPECT_EQ(g.LastResult, nullptr);
  EXPECT_EQ(v.text, "Client: 0(anna)-> VOTE (true) Total: [0 10]");
}

TEST_F(Vote, ShortSackLeavesSlotsEmpty) {
  // Three codes for four laid letters: slot 8 stays 0 and the vote still goes through.
  g.Sack = {U'X', U'Y', U'Z'};
  g.DoVoteRound({1, YES});
  EXPECT_EQ(g.Stores[1][5], U'Z');
  EXPECT_EQ(g.Stores[1][6], U'Y');
  EXPECT_EQ(g.Stores[1][7], U'X');
  for (int i = 8; i < StoreSize; ++i) EXPECT_EQ(g.Stores[1][i], 0) << i;
  EXPECT_TRUE(g.Sack.empty());
}

TEST_F(Vote, LowestEmptySlotsFillFirst) {
  g.Stores[1] = {};
  // A refill replaces the four laid letters and doesn't top the store up: gaps 0, 1, 2 and 4 are
  // filled around slot 3, while 5 to 8 stay empty.
  for (int i : {3, 9, 10, 15, 17}) g.Stores[1][i] = U'E';
  g.DoVoteRound({1, YES});
  for (int i : {0, 1, 2, 4}) EXPECT_NE(g.Stores[1][i], 0) << i;
  for (int i : {5, 6, 7, 8}) EXPECT_EQ(g.Stores[1][i], 0) << i;
  EXPECT_EQ(g.Sack.size(), 16u);
}

TEST_F(Vote, NoAcceptanceChangesNothing) {
  struct {
    int board;
    std::string msg, text;
  } cases[] = {
      {0, NO, "Client: 0(anna)-> VOTE (false) Total: [0 0]"},
      {1, R"({"type":"vote_round"})", "Client: 1(ben)-> VOTE (false) Total: [0 0]"},
      {1, R"({"vote":"yes"})", "Client: 1(ben)-> VOTE (false) Total: [0 0]"},
      {1, R"({"vote":true,"vote":3})", "Client: 1(ben)-> VOTE (false) Total: [0 0]"},
      {1, "not json", "Client: 1(ben)-> VOTE (false) Total: [0 0]"},
      {-1, NO, "Client: -1(Server)-> VOTE (false) Total: [0 0]"},
      {7, NO, "Client: 7()-> VOTE (false) Total: [0 0]"},
  };
  // Taken once before the loop, so a change made by one case would also show in those after it.
  const Game before = g;
  for (const auto& c : cases) {
    VoteAnswer v = g.DoVoteRound({c.board, c.msg});
    EXPECT_EQ(v.result, nullptr) << c.msg;
    EXPECT_EQ(v.text, c.text) << c.msg;
    EXPECT_EQ(g, before) << c.msg;
  }
}

TEST_F(Vote, TrueWithoutAWaitingResultChangesNothing) {
  // The text echoes the vote as read, so it says true even though nothing is booked.
  g.LastResult.reset();
  const Game before = g;
  VoteAnswer v = g.DoVoteRound({1, YES});
  EXPECT_EQ(v.result, nullptr);
  EXPECT_EQ(v.text, "Client: 1(ben)-> VOTE (true) Total: [0 0]");
  EXPECT_EQ(g, before);
}

TEST(Restartable, SackOrMoreThanFourStoreLetters) {
  Game g = emptyGame();
  g.Sack = {U'A'};
  EXPECT_TRUE(g.isRestartable());
  g.Sack.clear();
  EXPECT_FALSE(g.isRestartable());
  // Two letters in each store make four, one too few; the Space in slot 17 is the fifth, so jokers
  // count here.
  for (int i = 0; i < 4; ++i) g.Stores[i % 2][i] = U'E';
  EXPECT_FALSE(g.isRestartable());
  g.Stores[1][17] = Space;
  EXPECT_TRUE(g.isRestartable());
  EXPECT_TRUE(g.NewSyncMessage("x").restartable);
}

TEST(Standings, StoreLettersAreTakenOff) {
  Game g = emptyGame();
  g.Points = {30, 20};
  g.Stores[0][0] = U'Q';
  g.Stores[0][4] = Space;
  g.Stores[1][2] = U'E';
  g.Stores[1][9] = U'E';
  g.Stores[1][10] = U'e';  // a joker counts nothing
  const Game before = g;
  EXPECT_EQ(g.DoRequestEnd(), (std::array<std::int64_t, 2>{20, 18}));
  EXPECT_EQ(g, before);
  // Nothing stops at zero: the same letters, worth 10 and 2, now give negative standings.
  g.Points = {0, 0};
  EXPECT_EQ(g.DoRequestEnd(), (std::array<std::int64_t, 2>{-10, -2}));
}

TEST(ClientName, ByIndex) {
  Game g = emptyGame();
  struct {
    int idx;
    const char* name;
  } cases[] = {{-1, "Server"}, {-100, "Server"}, {0, "anna"}, {1, "ben"}, {2, ""}, {1000000, ""}};
  for (const auto& c : cases) EXPECT_EQ(g.GetClientName(c.idx), c.name) << c.idx;
}

}  // namespace
}  // namespace lexado
