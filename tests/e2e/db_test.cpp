// Recording switched on at start: the database file, its versions and schema.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "harness.h"

using namespace e2e;

namespace {

// Output of the sqlite3 shell on `db` for `sql`.
std::string sqlite(const std::string& db, const std::string& sql) {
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
  for (std::size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

const std::string kDb = "data/LexadoDB.sqlite";

// A recording server started on whatever `prepare` put in place; returns
// its log once the database is ready.
std::string startOn(const std::function<void(const TempDir&)>& prepare, std::string* dbCopy = nullptr) {
  Server s({"-Protocol=true"}, prepare);
  EXPECT_TRUE(s.waitForLog("Starting nosecure Server on:")) << s.log() << s.err();
  std::string log = s.log();
  if (dbCopy) {
    // The server keeps recent writes in the WAL file; fold them in first.
    s.stop(SIGTERM);
    sqlite(s.dir() / kDb, "PRAGMA wal_checkpoint(TRUNCATE);");
    *dbCopy = "/tmp/lexado-e2e-db-" + std::to_string(::getpid()) + ".sqlite";
    std::filesystem::copy_file(s.dir() / kDb, *dbCopy, std::filesystem::copy_options::overwrite_existing);
  }
  return log;
}

}  // namespace

TEST(Recording, CreateReopenAndUpdateSteps) {
  std::string made;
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
      {"unknown version", "9.9", false, 1},
  };
  for (const auto& c : cases) {
    std::string db = made + "." + std::to_string(&c - cases);
    std::filesystem::copy_file(made, db, std::filesystem::copy_options::overwrite_existing);
    if (!c.setVersion.empty()) sqlite(db, "UPDATE version SET version = '" + c.setVersion + "';");
    std::string log = startOn([&](const TempDir& d) {
      std::filesystem::create_directories(d / "data");
      std::filesystem::copy_file(db, d / kDb);
    });
    EXPECT_EQ(count(log, "Creating database:"), c.create ? 1u : 0u) << c.name;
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
    sqlite(d / kDb, "CREATE TABLE games (x TEXT); INSERT INTO games VALUES ('old'); CREATE TABLE mine (y);");
  });
  EXPECT_EQ(count(log, "Creating database:"), 1u) << log;
  EXPECT_NE(log.find("Database Version is: 0.1\n"), std::string::npos);
}

TEST(Recording, NotADatabaseEndsStartup) {
  TempDir d;
  d.write(kDb, std::string(4096, 'z'));
  RunResult r = run(LEXADO_BINARY, {"-Protocol=true", "-ServerUrl=ws://127.0.0.1:" + std::to_string(freePort()) + "/lexado"},
                    d.path());
  EXPECT_EQ(r.exitCode, 1);
  std::string log = d.read("log/lexado.log").value_or("");
  EXPECT_TRUE(std::regex_search(log, std::regex("ERROR! Could not open protocol database: data/LexadoDB.sqlite Err: .+")))
      << log;
  EXPECT_EQ(log.find("Starting nosecure Server on:"), std::string::npos);
}

TEST(Recording, OffLeavesNoDatabase) {
  Server s;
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
    EXPECT_NE(schema.find(want), std::string::npos) << want << "\n" << schema;
  }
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
