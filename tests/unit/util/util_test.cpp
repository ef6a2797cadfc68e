/*
 * Checks the string, time stamp and file helpers of util against fixed inputs and exact results.
 * The string tests run tables of cases that mark where ASCII handling stops and UTF-8 bytes must
 * pass unchanged. The file tests work in a temporary directory that the fixture creates before
 * each test and removes after it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "util/util.h"

namespace {

struct TrimCase {
  std::string in, want;
};

TEST(Trim, AsciiWhiteSpaceAtBothEnds) {
  // The last case passes its length, 2, because a string built from the bare literal would end at
  // the leading NUL.
  const TrimCase cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"x", "x"},
      {"  a b\t", "a b"},
      {"\v\fkey = value\r\n", "key = value"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // NO-BREAK SPACE is not ASCII
      {std::string("\0x", 2), std::string("\0x", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(util::trim(c.in), c.want) << "in: " << testing::PrintToString(c.in);
}

TEST(Trim, ResultViewsTheInput) {
  const std::string s = "  mid  ";
  const std::string_view t = util::trim(s);
  // Comparing addresses, not text, tells a view from a copy: the result starts after the two
  // leading blanks. So the input must outlive it.
  EXPECT_EQ(t.data(), s.data() + 2);
}

struct FoldCase {
  std::string a, b;
  bool equal;
};

// '@'/'`' and '['/'{' differ only in bit 0x20 like letters do, but are not letters.
TEST(CaseFold, OnlyAsciiLettersFold) {
  const FoldCase cases[] = {
      {"", "", true},
      {"WS", "ws", true},
      {"Example.COM:8080", "example.com:8080", true},
      {"a", "ab", false},
      {"@", "`", false},
      {"[", "{", false},
      {"\xc3\x84", "\xc3\xa4", false},  // Ä and ä: not ASCII
  };
  // Both argument orders, so a shorter first string is tried as well as a longer one.
  for (const auto& c : cases) {
    EXPECT_EQ(util::equalFoldAscii(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(util::equalFoldAscii(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  EXPECT_EQ(util::lowerAscii("WSS://Host@[Z]\xc3\x84"), "wss://host@[z]\xc3\x84");
}

TEST(RuneCount, CountsBytesThatStartACodePoint) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xc3\xa4\xc3\xb6", 2},  // äö
      {"\xf0\x9f\x98\x80", 1},  // one emoji, four bytes
      {"\x80\xbf", 0},          // stray continuation bytes
      {"\xff\xfe", 2},          // invalid lead bytes count one each
  };
  for (const auto& [s, n] : cases) EXPECT_EQ(util::runeCount(s), n) << testing::PrintToString(s);
}

TEST(LocalStamp, BothFormsArePaddedLocalTime) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  // Months count from 0, so 3 is April.
  tm.tm_mon = 3;
  tm.tm_mday = 5;
  tm.tm_hour = 6;
  tm.tm_min = 7;
  tm.tm_sec = 8;
  // -1 lets mktime work out daylight saving itself, so the round trip gives the same text in any
  // time zone.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  EXPECT_EQ(util::localStamp(t, false), "2024/04/05 06:07:08");
  EXPECT_EQ(util::localStamp(t, true), "20240405060708");
  // Stamps are cached per second: the next second and a return to the
  // earlier one must both read right.
  EXPECT_EQ(util::localStamp(t + 1, false), "2024/04/05 06:07:09");
  EXPECT_EQ(util::localStamp(t + 1, true), "20240405060709");
  EXPECT_EQ(util::localStamp(t, false), "2024/04/05 06:07:08");
}

class ReadFile : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the template has to be a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "utiltestXXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_F(ReadFile, WholeContentPastOneBuffer) {
  std::string content(200000, 'x');
  // An early NUL shows that the content is not cut at a C string's end.
  content[7] = '\0';
  content.back() = '\n';
  const std::string path = (dir / "f").string();
  std::ofstream(path, std::ios::binary) << content;
  // Old content must be replaced, not appended to.
  std::string out = "old";
  EXPECT_EQ(util::readFile(path, out), "");
  EXPECT_EQ(out, content);
}

TEST_F(ReadFile, FailuresNameTheStepAndLeaveNothing) {
  const std::string missing = (dir / "missing").string();
  std::string out = "old";
  EXPECT_EQ(util::readFile(missing, out), "open " + missing + ": No such file or directory");
  EXPECT_EQ(out, "");
  out = "old";
  // A directory can be opened for reading but not read, which reaches the second error path.
  EXPECT_EQ(util::readFile(dir.string(), out), "read " + dir.string() + ": Is a directory");
  EXPECT_EQ(out, "");
}

}  // namespace
