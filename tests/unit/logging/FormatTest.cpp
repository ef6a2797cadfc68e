/*
 * Checks how log text is built: filling a format's verbs from arguments already turned into text,
 * escaping control characters, and joining values into one line. The first two run as tables of
 * input and wanted output, a third test slides each sequence through a longer text, and the last
 * combines the steps to show which line breaks survive. The functions are called directly, so no
 * logger has to be started.
 */
#include "logging/Logger.h"

#include <gtest/gtest.h>

namespace {

// The name becomes the test's suffix, so it must be unique within its table and hold only letters
// and digits.
struct FormatCase {
  const char* name;
  const char* fmt;
  std::vector<std::string> args;
  const char* want;
};

class FormatWith : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatWith, SubstitutesInOrder) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(logging::formatWith(c.fmt, c.args), c.want);
}

// Arguments arrive as text, so %x goes by content: "255" is a number and gives ff, while "hi"
// gives its bytes, 6869. The largest unsigned case, 2^64-1, would not fit a signed 64-bit integer.
// Zero padding goes after the sign, so -42 in %05d becomes -0042.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatWith,
    testing::Values(
        FormatCase{"NoVerbs", "plain text", {}, "plain text"},
        FormatCase{"VerbsInOrder", "%d-%s-%v", {"1", "a", "x y"}, "1-a-x y"},
        FormatCase{"Percent", "100%% of %d%%", {"5"}, "100% of 5%"},
        FormatCase{"ArgsAreNotFormats", "%s|%v", {"%d", "%%"}, "%d|%%"},
        FormatCase{"HexInteger", "%x %X", {"255", "48879"}, "ff BEEF"},
        FormatCase{"HexNegative", "%x", {"-255"}, "-ff"},
        FormatCase{"HexLargestUnsigned", "%x", {"18446744073709551615"}, "ffffffffffffffff"},
        FormatCase{"HexText", "%x", {"hi"}, "6869"},
        FormatCase{"MissingArg", "%d and %s", {"1"}, "1 and %!s(MISSING)"},
        FormatCase{"ExtraArgs", "%s", {"a", "b", "c"}, "a%!(EXTRA b, c)"},
        FormatCase{"TrailingPercent", "end %", {}, "end %!(NOVERB)"},
        FormatCase{"UnknownVerb", "%q", {"z"}, "%!q(z)"},
        FormatCase{"Widths", "[%5d|%-4s|%05d|%03x]", {"42", "ab", "-42", "10"}, "[   42|ab  |-0042|00a]"},
        FormatCase{"WidthCountsCharacters", "[%3s]", {"\xc3\xa9"}, "[  \xc3\xa9]"}),
    [](const testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.name); });

// The input is a std::string because a plain C string would end at the NUL in the Nul case.
struct EscapeCase {
  const char* name;
  std::string in;
  std::string want;
};

class EscapeControls : public testing::TestWithParam<EscapeCase> {};

// Both entry points agree; text that needs nothing comes back the same.
TEST_P(EscapeControls, WritesControlCharactersAsEscapes) {
  const EscapeCase& c = GetParam();
  // escapeControls edits its argument in place, so it gets a copy and c.in stays intact for the
  // second call.
  std::string text = c.in;
  logging::escapeControls(text);
  EXPECT_EQ(text, c.want);
  std::string appended = "pre ";
  logging::appendEscaped(appended, c.in);
  EXPECT_EQ(appended, "pre " + c.want);
}

// In UTF-8 the C1 controls are C2 80 to C2 9F, so C2 9B is escaped and C2 A0 is not. Some literals
// are split because a hex escape takes every hex digit that follows: "\x9b1" would be read as one
// escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeControls,
    testing::Values(
        EscapeCase{"Ordinary", "a {\"b\":\"c\\\"d\"} \xc3\xa4 \xc2\xa7", "a {\"b\":\"c\\\"d\"} \xc3\xa4 \xc2\xa7"},
        EscapeCase{"TabAndNewlineStay", "a\tb\nc", "a\tb\nc"},
        EscapeCase{"CarriageReturn", "fake\rline", "fake\\rline"},
        EscapeCase{"TerminalEscape", "\x1b[2J\x1b]0;t\x07", "\\x1b[2J\\x1b]0;t\\x07"},
        EscapeCase{"Nul", std::string("a\0b", 3), "a\\x00b"},
        EscapeCase{"OtherC0AndDel", "\x01\x08\x0b\x0c\x1f\x7f", "\\x01\\x08\\x0b\\x0c\\x1f\\x7f"},
        EscapeCase{"C1InUtf8", "x\xc2\x9b" "1m\xc2\x85\xc2\xa0", "x\\u009b1m\\u0085\xc2\xa0"},
        EscapeCase{"LoneLeadByteAtEnd", "end\xc2", "end\xc2"},
        EscapeCase{"LineAndParagraphSeparators", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a\\u2028b\\u2029c"},
        EscapeCase{"OtherThreeByteCharactersStay", "\xe2\x80\x98q\xe2\x80\x99 \xe2\x82\xac \xe2\x80\xaa",
                   "\xe2\x80\x98q\xe2\x80\x99 \xe2\x82\xac \xe2\x80\xaa"},
        EscapeCase{"CutSeparatorAtEnd", "end\xe2\x80", "end\xe2\x80"},
        EscapeCase{"Empty", "", ""}),
    [](const testing::TestParamInfo<EscapeCase>& i) { return std::string(i.param.name); });

// Log text is searched 16 bytes at a time: what needs an escape is found
// wherever it stands, at the edges of those blocks too.
TEST(EscapeAtEveryPosition, FoundAtBlockEdges) {
  // The filler keeps the length constant while the sequence starts at each offset from 0 to 40. At
  // 15, the two bytes of C2 9B fall on either side of the first 16-byte edge. Sequences that must
  // stay unchanged are moved along too.
  const struct {
    std::string in, want;
  } cases[] = {{"\r", "\\r"}, {"\x7f", "\\x7f"}, {"\xc2\x9b", "\\u009b"}, {"\t", "\t"}, {"\xc2\xa0", "\xc2\xa0"},
               {"\xe2\x80\xa8", "\\u2028"}, {"\xe2\x80\x99", "\xe2\x80\x99"}};
  for (const auto& c : cases) {
    for (std::size_t at = 0; at <= 40; ++at) {
      const std::string before(at, 'a'), after(40 - at, 'b');
      std::string out;
      logging::appendEscaped(out, before + c.in + after);
      EXPECT_EQ(out, before + c.want + after) << at;
    }
  }
}

// A line break survives only where the server wrote it, in a literal: any
// other text in a line may be a peer's, and is kept to its line.
TEST(LineOf, BreaksOnlyWhereTheServerWroteThem) {
  // Here tab and newline are escaped as well, unlike in EscapeControls, so the forged text cannot
  // begin a line of its own.
  const std::string name = "x\nLexadoServer: forged\tline\r";
  const std::string_view view = name;
  struct Named {
    std::string String() const { return "{x\ny}"; }
  };
  // A const char* counts as the program's own text and keeps its breaks, so peer text must be
  // passed as a string, a view or a Peer, not through c_str().
  const char* own = "own\ntext";
  const struct {
    const char* what;
    std::string got, want;
  } cases[] = {
      {"literal", logging::detail::lineOf("a\n\tb:", 1), "a\n\tb: 1"},
      {"pointer", logging::detail::lineOf(own), "own\ntext"},
      {"string", logging::detail::lineOf("name:", name), "name: x\\nLexadoServer: forged\\tline\\r"},
      {"view", logging::detail::lineOf(view), "x\\nLexadoServer: forged\\tline\\r"},
      {"peer", logging::detail::lineOf(logging::Peer{view}), "x\\nLexadoServer: forged\\tline\\r"},
      {"object", logging::detail::lineOf(Named{}), "{x\\ny}"},
      {"format", logging::formatWith("%s\n", {logging::detail::argText(name)}),
       "x\\nLexadoServer: forged\\tline\\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

}  // namespace
