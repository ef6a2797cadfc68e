/*
 * Checks what opening a database file does: creating the schema, raising the stored version,
 * refusing newer versions and leaving files of other kinds alone. Most tests prepare a file, close
 * it, open it again through openLogged and compare error, handle and log lines. Versions are
 * changed with plain SQL between two openings, since the stored text alone decides which steps
 * run. The later tests look at the update scripts, the resulting schema and the cascading deletes.
 */
#include <fstream>
#include <set>
#include <tuple>

#include "helpers.h"

using namespace pdbtest;

namespace {

// Outcome of one opening: err is empty on success, and db is null when the file was refused. The
// struct does not close db; the test has to.
struct Opened {
  std::string err;
  std::string log;
  sqlite3* db = nullptr;
};

Opened openLogged(const std::string& path) {
  Opened o;
  LogCapture cap;
  o.err = protocoldb::openDB(path, true, &o.db);
  // Read after openDB has returned, as text() ends the capture. The caller is then free to capture
  // again.
  o.log = cap.text();
  return o;
}

// A new file takes two steps: the schema is created as version 0.0, then the ordinary update
// raises it to 0.1. That is why both a "Creating" and an "Updating" line are expected.
TEST(Open, NewFileIsCreatedThenUpdatedOnce) {
  TempDir dir;
  const std::string path = dir.file("LexadoDB.sqlite");
  Opened o = openLogged(path);
  ASSERT_EQ(o.err, "");
  EXPECT_EQ(countOf(o.log, "Using Protocol Database: " + path + "\n"), 1) << o.log;
  EXPECT_EQ(countOf(o.log, "Creating database: " + path + "\n"), 1) << o.log;
  EXPECT_EQ(countOf(o.log, "Updating database version:"), 1) << o.log;
  EXPECT_EQ(countOf(o.log, "Updating database version: 0.0 to version: 0.1\n"), 1) << o.log;
  EXPECT_EQ(countOf(o.log, "Database Version is: 0.1\n"), 1) << o.log;
  // The lines come in the order of the start-up steps.
  EXPECT_LT(o.log.find("Using Protocol"), o.log.find("Creating"));
  // The counts above have already shown that each line is there. A missing one would give npos,
  // the largest value, and could pass as the right side of a comparison.
  EXPECT_LT(o.log.find("Creating"), o.log.find("Updating"));
  EXPECT_LT(o.log.find("Updating"), o.log.find("Database Version"));
  EXPECT_EQ(rows(o.db, "SELECT version FROM version"), (std::vector<std::vector<std::string>>{{"0.1"}}));
  // WAL mode is stored in the file, while synchronous and foreign_keys belong to the connection.
  // The latter two must be asked on the handle that openDB returned.
  EXPECT_EQ(one(o.db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(one(o.db, "PRAGMA synchronous"), "1");  // NORMAL
  EXPECT_EQ(one(o.db, "PRAGMA foreign_keys"), "1");
  protocoldb::closeDB(o.db);
}

TEST(Open, ReopeningNeitherCreatesNorUpdatesAndKeepsData) {
  TempDir dir;
  const std::string path = dir.file("db.sqlite");
  sqlite3* db = openQuiet(path);
  // Leaves one game with two seats in the file; the count of 2 after reopening shows that nothing
  // was recreated.
  ASSERT_EQ(protocoldb::InsertGameSync(db, "g1", {"ann", "bob"}), "g1");
  protocoldb::closeDB(db);

  Opened o = openLogged(path);
  ASSERT_EQ(o.err, "");
  EXPECT_EQ(countOf(o.log, "Creating database:"), 0) << o.log;
  EXPECT_EQ(countOf(o.log, "Updating database version:"), 0) << o.log;
  EXPECT_EQ(countOf(o.log, "Database Version is: 0.1\n"), 1) << o.log;
  EXPECT_EQ(one(o.db, "SELECT count(*) FROM userofgame"), "2");
  // Foreign keys hold on the new connection too.
  EXPECT_EQ(one(o.db, "PRAGMA foreign_keys"), "1");
  protocoldb::closeDB(o.db);
}

TEST(Open, StoredVersionsOtherThanCurrentGetTheOneStep) {
  struct Case {
    std::string stored;
    int steps;
    std::string logged;
  };
  // What is not a version number, such as "beta" or the empty text, is treated as older than 0.1.
  // So is 0.0.7, which lies between the two known versions. Each gets the single step to 0.1, and
  // the log names the stored text as it was found.
  const Case cases[] = {
      {"0.0", 1, "Updating database version: 0.0 to version: 0.1\n"},
      {"0.0.7", 1, "Updating database version: 0.0.7 to version: 0.1\n"},
      {"beta", 1, "Updating database version: beta to version: 0.1\n"},
      {"", 1, "Updating database version:  to version: 0.1\n"},
      {"0.1", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("stored version '" + c.stored + "'");
    TempDir dir;
    const std::string path = dir.file("db.sqlite");
    sqlite3* db = openQuiet(path);
    // The file already has the full schema; only the label is changed, so the next opening sees an
    // old version with complete tables.
    exec(db, "UPDATE version SET version = '" + c.stored + "'");
    protocoldb::closeDB(db);

    Opened o = openLogged(path);
    ASSERT_EQ(o.err, "");
    EXPECT_EQ(countOf(o.log, "Updating database version:"), c.steps) << o.log;
    // An empty needle would be found at every position of the log, so the case without an update
    // is covered by the count of steps alone.
    if (!c.logged.empty()) {
      EXPECT_EQ(countOf(o.log, c.logged), 1) << o.log;
    }
    EXPECT_EQ(countOf(o.log, "Creating database:"), 0) << o.log;
    EXPECT_EQ(countOf(o.log, "Database Version is: 0.1\n"), 1) << o.log;
    protocoldb::closeDB(o.db);
  }
}

// A file of a later server is refused, not relabelled: compared as numbers,
// so 0.10 is newer than 0.1 while 0.1.0 is the same.
TEST(Open, NewerVersionIsRefusedAndKept) {
  struct Case {
    std::string stored;
    bool refused;
  };
  // The parts are compared one by one: in 0.10 the second part is 10, greater than 1, and 0.1.1
  // has an extra part above zero. The extra zero of 0.1.0 adds nothing, so that file opens.
  const Case cases[] = {{"0.2", true}, {"0.10", true}, {"0.1.1", true}, {"9.9", true}, {"0.1.0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("stored version '" + c.stored + "'");
    TempDir dir;
    const std::string path = dir.file("db.sqlite");
    sqlite3* db = openQuiet(path);
    exec(db, "UPDATE version SET version = '" + c.stored + "'");
    protocoldb::closeDB(db);

    Opened o = openLogged(path);
    if (!c.refused) {
      EXPECT_EQ(o.err, "");
      protocoldb::closeDB(o.db);
      continue;
    }
    EXPECT_EQ(o.err, "database version " + c.stored + " is newer than 0.1, the newest this server knows");
    // No handle comes back from a refusal, so there is nothing to close on this path.
    EXPECT_EQ(o.db, nullptr);
    EXPECT_EQ(countOf(o.log, "Updating database version:"), 0) << o.log;
    // Opened with SQLite directly, because the layer would refuse the file again. The version must
    // still read as it was stored.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(one(raw, "SELECT version FROM version"), c.stored);
    sqlite3_close(raw);
  }
}

TEST(Open, SqliteFileWithoutVersionTableIsRecreated) {
  TempDir dir;
  const std::string path = dir.file("db.sqlite");
  {
    // Made without the layer, so that the file is a valid SQLite database but has no version
    // table.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    // games clashes with a table of the schema, keepme does not; the two show what the recreation
    // drops and what it spares.
    exec(raw, "CREATE TABLE games (gameid TEXT); INSERT INTO games VALUES ('old');"
              "CREATE TABLE keepme (x INTEGER); INSERT INTO keepme VALUES (7);");
    sqlite3_close(raw);
  }
  Opened o = openLogged(path);
  ASSERT_EQ(o.err, "");
  EXPECT_EQ(countOf(o.log, "Creating database: " + path + "\n"), 1) << o.log;
  EXPECT_EQ(countOf(o.log, "Updating database version: 0.0 to version: 0.1\n"), 1) << o.log;
  // Tables of the schema's names are dropped; others stay.
  EXPECT_EQ(one(o.db, "SELECT count(*) FROM games"), "0");
  EXPECT_EQ(one(o.db, "SELECT x FROM keepme"), "7");
  protocoldb::closeDB(o.db);
}

TEST(Open, NonDatabaseFileFailsAndIsLeftAlone) {
  TempDir dir;
  const std::string path = dir.file("notes.txt");
  // 4096 bytes that do not begin with SQLite's file header, so the content cannot be taken for a
  // database.
  const std::string content(4096, 'x');
  { std::ofstream(path) << content; }
  Opened o = openLogged(path);
  EXPECT_NE(o.err, "");
  EXPECT_EQ(o.db, nullptr);
  EXPECT_EQ(countOf(o.log, "Database Version is:"), 0) << o.log;
  // Reads the whole file back. An opener that wrote even a header before noticing the wrong format
  // would be caught here.
  std::ifstream in(path);
  std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, content);
}

TEST(Open, ScriptsAndVersionList) {
  EXPECT_EQ(protocoldb::dbVersions(), (std::vector<std::string>{"0.0", "0.1"}));
  EXPECT_EQ(protocoldb::toDo("0.0", "0.1"), "BEGIN TRANSACTION;\nUPDATE version SET version = '0.1';\nCOMMIT;\n");
  const std::string create = protocoldb::toDo("new", "0.0");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(create.rfind("BEGIN TRANSACTION;\n", 0), 0u);
  // "COMMIT;\n" is 8 characters long.
  EXPECT_EQ(create.substr(create.size() - 8), "COMMIT;\n");
  EXPECT_EQ(protocoldb::toDo("new", "0.1"), "");
  EXPECT_EQ(protocoldb::toDo("0.1", "0.2"), "");
}

// A failing step must not leave its transaction open on the connection.
TEST(Open, FailedUpdateIsRolledBackAndReported) {
  TempDir dir;
  const std::string path = dir.file("db.sqlite");
  sqlite3* db = openQuiet(path);
  // The order matters: the version is set back first, since the trigger would abort this UPDATE as
  // well. Afterwards an update is due and is bound to fail.
  exec(db, "UPDATE version SET version = '0.0';"
           "CREATE TRIGGER nope BEFORE UPDATE ON version BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  std::string err;
  std::string log;
  {
    LogCapture cap;
    err = protocoldb::checkUpdateDB(db);
    log = cap.text();
  }
  EXPECT_EQ(err, "refused");
  EXPECT_EQ(countOf(log, "Error excecuting update refused\n"), 1) << log;
  // Nonzero means no transaction is open. RAISE(ABORT) undoes only the failing statement and
  // leaves the surrounding transaction active, so the update code has to roll back itself.
  EXPECT_NE(sqlite3_get_autocommit(db), 0);
  protocoldb::closeDB(db);

  // The trigger is stored in the file, so a full opening meets the same failure and must report it
  // without handing out a handle.
  Opened o = openLogged(path);
  EXPECT_EQ(o.err, "refused");
  EXPECT_EQ(o.db, nullptr);
}

using Col = std::tuple<std::string, std::string, std::string, std::string>;  // name, type, notnull, pk

// Pins down the whole schema as SQLite reports it. A change to the creation script has to be
// repeated in the tables below.
TEST(Schema, TablesColumnsIndexesAndView) {
  TempDir dir;
  sqlite3* db = openQuiet(dir.file("db.sqlite"));
  std::set<std::vector<std::string>> master;
  for (auto& r : rows(db, "SELECT type, name, tbl_name FROM sqlite_master")) master.insert(r);
  // Compared as a set, so the order of creation does not matter. The sqlite_autoindex entries come
  // from primary key and unique constraints, sqlite_sequence from AUTOINCREMENT; the script does
  // not name them itself.
  const std::set<std::vector<std::string>> wantMaster = {
      {"table", "version", "version"},
      {"index", "sqlite_autoindex_version_1", "version"},
      {"table", "userwords", "userwords"},
      {"table", "users", "users"},
      {"index", "sqlite_autoindex_users_1", "users"},
      {"table", "userofgame", "userofgame"},
      {"table", "protlines", "protlines"},
      {"table", "sqlite_sequence", "sqlite_sequence"},
      {"table", "games", "games"},
      {"index", "sqlite_autoindex_games_1", "games"},
      {"index", "idxword1", "userwords"},
      {"index", "idxuser1", "userofgame"},
      {"view", "words", "words"},
  };
  EXPECT_EQ(master, wantMaster);

  struct Table {
    std::string name;
    std::vector<Col> cols;
  };
  // Numbers are written as text because rows returns text. The view's count column has an empty
  // type, being computed and not declared.
  const Table tables[] = {
      {"version", {{"version", "TEXT", "1", "0"}}},
      {"userwords", {{"word", "TEXT", "1", "0"}, {"userid", "TEXT", "1", "0"}, {"count", "INTEGER", "1", "0"}}},
      {"users",
       {{"userid", "TEXT", "1", "1"}, {"name", "TEXT", "0", "0"}, {"vorname", "TEXT", "0", "0"},
        {"password", "TEXT", "0", "0"}, {"email", "TEXT", "0", "0"}}},
      {"userofgame",
       {{"gameid", "TEXT", "0", "0"}, {"userid", "TEXT", "0", "0"}, {"board", "INTEGER", "0", "0"},
        {"points", "INTEGER", "1", "0"}}},
      {"protlines",
       {{"gameid", "TEXT", "1", "0"}, {"board", "INTEGER", "1", "0"}, {"linenr", "INTEGER", "1", "1"},
        {"time", "TEXT", "1", "0"}, {"message", "BLOB", "1", "0"}}},
      {"games",
       {{"gameid", "TEXT", "1", "1"}, {"startdate", "TEXT", "1", "0"}, {"enddate", "TEXT", "0", "0"},
        {"restartable", "INTEGER", "0", "0"}, {"gamestatus", "BLOB", "0", "0"}}},
      {"words", {{"word", "TEXT", "0", "0"}, {"count", "", "0", "0"}}},
  };
  for (const auto& t : tables) {
    SCOPED_TRACE(t.name);
    std::vector<Col> got;
    // notnull is quoted because it is also an SQL operator.
    for (auto& r : rows(db, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('" + t.name + "')"))
      got.emplace_back(r[0], r[1], r[2], r[3]);
    EXPECT_EQ(got, t.cols);
  }
  // table_info does not show AUTOINCREMENT, so the stored SQL is searched. It keeps the numbers of
  // deleted lines from being given out again.
  EXPECT_NE(one(db, "SELECT sql FROM sqlite_master WHERE name='protlines'").find("AUTOINCREMENT"), std::string::npos);

  // Foreign keys: table, from, to, on_delete.
  std::set<std::vector<std::string>> fks;
  for (auto& t : {"userofgame", "protlines"})
    for (auto& r : rows(db, std::string("SELECT '") + t + "', \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list('" + t + "')"))
      fks.insert(r);
  EXPECT_EQ(fks, (std::set<std::vector<std::string>>{{"userofgame", "users", "userid", "userid", "CASCADE"},
                                                      {"userofgame", "games", "gameid", "gameid", "CASCADE"},
                                                      {"protlines", "games", "gameid", "gameid", "CASCADE"}}));

  // Index columns with their order, and uniqueness.
  EXPECT_EQ(rows(db, "SELECT name, desc FROM pragma_index_xinfo('idxword1') WHERE key=1"),
            (std::vector<std::vector<std::string>>{{"word", "0"}, {"userid", "0"}}));
  // key=1 leaves out the row id, which index_xinfo lists as a further column.
  EXPECT_EQ(rows(db, "SELECT name, desc FROM pragma_index_xinfo('idxuser1') WHERE key=1"),
            (std::vector<std::vector<std::string>>{{"gameid", "0"}, {"userid", "0"}}));
  // Unique, so a word has one counting row per user.
  EXPECT_EQ(one(db, "SELECT \"unique\" FROM pragma_index_list('userwords') WHERE name='idxword1'"), "1");
  // Not unique, because the same name may hold both seats of a game.
  EXPECT_EQ(one(db, "SELECT \"unique\" FROM pragma_index_list('userofgame') WHERE name='idxuser1'"), "0");
  protocoldb::closeDB(db);
}

class Cascade : public DbFixture {};

// Relies on foreign_keys being on for the connection, as SQLite ignores the cascades otherwise.
// Ann plays in both games, so the two deletions can be told apart.
TEST_F(Cascade, DeletingAGameOrAUserDeletesItsRows) {
  ASSERT_EQ(protocoldb::InsertGameSync(db, "g1", {"ann", "bob"}), "g1");
  ASSERT_EQ(protocoldb::InsertGameSync(db, "g2", {"ann", "cy"}), "g2");
  ASSERT_GT(protocoldb::InsertProtLineSync(db, "g1", 0, "m1"), 0);
  ASSERT_GT(protocoldb::InsertProtLineSync(db, "g2", 0, "m2"), 0);

  // Takes both seats and the line of g1 with it; g2 must keep everything.
  exec(db, "DELETE FROM games WHERE gameid = 'g1'");
  EXPECT_EQ(rows(db, "SELECT gameid, userid FROM userofgame ORDER BY board"),
            (std::vector<std::vector<std::string>>{{"g2", "ann"}, {"g2", "cy"}}));
  EXPECT_EQ(rows(db, "SELECT gameid FROM protlines"), (std::vector<std::vector<std::string>>{{"g2"}}));

  // Removes ann's seat but neither the game g2 nor cy's seat in it.
  exec(db, "DELETE FROM users WHERE userid = 'ann'");
  EXPECT_EQ(rows(db, "SELECT gameid, userid FROM userofgame"), (std::vector<std::vector<std::string>>{{"g2", "cy"}}));
}

}  // namespace
