// Text a client chose never shapes the log: whatever field carries a line
// break, a carriage return, an escape sequence, a NUL, a line separator or a
// long text, it reaches the log on the line that quotes it, escaped, and no
// line of the client's making appears.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

using namespace e2e;

namespace {

// The start of every line the server writes, and a line a forger would like
// to see after its own.
constexpr const char* kForged = "LexadoServer: 2020/01/01 00:00:00.000000 FORGED";

// Room for the long text in one message.
constexpr const char* kRoom = "-MaxMsg=16384";
constexpr const char* kRoomToo = "-Maxsize=16384";

struct Hostile {
  const char* kind;
  std::string text;
};

std::vector<Hostile> hostiles() {
  return {
      {"newline", std::string("x\n") + kForged},
      {"return", std::string("x\r") + kForged},
      {"escape", std::string("x\x1b[2J\x1b]0;title\x07") + kForged},
      {"nul", std::string("x") + '\0' + kForged},
      {"separator", std::string("x\xe2\x80\xa8") + kForged},
      {"tab", std::string("x\t") + kForged},
      {"long", std::string(4096, 'L') + "\n" + kForged},
  };
}

// As a JSON string, every control character as \u escape so that the server
// gets it back as the raw byte.
std::string json(const std::string& s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// What a field's message looks like with the hostile text `h` in it.
struct Field {
  const char* name;
  std::string (*message)(const std::string& h);
};

const Field kLobbyFields[] = {
    {"action", [](const std::string& h) { return R"({"action":)" + json(h) + "}"; }},
    {"new_session name",
     [](const std::string& h) { return R"({"action":"new_session","data":{"info":{"name":)" + json(h) + "}}}"; }},
    {"join session",
     [](const std::string& h) { return R"({"action":"join","data":{"session":)" + json(h) + R"(,"info":{"name":"z"}}})"; }},
    {"join name",
     [](const std::string& h) {
       return R"({"action":"join","data":{"session":"1","info":{"name":)" + json(h) + "}}}";
     }},
    {"join game",
     [](const std::string& h) {
       return R"({"action":"join","data":{"session":"","info":{"name":"z","gameid":)" + json(h) + "}}}";
     }},
    {"list_games user",
     [](const std::string& h) { return R"({"action":"list_games","data":{"user":)" + json(h) + "}}"; }},
    {"list_games start",
     [](const std::string& h) { return R"({"action":"list_games","data":{"user":"z","start":)" + json(h) + "}}"; }},
    {"session_status",
     [](const std::string& h) { return R"({"action":"session_status","data":{"session":)" + json(h) + "}}"; }},
    {"member name", [](const std::string& h) { return R"({"action":"list_sessions",)" + json(h) + ":1}"; }},
    // Raw bytes between the members: whitespace to JSON, or no JSON at all.
    {"raw message", [](const std::string& h) { return R"({"action":"list_sessions"})" + h; }},
    {"raw data", [](const std::string& h) { return R"({"action":"new_session","data":)" + h + "}"; }},
};

const Field kTurnFields[] = {
    {"turn type", [](const std::string& h) { return R"({"action":"send","data":{"type":)" + json(h) + "}}"; }},
    {"turn joker",
     [](const std::string& h) {
       return R"({"action":"send","data":{"type":"move_piece","joker":)" + json(h) + R"(,"from":[7,7],"to":[7,8]}})";
     }},
    {"turn member",
     [](const std::string& h) { return R"({"action":"send","data":{"type":"request_result",)" + json(h) + ":1}}"; }},
    {"raw turn", [](const std::string& h) { return R"({"action":"send","data":{"type":"request_result"})" + h + "}"; }},
};

// Every line of the log, split where the file has a newline.
std::vector<std::string> lines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// No line starts where a client wanted, and no raw control byte is left.
void expectClean(const std::string& log) {
  for (const auto& l : lines(log)) EXPECT_NE(l.rfind(kForged, 0), 0u) << "a forged line: " << l.substr(0, 200);
  for (char bad : {'\r', '\x1b', '\0', '\x07'}) EXPECT_EQ(log.find(bad), std::string::npos) << int(bad);
  EXPECT_EQ(log.find("\xe2\x80\xa8"), std::string::npos);
}

// Sends each message on a connection of its own (one that opened or joined
// a session has left the lobby), from addresses taken in turn so that no
// per-address limit is reached, and waits for its answer, so that
// everything is logged. `first` is sent before each, when given.
void sendEach(const Server& s, const std::vector<std::string>& messages, const std::string& first = "") {
  int n = 0;
  for (const auto& m : messages) {
    WsClient c;
    ConnectOptions o;
    o.source = "127.0.0." + std::to_string(10 + n++ % 200);
    ASSERT_EQ(c.connect(s.port(), o), 101);
    ASSERT_TRUE(c.next());
    if (!first.empty()) {
      ASSERT_TRUE(c.send(first));
      ASSERT_TRUE(c.next(10s));
    }
    ASSERT_TRUE(c.send(m)) << m.substr(0, 100);
    ASSERT_TRUE(c.next(10s)) << "no answer to " << m.substr(0, 100);
  }
}

}  // namespace

TEST(LogInjection, EveryLobbyFieldIsEscapedOnItsOwnLine) {
  Server s({"-Protocol=true", "-WSTimeout=60000", kRoom, kRoomToo});
  for (const auto& f : kLobbyFields) {
    std::vector<std::string> messages;
    for (const auto& h : hostiles()) messages.push_back(f.message(h.text));
    SCOPED_TRACE(f.name);
    ASSERT_NO_FATAL_FAILURE(sendEach(s, messages));
  }
  // Sessions opened under hostile names live on in every later line that
  // lists the sessions.
  ASSERT_NO_FATAL_FAILURE(sendEach(s, {R"({"action":"list_sessions"})"}));
  const std::string log = s.log();
  expectClean(log);
  // The texts did reach the log, escaped where they were quoted.
  EXPECT_NE(log.find(std::string("x\\n") + kForged), std::string::npos);
  EXPECT_NE(log.find(std::string("x\\r") + kForged), std::string::npos);
  EXPECT_NE(log.find(std::string("x\\x1b[2J") ), std::string::npos);
  EXPECT_NE(log.find(std::string("x\\x00") + kForged), std::string::npos);
  EXPECT_NE(log.find(std::string("x\\u2028") + kForged), std::string::npos);
  EXPECT_NE(log.find(std::string("x\\t") + kForged), std::string::npos);
  EXPECT_NE(log.find(std::string(4096, 'L') + "\\n" + kForged), std::string::npos);
}

TEST(LogInjection, EveryTurnFieldIsEscapedOnItsOwnLine) {
  Server s({"-WSTimeout=60000", kRoom, kRoomToo});
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(seat(pair, s, "anna", "bert"));
  WsClient& mover = pair.mover();
  for (const auto& f : kTurnFields) {
    SCOPED_TRACE(f.name);
    for (const auto& h : hostiles()) {
      const std::string m = f.message(h.text);
      ASSERT_TRUE(mover.send(m)) << h.kind;
      // A turn that cannot be read is not answered: a known request after
      // it shows that it was taken.
      ASSERT_TRUE(mover.send(R"({"action":"send","data":{"type":"request_result"}})"));
      ASSERT_TRUE(until(mover, "Kein Buchstabe auf Startfeld!")) << h.kind;
    }
  }
  const std::string log = s.log();
  expectClean(log);
  // The turn is logged as it came, as JSON, its escapes kept.
  EXPECT_NE(log.find(std::string("x\\u000a") + kForged), std::string::npos);
}

TEST(LogInjection, AccountFieldsAreEscapedOnTheirOwnLine) {
  Server s({"-Accounts=true", "-WSTimeout=60000", kRoom, kRoomToo});
  std::vector<std::string> messages;
  for (const auto& h : hostiles()) {
    messages.push_back(R"({"action":"register","data":{"name":)" + json(h.text) + R"(,"password":"correct horse 42"}})");
    messages.push_back(R"({"action":"login","data":{"name":)" + json(h.text) + R"(,"password":"wrong one 42"}})");
    messages.push_back(R"({"action":"login","data":{"name":"anna","token":)" + json(h.text) + "}}");
    messages.push_back(R"({"action":"register","data":{"name":"anna","password":"correct horse 42","email":)" +
                       json(h.text) + "}}");
  }
  ASSERT_NO_FATAL_FAILURE(sendEach(s, messages));
  // Logged in, every lobby field again: a seat under another name is
  // refused with the name quoted.
  ASSERT_NO_FATAL_FAILURE(
      sendEach(s, {R"({"action":"register","data":{"name":"cleo","password":"correct horse 42"}})"}));
  messages.clear();
  for (const auto& h : hostiles()) {
    for (const auto& f : kLobbyFields) messages.push_back(f.message(h.text));
  }
  ASSERT_NO_FATAL_FAILURE(
      sendEach(s, messages, R"({"action":"login","data":{"name":"cleo","password":"correct horse 42"}})"));
  const std::string log = s.log();
  expectClean(log);
  EXPECT_NE(log.find(std::string("x\\n") + kForged), std::string::npos);
  EXPECT_NE(log.find(std::string("Not logged in as: x\\n") + kForged), std::string::npos);
}
