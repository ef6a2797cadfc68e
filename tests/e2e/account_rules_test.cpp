// The rules around accounts that an attacker pushes against: names that
// pass for others, locks that must not keep the wrong people out, the
// register limit, names from before accounts, and lines forged into the log.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>

#include "../common/pgcluster.h"
#include "harness.h"

using namespace e2e;

namespace {

// Where the accounts are kept; the rules hold alike for each.
enum class Engine { SQLite, PostgreSQL };
const char* nameOf(Engine e) {
  switch (e) {
    case Engine::SQLite:
      return "SQLite";
    case Engine::PostgreSQL:
      return "PostgreSQL";
  }
  return "?";
}
void PrintTo(Engine e, std::ostream* os) { *os << nameOf(e); }

const std::string kConnect = R"({"version":"0.23","maxsize":2048,"accounts":true})";
const std::string kPassword = "correct horse 42";
const std::string kDb = "data/LexadoDB.sqlite";

std::string quoted(const std::string& s) { return "\"" + s + "\""; }
std::string error(std::string_view text) { return R"({"status":"error","message":)" + quoted(std::string(text)) + "}"; }
std::string action(const std::string& name, const std::string& data) {
  return R"({"action":)" + quoted(name) + R"(,"data":)" + data + "}";
}
std::string credentials(const std::string& name, const std::string& secretKey, const std::string& secret) {
  return R"({"name":)" + quoted(name) + "," + quoted(secretKey) + ":" + quoted(secret) + "}";
}
std::string registerMsg(const std::string& name) { return action("register", credentials(name, "password", kPassword)); }
std::string loginMsg(const std::string& name, const std::string& pw = kPassword) {
  return action("login", credentials(name, "password", pw));
}
const std::string kRegistered = R"({"event":"register")";
const std::string kLoggedIn = R"({"event":"login")";

std::string ask(WsClient& c, const std::string& msg) {
  if (!c.send(msg)) return "<send failed>";
  return c.next(20s).value_or("<no answer>");
}

bool starts(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The sqlite3 shell's output for `sql` on the file `db`.
std::string shell(const std::string& db, const std::string& sql) {
  std::string out;
  if (FILE* p = ::popen(("sqlite3 '" + db + "' \"" + sql + "\" 2>&1").c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

void open(WsClient& c, const Server& s, const std::string& from = "") {
  ConnectOptions o;
  o.source = from;
  ASSERT_EQ(c.connect(s.port(), o), 101);
  ASSERT_EQ(c.next(), kConnect);
}

// The accounts' database of one engine across restarts of the server.
class Store {
 public:
  explicit Store(Engine e) : engine_(e) {}
  bool postgres() const { return engine_ == Engine::PostgreSQL; }
  // The flags of a server on this store: on PostgreSQL the accounts need
  // the recording there, which the store's database keeps across restarts.
  std::vector<std::string> args(std::vector<std::string> extra) {
    std::vector<std::string> a{"-WSTimeout=60000", "-MaxLog=100000000"};
    if (postgres()) {
      if (url_.empty()) url_ = pgtest::cluster()->freshDatabase();
      a.push_back("-Protocol=true");
      a.push_back("-DBUrl=" + url_);
    }
    for (auto& e : extra)
      if (!(postgres() && e == "-Protocol=true")) a.push_back(std::move(e));
    return a;
  }
  // Puts the kept database in place for the next server.
  std::function<void(const TempDir&)> prepare() const {
    return [this](const TempDir& d) {
      if (!postgres() && kept_.read("db.sqlite")) {
        std::filesystem::create_directories(d / "data");
        std::filesystem::copy_file(kept_ / "db.sqlite", d / kDb);
      }
    };
  }
  // Stops `s` and keeps its database.
  void keep(Server& s) {
    s.stop(SIGTERM);
    if (postgres()) return;
    const std::string db = s.dir() / kDb;
    shell(db, "PRAGMA wal_checkpoint(TRUNCATE);");
    std::filesystem::copy_file(db, kept_ / "db.sqlite", std::filesystem::copy_options::overwrite_existing);
  }
  // A statement on the kept database, as the shell prints its rows.
  std::string query(const std::string& sql) const {
    if (!postgres()) return shell(kept_ / "db.sqlite", sql);
    // Each statement alone: the reader takes one that returns rows.
    std::string out;
    std::istringstream statements(sql);
    for (std::string one; std::getline(statements, one, ';');) {
      if (one.find_first_not_of(" \n") == std::string::npos) continue;
      if (one.find("SELECT") != 0) {
        EXPECT_EQ(pgtest::Cluster::execUrl(url_, one), "") << one;
        continue;
      }
      out += rows(one);
    }
    return out;
  }
  // A statement on the database of the running server `s`.
  std::string live(const Server& s, const std::string& sql) const {
    return postgres() ? rows(sql) : sqlite(s, sql);
  }

 private:
  std::string rows(const std::string& sql) const {
    std::string out;
    for (const auto& row : pgtest::Cluster::query(url_, sql)) {
      for (std::size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + row[i];
      out += '\n';
    }
    return out;
  }

  Engine engine_;
  std::string url_;
  TempDir kept_;
};

class AccountRules : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::PostgreSQL) {
      PG_CLUSTER_OR_SKIP(pgc_);
    }
  }
  Store store_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(, AccountRules, testing::Values(Engine::SQLite, Engine::PostgreSQL),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

}  // namespace

// Spellings of one name are one account; names that only look like another
// are refused; names of one script register whatever the script.
TEST_P(AccountRules, LookAlikeNamesAreOneOrRefused) {
  Server s(store_.args({"-Accounts=true"}));
  WsClient c;
  open(c, s);
  ASSERT_EQ(ask(c, registerMsg("anna")), R"({"event":"register","data":{"name":"anna"}})");
  ASSERT_TRUE(starts(ask(c, registerMsg("Jos\u00e9")), kRegistered));
  struct Case {
    const char* what;
    std::string name;
    std::string_view answer;  // empty: registered
  } cases[] = {
      {"capitals", "Anna", "Name already taken!"},
      {"fullwidth", "\uFF21\uFF2E\uFF2E\uFF21", "Name already taken!"},
      {"decomposed accent", "Jose\u0301", "Name already taken!"},
      {"Cyrillic a", "\u0430nna", "Invalid name: mixed scripts!"},
      {"zero-width space", "an\u200bna", "Invalid name: invisible characters!"},
      {"right-to-left override", "\u202eanna", "Invalid name: direction controls!"},
      {"ideographic space", "\u3000", "Invalid name: nothing visible!"},
      {"Cyrillic", "\u0410\u043d\u043d\u0430", ""},
      {"Greek", "\u0395\u03bb\u03ad\u03bd\u03b7", ""},
      {"umlauts", "M\u00fcller", ""},
      {"Han", "\u7530\u4e2d", ""},
  };
  // Each from an address of its own: registrations are limited per address.
  int address = 1;
  for (const auto& k : cases) {
    WsClient from;
    open(from, s, "127.0.1." + std::to_string(address++));
    const std::string answer = ask(from, registerMsg(k.name));
    if (k.answer.empty())
      EXPECT_TRUE(starts(answer, kRegistered)) << k.what << ": " << answer;
    else
      EXPECT_EQ(answer, error(k.answer)) << k.what;
  }
  // The name as typed is the one kept, and its normal form beside it.
  EXPECT_EQ(store_.live(s, "SELECT namekey FROM namekeys WHERE userid='M\u00fcller'"), "m\u00fcller\n");
  EXPECT_EQ(store_.live(s, "SELECT count(*) FROM users"), "6\n");
  // Any spelling logs in to the account under its own name.
  WsClient other;
  open(other, s, "127.0.0.2");
  const std::string answer = ask(other, loginMsg("\uFF41NNA"));
  EXPECT_TRUE(starts(answer, R"({"event":"login","data":{"name":"anna","token":")")) << answer;
  EXPECT_EQ(ask(other, action("join", R"({"session":"1","info":{"name":"Anna"}})")), error("Not logged in as: Anna"));
}

// Accounts of older servers whose names now collide keep their logins; the
// key is theirs for no one else.
TEST_P(AccountRules, CollidingAccountsFromBeforeKeepTheirLogins) {
  {
    Server s(store_.args({"-Accounts=true"}), store_.prepare());
    WsClient c;
    open(c, s);
    ASSERT_EQ(ask(c, registerMsg("Bob")), R"({"event":"register","data":{"name":"Bob"}})");
    store_.keep(s);
  }
  // As an older server left them: a second account that differs in case,
  // and no normal forms.
  store_.query("INSERT INTO users (userid,password) SELECT 'bob', password FROM users WHERE userid='Bob';"
               "DELETE FROM namekeys;");
  ASSERT_EQ(store_.query("SELECT userid FROM users ORDER BY userid"), "Bob\nbob\n");
  Server s(store_.args({"-Accounts=true"}), store_.prepare());
  WsClient c;
  open(c, s);
  EXPECT_EQ(store_.live(s, "SELECT userid, namekey FROM namekeys ORDER BY userid"), "Bob|bob\nbob|bob\n");
  for (const auto& [typed, account] : {std::pair{"bob", "bob"}, std::pair{"Bob", "Bob"}, std::pair{"BOB", "Bob"}}) {
    const std::string answer = ask(c, loginMsg(typed));
    EXPECT_TRUE(starts(answer, R"({"event":"login","data":{"name":")" + std::string(account) + "\""))
        << typed << ": " << answer;
  }
  EXPECT_EQ(ask(c, registerMsg("BoB")), error("Name already taken!"));
}

// An address full of failed logins slows passwords and registrations from
// there, never a token; other addresses go on.
TEST_P(AccountRules, AnAddressLockLeavesTokenLoginsAlone) {
  Server s(store_.args({"-Accounts=true"}));
  WsClient anna;
  open(anna, s);
  ASSERT_TRUE(starts(ask(anna, registerMsg("anna")), kRegistered));
  const std::string token = field(ask(anna, loginMsg("anna")), "token");
  ASSERT_EQ(token.size(), 64u);

  WsClient guesser;
  open(guesser, s);
  std::string last;
  for (int i = 0; i < 20; ++i) last = ask(guesser, loginMsg("name" + std::to_string(i), "a guess"));
  ASSERT_EQ(last, error("Wrong name or password!"));
  // Within the second the lock lasts: passwords and registrations wait, a
  // token does not.
  const std::string locked = R"({"status":"error","message":"Too many failed logins, try again in seconds: )";
  WsClient sameAddress;
  open(sameAddress, s);
  EXPECT_TRUE(starts(ask(sameAddress, loginMsg("anna")), locked));
  EXPECT_EQ(ask(sameAddress, action("login", credentials("anna", "token", token))),
            R"({"event":"login","data":{"name":"anna"}})");
  EXPECT_TRUE(starts(ask(sameAddress, registerMsg("bert")), locked));
  EXPECT_TRUE(starts(ask(guesser, loginMsg("anna")), locked));
  EXPECT_EQ(ask(sameAddress, action("list_sessions", "{}")), R"({"event":"list","data":[]})");
  // A wrong token neither waits nor adds to the lock.
  WsClient wrongToken;
  open(wrongToken, s);
  EXPECT_EQ(ask(wrongToken, action("login", credentials("anna", "token", std::string(64, 'b')))),
            error("Invalid or expired token!"));
  WsClient elsewhere;
  open(elsewhere, s, "127.0.0.2");
  EXPECT_TRUE(starts(ask(elsewhere, loginMsg("anna")), kLoggedIn));
  EXPECT_TRUE(s.waitForLog("from address: 127.0.0.1 (20 in a row, locked for 1 s"));
}

// Every registration from an address counts, taken names too, and costs a
// hash; past the free ones the address waits, doubling.
TEST_P(AccountRules, RegistrationsAreLimitedPerAddress) {
  Server s(store_.args({"-Accounts=true"}));
  WsClient c;
  open(c, s, "127.0.0.3");
  ASSERT_TRUE(starts(ask(c, registerMsg("anna")), kRegistered));
  // A refusal before the store counts nothing.
  EXPECT_EQ(ask(c, registerMsg("")), error("Invalid name!"));
  EXPECT_EQ(ask(c, registerMsg("\u0430nna")), error("Invalid name: mixed scripts!"));
  // A taken name is told only after a hash, as a new one.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(c, registerMsg("ANNA")), error("Name already taken!"));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  ASSERT_TRUE(starts(ask(c, registerMsg("bert")), kRegistered));
  ASSERT_TRUE(starts(ask(c, registerMsg("carl")), kRegistered));
  // The fifth is served and locks the address for a second.
  ASSERT_TRUE(starts(ask(c, registerMsg("dora")), kRegistered));
  EXPECT_EQ(ask(c, registerMsg("emil")), error("Too many registrations, try again in seconds: 1"));
  // Logins from there go on, and other addresses register.
  EXPECT_TRUE(starts(ask(c, loginMsg("dora")), kLoggedIn));
  WsClient other;
  open(other, s, "127.0.0.4");
  EXPECT_TRUE(starts(ask(other, registerMsg("emil")), kRegistered));
  std::this_thread::sleep_for(1100ms);
  EXPECT_TRUE(starts(ask(c, registerMsg("fritz")), kRegistered));
  EXPECT_EQ(ask(c, registerMsg("gerd")), error("Too many registrations, try again in seconds: 2"));
  EXPECT_EQ(store_.live(s, "SELECT count(*) FROM users"), "6\n");
  EXPECT_TRUE(s.waitForLog("Registrations from address: 127.0.0.3 (5 lately, locked for 1 s)"));
}

// A player with recorded games from before accounts keeps the name until
// the operator hands it over; then the account has their games.
TEST_P(AccountRules, NamesFromBeforeAccountsWaitForTheOperator) {
  std::string gameid;
  {
    Server s(store_.args({"-Protocol=true"}));
    Pair p;
    seat(p, s, "carla", "dora");
    for (int i = 0; i < 100 && gameid.empty(); ++i, std::this_thread::sleep_for(50ms))
      gameid = store_.live(s, "SELECT gameid FROM games");
    ASSERT_FALSE(gameid.empty());
    gameid.pop_back();
    store_.keep(s);
  }
  ASSERT_EQ(store_.query("SELECT userid FROM users ORDER BY userid"), "carla\ndora\n");
  {
    Server s(store_.args({"-Accounts=true", "-Protocol=true"}), store_.prepare());
    WsClient c;
    open(c, s);
    for (const std::string name : {"carla", "Carla", "dora"})
      EXPECT_EQ(ask(c, registerMsg(name)), error("Name kept for its player from before accounts!")) << name;
    store_.keep(s);
  }
  Server s(store_.args({"-Accounts=true", "-Protocol=true", "-HandOverNames=carla, someone"}), store_.prepare());
  ASSERT_TRUE(s.waitForLog("2 names to hand over."));
  // From an address of its own: on PostgreSQL the registrations counted by
  // the server before stay counted.
  WsClient c;
  open(c, s, "127.0.2.1");
  EXPECT_EQ(ask(c, registerMsg("Carla")), error("Name kept for its player from before accounts!"));
  EXPECT_EQ(ask(c, registerMsg("carla")), R"({"event":"register","data":{"name":"carla"}})");
  EXPECT_EQ(ask(c, registerMsg("carla")), error("Name already taken!"));
  EXPECT_EQ(ask(c, registerMsg("dora")), error("Name kept for its player from before accounts!"));
  EXPECT_TRUE(s.waitForLog("Registered account: carla (named in HandOverNames) from address: 127.0.2.1"));
  ASSERT_TRUE(starts(ask(c, loginMsg("carla")), kLoggedIn));
  const std::string games =
      ask(c, action("list_games", R"({"startdate":"2000-01-01T00:00:00Z","enddate":"2999-12-31T23:59:59Z"})"));
  EXPECT_NE(games.find(gameid), std::string::npos) << games;
}

// A name carrying a newline and a made-up line, sent to login and, by a
// logged-in player, to join: the log keeps it escaped inside one line.
TEST_P(AccountRules, ANameCannotForgeALogLine) {
  Server s(store_.args({"-Accounts=true"}));
  const std::string fake = "LexadoServer: 2026/01/01 00:00:00 Login of account: admin with password";
  const std::string name = "anna\\n" + fake;  // as JSON carries it
  WsClient c;
  open(c, s);
  EXPECT_EQ(ask(c, loginMsg(name, "a guess")), error("Wrong name or password!"));
  EXPECT_EQ(ask(c, registerMsg(name)), error("Invalid name!"));
  ASSERT_TRUE(starts(ask(c, registerMsg("bert")), kRegistered));
  ASSERT_TRUE(starts(ask(c, loginMsg("bert")), kLoggedIn));
  EXPECT_EQ(ask(c, action("join", R"({"session":"1","info":{"name":")" + name + R"("}})")),
            R"({"status":"error","message":"Not logged in as: anna\n)" + fake + "\"}");
  ASSERT_TRUE(s.waitForLog("Not logged in as: anna"));

  std::istringstream log(s.log());
  int failedLine = 0, refusedLine = 0;
  for (std::string line; std::getline(log, line);) {
    EXPECT_FALSE(starts(line, "LexadoServer: 2026/01/01")) << line;
    if (line.find(fake) == std::string::npos) continue;
    // Wherever the name shows, its newline shows as \n.
    EXPECT_NE(line.find("anna\\n" + fake), std::string::npos) << line;
    failedLine += line.find("Failed login for name: anna\\n") != std::string::npos;
    refusedLine += line.find("Not logged in as: anna\\n") != std::string::npos;
  }
  EXPECT_EQ(failedLine, 1);
  EXPECT_EQ(refusedLine, 1);
}
