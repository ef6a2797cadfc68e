/*
 * Follows a setting from its text to its printed form: flags are parsed into variables, a
 * configuration file is turned into the same kind of arguments, both are merged, and the result is
 * laid out as text again. Flags have to be registered before parse runs, because registration ties
 * a name to the variable that parse writes. Both parse and setupFlagLine return something that
 * tests true on failure and then holds the message, so success is asserted with ASSERT_FALSE.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/Config.h"
#include "util/util.h"
#include "server/FlagSet.h"

using namespace server;

namespace {

using Args = std::vector<std::string>;

// One flag of each kind, so each case shows how its kind is read.
struct ParserFixture {
  std::string s;
  // Starts away from the default registered below, as i and l do, so the "nothing" row passes only
  // if the defaults are written into the variables.
  bool b = true;
  int i = -1;
  std::int64_t l = -1;
  std::ostringstream out;
  // Declared last so that it is destroyed first, before the variables and the stream whose
  // addresses it was given.
  FlagSet fs{"Test"};

  ParserFixture() {
    fs.setOutput(&out);
    fs.stringVar(&s, "s", "d", "a text");
    fs.boolVar(&b, "b", false, "a truth value");
    fs.intVar(&i, "i", 0, "an integer");
    fs.int64Var(&l, "l", 0, "a long integer");
  }
};

// The defaults here repeat those of ParserFixture, so a row states only what its arguments change.
// Fields fill in order: a row about i must first spell out "d" and false.
struct ParseCase {
  const char* label;
  Args args;
  std::string s = "d";
  bool b = false;
  int i = 0;
  std::int64_t l = 0;
  Args rest = {};
};

// Parsing stops at the first argument that is no flag: {"-i=1", "x", "-i=2"} leaves i at 1 and
// returns x and -i=2 from args(). A truth flag takes a value only after "=", so in {"-b", "false",
// "-i=3"} b becomes true and the other two are left over.
TEST(FlagSetParse, Syntax) {
  // A leading 0x or 0 picks the base: 0x1F is 16 + 15 = 31, 010 is 8 and -017 is -(8 + 7) = -15.
  // The lowest int is written as a subtraction because 2147483648 alone does not fit an int.
  const ParseCase cases[] = {
      {"nothing", {}},
      {"equals", {"-s=x"}, "x"},
      {"double dash equals", {"--s=x"}, "x"},
      {"separate value", {"-s", "x"}, "x"},
      {"double dash separate value", {"--i", "7"}, "d", false, 7},
      {"separate value may start with a dash", {"-s", "-b"}, "-b"},
      {"empty value", {"-s="}, ""},
      {"value keeps later equals signs", {"-s=a=b"}, "a=b"},
      {"truth flag alone", {"-b"}, "d", true},
      {"truth flag does not take the next argument", {"-b", "false", "-i=3"}, "d", true, 0, 0,
       {"false", "-i=3"}},
      {"truth flag with value", {"-b=true", "-b=0"}, "d", false},
      {"later wins", {"-i=1", "-s=a", "-i=2"}, "a", false, 2},
      {"stops at first non-flag", {"-i=1", "x", "-i=2"}, "d", false, 1, 0, {"x", "-i=2"}},
      {"lone dash is a non-flag", {"-", "-i=2"}, "d", false, 0, 0, {"-", "-i=2"}},
      {"double dash ends flags and is consumed", {"-i=1", "--", "-i=2"}, "d", false, 1, 0,
       {"-i=2"}},
      {"hexadecimal", {"-i=0x1F", "-l=0XfF"}, "d", false, 31, 255},
      {"octal", {"-i=010", "-l=-017"}, "d", false, 8, -15},
      {"signs", {"-i=+7", "-l=-0x10"}, "d", false, 7, -16},
      {"zero", {"-i=0", "-l=-0"}, "d", false, 0, 0},
      {"int limits", {"-i=2147483647", "-l=2147483648"}, "d", false, 2147483647, 2147483648},
      {"int lower limit", {"-i=-2147483648"}, "d", false, -2147483647 - 1},
      {"int64 limits", {"-l=9223372036854775807"}, "d", false, 0, INT64_MAX},
      {"int64 lower limit", {"-l=-9223372036854775808"}, "d", false, 0, INT64_MIN},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.label);
    ParserFixture f;
    auto err = f.fs.parse(c.args);
    ASSERT_FALSE(err) << *err;
    EXPECT_EQ(f.s, c.s);
    EXPECT_EQ(f.b, c.b);
    EXPECT_EQ(f.i, c.i);
    EXPECT_EQ(f.l, c.l);
    EXPECT_EQ(f.fs.args(), c.rest);
    EXPECT_EQ(f.out.str(), "");
  }
}

TEST(FlagSetParse, TruthSpellings) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    ParserFixture f;
    EXPECT_FALSE(f.fs.parse({std::string("-b=") + t})) << t;
    EXPECT_TRUE(f.b) << t;
  }
  for (const char* t : {"0", "f", "F", "false", "FALSE", "False"}) {
    ParserFixture f;
    // The plain -b first makes b true; without it a false result could not be told from the
    // registered default.
    EXPECT_FALSE(f.fs.parse({"-b", std::string("-b=") + t})) << t;
    EXPECT_FALSE(f.b) << t;
  }
}

struct ErrorCase {
  const char* label;
  Args args;
  std::string error;  // part of the returned error
};

TEST(FlagSetParse, Errors) {
  // Help requests count as errors because the fixture defines neither h nor help. A leading 0
  // means octal, so the 8 in 08 is no digit, and 0x80000000 is 2147483648, one more than an int
  // holds.
  const ErrorCase cases[] = {
      {"unknown flag", {"-nope=1"}, "-nope"},
      {"unknown flag after good ones", {"-i=1", "--nope"}, "-nope"},
      {"missing value", {"-s"}, "-s"},
      {"missing value for integer", {"-i", "-l=1", "-i"}, "-i"},
      {"three dashes", {"---x"}, "---x"},
      {"empty name", {"-=x"}, "-=x"},
      {"empty name after double dash", {"--=x"}, "--=x"},
      {"help", {"-h"}, "help"},
      {"long help", {"-help"}, "help"},
      {"double dash help", {"--help"}, "help"},
      {"bad truth value", {"-b=yes"}, "\"yes\""},
      {"truth value in odd case", {"-b=tRUE"}, "\"tRUE\""},
      {"empty truth value", {"-b="}, "-b"},
      {"not a number", {"-i=12a"}, "\"12a\""},
      {"empty number", {"-i="}, "-i"},
      {"fraction", {"-i=1.5"}, "\"1.5\""},
      {"digit 8 in octal", {"-i=08"}, "\"08\""},
      {"hex prefix only", {"-l=0x"}, "\"0x\""},
      {"sign only", {"-l=-"}, "\"-\""},
      {"int overflow", {"-i=2147483648"}, "out of range"},
      {"int underflow", {"-i=-2147483649"}, "out of range"},
      {"int overflow in hex", {"-i=0x80000000"}, "out of range"},
      {"int64 overflow", {"-l=9223372036854775808"}, "out of range"},
      {"beyond 64 bits", {"-l=123456789012345678901234567890"}, "out of range"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.label);
    ParserFixture f;
    auto err = f.fs.parse(c.args);
    ASSERT_TRUE(err);
    EXPECT_NE(err->find(c.error), std::string::npos) << *err;
    // The parser reports itself: its error line, then the listing of the set.
    const std::string out = f.out.str();
    EXPECT_EQ(out.rfind(*err + "\n", 0), 0u) << out;
    EXPECT_NE(out.find("Test"), std::string::npos) << out;
    for (const char* name : {"-s", "-b", "-i", "-l"})
      EXPECT_NE(out.find(name), std::string::npos) << name;
  }
}

// An out-of-range value is refused without being stored, and parse does not undo what earlier
// arguments set: -i=5 was applied, 99999999999 was refused, so 5 remains.
TEST(FlagSetParse, FailedValueLeavesVariable) {
  ParserFixture f;
  ASSERT_TRUE(f.fs.parse({"-i=5", "-i=99999999999"}));
  EXPECT_EQ(f.i, 5);
}

TEST(FlagSetParse, DefinedHelpFlagIsNoHelpRequest) {
  bool h = false;
  std::ostringstream out;
  FlagSet fs("Test");
  fs.setOutput(&out);
  fs.boolVar(&h, "h", false, "");
  EXPECT_FALSE(fs.parse({"-h"}));
  EXPECT_TRUE(h);
}

// Every flag fills its own setting: a crossed wire (say MaxMsg into
// maxMessageSize) would still print a correct configuration.
TEST(ConfigFlags, EachFlagFillsItsSetting) {
  Settings s;
  std::ostringstream out;
  FlagSet fs("Default");
  fs.setOutput(&out);
  registerFlags(fs, s);
  // The text and number values all differ, so two swapped settings show up. MaxLog, MaxMsg and
  // Maxsize lie above 2147483647 and would not fit a signed 32-bit field.
  auto err = fs.parse({"-conf=c.conf", "-printConfig", "-version", "-ServerUrl=wss://h:1/p",
                       "-Cert=c.pem", "-Key=k.pem", "-LogFile=l.log", "-MaxLog=5000000000",
                       "-Loglooptime=7", "-Logstdout", "-Protocol", "-DBFile=d.sqlite",
                       "-SessTimeout=11", "-MaxMsg=4000000000", "-WSTimeout=13",
                       "-Maxsize=6000000000", "-AllowedOrigins=https://a,https://b"});
  ASSERT_FALSE(err) << *err;
  EXPECT_EQ(s.confFile, "c.conf");
  EXPECT_TRUE(s.printConfig);
  EXPECT_TRUE(s.printVersion);
  EXPECT_EQ(s.serverUrl, "wss://h:1/p");
  EXPECT_EQ(s.cert, "c.pem");
  EXPECT_EQ(s.key, "k.pem");
  EXPECT_EQ(s.logFile, "l.log");
  EXPECT_EQ(s.maxLogSize, 5000000000);
  EXPECT_EQ(s.logCheckSeconds, 7);
  EXPECT_TRUE(s.logToStdout);
  EXPECT_TRUE(s.protocol);
  EXPECT_EQ(s.dbFile, "d.sqlite");
  EXPECT_EQ(s.sessionTimeout, 11);
  EXPECT_EQ(s.maxMsgSize, 4000000000);
  EXPECT_EQ(s.wsTimeout, 13);
  EXPECT_EQ(s.maxMessageSize, 6000000000);
  EXPECT_EQ(s.allowedOrigins, "https://a,https://b");
}

TEST(ConfigFlags, IntegerFlagsAre32Bit) {
  // One above the highest int, one below the lowest, and 2 to the power of 32, which would turn
  // into 0 if the upper bits were just cut off.
  for (const char* arg : {"-Loglooptime=2147483648", "-SessTimeout=-2147483649",
                          "-WSTimeout=4294967296"}) {
    Settings s;
    std::ostringstream out;
    FlagSet fs("Default");
    fs.setOutput(&out);
    registerFlags(fs, s);
    EXPECT_TRUE(fs.parse({arg})) << arg;
  }
}

// The file's settings come first and the command line after them, so the
// command line wins where both name a flag; the file named by -conf is read.
TEST(ConfigMerge, CommandLineOverridesTheFile) {
  char tmpl[] = "/tmp/lexado-conf-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/alt.conf";
  // The unnamed stream is closed at the end of this statement, so the text is written out before
  // getConfigValues reads it.
  std::ofstream(path) << "MaxLog = 111\nLogstdout = true\nSessTimeout = 7\nDBFile = file.sqlite\n";
  Settings s;
  std::ostringstream out;
  FlagSet fs("Default");
  fs.setOutput(&out);
  registerFlags(fs, s);
  // MaxLog goes from 111 to 222, and Logstdout from true to false, which shows that an explicit
  // false also overrides. The path is absolute because a relative one would be placed under conf.
  getConfigValues(fs, {"-MaxLog=222", "-conf=" + path, "-Logstdout=false", "-DBFile=cmd.sqlite"}, s.confFile);
  std::remove(path.c_str());
  ::rmdir(tmpl);
  EXPECT_EQ(s.confFile, path);
  EXPECT_EQ(s.maxLogSize, 222);
  EXPECT_FALSE(s.logToStdout);
  EXPECT_EQ(s.dbFile, "cmd.sqlite");
  EXPECT_EQ(s.sessionTimeout, 7) << "the file still counts where the command line is silent";
  EXPECT_EQ(out.str(), "");
}

TEST(ConfigPath, RelativeNamesLiveInConf) {
  // The name is joined to conf and then cleaned, so ".." can climb out: conf/../../x.conf becomes
  // ../x.conf. An empty name yields the folder itself, and an absolute one is kept.
  const std::pair<const char*, const char*> cases[] = {
      {"LexadoServer.conf", "conf/LexadoServer.conf"},
      {"alt.conf", "conf/alt.conf"},
      {"./sub//x.conf", "conf/sub/x.conf"},
      {"sub/../x.conf", "conf/x.conf"},
      {"../x.conf", "x.conf"},
      {"../../x.conf", "../x.conf"},
      {"", "conf"},
      {"/etc/alt.conf", "/etc/alt.conf"},
  };
  for (auto [conf, path] : cases) EXPECT_EQ(configPath(conf), path) << conf;
}

TEST(ConfigPath, Clean) {
  // A ".." cancels the name before it, disappears at the root and stays at the head of a relative
  // path; when nothing is left the answer is ".".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."}, {".", "."}, {"/", "/"}, {"/..", "/"}, {"/a/../..", "/"},
      {"a/b/../..", "."}, {"a//b/./c/", "a/b/c"}, {"../a/..", ".."},
  };
  for (auto [in, out] : cases) EXPECT_EQ(util::cleanPath(in), out) << in;
}

struct LineCase {
  const char* label;
  std::string data;
  Args args;
};

TEST(SetupFlagLine, Lines) {
  // The comment is cut first, then exactly one "=" and a non-empty value are required; in
  // Key=a#b=c the second "=" is gone before it could count. Other lines are passed over without an
  // error. An empty key does get through as -=5, a form that parse rejects.
  const LineCase cases[] = {
      {"spaces and comment", "MaxLog = 500000 # smaller\n", {"-MaxLog=500000"}},
      {"no spaces", "MaxLog=500000", {"-MaxLog=500000"}},
      {"no equals sign", "MaxLog 500000\n", {}},
      {"empty value", "MaxLog =\n", {}},
      {"value only a comment", "MaxLog = # none\n", {}},
      {"two equals signs", "ServerUrl = ws://h:1/x?a=b\n", {}},
      {"empty key still counts", "= 5\n", {"-=5"}},
      {"tabs and inner spaces", "\t Cert \t=\t my cert.pem \t\n", {"-Cert=my cert.pem"}},
      {"comment cuts the value", "Key=a#b=c\n", {"-Key=a"}},
      {"comment lines", "# all\n   # indented\n\n#Key=x\n", {}},
      {"CRLF", "A = 1\r\nB=2\r\n\r\nC = 3 # c\r\n", {"-A=1", "-B=2", "-C=3"}},
      {"last line without line feed", "A=1\nB=2", {"-A=1", "-B=2"}},
      {"order kept, repeats kept", "A=1\nB=2\nA=3\n", {"-A=1", "-B=2", "-A=3"}},
      {"empty file", "", {}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.label);
    Args args;
    auto err = setupFlagLine(c.data, args);
    ASSERT_FALSE(err) << *err;
    EXPECT_EQ(args, c.args);
  }
}

TEST(SetupFlagLine, LineLengthLimit) {
  // A line of n bytes, all of it counted, before its line feed.
  auto line = [](std::size_t n) { return "Cert = " + std::string(n - 7, 'c'); };
  struct Case {
    const char* label;
    std::string data;
    bool ok;
  };
  // A carriage return counts, so 65535 + 1 bytes fail, but a comment does not: 65000 + 2 + 2000 =
  // 67002 bytes pass.
  const Case cases[] = {
      {"65535 bytes", "A=1\n" + line(65535) + "\nB=2\n", true},
      {"65535 bytes at the end", "A=1\n" + line(65535), true},
      {"65536 bytes", "A=1\n" + line(65536) + "\nB=2\n", false},
      {"65536 bytes at the end", line(65536), false},
      {"carriage return counts", line(65535) + "\r\n", false},
      {"long only through its comment", line(65000) + " #" + std::string(2000, 'x') + "\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Args args;
    auto err = setupFlagLine(c.data, args);
    EXPECT_EQ(!err, c.ok);
  }
  Args args;
  ASSERT_FALSE(setupFlagLine("A=1\n" + line(65535) + "\nB=2\n", args));
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[1].size(), 1 + 65535 - 2);  // a leading "-", the two spaces around "=" gone
}

// Columns are counted in characters; widths are minimums; only names that
// start with a capital are written; continuation lines carry the comment mark.
TEST(ConfigText, Layout) {
  std::string a = "\xC3\xA9\xC3\xA9";  // two characters, four bytes
  std::string longName;
  int z = 0, low = 0;
  std::ostringstream out;
  FlagSet fs("Test");
  fs.setOutput(&out);
  fs.intVar(&z, "Zed", 3, "last\n\tindented\n");
  fs.stringVar(&a, "Accent", "", "two-byte letters");
  fs.intVar(&low, "lower", 0, "not written");
  fs.stringVar(&longName, "ANameLongerThan15", "d", "wide");
  ASSERT_FALSE(fs.parse({"-Accent=\xC3\xA9\xC3\xA9", "-Zed=-4", "-ANameLongerThan15=" +
                                                                      std::string(40, 'v')}));
  // 58 is the column of the comment mark: 15 for the name, 3 for " = ", 35 for the value and 5
  // spaces.
  const std::string pad58(58, ' ');
  // Sorted by name, although Zed was registered first. The 17-character name and the 40-character
  // value overrun their columns and are not cut. Accent holds two characters, hence 35 - 2 = 33
  // spaces.
  const std::string want =
      "# Configuration from: 20240102030405\n"
      "ANameLongerThan15 = " + std::string(40, 'v') + "     # wide (Default: d)\n"
      "Accent          = \xC3\xA9\xC3\xA9" + std::string(33, ' ') +
      "     # two-byte letters (Default: )\n"
      "Zed             = -4" + std::string(33 + 5, ' ') + "# last\n" +
      pad58 + "#\tindented\n" +
      pad58 + "# (Default: 3)\n";
  EXPECT_EQ(configText(fs, "20240102030405"), want);
}

TEST(Version, Line) {
  const std::string v = versionLine();
  const std::string head = "Version: 0.230000 Build: 00120 Datum: 202010171549 ";
  ASSERT_EQ(v.rfind(head, 0), 0u) << v;
  const std::string tool = v.substr(head.size());
  // "<label> <version>": two non-empty fields.
  auto sp = tool.find(' ');
  // Without this stop, npos + 1 would wrap to 0 and the size check below would pass on text that
  // has no space.
  ASSERT_NE(sp, std::string::npos) << v;
  EXPECT_GT(sp, 0u);
  EXPECT_LT(sp + 1, tool.size());
  EXPECT_EQ(v.find('\n'), std::string::npos);
}

}  // namespace
