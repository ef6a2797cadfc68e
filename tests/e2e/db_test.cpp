// Recording switched on at start: the database file, its versions and schema.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "game.h"

using namespace e2e;

namespace {

// Output of the sqlite3 shell on `db` for `sql`.
std::string sqlite(const std::string& db, const std::string& sql) {
  // Error text is merged into the output, so an expected empty result also proves that the
  // statement raised no error. The SQL sits in double quotes for the shell and therefore must not
  // contain double quotes, backticks or dollar signs.
  std::string cmd = "sqlite3 '" + db + "' \"" + sql + "\" 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (std::size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// Relative to the server's working directory. The tests join it to a temporary directory to reach
// the file, and the log messages show it in this form.
const std::string kDb = "data/LexadoDB.sqlite";

// A recording server started on whatever `prepare` put in place; returns
// its log once the database is ready.
std::string startOn(const std::function<void(const TempDir&)>& prepare, std::string* dbCopy = nullptr) {
  Server s({"-Protocol=true"}, prepare);
  // EXPECT rather than ASSERT, since an ASSERT cannot be used in a function that returns a value.
  // The log is copied before any stop, so it holds only lines written up to then.
  EXPECT_TRUE(s.waitForLog("Starting nosecure Server on:")) << s.log() << s.err();
  std::string log = s.log();
  if (dbCopy) {
    // The server keeps recent writes in the WAL file; fold them in first.
    s.stop(SIGTERM);
    // TRUNCATE empties the WAL after moving its content, so copying the one main file is enough.
    // The server has already been stopped and cannot hold the checkpoint back.
    sqlite(s.dir() / kDb, "PRAGMA wal_checkpoint(TRUNCATE);");
    *dbCopy = "/tmp/lexado-e2e-db-" + std::to_string(::getpid()) + ".sqlite";
    // The copy lies outside the server's directory and has to be deleted by the caller. The
    // process id in its name keeps test processes running side by side apart.
    std::filesystem::copy_file(s.dir() / kDb, *dbCopy, std::filesystem::copy_options::overwrite_existing);
  }
  return log;
}

}  // namespace

TEST(Recording, CreateReopenAndUpdateSteps) {
  std::string made;
  // A fresh file takes the same update step as an old one: it starts at 0.0 and is raised to 0.1.
  // The copy left in `made` is the starting point for the cases below.
  std::string first = startOn({}, &made);
  EXPECT_EQ(count(first, "Creating database: data/LexadoDB.sqlite"), 1u) << first;
  EXPECT_EQ(count(first, "Updating database version: 0.0 to version: 0.1\n"), 1u) << first;
  EXPECT_EQ(count(first, "Database Version is: 0.1\n"), 1u) << first;
  // The database is ready before the server listens.
  EXPECT_LT(first.find("Database Version is: 0.1"), first.find("Starting nosecure Server on:"));

  struct Case {
    std::string name;
    std::string setVersion;  // empty: leave as it is
    bool create;
    std::size_t updates;
  } cases[] = {
      {"second start", "", false, 0},
      {"stored 0.0", "0.0", false, 1},
      {"unknown older version", "0.0.9", false, 1},
  };
  for (const auto& c : cases) {
    // The pointer difference is the case's index, giving ".0", ".1" and ".2" as suffixes. Each
    // case changes its own copy and leaves `made` as it was.
    std::string db = made + "." + std::to_string(&c - cases);
    std::filesystem::copy_file(made, db, std::filesystem::copy_options::overwrite_existing);
    if (!c.setVersion.empty()) sqlite(db, "UPDATE version SET version = '" + c.setVersion + "';");
    std::string log = startOn([&](const TempDir& d) {
      std::filesystem::create_directories(d / "data");
      // copy_file without options fails if the target exists, so this has to run before the server
      // creates its database.
      std::filesystem::copy_file(db, d / kDb);
    });
    EXPECT_EQ(count(log, "Creating database:"), c.create ? 1u : 0u) << c.name;
    // With "0.0.9" stored, one line "0.0.9 to version: 0.1" is expected; the second start finds
    // 0.1 and must log no update.
    EXPECT_EQ(count(log, "Updating database version:"), c.updates) << c.name << "\n" << log;
    if (c.updates) {
      EXPECT_NE(log.find("Updating database version: " + c.setVersion + " to version: 0.1\n"),
                std::string::npos) << c.name;
    }
    EXPECT_NE(log.find("Database Version is: 0.1\n"), std::string::npos) << c.name;
    std::remove(db.c_str());
  }
  std::remove(made.c_str());
}

TEST(Recording, SqliteFileWithoutVersionTableIsNew) {
  std::string log = startOn([](const TempDir& d) {
    std::filesystem::create_directories(d / "data");
    // The file is valid SQLite and even has a table called games, with other columns. Only the
    // version table is absent, and that alone must make the server go through creation.
    sqlite(d / kDb, "CREATE TABLE games (x TEXT); INSERT INTO games VALUES ('old'); CREATE TABLE mine (y);");
  });
  EXPECT_EQ(count(log, "Creating database:"), 1u) << log;
  EXPECT_NE(log.find("Database Version is: 0.1\n"), std::string::npos);
}

TEST(Recording, NotADatabaseEndsStartup) {
  TempDir d;
  // SQLite recognises its files by the header at the start, which this page of letters lacks.
  d.write(kDb, std::string(4096, 'z'));
  // The process is expected to end by itself, so it is run to completion and judged by its exit
  // code instead of being waited for as a listening server.
  RunResult r = run(LEXADO_BINARY, {"-Protocol=true", "-ServerUrl=ws://127.0.0.1:" + std::to_string(freePort()) + "/lexado"},
                    d.path());
  EXPECT_EQ(r.exitCode, 1);
  std::string log = d.read("log/lexado.log").value_or("");
  // The pattern leaves the wording of the cause open but requires that there is one.
  EXPECT_TRUE(std::regex_search(log, std::regex("ERROR! Could not open protocol database: data/LexadoDB.sqlite Err: .+")))
      << log;
  EXPECT_EQ(log.find("Starting nosecure Server on:"), std::string::npos);
}

TEST(Recording, OffLeavesNoDatabase) {
  Server s;
  // A recording server has its database ready before it listens, so once this line appears a
  // missing file means that none was made at startup.
  ASSERT_TRUE(s.waitForLog("Starting nosecure Server on:"));
  EXPECT_FALSE(std::filesystem::exists(s.dir() / kDb));
}

TEST(Recording, SchemaAndCascades) {
  std::string db;
  startOn({}, &db);
  std::string schema = sqlite(db, ".schema");
  for (const char* want :
       // As the shell prints them (SQLite stores "IF NOT EXISTS" forms without it).
      {"CREATE TABLE version (version TEXT NOT NULL UNIQUE);",
       "CREATE TABLE userwords (word TEXT NOT NULL, userid TEXT NOT NULL, count INTEGER NOT NULL);",
       "CREATE TABLE users (userid TEXT NOT NULL UNIQUE, name TEXT, vorname TEXT, password TEXT, email TEXT, "
       "PRIMARY KEY(userid));",
       "CREATE TABLE userofgame (gameid TEXT, userid TEXT, board INTEGER, points INTEGER NOT NULL, "
       "FOREIGN KEY(userid) REFERENCES users(userid) ON DELETE CASCADE, "
       "FOREIGN KEY(gameid) REFERENCES games(gameid) ON DELETE CASCADE);",
       "CREATE TABLE protlines (gameid TEXT NOT NULL, board INTEGER NOT NULL, "
       "linenr INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, time TEXT NOT NULL, message BLOB NOT NULL, "
       "FOREIGN KEY(gameid) REFERENCES games(gameid) ON DELETE CASCADE);",
       "CREATE TABLE games (gameid TEXT NOT NULL UNIQUE, startdate TEXT NOT NULL, enddate TEXT, "
       "restartable INTEGER, gamestatus BLOB, PRIMARY KEY(gameid));",
       "CREATE UNIQUE INDEX idxword1 ON userwords (word ASC, userid ASC);",
       "CREATE INDEX idxuser1 ON userofgame (gameid ASC, userid ASC);",
       "CREATE VIEW words (word, count) AS SELECT word, SUM(count) FROM userwords GROUP BY word"}) {
    // Each statement is searched for on its own, so their order in the dump does not matter. The
    // view's entry has no closing semicolon because the shell may print a column comment before
    // it.
    EXPECT_NE(schema.find(want), std::string::npos) << want << "\n" << schema;
  }
  // WAL mode is stored in the file itself, so the shell sees it on the copy without setting it.
  EXPECT_EQ(sqlite(db, "PRAGMA journal_mode;"), "wal\n");
  std::string out = sqlite(db,
      "PRAGMA foreign_keys=ON;"
      "INSERT INTO users (userid) VALUES ('ann'),('ben');"
      "INSERT INTO games (gameid, startdate) VALUES ('g1','01.01.2020 00:00:00'),('g2','01.01.2020 00:00:00');"
      "INSERT INTO userofgame VALUES ('g1','ann',0,0),('g1','ben',1,0),('g2','ann',0,0);"
      "INSERT INTO protlines (gameid, board, time, message) VALUES ('g1',0,'t','m'),('g2',0,'t','m');"
      "DELETE FROM games WHERE gameid='g1';"
      "SELECT count(*) FROM userofgame WHERE gameid='g1';"
      "SELECT count(*) FROM protlines WHERE gameid='g1';"
      "DELETE FROM users WHERE userid='ann';"
      "SELECT count(*) FROM userofgame;"
      "SELECT count(*) FROM protlines;");
  EXPECT_EQ(out, "0\n0\n0\n1\n");
  std::remove(db.c_str());
}

namespace {

// Every page of these tables and indexes overwritten with a byte that no
// page type has: damage that SQLite finds only when a read reaches it.
void damagePages(const std::string& file, const std::string& names) {
  // dbstat has one row for each page of a table or index. `names` is pasted into the IN list, so
  // it must arrive as quoted names separated by commas.
  auto pages = query(file, "SELECT pageno FROM dbstat WHERE name IN (" + names + ") ORDER BY pageno");
  ASSERT_FALSE(pages.empty()) << names;
  // Opening for both reading and writing keeps the existing content; output alone would empty the
  // file.
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  const std::string garbage(4096, '\xa5');
  for (const auto& p : pages) {
    // Page 1 carries the file header and the schema. With it gone, the file would fail on opening
    // rather than on a later read.
    ASSERT_GT(std::stol(p[0]), 1) << "the header page stays whole";
    // Pages count from 1 and are taken to be 4096 bytes long, so page 3 starts at byte 8192.
    f.seekp((std::stol(p[0]) - 1) * 4096);
    f.write(garbage.data(), garbage.size());
  }
  ASSERT_TRUE(f.flush());
}

std::string bytesOf(const std::string& file) {
  // Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string.
  std::ifstream f(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The tables that a listing and a continued game's join read.
const std::string kGameTables = "'games','sqlite_autoindex_games_1','userofgame','idxuser1'";

// A sound file with several recorded games, written by the server itself and
// left whole by its orderly stop.
class RecordedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    Server s({"-Protocol=true", "-WSTimeout=60000"});
    const std::string db = s.dir() / kDb;
    {
      // The inner block closes all six client connections before the server is told to stop.
      Pair pairs[3];
      for (int i = 0; i < 3; ++i) seat(pairs[i], s, "ann" + std::to_string(i), "ben" + std::to_string(i));
      // Recording may lag behind the answers the players get, so this polls for up to 5 s (250
      // times 20 ms) until each game has its line.
      for (int i = 0; i < 250 && query(db, "SELECT count(*) FROM protlines") != Lines{{"3"}}; ++i)
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(WEXITSTATUS(s.stop(SIGTERM)), 0) << s.err();
    sqlite(db, "PRAGMA wal_checkpoint(TRUNCATE);");
    // Counts only games whose state has been stored, because the tests need games that can be
    // continued.
    ASSERT_EQ(query(db, "SELECT count(*) FROM games WHERE gamestatus IS NOT NULL"), Lines{{"3"}});
    file = "/tmp/lexado-e2e-recorded-" + std::to_string(::getpid()) + ".sqlite";
    std::filesystem::copy_file(db, file, std::filesystem::copy_options::overwrite_existing);
  }
  // This also runs after a failed SetUp, when `file` may still be empty; the removal then simply
  // fails.
  void TearDown() override { std::remove(file.c_str()); }

  using Lines = std::vector<std::vector<std::string>>;
  std::string file;
};

}  // namespace

// A database that is damaged, cut short, no file at all or of a later
// server stops the start with the reason in the log and on standard error,
// and is left as it was.
TEST_F(RecordedFile, UnsoundDatabaseStopsStart) {
  struct Case {
    std::string name;
    std::function<void(const std::string& db)> spoil;
    std::string reason;  // after "Err: "
  } cases[] = {
      {"damaged in the middle", [](const std::string& db) { damagePages(db, kGameTables + ",'protlines'"); },
       "the database file is damaged: *** in database main ***; Page "},
      {"cut short",
       [](const std::string& db) { std::filesystem::resize_file(db, std::filesystem::file_size(db) / 2); },
       "the database file cannot be checked: database disk image is malformed"},
      {"a directory",
       [](const std::string& db) {
         // The file has to go first, as a directory cannot be created under a name that a file
         // holds.
         std::filesystem::remove(db);
         std::filesystem::create_directories(db + "/x");
       },
       "data/LexadoDB.sqlite is a directory, not a database file"},
      {"of a later version",
       [](const std::string& db) { sqlite(db, "UPDATE version SET version = '9.9';"); },
       "database version 9.9 is newer than 0.1, the newest this server knows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    std::filesystem::create_directories(d / "data");
    // Every case spoils a fresh copy, so the recorded file stays sound for the next one.
    std::filesystem::copy_file(file, d / kDb);
    c.spoil(d / kDb);
    const bool isFile = std::filesystem::is_regular_file(d / kDb);
    // Taken after the spoiling, so the later comparison covers only what the server itself did.
    const std::string before = isFile ? bytesOf(d / kDb) : "";
    RunResult r = runServer(d, {"-Protocol=true"});
    EXPECT_EQ(r.exitCode, 1);
    // The reason is matched as a beginning: the first case stops at "Page " because the number
    // after it depends on the file.
    const std::string line = "ERROR! Could not open protocol database: data/LexadoDB.sqlite Err: " + c.reason;
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    std::string log = d.read("log/lexado.log").value_or("");
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find("Starting nosecure Server on:"), std::string::npos) << log;
    if (isFile) {
      // Compared inside EXPECT_TRUE so that a failure does not print two whole binary files.
      EXPECT_TRUE(bytesOf(d / kDb) == before) << "the file was changed";
    }
  }
}

// Damage that arises while the server runs: the listing and the board read
// of a continued game answer their failure values, and the log says which
// read failed and why.
TEST_F(RecordedFile, FailedReadsAreLoggedWithTheirCause) {
  Server s({"-Protocol=true", "-WSTimeout=60000"}, [&](const TempDir& d) {
    std::filesystem::create_directories(d / "data");
    // The server starts on the sound copy and passes its startup check; the damage follows only
    // once it listens.
    std::filesystem::copy_file(file, d / kDb);
  });
  ASSERT_TRUE(s.waitForLog("Starting nosecure Server on:")) << s.err();
  const std::string db = s.dir() / kDb;
  // Has to be read before the damage, which destroys the very table it comes from.
  const std::string gameid = query(db, "SELECT gameid FROM userofgame WHERE userid = 'ann0'").at(0).at(0);
  // The indexes are hit along with the tables, since SQLite can answer some queries from an index
  // without touching the table.
  damagePages(db, kGameTables);
  // A write of another program makes the server read the file again.
  EXPECT_EQ(sqlite(db, "INSERT INTO users (userid) VALUES ('zed');"), "");

  WsClient c[2];
  for (auto& cl : c) {
    ASSERT_EQ(cl.connect(s.port()), 101);
    ASSERT_TRUE(cl.next());
  }
  c[0].send(R"({"action":"list_games","data":{"startdate":"2000-01-01T00:00:00Z","enddate":"2999-01-01T00:00:00Z","user":"ann0"}})");
  // A failed read looks to the client like a user without games; only the log tells the two apart.
  EXPECT_EQ(c[0].next(), R"({"event":"listgames","data":[]})");
  // Reopening the game on board 1 still succeeds. It is the join of ann0 that needs her board from
  // the damaged tables, and so gets the refusal.
  c[0].send(R"({"action":"new_session","data":{"session":")" + gameid + R"(","board_id":1,"info":{"name":"ben0"}}})");
  auto opened = until(c[0], R"("status":"ok")");
  ASSERT_TRUE(opened);
  c[1].send(R"({"action":"join","data":{"session":")" + field(*opened, "session") + R"(","info":{"name":"ann0"}}})");
  EXPECT_EQ(c[1].next(), R"({"status":"error","message":"No free Board found!"})");

  // The refused join is the last step, so the log is copied only after its line has appeared.
  ASSERT_TRUE(s.waitForLog("No free Board found!"));
  const std::string log = s.log();
  // The class [^\n] keeps the match on one line, so the cause has to stand in the same entry as
  // the name of the read.
  EXPECT_TRUE(std::regex_search(log, std::regex("GetUserGames: [^\\n]*database disk image is malformed"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("getUserBoard count: database disk image is malformed"))) << log;
}
