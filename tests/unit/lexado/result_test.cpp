// Evaluation of laid letters: words, premiums, bonus and the five refusals.
#include <gtest/gtest.h>

#include "helpers.h"

namespace lexado {
namespace {

using test::emptyGame;
using test::lay;

std::vector<WordVal> words(std::initializer_list<std::pair<const char*, int>> w) {
  std::vector<WordVal> out;
  for (auto [word, val] : w) out.push_back({word, val});
  return out;
}

TEST(Scoring, FirstWordOnTheStartSquare) {
  Game g = emptyGame(true);
  g.Active = 1;
  lay(g, 1, 7, 5, "HAUS");
  auto [r, err] = g.DoResultRequest();
  ASSERT_EQ(err, "");
  EXPECT_EQ(r, (Result{1, 10, 0, words({{"HAUS", 10}})}));
  ASSERT_NE(g.LastResult, nullptr);
  EXPECT_EQ(*g.LastResult, r);
  EXPECT_EQ(r.MarshalJSON(), R"({"Idx":1,"Total":10,"Bonus":0,"Words":[{"Word":"HAUS","Val":10}]})");
}

// HAUS on the main board at [7, 5] to [7, 8] for the following cases.
class OnHaus : public ::testing::Test {
 protected:
  void SetUp() override {
    g = emptyGame();
    lay(g, 2, 7, 5, "HAUS");
  }
  Game g;
};

TEST_F(OnHaus, MainWordThenCrossWordsInLineOrder) {
  lay(g, 0, 8, 5, "ES");
  auto [r, err] = g.DoResultRequest();
  ASSERT_EQ(err, "");
  EXPECT_EQ(r, (Result{0, 9, 0, words({{"ES", 3}, {"HE", 3}, {"AS", 3}})}));
}

TEST_F(OnHaus, SingleLetterExtendingAWordIsACrossWord) {
  lay(g, 0, 7, 9, "T");
  auto [r, err] = g.DoResultRequest();
  ASSERT_EQ(err, "");
  EXPECT_EQ(r, (Result{0, 7, 0, words({{"HAUST", 7}})}));
}

TEST_F(OnHaus, SingleLetterBelowFormsTheMainWord) {
  // Across the lines: H on the main board, then the new E; [8, 5] is plain.
  lay(g, 0, 8, 5, "E");
  auto [r, err] = g.DoResultRequest();
  ASSERT_EQ(err, "");
  EXPECT_EQ(r, (Result{0, 3, 0, words({{"HE", 3}})}));
}

TEST_F(OnHaus, MainBoardLettersInsideAndAroundTheLaidStretch) {
  // "SHAUSE": S before H, E after S, along line 7.
  lay(g, 0, 7, 4, "S");
  lay(g, 0, 7, 9, "E");
  auto [r, err] = g.DoResultRequest();
  ASSERT_EQ(err, "");
  // S on [7, 4] and E on [7, 9] are plain squares: 1 + 5 + 1.
  EXPECT_EQ(r, (Result{0, 7, 0, words({{"SHAUSE", 7}})}));
}

TEST(Scoring, SingleLetterOnTheFirstTurnIsListed) {
  Game g = emptyGame(true);
  lay(g, 0, 7, 7, "Q");
  auto [r, err] = g.DoResultRequest();
  ASSERT_EQ(err, "");
  EXPECT_EQ(r, (Result{0, 20, 0, words({{"Q", 20}})}));
}

TEST(Scoring, JokerIsWorthNothingButKeepsTheWordFactor) {
  Game g = emptyGame(true);
  lay(g, 0, 7, 6, "QäQ");  // the joker on the double-word start square
  auto [r, err] = g.DoResultRequest();
  ASSERT_EQ(err, "");
  EXPECT_EQ(r, (Result{0, 40, 0, words({{"QäQ", 40}})}));
  EXPECT_EQ(letterValue(U'ä', 7, 7, true, 1).points, 0);
  EXPECT_EQ(letterValue(U'ä', 7, 7, true, 1).wFac, 2);
}

TEST(Scoring, PremiumKindsOfLetterValue) {
  struct {
    int x, y;
    bool fresh;
    std::int64_t points, wFac;
  } cases[] = {
      {0, 1, true, 3, 1},   // plain
      {1, 1, true, 3, 2},   // double word
      {0, 0, true, 3, 3},   // triple word
      {0, 3, true, 6, 1},   // double letter
      {1, 5, true, 9, 1},   // triple letter
      {0, 0, false, 3, 1},  // an old letter takes no premium
  };
  for (const auto& c : cases) {
    LetterScore s = letterValue(U'B', c.x, c.y, c.fresh, 1);
    EXPECT_EQ(s.points, c.points) << c.x << "," << c.y;
    EXPECT_EQ(s.wFac, c.wFac) << c.x << "," << c.y;
  }
  EXPECT_EQ(letterValue(U'#', 7, 7, true, 1).points, 0);
}

TEST(Scoring, NineLettersEarnTheBonus) {
  Game g = emptyGame(true);
  lay(g, 0, 7, 3, "EEEEEEEEE");  // [7, 3] and [7, 11] double letter, [7, 7] double word
  auto [r, err] = g.DoResultRequest();
  ASSERT_EQ(err, "");
  EXPECT_EQ(r.Bonus, 50);
  EXPECT_EQ(r.Total, 2 * 11 + 50);
  EXPECT_EQ(r.Words, words({{"EEEEEEEEE", 22}}));

  Game eight = emptyGame(true);
  lay(eight, 0, 7, 3, "EEEEEEEE");
  EXPECT_EQ(eight.DoResultRequest().result.Bonus, 0);
}

TEST(Scoring, WordsReachingTheBoardEdges) {
  Game g = emptyGame();
  lay(g, 2, 0, 0, "ABCDEFGHIJKLMN");          // line 0 up to y = 13
  lay(g, 2, 1, 14, "ABCDEFGHIJKLMN", false);  // position 14 from x = 1
  lay(g, 0, 0, 14, "O");
  auto [r, err] = g.DoResultRequest();
  ASSERT_EQ(err, "");
  // The O lies on a triple-word square and forms both words: each is tripled.
  EXPECT_EQ(r, (Result{0, 198, 0, words({{"OABCDEFGHIJKLMN", 99}, {"ABCDEFGHIJKLMNO", 99}})}));
}

// A new letter on a premium square that forms a main word and a cross word:
// the premium counts in both. A above and left of the square, B laid on it.
TEST(Scoring, PremiumSquareCountsInTheCrossWordToo) {
  struct {
    const char* kind;
    int x, y;
    std::int64_t each;
  } cases[] = {
      {"plain", 4, 1, 1 + 3},
      {"double word", 1, 1, 2 * (1 + 3)},
      {"triple word", 14, 14, 3 * (1 + 3)},
      {"double letter", 2, 6, 1 + 2 * 3},
      {"triple letter", 1, 5, 1 + 3 * 3},
  };
  for (const auto& c : cases) {
    Game g = emptyGame();
    lay(g, 2, c.x - 1, c.y, "A");
    lay(g, 2, c.x, c.y - 1, "A");
    lay(g, 0, c.x, c.y, "B");
    auto [r, err] = g.DoResultRequest();
    ASSERT_EQ(err, "") << c.kind;
    EXPECT_EQ(r, (Result{0, 2 * c.each, 0, words({{"AB", c.each}, {"AB", c.each}})})) << c.kind;
  }
}

struct Failure {
  const char* name;
  bool first;
  std::vector<std::array<int, 2>> laid;
  std::string err;
};

class Refusals : public ::testing::TestWithParam<Failure> {};

TEST_P(Refusals, GiveTheirTextAndKeepTheEarlierResult) {
  Game g = emptyGame(GetParam().first);
  if (!GetParam().first) lay(g, 2, 7, 5, "HAUS");
  auto earlier = std::make_shared<Result>(Result{0, 4, 0, words({{"AB", 4}})});
  g.LastResult = earlier;
  for (auto [x, y] : GetParam().laid) g.Boards[0][x][y] = U'E';
  const Game before = g;

  auto [r, err] = g.DoResultRequest();
  EXPECT_EQ(err, GetParam().err);
  EXPECT_EQ(r, Result{});
  EXPECT_EQ(g, before);
  EXPECT_EQ(g.LastResult, earlier);
}

INSTANTIATE_TEST_SUITE_P(
    InOrder, Refusals,
    ::testing::Values(Failure{"NothingOnStart", true, {}, "Kein Buchstabe auf Startfeld!"},
                      Failure{"OffStart", true, {{7, 8}}, "Kein Buchstabe auf Startfeld!"},
                      Failure{"NoLetters", false, {}, "Keine Buchstaben gelegt!"},
                      Failure{"Unconnected",
                              false,
                              {{3, 3}, {4, 4}},
                              "Neue Buchstaben sind nicht mit vorhandenen Buchstaben verbunden!"},
                      Failure{
                          "Diagonal", true, {{7, 7}, {8, 8}}, "Die Buchstaben liegen nicht in einer Linie!"},
                      Failure{"Gap", false, {{8, 5}, {8, 8}}, "Buchstaben sind nicht verbunden!"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Scoring, LetterOverAMainBoardLetterIsScoredSafely) {
  // Only a stored game can hold this; moves refuse it.
  Game g = emptyGame();
  lay(g, 2, 7, 5, "HAUS");
  lay(g, 0, 7, 6, "E");
  auto [r, err] = g.DoResultRequest();
  ASSERT_EQ(err, "");
  EXPECT_EQ(r.Words.at(0).Word, "HEUS");
}

}  // namespace
}  // namespace lexado
