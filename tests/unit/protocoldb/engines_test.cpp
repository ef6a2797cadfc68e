// Both engines behind the one face: the same operations give the same
// results and failure values, and PostgreSQL keeps SQLite's stored forms.
#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <regex>

#include "../../common/pgcluster.h"
#include "helpers.h"
#include "protocoldb/engine.h"

using namespace pdbtest;
using protocoldb::Engine;

namespace {

// Flattens a name and number result into one text, so {"bob", 7} becomes "bob/7" and the failure
// value {"", -1} becomes "/-1". Script steps can then be compared as plain strings whatever their
// result type.
std::string pair(const std::pair<std::string, int>& p) { return p.first + "/" + std::to_string(p.second); }

// One operation and the text of its result.
struct Op {
  const char* what;
  std::function<std::string(Engine&)> run;
  // Text that run has to return. "SKIP" means the step still runs, because later steps build on
  // what it wrote, but its result is not compared.
  const char* expect;
};

// Turns a callback write into a direct result: op queues the write, flush makes the engine finish
// it, and the callback fills out. The callback refers to the local out, so it must have run by the
// time flush returns. "(none)" is what remains if it was not called.
std::string write(Engine& e, const std::function<void(Engine&, std::function<void(std::string)>)>& op) {
  std::string out = "(none)";
  op(e, [&out](std::string v) { out = std::move(v); });
  e.flush();
  return out;
}

// The length of 11 has to be given: six bytes up to the opening quote of the value, three odd
// bytes, then the quote and brace. Without it the string would end at the NUL, after 7 bytes, and
// the later byte comparison would prove little.
const std::string kStatus = std::string("{\"b\":\"\xff\x00\xc3\"}", 11);  // a NUL and bytes that are not UTF-8

// In order: each step sees what the steps before it wrote.
const std::vector<Op>& script() {
  // Built once and run by both engines, each on a database of its own. Steps lean on earlier ones:
  // recording the first game again with cy and dee must change nothing, or "points without a seat"
  // would find cy. Points of 7 and then -2 give "bob/5", and that 5 shows up again in the listing.
  // Inserting or moving a step therefore means checking the expectations after it.
  static const std::vector<Op> ops = {
      {"game", [](Engine& e) { return write(e, [](Engine& e, auto d) { e.insertGame("20240101120000000", {"ann", "bob"}, d); }); }, "20240101120000000"},
      {"game again keeps its rows", [](Engine& e) { return write(e, [](Engine& e, auto d) { e.insertGame("20240101120000000", {"cy", "dee"}, d); }); }, "20240101120000000"},
      {"same name twice", [](Engine& e) { return write(e, [](Engine& e, auto d) { e.insertGame("20240101120000001", {"ann", "ann"}, d); }); }, "20240101120000001"},
      {"game with odd names", [](Engine& e) { return write(e, [](Engine& e, auto d) { e.insertGame("B", {"q\"uo\\te", "{,}"}, d); }); }, "B"},
      {"game a", [](Engine& e) { return write(e, [](Engine& e, auto d) { e.insertGame("a", {"ann", "bob"}, d); }); }, "a"},
      {"line", [](Engine& e) { return write(e, [](Engine& e, auto d) { e.insertProtLine("20240101120000000", 0, "m1", [d](std::int64_t v) { d(std::to_string(v)); }); }); }, "1"},
      {"line of a game not recorded", [](Engine& e) { return write(e, [](Engine& e, auto d) { e.insertProtLine("nope", 0, "m", [d](std::int64_t v) { d(std::to_string(v)); }); }); }, "-1"},
      // PostgreSQL spends a number on a refused line, SQLite does not: not compared.
      {"line after a refused one", [](Engine& e) { return write(e, [](Engine& e, auto d) { e.insertProtLine("20240101120000000", 1, kStatus, [d](std::int64_t v) { d(std::to_string(v)); }); }); }, "SKIP"},
      {"points", [](Engine& e) { return write(e, [](Engine& e, auto d) { e.updateGamePoints("20240101120000000", "bob", 7, [d](auto p) { d(pair(p)); }); }); }, "bob/7"},
      {"points add up", [](Engine& e) { return write(e, [](Engine& e, auto d) { e.updateGamePoints("20240101120000000", "bob", -2, [d](auto p) { d(pair(p)); }); }); }, "bob/5"},
      {"points without a seat", [](Engine& e) { return write(e, [](Engine& e, auto d) { e.updateGamePoints("20240101120000000", "cy", 3, [d](auto p) { d(pair(p)); }); }); }, "/-1"},
      {"word", [](Engine& e) { return write(e, [](Engine& e, auto d) { e.insertWord("HAUS", "bob", [d](auto p) { d(pair(p)); }); }); }, "HAUS/1"},
      {"word again", [](Engine& e) { return write(e, [](Engine& e, auto d) { e.insertWord("HAUS", "bob", [d](auto p) { d(pair(p)); }); }); }, "HAUS/2"},
      {"word of another user", [](Engine& e) { return write(e, [](Engine& e, auto d) { e.insertWord("HAUS", "ann", [d](auto p) { d(pair(p)); }); }); }, "HAUS/1"},
      {"status not yet stored", [](Engine& e) { return e.getGameStatus("20240101120000000"); }, ""},
      {"end", [](Engine& e) { return write(e, [](Engine& e, auto d) { e.setGameEndStatus("20240101120000000", true, kStatus, d); }); }, "20240101120000000"},
      {"end of a game not recorded", [](Engine& e) { return write(e, [](Engine& e, auto d) { e.setGameEndStatus("nope", true, "{}", d); }); }, "nope"},
      {"end B", [](Engine& e) { return write(e, [](Engine& e, auto d) { e.setGameEndStatus("B", true, "{}", d); }); }, "B"},
      {"end a", [](Engine& e) { return write(e, [](Engine& e, auto d) { e.setGameEndStatus("a", true, "{}", d); }); }, "a"},
      {"end not restartable", [](Engine& e) { return write(e, [](Engine& e, auto d) { e.setGameEndStatus("20240101120000001", false, "{}", d); }); }, "20240101120000001"},
      {"status bytes kept", [](Engine& e) { return std::to_string(e.getGameStatus("20240101120000000") == kStatus); }, "1"},
      {"status unknown game", [](Engine& e) { return e.getGameStatus("nope"); }, ""},
      {"board", [](Engine& e) { return std::to_string(e.getUserBoard("20240101120000000", "bob")); }, "1"},
      {"board of two seats", [](Engine& e) { return std::to_string(e.getUserBoard("20240101120000001", "ann")); }, "-1"},
      {"board without a seat", [](Engine& e) { return std::to_string(e.getUserBoard("20240101120000000", "cy")); }, "-1"},
      {"exists", [](Engine& e) { return std::to_string(e.gameExists("20240101120000000")); }, "1"},
      {"exists not", [](Engine& e) { return std::to_string(e.gameExists("2024")); }, "0"},
      // Byte order, as SQLite compares: digits < "B" < "a".
      {"listing in byte order", [](Engine& e) {
         // Writes a game as id, colon, name=points for each seat, then a semicolon. Ann also sits
         // in 20240101120000001, but that one was ended as not restartable, so just two games are
         // expected here.
         std::string out;
         for (const auto& g : e.getUserGames("", "zzz", "ann", true)) {
           out += g.GameId + ":";
           // Users is optional. Without this test a game that came back without players would be
           // dereferenced; with it the text merely lacks the players and the comparison fails.
           if (g.Users)
             for (const auto& u : *g.Users) out += u.Name + "=" + std::to_string(u.Points) + ",";
           out += ";";
         }
         return out;
       }, "20240101120000000:ann=0,bob=5,;a:ann=0,bob=0,;"},
      {"listing by range", [](Engine& e) { return std::to_string(e.getUserGames("20240101120000000", "b", "ann", true).size()); }, "1"},
      // Once per seat: the same name on both boards lists the game twice.
      {"listing not restartable", [](Engine& e) { return std::to_string(e.getUserGames("", "zzz", "ann", false).size()); }, "2"},
      {"listing odd names", [](Engine& e) {
         // Only game B seats the player "{,}". The search goes by that name and the result checked
         // is the other seat's, so both names must survive storing and reading. Braces, commas,
         // quotes and backslashes all have a meaning in PostgreSQL's text form of arrays.
         auto g = e.getUserGames("", "zzz", "{,}", true);
         // Size and Users are checked before indexing, so a wrong listing yields "?" and a
         // readable mismatch instead of a read past the end.
         return g.size() == 1 && g[0].Users ? (*g[0].Users)[0].Name : std::string("?");
       }, "q\"uo\\te"},
  };
  return ops;
}

// Runs each test below once per engine; the parameter is the engine's name and decides in SetUp
// which one is opened. Tests reach the database through engine and use url only where they must
// look into PostgreSQL directly.
class Engines : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // GoogleTest allows one capture of standard error at a time. This one ends with SetUp, which
    // is why the test bodies can start their own.
    LogCapture cap;
    if (std::string(GetParam()) == "SQLite") {
      // The openers return an empty string on success and an error text otherwise. ASSERT matters
      // here: after a fatal failure in SetUp GoogleTest does not run the test body, which would
      // use a null engine.
      ASSERT_EQ(protocoldb::openSQLiteEngine(dir.file("LexadoDB.sqlite"), true, engine), "");
    } else {
      // The macro itself declares the local pg that the next line uses; the fixture has no member
      // of that name.
      PG_CLUSTER_OR_SKIP(pg);
      url = pg->freshDatabase();
      ASSERT_EQ(protocoldb::openPostgresEngine(url, engine), "");
    }
  }
  TempDir dir;
  std::string url;
  // Declared after dir and so destroyed before it: the engine is gone when the directory with its
  // file is removed.
  std::unique_ptr<Engine> engine;
};

// Runs the whole script on one engine. A mismatch is reported with the step's name and the run
// goes on, so one wrong step can cause further ones; read the first failure first.
TEST_P(Engines, OperationsGiveTheirResultsAndFailureValues) {
  LogCapture cap;
  for (const auto& op : script()) {
    const std::string got = op.run(*engine);
    // Wrapped in std::string so that the text is compared, not the address of the literal.
    if (std::string(op.expect) != "SKIP") EXPECT_EQ(got, op.expect) << op.what;
  }
}

// Writes one game, one line and one end status, then checks the shape of the stored times. Game
// dates look like 01.01.2024 12:00:00, line times like 20240101120000.000.
TEST_P(Engines, StoredTextsKeepSQLitesForms) {
  LogCapture cap;
  write(*engine, [](Engine& e, auto d) { e.insertGame("g", {"ann", "bob"}, d); });
  write(*engine, [](Engine& e, auto d) { e.insertProtLine("g", 0, "m", [d](std::int64_t v) { d(std::to_string(v)); }); });
  write(*engine, [](Engine& e, auto d) { e.setGameEndStatus("g", true, "{}", d); });
  auto games = engine->getUserGames("", "z", "ann", true);
  // Fatal, because games[0] is read right below.
  ASSERT_EQ(games.size(), 1u);
  const std::regex date(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d)");
  EXPECT_TRUE(std::regex_match(games[0].Start, date)) << games[0].Start;
  EXPECT_TRUE(std::regex_match(games[0].End, date)) << games[0].End;
  std::string lineTime;
  // A handle exists for SQLite only, so it tells the engines apart. The time of a line is not part
  // of the engine operations used here and has to be read from the table itself.
  if (engine->sqliteHandle()) {
    lineTime = one(engine->sqliteHandle(), "SELECT time FROM protlines");
  } else {
    auto rows = pgtest::Cluster::query(url, "SELECT time FROM protlines");
    ASSERT_EQ(rows.size(), 1u);
    lineTime = rows[0][0];
  }
  EXPECT_TRUE(std::regex_match(lineTime, std::regex(R"(\d{14}\.\d{3})"))) << lineTime;
  // Local time, as SQLite's 'localtime': the same minute as the process's clock.
  EXPECT_EQ(lineTime.substr(0, 12), protocoldb::detail::lineTime(std::chrono::system_clock::now()).substr(0, 12));
}

// The parameter is also the suffix of the test name, as in
// Both/Engines.StoredTextsKeepSQLitesForms/SQLite. A new name here also needs a branch in SetUp,
// which takes anything but "SQLite" for PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Both, Engines, testing::Values("SQLite", "PostgreSQL"),
                         [](const auto& info) { return std::string(info.param); });

// ---------------------------------------------------------------- PostgreSQL

class Postgres : public testing::Test {
 protected:
  void SetUp() override {
    // The macro declares its argument as a new local. Passing pg would hide the member and leave
    // it null, hence c and the copy.
    PG_CLUSTER_OR_SKIP(c);
    pg = c;
    url = pg->freshDatabase();
  }
  pgtest::Cluster* pg = nullptr;
  std::string url;
};

// Opens one database three times: the first creates the schema, the second finds it and creates
// nothing, the third meets a version set to 9.9 by hand and must refuse it. The inner blocks
// destroy engine and capture before the next opening.
TEST_F(Postgres, SchemaIsCreatedOnceAndANewerVersionRefused) {
  {
    LogCapture cap;
    std::unique_ptr<Engine> e;
    ASSERT_EQ(protocoldb::openPostgresEngine(url, e), "");
    const std::string log = cap.text();
    EXPECT_EQ(countOf(log, "Creating database:"), 1) << log;
    EXPECT_EQ(countOf(log, "Database Version is: 0.1"), 1) << log;
  }
  {
    LogCapture cap;
    std::unique_ptr<Engine> e;
    ASSERT_EQ(protocoldb::openPostgresEngine(url, e), "");
    EXPECT_EQ(countOf(cap.text(), "Creating database:"), 0);
  }
  EXPECT_EQ(pgtest::Cluster::query(url, "SELECT version FROM version"), (std::vector<std::vector<std::string>>{{"0.1"}}));
  EXPECT_EQ(pgtest::Cluster::execUrl(url, "UPDATE version SET version = '9.9'"), "");
  LogCapture cap;
  std::unique_ptr<Engine> e;
  EXPECT_EQ(protocoldb::openPostgresEngine(url, e), "database version 9.9 is newer than 0.1, the newest this server knows");
  // A refused opening hands out no engine, so the caller has nothing to close or use.
  EXPECT_EQ(e, nullptr);
}

// A database holding a games table but no version table is not taken for an empty one. The SQLite
// opener recreates such a file; here the opening must fail and the row 'old' must still be there.
TEST_F(Postgres, ForeignTablesWithoutAVersionAreRefusedNotEmptied) {
  ASSERT_EQ(pgtest::Cluster::execUrl(url, "CREATE TABLE games (x TEXT); INSERT INTO games VALUES ('old')"), "");
  LogCapture cap;
  std::unique_ptr<Engine> e;
  EXPECT_NE(protocoldb::openPostgresEngine(url, e), "");
  EXPECT_EQ(pgtest::Cluster::query(url, "SELECT x FROM games"), (std::vector<std::vector<std::string>>{{"old"}}));
  // to_regclass gives NULL for a name that does not exist, so "t" means the failed opening left no
  // version table behind.
  EXPECT_EQ(pgtest::Cluster::query(url, "SELECT to_regclass('version') IS NULL"),
            (std::vector<std::vector<std::string>>{{"t"}}));
}

TEST_F(Postgres, UnreachableServerIsAClearErrorAndNoPasswordIsShown) {
  LogCapture cap;
  std::unique_ptr<Engine> e;
  // A host that is a path names a socket directory for PostgreSQL clients. This one does not
  // exist, so the connection fails while the URL still carries a password that could slip into the
  // error or the log.
  const std::string bad = "postgresql://lexado:s3cret@/nodb?host=" + pg->dir() + "/missing";
  const std::string err = protocoldb::openPostgresEngine(bad, e);
  EXPECT_NE(err, "");
  EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
  EXPECT_EQ(cap.text().find("s3cret"), std::string::npos);
}

// Covers the places a password can stand in: before the host, as a URL parameter and as a keyword.
// In "u:p@w@db" it reaches to the last @; stopping at the first would leave "w" readable. A
// parameter ends at &, a keyword value at the space, and texts without a password come back
// unchanged.
TEST(RedactedUrl, HidesEveryFormOfPassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"postgresql:///lexado?host=/run/postgresql", "postgresql:///lexado?host=/run/postgresql"},
      {"postgresql://u:pw@db:5432/lexado", "postgresql://u:****@db:5432/lexado"},
      {"postgresql://u:p@w@db/lexado", "postgresql://u:****@db/lexado"},
      {"postgresql://u@db/lexado?password=pw&sslmode=require", "postgresql://u@db/lexado?password=****&sslmode=require"},
      {"host=db password=pw dbname=x", "host=db password=**** dbname=x"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(protocoldb::redactedUrl(in), want) << in;
}

// Through the database thread: writes of one round share one transaction,
// and a refused one among them fails alone.
TEST_F(Postgres, SharedGroupWithARefusedWriteKeepsTheOthers) {
  LogCapture cap;
  ASSERT_EQ(protocoldb::StartDBProtocolURL(url), "");
  EXPECT_EQ(protocoldb::DBKind(), "PostgreSQL");
  boost::asio::io_context ioc;
  // Zero is neither the failure value -1 nor a valid line number, so a coroutine that never
  // finished is noticed below.
  std::vector<std::int64_t> lines(20, 0);
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        auto g = protocoldb::InsertGame("g", {"ann", "bob"});
        co_await std::move(g);
      },
      boost::asio::detached);
  // The game is recorded in a run of its own, because the lines refer to it and would be refused
  // without it.
  ioc.run();
  // An io_context that ran out of work counts as stopped. Without restart the second run would
  // return at once and lines would stay zero.
  ioc.restart();
  for (int i = 0; i < 20; ++i) {
    boost::asio::co_spawn(
        ioc,
        [&lines, i]() -> boost::asio::awaitable<void> {
          // Number 7 alone names a game that was never recorded, which puts one refused write
          // among 19 good ones.
          std::string game = i == 7 ? "missing" : "g";
          auto t = protocoldb::InsertProtLine(game, 0, "m" + std::to_string(i));
          // Each coroutine writes only its own element and the vector keeps its size, so the
          // references stay valid.
          lines[i] = co_await std::move(t);
        },
        boost::asio::detached);
  }
  ioc.run();
  protocoldb::StopDBProtocol();
  EXPECT_EQ(lines[7], -1);
  for (int i = 0; i < 20; ++i)
    if (i != 7) EXPECT_GT(lines[i], 0) << i;
  auto rows = pgtest::Cluster::query(url, "SELECT message FROM protlines ORDER BY linenr");
  // 20 writes less the refused one. A refusal that rolled back its whole group would leave fewer
  // rows, even if the callers had been given line numbers.
  ASSERT_EQ(rows.size(), 19u);
}

}  // namespace
