// Opening the database and bringing its schema to the current version.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <vector>

#include "logging/Logger.h"
#include "protocoldb/engine.h"
#include "protocoldb/protocoldb.h"
#include "protocoldb/stmt.h"

namespace protocoldb {

using detail::execScript;
using detail::refuseNewer;
using detail::Stmt;

namespace {

const char* const kCurrent = "0.1";

std::string readVersion(sqlite3* db, std::string& version) {
  Stmt st(db, "SELECT version FROM 'Version'");
  if (!st.row() || !st.textInto(0, version)) return st.error();
  return {};
}

// Dotted numbers, or nothing when the text is not of that form.
std::optional<std::vector<unsigned long>> versionNumbers(const std::string& v) {
  std::vector<unsigned long> out;
  const char* p = v.data();
  const char* end = p + v.size();
  for (;;) {
    unsigned long n = 0;
    auto [next, ec] = std::from_chars(p, end, n);
    if (ec != std::errc() || next == p) return std::nullopt;
    out.push_back(n);
    if (next == end) break;
    if (*next != '.') return std::nullopt;
    p = next + 1;
  }
  while (out.size() > 1 && out.back() == 0) out.pop_back();
  return out;
}

// A file of a later server: stepping it "up" to our version would relabel a
// schema we do not know, and our writes could break what that server relies
// on. A text that is not dotted numbers gets the update step like any older
// version.
}  // namespace

const char* detail::currentVersion() { return kCurrent; }

std::string detail::refuseNewer(const std::string& version) {
  const auto have = versionNumbers(version);
  const auto known = versionNumbers(kCurrent);
  if (!have || !std::lexicographical_compare(known->begin(), known->end(), have->begin(), have->end())) return {};
  return "database version " + version + " is newer than " + kCurrent + ", the newest this server knows";
}

namespace {

// Damage shows only when a read reaches it, and then only as an empty
// listing or a game that cannot be continued; found here, it stops the start
// instead. quick_check reads every page once and leaves out the index
// contents that integrity_check compares: for 100k protocol lines (31 MB)
// it adds 0.05 s to a start from the page cache and 0.8 s from disk.
std::string damage(sqlite3* db) {
  Stmt st(db, "PRAGMA quick_check(3)");
  std::string found;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    std::string row = st.text(0);
    if (row == "ok") return {};
    // One line in the log, however many the report has.
    for (auto p = row.find('\n'); p != std::string::npos; p = row.find('\n', p)) row.replace(p, 1, "; ");
    if (!found.empty()) found += "; ";
    found += row;
  }
  if (rc != SQLITE_DONE) return "the database file cannot be checked: " + st.error();
  return "the database file is damaged: " + found;
}

// A pragma that answers with a row (journal_mode) is stepped to its end.
std::string pragma(sqlite3* db, const char* sql) {
  Stmt st(db, sql);
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE ? std::string() : st.error();
}

}  // namespace

void closeDB(sqlite3* db) {
  if (!db) return;
  detail::dropStatements(db);
  sqlite3_close_v2(db);
}

std::string checkUpdateDB(sqlite3* db) {
  std::string version;
  if (auto err = readVersion(db, version); !err.empty()) return err;
  if (version == kCurrent) return {};
  if (auto err = refuseNewer(version); !err.empty()) return err;
  const auto& versions = dbVersions();
  for (std::size_t i = 1; i < versions.size(); ++i) {
    logging::Printf("Updating database version: %s to version: %s\n", version, versions[i]);
    const std::string script = toDo(versions[i - 1], versions[i]);
    if (script.empty()) {
      logging::Printf("Couldn't get sql to update database to version: %s\n", versions[i]);
      return "Couldn't get sql to update database to version: " + versions[i];
    }
    if (auto err = execScript(db, script); !err.empty()) {
      logging::Printf("Error excecuting update %s\n", err);
      return err;
    }
    if (versions[i] == kCurrent) return {};
  }
  return {};
}

std::string openDB(const std::string& path, bool initdb, sqlite3** out, OpenOptions opts) {
  *out = nullptr;
  bool isNew = false;
  struct stat sb;
  if (::stat(path.c_str(), &sb) != 0) {
    if (errno == ENOENT) {
      if (!initdb) logging::Fatalln("Database:", path, "not found!");
      isNew = true;
    }
  } else if (S_ISDIR(sb.st_mode)) {
    return path + " is a directory, not a database file";
  }

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    std::string err = db ? sqlite3_errmsg(db) : "out of memory";
    closeDB(db);
    return err;
  }
  auto fail = [db](std::string err) {
    closeDB(db);
    return err;
  };
  // Another process holding the write lock (a sqlite3 shell, a backup) makes
  // writes wait rather than fail at once and lose their protocol line.
  sqlite3_busy_timeout(db, 10000);
  // Outside any transaction, or it silently does nothing.
  if (auto err = pragma(db, "PRAGMA foreign_keys=ON"); !err.empty()) return fail(err);
  logging::Println("Using Protocol Database:", path);
  if (!isNew) {
    if (auto err = damage(db); !err.empty()) return fail(err);
  }

  std::int64_t count = 0;
  {
    Stmt st(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='version'");
    if (!st.row()) return fail(st.error());
    count = st.integer(0);
  }
  if (opts.wal) {
    // WAL is stored in the file; synchronous belongs to the connection.
    if (auto err = pragma(db, "PRAGMA journal_mode=WAL"); !err.empty()) return fail(err);
    if (auto err = pragma(db, "PRAGMA synchronous=NORMAL"); !err.empty()) return fail(err);
  }

  if (initdb) {
    if (isNew || count < 1) {
      logging::Println("Creating database:", path);
      const std::string script = toDo("new", dbVersions().front());
      if (script.empty())
        return fail("Couldn't get sql to create database to version: " + dbVersions().front());
      if (auto err = execScript(db, script); !err.empty()) return fail(err);
    }
    if (auto err = checkUpdateDB(db); !err.empty()) return fail(err);
  } else if (count < 1) {
    logging::Fatalln("ERROR: Database not initialized.");
  }

  std::string version;
  if (auto err = readVersion(db, version); !err.empty()) return fail(err);
  if (auto err = refuseNewer(version); !err.empty()) return fail(err);
  logging::Printf("Database Version is: %s\n", version);
  *out = db;
  return {};
}

}  // namespace protocoldb
