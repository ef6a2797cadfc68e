/*
 * Pins down the JSON library through tables of inputs with their exact results: validation and its
 * error texts, decoding into a record, unescaping, and writing strings and raw text. An empty
 * error text stands for success throughout. Decoding tests share one small record whose defaults
 * reveal whether a member was touched. Two tests slide a special byte through longer strings,
 * since the search works in blocks and could miss a byte at an edge. The tests keep no state
 * between them, so they can run in any order.
 */
#include "jsonio/jsonio.h"

#include <gtest/gtest.h>

using namespace jsonio;

TEST(JsonValidate, AcceptsAndRejects) {
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {R"({"a":1})", true},
      {" \n{\"a\" : [1, 2.5e-3, -0, true, false, null, \"x\\u00e9\"]}\r\n", true},
      {"[]", true},
      {"\"\"", true},
      {"-1.0E+2", true},
      {"", false},
      {"   ", false},
      {"{", false},
      {"{\"a\":1} x", false},     // trailing data
      {"{\"a\":1}{}", false},     // a second value
      {"{'a':1}", false},
      {"{\"a\":01}", false},
      {"{\"a\":1.}", false},
      {"{\"a\":.5}", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"\"a\x01\"", false},       // raw control character in a string
      {"\"\\x\"", false},
      {"\"\\u12g4\"", false},
      {"tru", false},
      {"nulll", false},
      {"[1 2]", false},
      {"{\"a\" 1}", false},
      {"\xff", false},
  };
  for (const auto& c : cases) {
    // Compares acceptance alone; the text of the error is streamed so that a failing row explains
    // itself.
    EXPECT_EQ(validate(c.in).empty(), c.ok) << c.in << " -> " << validate(c.in);
  }
}

TEST(JsonValidate, DeepNestingNeitherCrashesNorFails) {
  // A scanner that called itself once per bracket could run out of stack at this depth, so the
  // balanced text must simply pass.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  EXPECT_EQ(validate(deep), "");
  // Unclosed brackets must be reported as a text that ends too early, not as too deep.
  std::string open(100000, '[');
  EXPECT_EQ(validate(open), "unexpected end of JSON input");
  std::string objs;
  // Each round opens an object and a key, and the innermost value is missing, so this must fail
  // however deep it goes.
  for (int i = 0; i < 100000; ++i) objs += "{\"a\":";
  EXPECT_FALSE(validate(objs).empty());
}

TEST(JsonValidate, ErrorTextsNameTheProblem) {
  EXPECT_EQ(validate("{\"a\":1} x"), "invalid character 'x' after top-level value");
  EXPECT_EQ(validate("x"), "invalid character 'x' looking for beginning of value");
  // The text stops where a colon is due; that is reported as the end of input, not as a wrong
  // character.
  EXPECT_EQ(validate("{\"a\""), "unexpected end of JSON input");
}

// The defaults are part of the tests: -1, false and empty text show that decoding left a member
// alone.
struct Rec {
  std::string action;
  std::string data;
  int board = -1;
  bool vote = false;
};

// Binds keys to the fields of r, which are written during the call. into converts to the type of
// the field, while intoRaw stores the source text of the value.
static Err decodeRec(std::string_view in, Rec& r) {
  return decodeObject(in, {{"action", into(r.action)},
                           {"data", intoRaw(r.data)},
                           {"board_id", into(r.board)},
                           {"vote", into(r.vote)}});
}

TEST(JsonDecode, KeysMatchExactlyThenIgnoringCase) {
  Rec r;
  // The unknown member holds a nested value, so skipping it means passing over a whole object, not
  // one token.
  ASSERT_EQ(decodeRec(R"({"ACTION":"join","Board_ID":1,"unknown":{"x":[1]}})", r), "");
  EXPECT_EQ(r.action, "join");
  EXPECT_EQ(r.board, 1);

  Rec later;  // a later key overwrites an earlier one, whatever its case
  ASSERT_EQ(decodeRec(R"({"action":"a","Action":"b"})", later), "");
  EXPECT_EQ(later.action, "b");
}

TEST(JsonDecode, NullKeepsDefaultAndWrongTypeIsAnErrorButOthersFill) {
  Rec r;
  r.action = "keep";
  ASSERT_EQ(decodeRec(R"({"action":null,"board_id":null})", r), "");
  EXPECT_EQ(r.action, "keep");
  EXPECT_EQ(r.board, -1);

  Rec w;
  // The bad board_id stands first, so finding "send" in action proves that decoding goes on after
  // an error. The error is still returned at the end.
  Err e = decodeRec(R"({"board_id":"1","action":"send","vote":1})", w);
  EXPECT_FALSE(e.empty());
  EXPECT_EQ(w.action, "send");
  EXPECT_EQ(w.board, -1);
  // The number 1 is not taken for true.
  EXPECT_FALSE(w.vote);
}

TEST(JsonDecode, IntegersRejectFractionsAndOverflow) {
  // 1.0 and 1e2 are whole numbers but are refused by their spelling. 99999999999 would fit in 64
  // bits, so the range that counts is that of the int field, which ends at 2147483647.
  for (const char* in : {R"({"board_id":1.0})", R"({"board_id":1e2})",
                         R"({"board_id":99999999999})"}) {
    Rec r;
    EXPECT_FALSE(decodeRec(in, r).empty()) << in;
    EXPECT_EQ(r.board, -1) << in;
  }
  Rec r;
  EXPECT_EQ(decodeRec(R"({"board_id":-0})", r), "");
  EXPECT_EQ(r.board, 0);
}

TEST(JsonDecode, SyntaxErrorFillsNothing) {
  Rec r;
  // The action is complete before the fault, yet stays empty: the whole text is checked before the
  // first field is written.
  EXPECT_FALSE(decodeRec(R"({"action":"join"} trailing)", r).empty());
  EXPECT_EQ(r.action, "");
  EXPECT_FALSE(decodeRec(R"([1,2])", r).empty());
  // A top-level null is no error, unlike the array above.
  EXPECT_EQ(decodeRec("null", r), "");
}

TEST(JsonDecode, RawMemberKeepsSourceText) {
  Rec r;
  ASSERT_EQ(decodeRec(R"({"action":"send", "data": {"type":"x", "n":1.50, "s":"\u00e9<"}})", r), "");
  // The kept text runs from brace to brace: the blank after the colon is gone, while those inside
  // the value stay.
  EXPECT_EQ(r.data, R"({"type":"x", "n":1.50, "s":"\u00e9<"})");
  EXPECT_EQ(compact(r.data), R"({"type":"x","n":1.50,"s":"\u00e9\u003c"})");
}

// Relayed data goes out as its source text, compacted, with the characters
// that are unsafe in a page or a script escaped inside strings only.
TEST(JsonWriter, RawMemberTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"( { "a" : [ 1 , 2.50 ] } )", R"({"a":[1,2.50]})"},
      {R"("a b  c")", R"("a b  c")"},
      {R"("<")", R"("\u003c")"},
      {R"("a>b")", R"("a\u003eb")"},
      {R"("&")", R"("\u0026")"},
      {"\"\xe2\x80\xa8\"", R"("\u2028")"},
      {"\"\xe2\x80\xa9\"", R"("\u2029")"},
      {"\"\xe2\x80\xa7\xe2\x80\xaa\"", "\"\xe2\x80\xa7\xe2\x80\xaa\""},  // neighbours stay
      {R"("\u003e\"\\")", R"("\u003e\"\\")"},  // escapes stay as written
      {R"("\">")", R"("\"\u003e")"},          // an escaped quote does not end the string
      {R"({"<":">"})", R"({"\u003c":"\u003e"})"},  // keys too
  };
  for (const auto& c : cases) {
    std::string out;
    // Stops the test on failure, as the output means nothing once the input was refused.
    ASSERT_TRUE(appendRaw(out, c.in)) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonString, UnescapeTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\n\r\t\b\f")", "\n\r\t\b\f"},
      {R"("\u00e9\u00C4")", "\xc3\xa9\xc3\x84"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},      // surrogate pair
      {R"("\ud83dx")", "\xef\xbf\xbdx"},               // lone high surrogate
      {R"("\ude00")", "\xef\xbf\xbd"},                 // lone low surrogate
      {"\"\xff\xc3\"", "\xef\xbf\xbd\xef\xbf\xbd"},    // invalid UTF-8
      {"\"\xc3\xa4\"", "\xc3\xa4"},
  };
  for (const auto& c : cases) EXPECT_EQ(unescape(c.in), c.out) << c.in;
}

TEST(JsonString, WriteEscapes) {
  // Inputs containing a zero byte need the explicit length; built from a plain literal, "a\0b"
  // would end after the a.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a & b>", R"("\u003ca \u0026 b\u003e")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\xc3\xa4\xe2\x80\xa8", "\"\xc3\xa4\\u2028\""},
      {"\xe2\x80\xa9", R"("\u2029")"},
      {"\xff", R"("\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonWriter, NestedRecordsAndRaw) {
  std::string out;
  Writer w(out);
  // The calls write straight into out, and the writer places the commas and colons itself.
  w.beginObject()
      .key("status").string("ok")
      .key("data").raw(" { \"a\" : [ 1 , 2 ] , \"s\" : \"x y&\" } ")
      .key("list").beginArray().integer(1).boolean(false).null().beginObject().endObject().endArray()
      .endObject();
  EXPECT_EQ(out, R"({"status":"ok","data":{"a":[1,2],"s":"x y\u0026"},"list":[1,false,null,{}]})");

  std::string bad;
  // Raw text that is not JSON is replaced by null, so the record around it stays readable.
  Writer(bad).raw("{oops");
  EXPECT_EQ(bad, "null");
}

// Strings are searched 16 bytes at a time: a byte that needs a look must be
// found wherever it stands, at the edges of those blocks too, and the plain
// bytes around it must come out unchanged.
TEST(JsonString, SpecialBytesAtEveryPosition) {
  struct Case {
    std::string text;     // inside the string
    std::string written;  // what appendString makes of it
    std::string source;   // how it may stand in JSON text
    std::string relayed;  // what appendRaw makes of that
  } cases[] = {
      {"\"", "\\\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\", "\\\\"},
      {"\n", "\\n", "\\n", "\\n"},
      {"\x01", "\\u0001", "\\u0001", "\\u0001"},
      {"<", "\\u003c", "<", "\\u003c"},
      {">", "\\u003e", ">", "\\u003e"},
      {"&", "\\u0026", "&", "\\u0026"},
      {"\xc3\xa4", "\xc3\xa4", "\xc3\xa4", "\xc3\xa4"},
      {"\xe2\x80\xa8", "\\u2028", "\xe2\x80\xa8", "\\u2028"},
      {"\xff", "\\ufffd", "\xff", "\xff"},  // relayed text is not repaired
  };
  for (const auto& c : cases) {
    // Forty plain bytes are split around the special one, giving 41 positions. That spans more
    // than two blocks, so the byte meets each offset within a block.
    for (std::size_t at = 0; at <= 40; ++at) {
      const std::string before(at, 'a'), after(40 - at, 'b');
      std::string out;
      appendString(out, before + c.text + after);
      EXPECT_EQ(out, "\"" + before + c.written + after + "\"") << at;

      std::string relayed;
      // The eight bytes before the content shift it against the blocks differently from the call
      // above.
      ASSERT_TRUE(appendRaw(relayed, "{\"k\" : \"" + before + c.source + after + "\"}")) << at;
      EXPECT_EQ(relayed, "{\"k\":\"" + before + c.relayed + after + "\"}") << at;
    }
  }
}

TEST(JsonValidate, ControlByteInStringFoundAtEveryPosition) {
  for (std::size_t at = 0; at <= 40; ++at) {
    // 0x1F is the highest control value, the edge of what must be refused.
    const std::string text = "[\"" + std::string(at, 'a') + "\x1f" + std::string(40 - at, 'b') + "\"]";
    EXPECT_EQ(validate(text), "invalid character '\\x1F' in string literal") << at;
    // The counterpart: an escaped quote in the same places must neither fail nor end the string.
    const std::string ok = "[\"" + std::string(at, 'a') + "\\\"" + std::string(40 - at, 'b') + "\"]";
    EXPECT_EQ(validate(ok), "") << at;
  }
}
