// Tables, the deal, and the JSON and text forms of a game.
#include <gtest/gtest.h>

#include <sstream>

#include "helpers.h"

namespace lexado {
namespace {

using test::emptyGame;
using test::lay;

TEST(Tables, FullTileSetAndSymmetricSquares) {
  EXPECT_EQ(values.size(), 30u);
  // Two stores of 9 and the 101 letters left in the sack after a deal add up to these 119, the two
  // jokers included.
  EXPECT_EQ(playLETTERS.size(), 119u);
  EXPECT_EQ(std::count(playLETTERS.begin(), playLETTERS.end(), Space), 2);
  EXPECT_EQ(values.at(U'Ä').value, 6);
  EXPECT_EQ(values.at(U'Ö').value, 8);
  EXPECT_EQ(values.at(U'Ü').value, 5);
  for (int x = 0; x < BoardSize; ++x)
    for (int y = 0; y < BoardSize; ++y) {
      // Mirroring at the diagonal and at both middle lines, where index i goes to 14 - i. A single
      // mistyped square off all these axes breaks at least one of the comparisons.
      EXPECT_EQ(fieldtype[x][y], fieldtype[y][x]) << x << "," << y;
      EXPECT_EQ(fieldtype[x][y], fieldtype[14 - x][y]) << x << "," << y;
      EXPECT_EQ(fieldtype[x][y], fieldtype[x][14 - y]) << x << "," << y;
    }
  // The start square is of the double-word type: letterValue gives it a word factor of 2.
  EXPECT_EQ(fieldtype[7][7], 1);
}

TEST(Sack, PopTakesLastAndGivesZeroWhenEmpty) {
  Sack s{U'A', U'B'};
  EXPECT_EQ(s.pop(), U'B');
  EXPECT_EQ(s.pop(), U'A');
  // Code 0 is also what an empty store slot holds, so it cannot be mistaken for a joker, which is
  // Space.
  EXPECT_EQ(s.pop(), 0);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(repeatRune(U'E', 3), (std::vector<Rune>{U'E', U'E', U'E'}));
  EXPECT_TRUE(repeatRune(U'E', 0).empty());
  // A negative count must be treated like zero and not be converted to a huge unsigned size.
  EXPECT_TRUE(repeatRune(U'E', -2).empty());
}

TEST(NewGame, DealsNineEachFromTheFullSet) {
  Game g = NewGame({"anna", "ben"});
  EXPECT_EQ(g.Clients, (std::array<std::string, 2>{"anna", "ben"}));
  // 119 letters less 9 for each of the two players.
  EXPECT_EQ(g.Sack.size(), 101u);
  for (const auto& store : g.Stores)
    for (int i = 0; i < StoreSize; ++i) {
      if (i < STORELETTERS) {
        EXPECT_NE(store[i], 0) << i;
      } else {
        // Empty means two different things here: a free store slot is 0, because Space there is a
        // joker, while a free board square is Space.
        EXPECT_EQ(store[i], 0) << i;
      }
    }
  for (const auto& board : g.Boards)
    for (const auto& line : board)
      for (Rune r : line) ASSERT_EQ(r, Space);
  EXPECT_TRUE(g.First);
  EXPECT_EQ(g.Points, (std::array<std::int64_t, 2>{0, 0}));
  // The starting player is drawn at random, so only the range can be checked.
  EXPECT_TRUE(g.Active == 0 || g.Active == 1);
  EXPECT_EQ(g.LastResult, nullptr);
  EXPECT_EQ(test::tiles(g), test::fullSet());
}

// ---------------------------------------------------------------- lines

LetterLine lineOf(std::u32string_view s) {
  // The text must have at least 15 characters, since s[y] is read without a length check. Anything
  // after the fifteenth is ignored.
  LetterLine l;
  for (std::size_t y = 0; y < l.size(); ++y) l[y] = static_cast<Rune>(s[y]);
  return l;
}

// The json text includes its quotes, as MarshalJSON writes them and UnmarshalJSON expects them.
struct LineCase {
  std::u32string line;  // 15 characters
  std::string json;
};

class LineEncoding : public ::testing::TestWithParam<LineCase> {};

// Both directions are checked against the same text, so a matching mistake in writer and reader
// cannot cancel out. An empty error text means success.
TEST_P(LineEncoding, WritesAndReadsBack) {
  LetterLine l = lineOf(GetParam().line);
  ASSERT_EQ(l.MarshalJSON(), GetParam().json);
  LetterLine back;
  ASSERT_EQ(back.UnmarshalJSON({GetParam().json, jsonio::Kind::String}), "");
  EXPECT_EQ(back, l);
}

// Runs of two or more spaces are written as their length, so A, 2 spaces, B, 9 spaces, C, D
// becomes A2B9CD. A single space stays a space, as in "A B12", and a line of nothing but spaces
// becomes an empty string instead of 15.
INSTANTIATE_TEST_SUITE_P(
    Lines, LineEncoding,
    ::testing::Values(LineCase{U"               ", R"("")"}, LineCase{U"       A       ", R"("7A7")"},
                      LineCase{U"HAUS           ", R"("HAUS11")"}, LineCase{U"A B            ", R"("A B12")"},
                      LineCase{U"ABCDEFGHIJKLMNO", R"("ABCDEFGHIJKLMNO")"},
                      LineCase{U"A              ", R"("A14")"}, LineCase{U"              A", R"("14A")"},
                      LineCase{U"A  B         CD", R"("A2B9CD")"},
                      LineCase{U"ÄÖÜe           ", "\"ÄÖÜe11\""}));

// Letters of every UTF-8 length, and a value that is no character at all,
// written as the replacement character.
TEST(LineEncodingWide, EveryUtf8LengthAndInvalidRunes) {
  LetterLine l = lineOf(U"\u00e4\u20ac\U0001F600              ");
  // One past the last code point, 0x10FFFF, and below it a surrogate, which UTF-8 cannot encode
  // either.
  l[3] = 0x110000;
  l[4] = 0xD800;
  // Three letters and two replacement characters take five squares, so the remaining run is 10.
  // Squares are counted in characters, not in bytes.
  EXPECT_EQ(l.MarshalJSON(), "\"\u00e4\u20ac\U0001F600\ufffd\ufffd10\"");
}

TEST(LineDecoding, DigitRunsExpandToSpaces) {
  LetterLine l;
  // A run of 0 adds nothing: A, no space, B and 13 spaces make 15.
  ASSERT_EQ(l.UnmarshalJSON({R"("A0B13")", jsonio::Kind::String}), "");
  EXPECT_EQ(l, lineOf(U"AB             "));
  // Escaped letters are read like plain ones.
  ASSERT_EQ(l.UnmarshalJSON({R"("\u00c414")", jsonio::Kind::String}), "");
  // The escape takes exactly four hex digits, so 00c4 is the letter and the 14 after it is the
  // run.
  EXPECT_EQ(l, lineOf(U"Ä              "));
}

TEST(LineDecoding, WrongLengthNamesTheExpandedText) {
  struct {
    std::string json, err;
  } cases[] = {
      {R"("16")", "Invalid line: <" + std::string(16, ' ') + ">"},
      {R"("7A8")", "Invalid line: <" + std::string(7, ' ') + "A" + std::string(8, ' ') + ">"},
      {R"("ABC")", "Invalid line: <ABC>"},
      {R"("14")", "Invalid line: <" + std::string(14, ' ') + ">"},
  };
  for (const auto& c : cases) {
    // Filled with X beforehand, so that a partly written line would show. The inputs expand to 16,
    // 16, 3 and 14 characters.
    LetterLine l = lineOf(U"XXXXXXXXXXXXXXX");
    EXPECT_EQ(l.UnmarshalJSON({c.json, jsonio::Kind::String}), c.err) << c.json;
    EXPECT_EQ(l, lineOf(U"XXXXXXXXXXXXXXX")) << "a failed read changes nothing";
  }
}

TEST(LineDecoding, HugeRunFailsWithBoundedText) {
  LetterLine l;
  // The number is too large for 64 bits. The reader must neither let it wrap round to a plausible
  // length nor expand it in full, yet it still has to answer with the usual error, cut to a
  // bounded size.
  jsonio::Err e = l.UnmarshalJSON({R"("99999999999999999999999")", jsonio::Kind::String});
  ASSERT_EQ(e.rfind("Invalid line: <", 0), 0u);
  EXPECT_LT(e.size(), 2000u);
}

TEST(LineDecoding, NoStringIsAnError) {
  LetterLine l = lineOf(U"XXXXXXXXXXXXXXX");
  EXPECT_NE(l.UnmarshalJSON({"5", jsonio::Kind::Number}), "");
  // A null is accepted and leaves the line as it was, whereas a number is an error.
  EXPECT_EQ(l.UnmarshalJSON({"null", jsonio::Kind::Null}), "");
  EXPECT_EQ(l, lineOf(U"XXXXXXXXXXXXXXX"));
}

// --------------------------------------------------------------- stores

TEST(StoreEncoding, EmptySlotsAreEmptyFields) {
  SingleStore s{};
  // 18 slots need 17 separators, even when all of them are empty.
  EXPECT_EQ(s.MarshalJSON(), "\"" + std::string(17, ',') + "\"");
  s[0] = U'A';
  s[1] = U'B';
  s[2] = Space;
  // The joker is written as a space and so differs from an empty slot, which writes nothing. Two
  // commas stand between the three letters and 15 follow, 17 again.
  EXPECT_EQ(s.MarshalJSON(), "\"A,B, " + std::string(15, ',') + "\"");
  s[17] = U'Ü';
  EXPECT_EQ(s.MarshalJSON(), "\"A,B, " + std::string(15, ',') + "Ü\"");
}

TEST(StoreDecoding, FirstCharacterOfEachField) {
  SingleStore s{};
  // Only the A of the field AX is taken; the X is dropped without an error.
  ASSERT_EQ(s.UnmarshalJSON({"\"AX,B, ,,,,,,,,,,,,,,,Ö\"", jsonio::Kind::String}), "");
  SingleStore want{};
  want[0] = U'A';
  want[1] = U'B';
  want[2] = Space;
  want[17] = U'Ö';
  EXPECT_EQ(s, want);

  // An empty field leaves its slot alone; fields past 18 are ignored.
  s.fill(U'Z');
  // This gives 20 fields: A, 17 empty ones and two Q. Because empty fields do not clear their
  // slots, a store has to be zeroed before it is read, or old letters stay in it.
  ASSERT_EQ(s.UnmarshalJSON({"\"A" + std::string(17, ',') + ",Q,Q\"", jsonio::Kind::String}), "");
  EXPECT_EQ(s[0], U'A');
  EXPECT_EQ(s[1], U'Z');
  EXPECT_EQ(s[17], U'Z');
}

TEST(StoreDecoding, TooFewFieldsFails) {
  SingleStore s{};
  s[0] = U'E';
  EXPECT_NE(s.UnmarshalJSON({"\"A,B\"", jsonio::Kind::String}), "");
  // 16 commas make 17 fields, one too few.
  EXPECT_NE(s.UnmarshalJSON({"\"" + std::string(16, ',') + "\"", jsonio::Kind::String}), "");
  EXPECT_NE(s.UnmarshalJSON({"\"\"", jsonio::Kind::String}), "");
  // The first input begins with A, so the E still standing here shows that a refused text writes
  // no slot.
  EXPECT_EQ(s[0], U'E');
}

TEST(SackEncoding, CharactersInOrder) {
  Sack s{U'A', Space, U'Ä', U'Z'};
  // Unlike board lines, a sack has no run lengths: the joker stays a space. The order matters
  // because pop takes from the end.
  EXPECT_EQ(s.MarshalJSON(), "\"A ÄZ\"");
  Sack back;
  ASSERT_EQ(back.UnmarshalJSON({s.MarshalJSON(), jsonio::Kind::String}), "");
  EXPECT_EQ(back, s);
  EXPECT_EQ(Sack{}.MarshalJSON(), "\"\"");
}

TEST(TextForms, LinesStoresSacksResultsActions) {
  EXPECT_EQ(lineOf(U"HAUS           ").String(), "\n[HAUS           ]");
  EXPECT_EQ((Sack{U'A', U'Ö'}).String(), "\n[AÖ]");
  SingleStore s{};
  s[0] = U'A';
  // Empty slots appear as zero bytes in the text form, 17 of them after the A, and not as spaces,
  // which would read as jokers.
  EXPECT_EQ(s.String(), "\n[A" + std::string(17, '\0') + "]");

  auto r = std::make_shared<Result>(Result{0, 10, 0, {{"HAUS", 10}}});
  std::ostringstream os;
  // A result behind a pointer prints with a leading &, and a null pointer prints as <nil> without
  // being followed.
  os << r << " " << std::shared_ptr<Result>();
  EXPECT_EQ(os.str(), "&{0 10 0 [{HAUS 10}]} <nil>");
  EXPECT_EQ((Result{1, 9, 0, {{"ES", 3}, {"HE", 3}}}).String(), "{1 9 0 [{ES 3} {HE 3}]}");

  Actions a{test::act("Reset", "s", 0, 1, 3, std::string(1, '\0')), test::act("Set", "b", 0, 7, 7, "A")};
  EXPECT_EQ(ActionsText(a), std::string("[{Reset s 0 [1 3] ") + '\0' + "} {Set b 0 [7 7] A}]");
}

// ------------------------------------------------------------ whole game

std::string emptyBoardJSON() {
  std::string b = "[";
  // Each line takes three characters, a pair of quotes and a comma, so line i starts at offset 1 +
  // 3 * i.
  for (int i = 0; i < BoardSize; ++i) b += i ? ",\"\"" : "\"\"";
  return b + "]";
}

TEST(GameEncoding, ExactBytesOfASyncMessage) {
  Game g = emptyGame(true);
  g.Clients = {"a<b", "c&d"};
  g.Boards[0][7][7] = U'A';
  g.Stores[1][0] = U'E';
  g.Sack = {U'Q'};
  g.Active = 1;
  g.Points = {12, -3};
  g.LastResult = std::make_shared<Result>(Result{1, 10, 0, {{"HAUS", 10}}});

  std::string board0 = emptyBoardJSON();
  board0.replace(1 + 7 * 3, 2, "\"7A7\"");
  std::string want =
      "{\"Boards\":[" + board0 + "," + emptyBoardJSON() + "," + emptyBoardJSON() + "],\"Stores\":[\"" +
      std::string(17, ',') + "\",\"E" + std::string(17, ',') +
      "\"],\"Sack\":\"Q\",\"Active\":1,\"First\":true,\"Points\":[12,-3],"
      "\"LastResult\":{\"Idx\":1,\"Total\":10,\"Bonus\":0,\"Words\":[{\"Word\":\"HAUS\",\"Val\":10}]},"
      "\"Clients\":[\"a\\u003cb\",\"c\\u0026d\"]";
  EXPECT_EQ(g.MarshalJSON(), want + "}");

  SyncAnswer s = g.NewSyncMessage("sync");
  EXPECT_EQ(s.msg, want + ",\"type\":\"sync\"}");
  EXPECT_TRUE(s.restartable);

  g.LastResult.reset();
  // A missing result is written as null; the key is not dropped.
  EXPECT_NE(g.MarshalJSON().find("\"LastResult\":null,"), std::string::npos);
}

TEST(GameEncoding, SetGameRestoresEverything) {
  Game g = NewGame({"Jürgen", "ben"});
  lay(g, 0, 7, 5, "HAUS");
  // The last argument false lays the word along x, from [3, 3] to [6, 3]. The lower-case letters
  // are jokers, so their case has to survive the round trip too.
  lay(g, 2, 3, 3, "Äsen", false);
  g.Points = {87, 64};
  g.First = false;
  g.LastResult = std::make_shared<Result>(Result{g.Active, 60, 50, {{"HÄUSER", 10}, {"Ab", 0}}});

  Game back = emptyGame();
  // The stored text is a whole sync message, and its extra type key must not disturb the reading.
  back.SetGame(g.NewSyncMessage("init").msg);
  EXPECT_EQ(back, g);
  ASSERT_NE(back.LastResult, nullptr);
  // The restored game holds a result object of its own, so the contents are compared.
  EXPECT_EQ(*back.LastResult, *g.LastResult);
  EXPECT_EQ(back.MarshalJSON(), g.MarshalJSON());
}

TEST(GameEncoding, SetGameMatchesKeysWithoutCaseAndIgnoresType) {
  Game g = emptyGame();
  g.SetGame(R"({"type":"sync","ACTIVE":1,"first":true,"points":[5,6],"clients":["x","y"],
                "sack":"AB","stores":[",,,,,,,,,,,,,,,,,"," ,,,,,,,,,,,,,,,,,Z"],"unknown":[1,2]})");
  EXPECT_EQ(g.Active, 1);
  EXPECT_TRUE(g.First);
  EXPECT_EQ(g.Points, (std::array<std::int64_t, 2>{5, 6}));
  EXPECT_EQ(g.Clients, (std::array<std::string, 2>{"x", "y"}));
  EXPECT_EQ(g.Sack, (Sack{U'A', U'B'}));
  // The second store's text starts with a space, which is a joker and not an empty field.
  EXPECT_EQ(g.Stores[1][0], Space);
  EXPECT_EQ(g.Stores[1][17], U'Z');
  // Keys that are missing come from a zeroed game, not from the old one.
  EXPECT_EQ(g.Boards[0][0][0], 0);
  EXPECT_EQ(g.LastResult, nullptr);
}

// The inputs range from broken JSON and wrong value types to readable JSON with a player index
// other than 0 or 1. Some hold a good part beside the bad one, such as a valid Active followed by
// stray text, and even that good part must not be taken over.
TEST(GameEncoding, FailedSetGameKeepsTheGame) {
  const std::string bad[] = {
      "",
      "not json",
      "[1,2]",
      R"({"Active":0} x)",
      R"({"Boards":[["16"]],"Active":1})",
      R"({"Stores":["A,B",""]})",
      R"({"First":"yes"})",
      R"({"Points":[1,"x"]})",
      R"({"Active":2})",
      R"({"Active":-1})",
      R"({"LastResult":{"Idx":7,"Total":1}})",
      R"({"LastResult":{"Words":[{"Word":3}]}})",
      R"({"Sack":17})",
  };
  Game g = NewGame({"anna", "ben"});
  lay(g, 1, 7, 7, "Q");
  // The same game goes through all inputs, so this copy has to match after each one.
  const Game before = g;
  for (const auto& msg : bad) {
    g.SetGame(msg);
    EXPECT_EQ(g, before) << msg;
  }
}

}  // namespace
}  // namespace lexado
