// The lobby, seating, the start of a game, leaving and coming back, and the
// end of an emptied session, seen from real clients of the real binary.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "../common/pgcluster.h"
#include "harness.h"
#include "jsonio/jsonio.h"

using namespace e2e;

namespace {

const std::string kConnect = R"({"version":"0.23","maxsize":2048})";
const std::string kEmptyList = R"({"event":"list","data":[]})";
const std::string kConnected = R"({"event":"client_connected"})";
const std::string kDisconnect = R"({"event":"client_disconnect"})";

std::string quoted(const std::string& s) {
  std::string out;
  jsonio::appendString(out, s);
  return out;
}

std::string error(const std::string& text) { return R"({"status":"error","message":)" + quoted(text) + "}"; }

std::string joinOk(const std::string& id, const std::string& num, int board, const std::string& name) {
  return R"({"status":"ok","data":{"session":)" + quoted(id) + R"(,"num":)" + quoted(num) +
         R"(,"board_id":)" + std::to_string(board) + R"(,"info":{"name":)" + quoted(name) + "}}}";
}

// A SessionInfo record; no "users" key when nobody sits there.
std::string sessInfo(const std::string& num, const std::string& id, const std::vector<std::string>& users) {
  std::string out = R"({"num":)" + quoted(num) + R"(,"session":)" + quoted(id);
  if (!users.empty()) {
    out += R"(,"users":[)";
    for (std::size_t i = 0; i < users.size(); ++i) out += (i ? "," : "") + quoted(users[i]);
    out += "]";
  }
  return out + "}";
}

std::string listing(const std::vector<std::string>& infos) {
  std::string out = R"({"event":"list","data":[)";
  for (std::size_t i = 0; i < infos.size(); ++i) out += (i ? "," : "") + infos[i];
  return out + "]}";
}

std::string action(const std::string& name, const std::string& data = "") {
  std::string out = R"({"action":)" + quoted(name);
  if (!data.empty()) out += R"(,"data":)" + data;
  return out + "}";
}

std::string nameData(const std::string& name, const std::string& session = "") {
  std::string out = "{";
  if (!session.empty()) out += R"("session":)" + quoted(session) + ",";
  return out + R"("info":{"name":)" + quoted(name) + "}}";
}

// Connects and takes the connect message.
void open(WsClient& c, const Server& s) {
  ASSERT_EQ(c.connect(s.port()), 101);
  ASSERT_EQ(c.next(), kConnect);
}

// Sends and returns the next message ("" when none came).
std::string ask(WsClient& c, const std::string& msg, std::chrono::milliseconds timeout = 5s) {
  if (!c.send(msg)) return "<send failed>";
  return c.next(timeout).value_or("");
}

std::size_t countOf(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// Local time as the 14 leading digits of an identifier.
std::string localKey(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char b[16];
  std::strftime(b, sizeof b, "%Y%m%d%H%M%S", &tm);
  return b;
}

const std::regex kId("[0-9]{17}");

// ------------------------------------------------------------ sync messages

// Code points of a UTF-8 text.
std::vector<char32_t> codes(const std::string& s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    char32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out.push_back(cp);
    i += n;
  }
  return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto p = s.find(sep, start);
    out.push_back(s.substr(start, p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

// A game state as the clients receive it.
struct Sync {
  std::vector<std::vector<std::string>> boards;
  std::vector<std::string> stores;
  std::string sack;
  std::int64_t active = -1;
  bool first = false;
  std::vector<std::int64_t> points;
  std::string lastResult;
  std::vector<std::string> clients;
  std::string type;

  // The bytes the server is to send for this state.
  std::string event() const {
    std::string o = R"({"event":"send","data":{"Boards":[)";
    for (std::size_t b = 0; b < boards.size(); ++b) {
      o += b ? ",[" : "[";
      for (std::size_t l = 0; l < boards[b].size(); ++l) o += (l ? "," : "") + quoted(boards[b][l]);
      o += "]";
    }
    o += R"(],"Stores":[)" + quoted(stores.at(0)) + "," + quoted(stores.at(1)) + R"(],"Sack":)" + quoted(sack) +
         R"(,"Active":)" + std::to_string(active) + R"(,"First":)" + (first ? "true" : "false") +
         R"(,"Points":[)" + std::to_string(points.at(0)) + "," + std::to_string(points.at(1)) +
         R"(],"LastResult":)" + lastResult + R"(,"Clients":[)" + quoted(clients.at(0)) + "," +
         quoted(clients.at(1)) + R"(],"type":)" + quoted(type) + "}}";
    return o;
  }
};

std::vector<std::string> strings(jsonio::Raw arr) {
  std::vector<std::string> out;
  jsonio::forEachElement(arr, [&](jsonio::Raw v) {
    std::string s;
    auto e = jsonio::getString(v, s);
    out.push_back(s);
    return e;
  });
  return out;
}

// Reads an event "send" carrying a game state; nothing when it is none.
std::optional<Sync> readSync(const std::string& msg) {
  jsonio::Raw top, data;
  if (!jsonio::parse(msg, top).empty()) return std::nullopt;
  if (!jsonio::forEachMember(top, [&](const std::string& k, jsonio::Raw v) {
         if (k == "data") data = v;
         return jsonio::Err{};
       }).empty() ||
      data.kind != jsonio::Kind::Object)
    return std::nullopt;
  Sync s;
  auto err = jsonio::forEachMember(data, [&](const std::string& k, jsonio::Raw v) -> jsonio::Err {
    if (k == "Boards") {
      return jsonio::forEachElement(v, [&](jsonio::Raw b) {
        s.boards.push_back(strings(b));
        return jsonio::Err{};
      });
    }
    if (k == "Stores") s.stores = strings(v);
    if (k == "Sack") return jsonio::getString(v, s.sack);
    if (k == "Active") return jsonio::getInt(v, s.active);
    if (k == "First") return jsonio::getBool(v, s.first);
    if (k == "Points") {
      return jsonio::forEachElement(v, [&](jsonio::Raw p) {
        std::int64_t n = 0;
        auto e = jsonio::getInt(p, n);
        s.points.push_back(n);
        return e;
      });
    }
    if (k == "LastResult") s.lastResult = std::string(v.text);
    if (k == "Clients") s.clients = strings(v);
    if (k == "type") return jsonio::getString(v, s.type);
    return jsonio::Err{};
  });
  if (!err.empty() || s.boards.size() != 3 || s.stores.size() != 2 || s.points.size() != 2 || s.clients.size() != 2)
    return std::nullopt;
  return s;
}

// Tiles of a full sack: letter table counts, 119 in all.
std::map<char32_t, int> fullSet() {
  std::map<char32_t, int> m{{U'A', 6}, {U'B', 2}, {U'C', 4}, {U'D', 6},  {U'E', 16}, {U'F', 3}, {U'G', 3},
                            {U'H', 5}, {U'I', 9}, {U'J', 1}, {U'K', 2},  {U'L', 4},  {U'M', 4}, {U'N', 10},
                            {U'O', 4}, {U'P', 1}, {U'Q', 1}, {U'R', 7},  {U'S', 8},  {U'T', 5}, {U'U', 6},
                            {U'V', 1}, {U'W', 2}, {U'X', 1}, {U'Y', 1},  {U'Z', 2},  {U'Ä', 1}, {U'Ü', 1},
                            {U'Ö', 1}, {U' ', 2}};
  return m;
}

// Checks a freshly dealt game between names[0] and names[1].
void expectFreshDeal(const std::string& msg, const std::vector<std::string>& names) {
  auto s = readSync(msg);
  ASSERT_TRUE(s) << msg;
  EXPECT_EQ(s->event(), msg) << "members, order or form differ";
  EXPECT_EQ(s->type, "init");
  for (const auto& board : s->boards) EXPECT_EQ(board, std::vector<std::string>(15, "")) << msg;
  std::map<char32_t, int> tiles;
  for (const auto& store : s->stores) {
    auto fields = split(store, ',');
    ASSERT_EQ(fields.size(), 18u) << store;
    for (std::size_t slot = 0; slot < 18; ++slot) {
      auto cs = codes(fields[slot]);
      EXPECT_EQ(cs.size(), slot < 9 ? 1u : 0u) << "slot " << slot << " of " << store;
      for (char32_t c : cs) ++tiles[c];
    }
  }
  auto sack = codes(s->sack);
  EXPECT_EQ(sack.size(), 101u);
  for (char32_t c : sack) ++tiles[c];
  EXPECT_EQ(tiles, fullSet());
  EXPECT_TRUE(s->active == 0 || s->active == 1) << s->active;
  EXPECT_TRUE(s->first);
  EXPECT_EQ(s->points, (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(s->lastResult, "null");
  EXPECT_EQ(s->clients, names);
}

// Two clients in a new session, the game dealt. Returns the session id and
// the first game state.
struct Table {
  WsClient a, b;
  std::string id;
  std::string init;
};

void seat(Table& t, const Server& s, const std::string& nameA, const std::string& nameB) {
  open(t.a, s);
  open(t.b, s);
  std::string ok = ask(t.a, action("new_session", nameData(nameA)));
  t.id = field(ok, "session");
  ASSERT_EQ(ok, joinOk(t.id, field(ok, "num"), 0, nameA));
  ASSERT_EQ(ask(t.b, action("join", nameData(nameB, t.id))), joinOk(t.id, field(ok, "num"), 1, nameB));
  for (WsClient* c : {&t.a, &t.b}) {
    ASSERT_EQ(c->next(), kConnected);
    auto init = c->next();
    ASSERT_TRUE(init);
    ASSERT_NE(init->find(R"("type":"init")"), std::string::npos) << *init;
    if (t.init.empty()) t.init = *init;
    ASSERT_EQ(*init, t.init);
  }
}

// Waits until an observer's listing equals `want`.
bool waitListing(WsClient& observer, const std::string& want, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string got;
  do {
    got = ask(observer, action("list_sessions"));
    if (got == want) return true;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  ADD_FAILURE() << "listing stays " << got << "\n want " << want;
  return false;
}

// The server's flags for recording off, on in SQLite, or on in a fresh
// PostgreSQL database (nothing when no PostgreSQL is installed here: that
// run is left out).
std::optional<std::vector<std::string>> recordingFlags(const std::string& engine, std::string& url) {
  if (engine == "off") return std::vector<std::string>{"-Protocol=false", "-WSTimeout=60000"};
  if (engine == "SQLite") return std::vector<std::string>{"-Protocol=true", "-WSTimeout=60000"};
  pgtest::Cluster* c = pgtest::cluster();
  if (!c) {
    EXPECT_TRUE(pgtest::pgBinDir().empty()) << "private PostgreSQL cluster did not start";
    return std::nullopt;
  }
  url = c->freshDatabase();
  return std::vector<std::string>{"-Protocol=true", "-WSTimeout=60000", "-DBUrl=" + url};
}

// Rows of a query on the recording as the sqlite3 shell prints them; with
// `url` on that PostgreSQL database.
std::string sqlite(const Server& s, const std::string& sql, const std::string& url) {
  if (url.empty()) return e2e::sqlite(s, sql);
  std::string out;
  for (const auto& row : pgtest::Cluster::query(url, sql)) {
    for (std::size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + row[i];
    out += "\n";
  }
  return out;
}

}  // namespace

// ------------------------------------------------------------ lobby

TEST(Lobby, AnswersWithoutCreatingAnything) {
  Server s({"-WSTimeout=60000"});
  WsClient c;
  open(c, s);
  const std::string unknown = "20200101120000000";
  struct Case {
    std::string request;
    std::string answer;
  } cases[] = {
      {action("list_sessions"), kEmptyList},
      {action("new_session"), error("Malformed JSON!")},
      {action("new_session", R"({"board_id":"1"})"), error("Malformed JSON!")},
      {action("List_sessions"), error("Unexpected Message!")},
      {action("NEW_SESSION", nameData("a")), error("Unexpected Message!")},
      {action("Join", nameData("a", unknown)), error("Unexpected Message!")},
      {action("session_status", R"({"session":")" + unknown + R"("})"), error("Unknown Session: " + unknown)},
      {action("session_status"), error("Malformed JSON!")},
      {action("join", nameData("a", unknown)), error("Unknown Session: " + unknown)},
      {action("join", nameData("a")), error("Unknown Session: ")},
      {action("list_sessions"), kEmptyList},
  };
  for (const auto& k : cases) EXPECT_EQ(ask(c, k.request), k.answer) << k.request;
  EXPECT_EQ(s.log().find("started!"), std::string::npos) << "a session was created";
}

TEST(Lobby, NewSessionSeatsOnBoardZeroAndIsListed) {
  Server s({"-WSTimeout=60000"});
  WsClient a, observer;
  open(a, s);
  open(observer, s);
  const std::time_t before = std::time(nullptr);
  std::string ok = ask(a, action("new_session", nameData("anna")));
  const std::time_t after = std::time(nullptr);
  const std::string id = field(ok, "session");
  EXPECT_EQ(ok, joinOk(id, "1", 0, "anna"));
  ASSERT_TRUE(std::regex_match(id, kId)) << id;
  // The creation time, and "000" for the first session of its second.
  EXPECT_GE(id.substr(0, 14), localKey(before));
  EXPECT_LE(id.substr(0, 14), localKey(after));
  EXPECT_EQ(id.substr(14), "000");

  EXPECT_EQ(ask(observer, action("list_sessions")), listing({sessInfo("1", id, {"anna"})}));
  EXPECT_EQ(ask(observer, action("session_status", R"({"session":")" + id + R"("})")),
            R"({"event":"info","data":)" + sessInfo("1", id, {"anna"}) + "}");
  // The seated client now talks to its session, not to the lobby.
  EXPECT_EQ(ask(a, action("list_sessions")), error("No Partner connected!"));

  // Emptied but not yet ended: listed without "users".
  a.close();
  ASSERT_TRUE(s.waitForLog("Session: " + id + " scheduled for end in: 10m0s ."));
  EXPECT_EQ(ask(observer, action("list_sessions")), listing({sessInfo("1", id, {})}));
  EXPECT_EQ(ask(observer, action("session_status", R"({"session":")" + id + R"("})")),
            R"({"event":"info","data":{"num":"1","session":")" + id + R"("}})");
}

// ------------------------------------------------------------ seating

TEST(Seating, BoardsNamesAndFullSessions) {
  Server s({"-WSTimeout=60000"});
  WsClient a, observer;
  open(a, s);
  open(observer, s);
  std::string ok = ask(a, action("new_session", nameData("anna")));
  const std::string id = field(ok, "session");
  ASSERT_EQ(ok, joinOk(id, "1", 0, "anna"));

  // The name check comes first, even while a board is free.
  WsClient twin;
  open(twin, s);
  EXPECT_EQ(ask(twin, action("join", nameData("anna", id))),
            error("Active User found for name: anna for session: " + id));
  // A refused client stays in the lobby.
  EXPECT_EQ(ask(twin, action("list_sessions")), listing({sessInfo("1", id, {"anna"})}));

  WsClient b, third;
  open(b, s);
  open(third, s);
  EXPECT_EQ(ask(b, action("join", nameData("bert", id))), joinOk(id, "1", 1, "bert"));
  EXPECT_EQ(ask(third, action("join", nameData("carl", id))), error("No free Board found! for session: " + id));
  EXPECT_EQ(ask(observer, action("list_sessions")), listing({sessInfo("1", id, {"anna", "bert"})}));

  // Two empty names cannot share a session: the text shows two spaces.
  WsClient e1, e2;
  open(e1, s);
  open(e2, s);
  ok = ask(e1, action("new_session", nameData("")));
  const std::string id2 = field(ok, "session");
  EXPECT_EQ(ok, joinOk(id2, "2", 0, ""));
  EXPECT_EQ(ask(e2, action("join", nameData("", id2))), error("Active User found for name:  for session: " + id2));
  EXPECT_EQ(ask(e2, action("join", R"({"session":")" + id2 + R"("})")),
            error("Active User found for name:  for session: " + id2));
}

TEST(Seating, NewSessionRequestForms) {
  Server s({"-WSTimeout=60000"});
  WsClient observer;
  open(observer, s);
  const std::string old = "20200101120000000";
  // A game runs in one session at a time, so each restart names its own.
  const std::string older = "20191231120000000";
  struct Case {
    std::string data;
    int board;  // -1: refused
    std::string name;
    std::string refusal;
  } cases[] = {
      // A plain new session drops a given "session".
      {R"({"session":")" + old + R"(","info":{"name":"p"}})", 0, "p", ""},
      {R"({"session":")" + old + R"(","board_id":-1,"info":{"name":"q"}})", 0, "q", ""},
      {R"({"board_id":1,"info":{"name":"r"}})", 0, "r", ""},
      {R"({"session":")" + old + R"(","board_id":1})", 0, "", ""},
      // The restart of a recorded game keeps its board.
      {R"({"session":")" + old + R"(","board_id":1,"info":{"name":"t"}})", 1, "t", ""},
      {R"({"session":")" + older + R"(","board_id":0,"info":{"name":"u"}})", 0, "u", ""},
      // No such board: nobody is seated and nothing is listed.
      {R"({"session":")" + old + R"(","board_id":2,"info":{"name":"v"}})", -1, "", "Invalid Board_Id: 2"},
      {R"({"session":")" + old + R"(","board_id":-2,"info":{"name":"w"}})", -1, "", "Invalid Board_Id: -2"},
      {R"({"session":")" + old + R"(","board_id":100000,"info":{"name":"x"}})", -1, "",
       "Invalid Board_Id: 100000"},
  };
  std::vector<std::string> listed;
  std::vector<std::unique_ptr<WsClient>> seated;
  int num = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.data);
    auto c = std::make_unique<WsClient>();
    open(*c, s);
    std::string answer = ask(*c, action("new_session", k.data));
    if (k.board < 0) {
      EXPECT_EQ(answer, error(k.refusal));
      // Still in the lobby, and free to open a session of its own.
      EXPECT_EQ(ask(*c, action("list_sessions")), listing(listed));
    } else {
      const std::string id = field(answer, "session");
      EXPECT_NE(id, old);
      EXPECT_EQ(answer, joinOk(id, std::to_string(++num), k.board, k.name));
      listed.push_back(sessInfo(std::to_string(num), id, {k.name}));
      seated.push_back(std::move(c));
    }
    EXPECT_EQ(ask(observer, action("list_sessions")), listing(listed));
  }
}

// ------------------------------------------------------------ start

TEST(Start, SecondArrivalConnectsBothThenDeals) {
  Server s({"-WSTimeout=60000"});
  WsClient a, b;
  open(a, s);
  open(b, s);
  std::string ok = ask(a, action("new_session", nameData("anna")));
  const std::string id = field(ok, "session");
  ASSERT_EQ(ok, joinOk(id, "1", 0, "anna"));

  using Clock = std::chrono::steady_clock;
  ASSERT_TRUE(b.send(action("join", nameData("bert", id))));
  auto joined = b.next();
  const auto tJoin = Clock::now();
  auto connectedB = b.next();
  const auto tConnected = Clock::now();
  auto initB = b.next();
  const auto tInit = Clock::now();
  EXPECT_EQ(joined, joinOk(id, "1", 1, "bert"));
  EXPECT_EQ(connectedB, kConnected);
  // Each step waits 100 ms after the one before (some leeway for delivery).
  EXPECT_GE(tConnected - tJoin, 90ms);
  EXPECT_GE(tInit - tConnected, 90ms);

  EXPECT_EQ(a.next(), kConnected);
  auto initA = a.next();
  ASSERT_TRUE(initA && initB);
  EXPECT_EQ(*initA, *initB);
  expectFreshDeal(*initA, {"anna", "bert"});
  // Nothing else was sent.
  EXPECT_FALSE(a.next(300ms));
  EXPECT_FALSE(b.next(10ms));
}

// ------------------------------------------------------------ leaving and coming back

TEST(Rejoin, LeaverComesBackToTheGameAsItWas) {
  for (const char* engine : {"off", "SQLite", "PostgreSQL"}) {
    SCOPED_TRACE(engine);
    std::string url;
    const auto flags = recordingFlags(engine, url);
    if (!flags) continue;
    const bool recording = std::string(engine) != "off";
    Server s(*flags);
    Table t;
    ASSERT_NO_FATAL_FAILURE(seat(t, s, "anna", "bert"));
    auto state = readSync(t.init);
    ASSERT_TRUE(state);

    // A letter of anna's goes to her board, so the game is no longer the deal.
    auto slots = split(state->stores[0], ',');
    std::size_t slot = 0;
    while (slot < 9 && slots[slot] == " ") ++slot;  // a blank would need a joker letter
    ASSERT_LT(slot, 9u);
    ASSERT_TRUE(t.a.send(action(
        "send", R"({"type":"move_piece","joker":"","from":[-1,)" + std::to_string(slot) + R"(],"to":[7,7]})")));
    for (WsClient* c : {&t.a, &t.b}) {
      auto m = c->next();
      ASSERT_TRUE(m);
      EXPECT_NE(m->find(R"("type":"do_moves","Actions":[)"), std::string::npos) << *m;
    }
    state->boards[0][7] = "7" + slots[slot] + "7";
    slots[slot] = "";
    std::string store;
    for (std::size_t i = 0; i < slots.size(); ++i) store += (i ? "," : "") + slots[i];
    state->stores[0] = store;
    state->type = "sync";

    // Anna leaves.
    t.a.close();
    EXPECT_EQ(t.b.next(), kDisconnect);
    WsClient observer;
    open(observer, s);
    EXPECT_EQ(ask(observer, action("list_sessions")), listing({sessInfo("1", t.id, {"bert"})}));

    // Only anna may take her board back.
    struct Case {
      std::string name;
      std::string answer;
    } refusals[] = {
        {"carl", error("No free Board found!")},
        {"bert", error("Allready in use Board_Id: 1")},
        {"Anna", error("No free Board found!")},
    };
    for (const auto& r : refusals) {
      WsClient c;
      open(c, s);
      EXPECT_EQ(ask(c, action("join", nameData(r.name, t.id))), r.answer) << r.name;
    }

    WsClient back;
    open(back, s);
    EXPECT_EQ(ask(back, action("join", nameData("anna", t.id))), joinOk(t.id, "1", 0, "anna"));
    for (WsClient* c : {&back, &t.b}) {
      EXPECT_EQ(c->next(), kConnected);
      EXPECT_EQ(c->next(), state->event());
    }
    // Slot 0 is listed first, though anna came last.
    EXPECT_EQ(ask(observer, action("list_sessions")), listing({sessInfo("1", t.id, {"anna", "bert"})}));
    // The game goes on: anna's letter returns to her store.
    ASSERT_TRUE(back.send(action(
        "send", R"({"type":"move_piece","joker":"","from":[7,7],"to":[-1,)" + std::to_string(slot) + "]}")));
    for (WsClient* c : {&back, &t.b}) {
      auto m = c->next();
      ASSERT_TRUE(m);
      EXPECT_NE(m->find(R"("type":"do_moves","Actions":[)"), std::string::npos) << *m;
    }
    if (recording) {
      EXPECT_EQ(sqlite(s, "SELECT count(*) FROM games", url), "1\n");
    }
  }
}

TEST(Rejoin, ContinuedGameSeatsEachNameOnItsRecordedBoard) {
  for (const char* engine : {"SQLite", "PostgreSQL"}) {
  SCOPED_TRACE(engine);
  std::string url;
  auto flags = recordingFlags(engine, url);
  if (!flags) continue;
  flags->push_back("-SessTimeout=0");
  Server s(*flags);
  std::string first;
  {
    Table t;
    ASSERT_NO_FATAL_FAILURE(seat(t, s, "anna", "bert"));
    first = t.init;
    t.a.close();
    t.b.close();
    ASSERT_TRUE(s.waitForLog("Session: " + t.id + " ended."));
  }
  std::string gameid = sqlite(s, "SELECT gameid FROM games", url);
  if (!gameid.empty() && gameid.back() == '\n') gameid.pop_back();
  ASSERT_TRUE(std::regex_match(gameid, kId)) << gameid;

  // Bert continues the game on his recorded board; the rest is decided by
  // the recording until the game runs again.
  WsClient bert, carl, twin, anna;
  for (WsClient* c : {&bert, &carl, &twin, &anna}) open(*c, s);
  std::string ok =
      ask(bert, action("new_session", R"({"session":")" + gameid + R"(","board_id":1,"info":{"name":"bert"}})"));
  // Session ids and game ids are counted apart: made in the same second they
  // may be equal, so only the answer as a whole is checked.
  const std::string id = field(ok, "session");
  EXPECT_EQ(ok, joinOk(id, "2", 1, "bert"));
  EXPECT_EQ(ask(carl, action("join", nameData("carl", id))), error("No free Board found!"));
  EXPECT_EQ(ask(twin, action("join", nameData("bert", id))), error("Allready in use Board_Id: 1"));
  EXPECT_EQ(ask(anna, action("join", nameData("anna", id))), joinOk(id, "2", 0, "anna"));
  // The stored game, not a new deal.
  auto stored = readSync(first);
  ASSERT_TRUE(stored);
  for (WsClient* c : {&anna, &bert}) {
    EXPECT_EQ(c->next(), kConnected);
    EXPECT_EQ(c->next(), stored->event());
  }
  }
}

TEST(SessionEnd, EmptiedSessionEndsAfterItsTimeout) {
  struct Case {
    const char* what;
    bool game;
  } cases[] = {{"one client, no game", false}, {"a game", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Server s({"-SessTimeout=1", "-WSTimeout=60000"});
    WsClient observer;
    open(observer, s);
    Table t;
    if (k.game) {
      ASSERT_NO_FATAL_FAILURE(seat(t, s, "anna", "bert"));
    } else {
      open(t.a, s);
      t.id = field(ask(t.a, action("new_session", nameData("anna"))), "session");
    }
    ASSERT_TRUE(std::regex_match(t.id, kId)) << t.id;
    t.a.close();
    if (k.game) {
      EXPECT_EQ(t.b.next(), kDisconnect);
      t.b.close();
    }
    ASSERT_TRUE(s.waitForLog("Session: " + t.id + " ended."));
    waitListing(observer, kEmptyList);

    const std::string log = s.log();
    std::vector<std::string> order{"Session: " + t.id + " scheduled for end in: 1s ."};
    if (k.game) {
      order.push_back("Game Player got server turn: store");
      order.push_back("Session: " + t.id + " sends game player: DONE.");
      order.push_back("Game Player got server turn: done");
    }
    order.push_back("Session: " + t.id + " ended.");
    std::size_t at = 0;
    for (const auto& line : order) {
      auto p = log.find(line, at);
      EXPECT_NE(p, std::string::npos) << "missing or out of order: " << line;
      if (p != std::string::npos) at = p;
    }
    EXPECT_EQ(countOf(log, "scheduled for end in:"), 1u);
    EXPECT_EQ(countOf(log, "Game Player got server turn: store"), k.game ? 1u : 0u);
    EXPECT_EQ(countOf(log, "stoppped EndTimeout."), 0u);
    EXPECT_EQ(countOf(log, "Unregistered session: " + t.id), 1u);
  }
}

TEST(SessionEnd, RejoinWithinTheTimeoutKeepsTheSession) {
  Server s({"-SessTimeout=2", "-WSTimeout=60000"});
  WsClient observer;
  open(observer, s);
  Table t;
  ASSERT_NO_FATAL_FAILURE(seat(t, s, "anna", "bert"));
  t.a.close();
  EXPECT_EQ(t.b.next(), kDisconnect);
  t.b.close();
  ASSERT_TRUE(s.waitForLog("Session: " + t.id + " scheduled for end in: 2s ."));

  WsClient back;
  open(back, s);
  EXPECT_EQ(ask(back, action("join", nameData("bert", t.id))), joinOk(t.id, "1", 1, "bert"));
  ASSERT_TRUE(s.waitForLog("Session: " + t.id + " stoppped EndTimeout."));
  // Past the time-out the session is still there.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(ask(observer, action("list_sessions")), listing({sessInfo("1", t.id, {"bert"})}));
  EXPECT_EQ(ask(back, action("send", R"({"type":"x"})")), error("No Partner connected!"));

  back.close();
  ASSERT_TRUE(s.waitForLog("Session: " + t.id + " ended."));
  waitListing(observer, kEmptyList);
  const std::string log = s.log();
  EXPECT_EQ(countOf(log, "stoppped EndTimeout."), 1u);
  EXPECT_EQ(countOf(log, "scheduled for end in:"), 2u);
  EXPECT_EQ(countOf(log, "Game Player got server turn: store"), 2u);
  EXPECT_EQ(countOf(log, "Game Player got server turn: done"), 1u);
}

// ------------------------------------------------------------ mended faults

TEST(LobbyFaults, FlooderDoesNotStallTheLobby) {
  Server s({"-WSTimeout=60000"});
  // Long names make every listing big, so the flooder's buffers fill soon.
  std::vector<std::unique_ptr<WsClient>> owners;
  for (int i = 0; i < 8; ++i) {
    owners.push_back(std::make_unique<WsClient>());
    open(*owners.back(), s);
    std::string ok = ask(*owners.back(), action("new_session", nameData(std::string(1500, 'a' + i))));
    ASSERT_NE(ok.find(R"("status":"ok")"), std::string::npos) << ok;
  }

  WsClient flooder, other;
  flooder.smallReceiveBuffer();
  open(flooder, s);
  open(other, s);
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  Joined flood([&] {
    while (!stop && sent < 50000) {
      if (!flooder.send(action("list_sessions"))) break;
      ++sent;
    }
  }, [&] { stop = true; });
  // A pool that waited for room in the flooder's queue would hold every
  // answer until the flooder's write deadline (5 s) ends its connection.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(other.send(action("list_sessions")));
    auto m = other.next(2s);
    ASSERT_TRUE(m) << "no prompt answer at round " << i << " after " << sent << " flood messages";
    ASSERT_EQ(m->rfind(R"({"event":"list","data":[{"num":"1")", 0), 0u);
    std::this_thread::sleep_for(30ms);
  }
  stop = true;
  flood.join();
  EXPECT_GT(sent, 300);
  // The flooder is closed: reading what reached it ends in an error.
  Frame f;
  int read = 0;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((f = flooder.read(5s)).ok && std::chrono::steady_clock::now() < deadline) ++read;
  EXPECT_FALSE(f.ok);
  EXPECT_NE(f.error, "timeout") << "the flooder is still connected after " << read << " frames";
  EXPECT_TRUE(s.waitForLog("does not read its messages; closing the connection.") ||
              s.waitForLog("Got error on close:"));
  EXPECT_EQ(ask(other, action("list_sessions")).rfind(R"({"event":"list","data":[{"num":"1")", 0), 0u);
}

TEST(LobbyFaults, SessionsOpenedAtOnceGetIdsOfTheirOwn) {
  Server s({"-WSTimeout=60000"});
  constexpr int kRounds = 40;
  WsClient pairs[2][kRounds];
  for (auto& side : pairs)
    for (auto& c : side) open(c, s);
  std::string ids[2][kRounds], nums[2][kRounds];
  std::barrier sync(2);
  auto side = [&](int k) {
    for (int r = 0; r < kRounds; ++r) {
      sync.arrive_and_wait();
      std::string ok = ask(pairs[k][r], action("new_session", nameData("p" + std::to_string(k))));
      ids[k][r] = field(ok, "session");
      nums[k][r] = field(ok, "num");
    }
  };
  Joined other([&] { side(1); });
  side(0);
  other.join();

  std::map<std::string, std::string> byId;  // id -> num
  std::set<std::string> numbers;
  for (int k = 0; k < 2; ++k)
    for (int r = 0; r < kRounds; ++r) {
      EXPECT_TRUE(std::regex_match(ids[k][r], kId)) << ids[k][r];
      EXPECT_TRUE(byId.emplace(ids[k][r], nums[k][r]).second) << "shared id " << ids[k][r];
      numbers.insert(nums[k][r]);
    }
  EXPECT_EQ(numbers.size(), 2u * kRounds);
  // Every session is listed under its own id. Id order is creation order,
  // and the first id of a second ends in 000.
  std::string lastSecond;
  int lastNum = 0;
  for (const auto& [id, num] : byId) {
    EXPECT_GT(std::stoi(num), lastNum) << id;
    lastNum = std::stoi(num);
    if (id.substr(0, 14) != lastSecond) {
      EXPECT_EQ(id.substr(14), "000") << id;
    }
    lastSecond = id.substr(0, 14);
  }
  WsClient observer;
  open(observer, s);
  std::string list = ask(observer, action("list_sessions"));
  for (const auto& [id, num] : byId)
    EXPECT_NE(list.find(R"({"num":")" + num + R"(","session":")" + id + R"(","users":["p)"), std::string::npos)
        << id << " not listed";
  EXPECT_EQ(countOf(list, R"("session":)"), 2u * kRounds);
}

// A session whose game cannot be written (another program holds the
// database) still ends on time: it leaves the list at once and refuses late
// joins at once, and its game's end is written once the database is free.
// (Its game used to wait for the database, which held the ended session in
// the list meanwhile.)
TEST(LobbyFaults, EndedSessionLeavesAtOnceWhileTheDatabaseIsHeld) {
  Server s({"-Protocol=true", "-SessTimeout=1", "-WSTimeout=60000"});
  Table t;
  ASSERT_NO_FATAL_FAILURE(seat(t, s, "anna", "bert"));
  ASSERT_TRUE(s.waitForLog("Opened protocol :"));
  const std::string said = s.dir() / "holder.txt";
  std::string cmd = "sqlite3 '" + (s.dir() / "data/LexadoDB.sqlite") + "' >'" + said + "' 2>&1";
  FILE* holder = ::popen(cmd.c_str(), "w");
  ASSERT_TRUE(holder);
  std::fputs(".timeout 5000\nBEGIN IMMEDIATE;\nINSERT INTO users (userid) VALUES ('holder');\nSELECT 'held';\n", holder);
  std::fflush(holder);
  for (int i = 0; i < 500 && s.dir().read("holder.txt").value_or("").find("held") == std::string::npos; ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(s.dir().read("holder.txt"), "held\n");

  auto state = readSync(t.init);
  ASSERT_TRUE(state);
  auto slots = split(state->stores[0], ',');
  std::size_t slot = 0;
  while (slot < 9 && slots[slot] == " ") ++slot;
  ASSERT_TRUE(t.a.send(action(
      "send", R"({"type":"move_piece","joker":"","from":[-1,)" + std::to_string(slot) + R"(],"to":[7,7]})")));
  auto moved = t.b.next();
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->find(R"("type":"do_moves","Actions":[)"), std::string::npos) << *moved;
  t.a.close();
  t.b.close();
  const bool ended = s.waitForLog("Session: " + t.id + " ended.", 5s);
  WsClient observer, late;
  open(observer, s);
  open(late, s);
  std::string listed = ask(observer, action("list_sessions"));
  std::string answer = ask(late, action("join", nameData("anna", t.id)), 3s);
  const bool closedWhileHeld = s.log().find("Closed protocol :") != std::string::npos;
  std::fputs("ROLLBACK;\n.quit\n", holder);
  ::pclose(holder);

  ASSERT_TRUE(ended);
  EXPECT_EQ(listed, kEmptyList);
  EXPECT_EQ(answer, error("Unknown Session: " + t.id));
  EXPECT_FALSE(closedWhileHeld) << "nothing can be written while the database is held";
  // Once the database is free the game's end is written.
  EXPECT_TRUE(s.waitForLog("Closed protocol :", 25s));
  // The refused client is still in the lobby.
  EXPECT_EQ(ask(late, action("list_sessions")), kEmptyList);
}

// While a new game is dealt the session has its game id but no game player
// yet; a join then must not be told that the name did not play.
TEST(LobbyFaults, JoinDuringTheDealIsNotRefusedForGood) {
  for (const char* engine : {"off", "SQLite", "PostgreSQL"}) {
    SCOPED_TRACE(engine);
    std::string url;
    const auto flags = recordingFlags(engine, url);
    if (!flags) continue;
    Server s(*flags);
    for (int round = 0; round < 3; ++round) {
      WsClient a, b, again;
      open(a, s);
      open(b, s);
      open(again, s);
      std::string id = field(ask(a, action("new_session", nameData("anna"))), "session");
      ASSERT_EQ(ask(b, action("join", nameData("bert", id))), joinOk(id, std::to_string(round + 1), 1, "bert"));
      // Bert asks again from another connection, all through the start.
      const std::set<std::string> allowed{error("Active User found for name: bert for session: " + id),
                                          error("Allready in use Board_Id: 1")};
      auto until = std::chrono::steady_clock::now() + 600ms;
      int asked = 0;
      while (std::chrono::steady_clock::now() < until) {
        std::string answer = ask(again, action("join", nameData("bert", id)));
        ASSERT_TRUE(allowed.count(answer)) << answer << " after " << asked << " joins";
        ++asked;
      }
    }
  }
}

TEST(LobbyFaults, DeparturesRacingRegistrationLoseNoClient) {
  Server s({"-SessTimeout=1", "-WSTimeout=60000"});
  constexpr int kRounds = 12;
  int sessions = 0;
  for (int r = 0; r < kRounds; ++r) {
    SCOPED_TRACE(r);
    const std::string nameA = "a" + std::to_string(r), nameB = "b" + std::to_string(r);
    // A creator that leaves at once: its session must still end.
    {
      WsClient gone;
      open(gone, s);
      ASSERT_TRUE(gone.send(action("new_session", nameData("g" + std::to_string(r)))));
      ++sessions;
    }
    WsClient a;
    open(a, s);
    std::string ok = ask(a, action("new_session", nameData(nameA)));
    const std::string id = field(ok, "session");
    ASSERT_EQ(ok, joinOk(id, field(ok, "num"), 0, nameA));
    ++sessions;
    // The second leaves right after asking to join: before the pool serves
    // it, during the pauses of the start, or once the game runs.
    {
      WsClient b;
      open(b, s);
      ASSERT_TRUE(b.send(action("join", nameData(nameB, id))));
      if (r % 3 == 1) {
        EXPECT_EQ(b.next(), joinOk(id, field(ok, "num"), 1, nameB));
      }
      if (r % 3 == 2) {
        EXPECT_EQ(b.next(), joinOk(id, field(ok, "num"), 1, nameB));
        EXPECT_EQ(b.next(), kConnected);
        EXPECT_TRUE(b.next());
      }
      if (r % 2) b.close();
    }
    // Board 1 is free again, for a newcomer or for the same name once a
    // game has begun; a closed client never keeps it.
    WsClient c;
    open(c, s);
    std::string answer;
    for (int tries = 0; tries < 100; ++tries) {
      answer = ask(c, action("join", nameData(nameB, id)));
      // Until the leaver's departure has been handled.
      const bool leaverSeated = answer == error("Active User found for name: " + nameB + " for session: " + id) ||
                                answer == error("No free Board found! for session: " + id) ||
                                answer == error("Allready in use Board_Id: 1");
      if (!leaverSeated) break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(answer, joinOk(id, field(ok, "num"), 1, nameB));
    EXPECT_EQ(c.next(), kConnected);
    auto game = c.next();
    ASSERT_TRUE(game);
    EXPECT_TRUE(game->find(R"("type":"init"})") != std::string::npos ||
                game->find(R"("type":"sync"})") != std::string::npos)
        << *game;
  }
  // Everybody has left: every session ends, none is held by a closed client.
  WsClient observer;
  open(observer, s);
  waitListing(observer, kEmptyList, 15s);
  // A creator gone before its message was read opened nothing. An ended
  // session leaves the listing before it hands its game player DONE and is
  // unregistered, and log lines reach the file a little later still.
  std::string log = s.log();
  for (int tries = 0; tries < 250 && countOf(log, "Unregistered session:") != countOf(log, "started!"); ++tries) {
    std::this_thread::sleep_for(20ms);
    log = s.log();
  }
  EXPECT_GE(countOf(log, "started!"), static_cast<std::size_t>(sessions) - kRounds);
  EXPECT_EQ(countOf(log, "Unregistered session:"), countOf(log, "started!"));
}
