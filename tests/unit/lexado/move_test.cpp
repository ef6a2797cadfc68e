// The move interpreter: display actions, the two side rules, and refusals.
#include <gtest/gtest.h>

#include <limits>

#include "helpers.h"

namespace lexado {
namespace {

using test::act;
using test::lay;
using test::move;

// Built by count, because a string made from the literal "\0" would be empty. It is the letter
// shown for an emptied store slot, whereas an emptied board square shows a space.
const std::string NUL(1, '\0');

// Base of the move tests; gtest makes a fresh object for each, so moves do not leak from one into
// another. Player 0 holds an A in slots 2 and 3 and a blank in slot 5. Player 1 fills slots 0 and
// 1, so the first free slot there is 2, on which later tests rely.
class Moves : public ::testing::Test {
 protected:
  void SetUp() override {
    g = test::emptyGame(true);
    g.Stores[0][2] = U'A';
    g.Stores[0][3] = U'A';
    g.Stores[0][5] = Space;
    g.Stores[1][0] = U'X';
    g.Stores[1][1] = U'Y';
  }
  // Plays one message for the given player, whose number also selects the board and the store.
  Actions by(int board, const std::string& msg) { return g.DoMove({board, msg}); }
  Game g;
};

TEST_F(Moves, StoreToBoard) {
  Actions a = by(0, move({-1, 3}, {7, 7}));
  // The display list is compared in order: first the source is cleared, then the target set. The
  // -1 that marks the store in the message appears as 1 in the action.
  EXPECT_EQ(a, (Actions{act("Reset", "s", 0, 1, 3, NUL), act("Set", "b", 0, 7, 7, "A")}));
  EXPECT_EQ(g.Stores[0][3], 0);
  EXPECT_EQ(g.Boards[0][7][7], U'A');
  // The letter is pending on the player's own board; board 2, the main board, does not have it
  // yet.
  EXPECT_EQ(g.Boards[2][7][7], Space);
  // In JSON the zero letter of the cleared slot is written as an empty string.
  EXPECT_EQ(MarshalActions(a), R"([{"Action":"Reset","Type":"s","Idx":0,"Pos":[1,3],"Letter":""},)"
                               R"({"Action":"Set","Type":"b","Idx":0,"Pos":[7,7],"Letter":"A"}])");
}

TEST_F(Moves, BoardBackToStoreAndAcrossTheBoard) {
  by(0, move({-1, 3}, {7, 7}));
  Actions a = by(0, move({7, 7}, {7, 8}));
  EXPECT_EQ(a, (Actions{act("Reset", "b", 0, 7, 7, " "), act("Set", "b", 0, 7, 8, "A")}));
  a = by(0, move({7, 8}, {-1, 9}));
  EXPECT_EQ(a, (Actions{act("Reset", "b", 0, 7, 8, " "), act("Set", "s", 0, 1, 9, "A")}));
  EXPECT_EQ(g.Boards[0][7][8], Space);
  EXPECT_EQ(g.Stores[0][9], U'A');
}

TEST_F(Moves, BlankBecomesJokerAndComesBackBlank) {
  Actions a = by(0, move({-1, 5}, {7, 8}, "e"));
  // The blank lands as a lower-case letter, which is how a joker is told from a real tile on the
  // board.
  EXPECT_EQ(a, (Actions{act("Reset", "s", 0, 1, 5, NUL), act("Set", "b", 0, 7, 8, "e")}));
  EXPECT_EQ(g.Boards[0][7][8], U'e');
  // No joker text is needed on the way back: the lower-case letter itself says that the slot must
  // get a blank.
  a = by(0, move({7, 8}, {-1, 10}));
  EXPECT_EQ(a, (Actions{act("Reset", "b", 0, 7, 8, " "), act("Set", "s", 0, 1, 10, " ")}));
  EXPECT_EQ(g.Stores[0][10], Space);
}

TEST_F(Moves, NegativeSlotNumbersNameTheSameSlot) {
  Actions a = by(0, move({-1, -3}, {7, 7}));
  EXPECT_EQ(a.at(0), act("Reset", "s", 0, 1, 3, NUL));
  // The store number is only shown, as its absolute value.
  a = by(0, move({7, 7}, {-5, -4}));
  // Store -5 is shown as 5 but chooses nothing: the A still lands in the store of player 0, in
  // slot 4.
  EXPECT_EQ(a.at(1), act("Set", "s", 0, 5, 4, "A"));
  EXPECT_EQ(g.Stores[0][4], U'A');
}

TEST_F(Moves, PendingLetterOfTheOtherPlayerGoesHome) {
  g.Boards[1][4][4] = U'K';
  g.Boards[1][4][5] = U'k';  // a joker
  Actions a = by(0, move({-1, 3}, {4, 4}));
  // The square is freed before the own letter is laid. The K goes to the first free slot of player
  // 1, number 2, and the first number of its position is 2 where the store of player 0 shows 1.
  EXPECT_EQ(a, (Actions{act("Reset", "b", 1, 4, 4, " "), act("Set", "s", 1, 2, 2, "K"),
                        act("Reset", "s", 0, 1, 3, NUL), act("Set", "b", 0, 4, 4, "A")}));
  EXPECT_EQ(g.Boards[1][4][4], Space);
  EXPECT_EQ(g.Stores[1][2], U'K');

  a = by(0, move({-1, 2}, {4, 5}));
  // Slot 2 now holds the K, so this letter takes slot 3, and being a joker it returns as a blank.
  EXPECT_EQ(a.at(1), act("Set", "s", 1, 2, 3, " "));
  EXPECT_EQ(g.Stores[1][3], Space);
}

TEST_F(Moves, RealLetterReplacesMatchingJokerOnTheMainBoard) {
  g.Boards[2][7][7] = U'a';
  Actions a = by(0, move({-1, 2}, {7, 7}));
  // There is no Reset here: the slot that gave the A receives the blank in the same exchange, so
  // one Set each for board and store tells it all.
  EXPECT_EQ(a, (Actions{act("Set", "b", 2, 7, 7, "A"), act("Set", "s", 0, 1, 2, " ")}));
  EXPECT_EQ(g.Boards[2][7][7], U'A');
  EXPECT_EQ(g.Stores[0][2], Space);
  EXPECT_EQ(g.Boards[0][7][7], Space);
}

// The exchange works from the store alone; a matching A already lying on the own board is refused.
TEST_F(Moves, JokerExchangeFromTheOwnBoardChangesNothing) {
  g.Boards[2][7][7] = U'a';
  g.Boards[0][6][6] = U'A';
  const Game before = g;
  EXPECT_TRUE(by(0, move({6, 6}, {7, 7})).empty());
  EXPECT_EQ(g, before);
}

TEST_F(Moves, UndecodableMoveIsSquareZeroToItself) {
  // Without this letter the move could be refused merely because square [0,0] is empty. With it,
  // the unread places, both left at zero, must be refused as a move onto itself.
  g.Boards[0][0][0] = U'B';
  const Game before = g;
  for (const char* msg : {"", "[1,2]", "{}", R"({"from":"x","to":{}})"}) {
    EXPECT_TRUE(by(0, msg).empty()) << msg;
    EXPECT_EQ(g, before) << msg;
  }
}

// Moves that must be refused without changing anything.
struct Refusal {
  // Becomes the test's name, so it must be unique and made of characters gtest allows.
  const char* name;
  // Kept apart from the message, since some cases pass a player number that does not exist.
  int board;
  std::string msg;
};

// Uses WithParamInterface because Moves already derives from Test; TestWithParam would bring in
// that base a second time.
class Refused : public Moves, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refused, LeavesTheGameAlone) {
  // Added on top of SetUp so that the cases have an own letter, a main letter, an unlike joker and
  // a full slot to run into.
  g.Boards[0][1][1] = U'Q';
  g.Boards[2][3][3] = U'Z';
  g.Boards[2][3][4] = U'b';  // a joker that does not match
  g.Stores[0][7] = U'E';
  const Game before = g;
  EXPECT_TRUE(by(GetParam().board, GetParam().msg).empty());
  // Compares the whole game, so a move that is refused halfway, after taking the letter, shows up
  // as well.
  EXPECT_EQ(g, before);
}

const auto big = std::numeric_limits<std::int64_t>::max();
// The absolute value of this number does not fit in 64 bits, so turning negative slots positive
// must cope with it.
const auto small = std::numeric_limits<std::int64_t>::min();

// The outer cases sit right at the limits: lines and positions end at 14, slots at 17, and -18
// counts as 18. Of the joker cases, a missing text, a space, a digit, ß and é are all refused on
// the board.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refused,
    ::testing::Values(
        Refusal{"EmptySlot", 0, move({-1, 0}, {7, 7})}, Refusal{"EmptySquare", 0, move({7, 7}, {7, 8})},
        Refusal{"FromLineOutside", 0, move({15, 0}, {7, 7})},
        Refusal{"FromPositionOutside", 0, move({0, 15}, {7, 7})},
        Refusal{"FromPositionNegative", 0, move({1, -1}, {7, 7})},
        Refusal{"FromSlotOutside", 0, move({-1, 18}, {7, 7})},
        Refusal{"FromSlotOutsideNegative", 0, move({-1, -18}, {7, 7})},
        Refusal{"FromHugeSlot", 0, move({-1, small}, {7, 7})},
        Refusal{"FromHugeStore", 0, "{\"from\":[" + std::to_string(small) + ",2],\"to\":[7,7]}"},
        Refusal{"ToLineOutside", 0, move({-1, 2}, {15, 7})},
        Refusal{"ToPositionOutside", 0, move({-1, 2}, {7, big})},
        Refusal{"ToSlotOutside", 0, move({1, 1}, {-1, 18})},
        Refusal{"BoardIdNegative", -1, move({-1, 2}, {7, 7})},
        Refusal{"BoardIdTwo", 2, move({-1, 2}, {7, 7})}, Refusal{"OntoOwnLetter", 0, move({-1, 2}, {1, 1})},
        Refusal{"OntoSameSquare", 0, move({1, 1}, {1, 1})}, Refusal{"OntoFullSlot", 0, move({1, 1}, {-1, 7})},
        Refusal{"OntoSameSlot", 0, move({-1, 7}, {-1, 7})},
        Refusal{"OntoMainLetter", 0, move({-1, 2}, {3, 3})},
        Refusal{"OntoOtherJoker", 0, move({-1, 2}, {3, 4})},
        Refusal{"JokerOntoMainLetter", 0, move({-1, 5}, {3, 3}, "z")},
        Refusal{"BlankWithoutJoker", 0, move({-1, 5}, {7, 7})},
        Refusal{"BlankWithSpaceJoker", 0, move({-1, 5}, {7, 7}, " ")},
        Refusal{"BlankWithDigitJoker", 0, move({-1, 5}, {7, 7}, "1")},
        Refusal{"BlankWithEszettJoker", 0, move({-1, 5}, {7, 7}, "ß")},
        Refusal{"BlankWithAccentJoker", 0, move({-1, 5}, {7, 7}, "é")},
        Refusal{"FloatPlace", 0, R"({"from":[-1,2.5],"to":[7,7]})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Moves, RefusedJokerMoveLeavesTheBlankABlank) {
  g.Boards[0][7][7] = U'Q';
  // The own Q blocks the square. The blank must not have become an e by the time the move is
  // refused.
  EXPECT_TRUE(by(0, move({-1, 5}, {7, 7}, "e")).empty());
  EXPECT_EQ(g.Stores[0][5], Space);
  // A blank moved within the store stays a blank whatever the joker text.
  EXPECT_EQ(by(0, move({-1, 5}, {-1, 6}, "e")).at(1), act("Set", "s", 0, 1, 6, " "));
  // Even ß, which is refused for a move to the board, is ignored here.
  EXPECT_EQ(by(0, move({-1, 6}, {-1, 5}, "ß")).at(1), act("Set", "s", 0, 1, 5, " "));
}

TEST_F(Moves, FullStoreOfTheOtherPlayerRefusesTheMove) {
  // With all slots taken, the pending K has nowhere to go, so the move is refused before the K is
  // lifted.
  g.Stores[1].fill(U'E');
  g.Boards[1][4][4] = U'K';
  const Game before = g;
  EXPECT_TRUE(by(0, move({-1, 3}, {4, 4})).empty());
  EXPECT_EQ(g, before);
  // Frees the last slot. The K is still on its square after the refusal, so the same move now
  // sends it to slot 17.
  g.Stores[1][17] = 0;
  EXPECT_EQ(by(0, move({-1, 3}, {4, 4})).at(1), act("Set", "s", 1, 2, 17, "K"));
}

struct JokerCase {
  std::string joker;
  // The lower-case letter expected on the board.
  Rune lands;
};

class JokerText : public Moves, public ::testing::WithParamInterface<JokerCase> {};

TEST_P(JokerText, FirstCharacterInLowerCase) {
  Actions a = by(0, move({-1, 5}, {7, 7}, GetParam().joker));
  // Ends the test on a refused move, since a[1] is read below.
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(g.Boards[0][7][7], GetParam().lands);
  EXPECT_EQ(a[1].Letter, RuneText(GetParam().lands));
  // A joker counts no points, whichever letter it stands for.
  EXPECT_EQ(letterValue(GetParam().lands, 7, 7, true, 1).points, 0);
}

// "Über" shows that the rest of the text is dropped, and the last case sends the letter as a JSON
// escape that the move reader has to decode first.
INSTANTIATE_TEST_SUITE_P(Cases, JokerText,
                         ::testing::Values(JokerCase{"e", U'e'}, JokerCase{"E", U'e'}, JokerCase{"Ä", U'ä'},
                                           JokerCase{"ä", U'ä'}, JokerCase{"Ö", U'ö'},
                                           JokerCase{"Über", U'ü'}, JokerCase{"\\u00dc", U'ü'}));

TEST(CaseMapping, UmlautsAndWords) {
  EXPECT_EQ(ToUpper(U'ä'), U'Ä');
  EXPECT_EQ(ToUpper(U'ö'), U'Ö');
  EXPECT_EQ(ToLower(U'Ü'), U'ü');
  EXPECT_TRUE(IsLower(U'ü'));
  EXPECT_FALSE(IsLower(U'Ü'));
  EXPECT_FALSE(IsLower(Space));
  EXPECT_EQ(UpperText("hÄuser"), "HÄUSER");
  // Values that are no characters pass through unchanged.
  EXPECT_EQ(ToUpper(-5), -5);
  // One past the last code point, 0x10FFFF, so it is written as the replacement character.
  EXPECT_EQ(RuneText(0x110000), "\uFFFD");
  // The bad byte turns into one replacement and does not take the letter behind it along.
  EXPECT_EQ(Runes("a\xffÖ"), (std::vector<Rune>{U'a', 0xFFFD, U'Ö'}));
}

TEST(ActionType, ReadsTypeOrGivesWhatWasRead) {
  // The key is matched in any case, but the value keeps its own. A second type of the wrong kind
  // leaves the first in place, and broken text gives an empty type.
  struct {
    std::string msg, type;
  } cases[] = {
      {R"({"type":"move_piece","from":[1,2]})", "move_piece"},
      {R"({"TYPE":"vote_round"})", "vote_round"},
      {R"({"type":"Move_Piece"})", "Move_Piece"},
      {R"({"type":5})", ""},
      {R"({"type":"x","type":7})", "x"},
      {R"([1,2])", ""},
      {"", ""},
      {"{\"type\":", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetActionType(c.msg), c.type) << c.msg;
}

// A turn is read once for all its members; each must come out as if read
// on its own, so a bad member spoils only itself.
TEST(ReadTurn, EachMemberAsIfReadAlone) {
  using Place = std::array<std::int64_t, 2>;
  struct {
    std::string msg;
    std::string type;
    // Whether TypeError must be filled; its wording is not compared.
    bool typeError;
    bool vote;
    // Places start as {0, 0}, so [1,"x"] comes out as {1, 0}: the 1 was read before the fault and
    // the second number was not.
    Place from, to;
    std::string joker;
  } cases[] = {
      {R"({"type":"move_piece","joker":"e","from":[-1,3],"to":[7,7]})", "move_piece", false, false, {-1, 3}, {7, 7}, "e"},
      // A bad place keeps what could be read and leaves type and vote alone.
      {R"({"from":[1,"x"],"type":"vote_round","vote":true})", "vote_round", false, true, {1, 0}, {0, 0}, ""},
      {R"({"type":"move_piece","from":"x","to":[2,3]})", "move_piece", false, false, {0, 0}, {2, 3}, ""},
      // A vote of the wrong type is a "no", even when a later key says yes.
      {R"({"vote":"yes","vote":true,"type":"vote_round"})", "vote_round", false, false, {0, 0}, {0, 0}, ""},
      {R"({"type":7,"vote":true})", "", true, true, {0, 0}, {0, 0}, ""},
      {R"({"Type":"x","VOTE":true,"From":[4,5]})", "x", false, true, {4, 5}, {0, 0}, ""},
      {R"({"joker":5,"type":"move_piece","vote":true})", "move_piece", false, true, {0, 0}, {0, 0}, ""},
      // No object at all: nothing is read, and type and vote say why.
      {R"([1,2])", "", true, false, {0, 0}, {0, 0}, ""},
      {"null", "", false, false, {0, 0}, {0, 0}, ""},
  };
  for (const auto& c : cases) {
    // One call fills all members, so a fault in one that disturbed another shows in the
    // comparisons below.
    Turn t = ReadTurn(c.msg);
    EXPECT_EQ(t.Type, c.type) << c.msg;
    EXPECT_EQ(!t.TypeError.empty(), c.typeError) << c.msg;
    EXPECT_EQ(t.Vote, c.vote) << c.msg;
    EXPECT_EQ(t.From, c.from) << c.msg;
    EXPECT_EQ(t.To, c.to) << c.msg;
    EXPECT_EQ(t.Joker, c.joker) << c.msg;
  }
}

}  // namespace
}  // namespace lexado
