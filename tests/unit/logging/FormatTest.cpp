#include "logging/Logger.h"

#include <gtest/gtest.h>

namespace {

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

}  // namespace
