// The SQL scripts that create the schema and step it from version to version.
#include <map>

#include "protocoldb/protocoldb.h"

namespace protocoldb {
namespace {

const char* const kCreate =
    "BEGIN TRANSACTION;\n"
    "DROP TABLE IF EXISTS version;\n"
    "CREATE TABLE IF NOT EXISTS version (version TEXT NOT NULL UNIQUE);\n"
    "INSERT INTO version (version) VALUES ('0.0');\n"
    "DROP TABLE IF EXISTS userwords;\n"
    "CREATE TABLE IF NOT EXISTS userwords (word TEXT NOT NULL, userid TEXT NOT NULL, count INTEGER NOT NULL);\n"
    "DROP TABLE IF EXISTS users;\n"
    "CREATE TABLE IF NOT EXISTS users (userid TEXT NOT NULL UNIQUE, name TEXT, vorname TEXT, password TEXT, "
    "email TEXT, PRIMARY KEY(userid));\n"
    "DROP TABLE IF EXISTS userofgame;\n"
    "CREATE TABLE IF NOT EXISTS userofgame (gameid TEXT, userid TEXT, board INTEGER, points INTEGER NOT NULL, "
    "FOREIGN KEY(userid) REFERENCES users(userid) ON DELETE CASCADE, "
    "FOREIGN KEY(gameid) REFERENCES games(gameid) ON DELETE CASCADE);\n"
    "DROP TABLE IF EXISTS protlines;\n"
    "CREATE TABLE IF NOT EXISTS protlines (gameid TEXT NOT NULL, board INTEGER NOT NULL, "
    "linenr INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, time TEXT NOT NULL, message BLOB NOT NULL, "
    "FOREIGN KEY(gameid) REFERENCES games(gameid) ON DELETE CASCADE);\n"
    "DROP TABLE IF EXISTS games;\n"
    "CREATE TABLE IF NOT EXISTS games (gameid TEXT NOT NULL UNIQUE, startdate TEXT NOT NULL, enddate TEXT, "
    "restartable INTEGER, gamestatus BLOB, PRIMARY KEY(gameid));\n"
    "DROP INDEX IF EXISTS idxword1;\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS idxword1 ON userwords (word ASC, userid ASC);\n"
    "DROP INDEX IF EXISTS idxuser1;\n"
    "CREATE INDEX IF NOT EXISTS idxuser1 ON userofgame (gameid ASC, userid ASC);\n"
    "DROP VIEW IF EXISTS words;\n"
    "CREATE VIEW words (word, count) AS SELECT word, SUM(count) FROM userwords GROUP BY word;\n"
    "COMMIT;\n";

// The tables stay as they are; only the recorded version moves.
const char* const kUpdate01 = "BEGIN TRANSACTION;\nUPDATE version SET version = '0.1';\nCOMMIT;\n";

// The outer key is the version to leave, the inner one the version to reach: "0.0", then "0.1",
// gives kUpdate01.
const std::map<std::string, std::map<std::string, std::string>>& toDoMap() {
  static const std::map<std::string, std::map<std::string, std::string>> m = {
      {"new", {{"0.0", kCreate}}},
      {"0.0", {{"0.1", kUpdate01}}},
  };
  return m;
}

}  // namespace

// Oldest first: a new database is created at the front entry, and each later one is reached from
// the entry before it.
const std::vector<std::string>& dbVersions() {
  static const std::vector<std::string> v = {"0.0", "0.1"};
  return v;
}

// A pair without a script gives an empty string, which the callers report as an error.
std::string toDo(const std::string& from, const std::string& to) {
  auto f = toDoMap().find(from);
  if (f == toDoMap().end()) return {};
  auto t = f->second.find(to);
  return t == f->second.end() ? std::string() : t->second;
}

}  // namespace protocoldb
