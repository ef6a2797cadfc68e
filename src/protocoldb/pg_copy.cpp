// Moving a recording up from SQLite: every row of every table copied into
// an empty PostgreSQL database in one transaction, kept only when each
// table's count matches.
#include <sqlite3.h>

#include <array>
#include <vector>

#include "protocoldb/engine.h"
#include "protocoldb/pg_accounts.h"
#include "protocoldb/pg_engine.h"
#include "protocoldb/pgcopy.h"

namespace protocoldb {
namespace {

// The copy is driven by tables: each entry pairs a SELECT on the file with an INSERT and a count
// for PostgreSQL, and one loop handles them all in array order. CopySQLiteToPostgres checks the
// file, lets the engine prepare the schema, opens a transaction, enters pipeline mode, then
// counts, inserts, counts again and commits. Results reach handlers after their statements were
// sent, so failures collect in a shared error string that stops the later steps. The first failure
// decides the returned text.
struct Table {
  const char* name;
  const char* select;  // from SQLite, columns in the order of insert
  const char* insert;  // into PostgreSQL
  // Indexed by SELECT column; {} sends all of them as text. For games only index 4, gamestatus,
  // goes as bytes.
  std::array<bool, 5> bytes;  // columns sent as bytes
  const char* count;   // in PostgreSQL
};

// Parents before children, for the foreign keys.
const Table kTables[] = {
    {"users", "SELECT userid, name, vorname, password, email FROM users",
     "INSERT INTO users (userid, name, vorname, password, email) VALUES ($1,$2,$3,$4,$5)", {},
     "SELECT count(*) FROM users"},
    {"games", "SELECT gameid, startdate, enddate, restartable, gamestatus FROM games",
     "INSERT INTO games (gameid, startdate, enddate, restartable, gamestatus) VALUES ($1,$2,$3,$4,$5)",
     {false, false, false, false, true}, "SELECT count(*) FROM games"},
    {"userofgame", "SELECT gameid, userid, board, points FROM userofgame",
     "INSERT INTO userofgame (gameid, userid, board, points) VALUES ($1,$2,$3,$4)", {},
     "SELECT count(*) FROM userofgame"},
    {"protlines", "SELECT gameid, board, linenr, time, message FROM protlines ORDER BY linenr",
     "INSERT INTO protlines (gameid, board, linenr, time, message) VALUES ($1,$2,$3,$4,$5)",
     {false, false, false, false, true}, "SELECT count(*) FROM protlines"},
    {"userwords", "SELECT word, userid, count FROM userwords",
     "INSERT INTO userwords (word, userid, count) VALUES ($1,$2,$3)", {}, "SELECT count(*) FROM userwords"},
};

// A file of a server with accounts has these as well; copied when present.
const Table kAccountTables[] = {
    {"logintokens", "SELECT tokenhash, userid, expires FROM logintokens",
     "INSERT INTO logintokens (tokenhash, userid, expires) VALUES ($1,$2,$3)", {},
     "SELECT count(*) FROM logintokens"},
    {"namekeys", "SELECT userid, namekey FROM namekeys", "INSERT INTO namekeys (userid, namekey) VALUES ($1,$2)", {},
     "SELECT count(*) FROM namekeys"},
};

// PgConn finds a prepared statement by the address of its text, so statements sent through the
// pipeline are constants, not strings built on the way.
const char* const kCommit = "COMMIT";
const char* const kRollback = "ROLLBACK";
// Line numbers are kept; new lines continue after the last.
const char* const kSequence =
    "SELECT setval(pg_get_serial_sequence('protlines', 'linenr'), coalesce(max(linenr), 0) + 1, false) FROM protlines";

// Returns "" and sets n, or returns the error text and leaves n alone. A table name cannot be a
// bound parameter, so it is joined into the SQL; callers pass names from the tables above.
std::string sqliteCount(sqlite3* db, const std::string& table, std::int64_t& n) {
  sqlite3_stmt* st = nullptr;
  const std::string sql = "SELECT count(*) FROM " + table;
  std::string err;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK || sqlite3_step(st) != SQLITE_ROW)
    err = sqlite3_errmsg(db);
  else
    n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return err;
}

bool sqliteHasTable(sqlite3* db, const char* table) {
  sqlite3_stmt* st = nullptr;
  bool found = false;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", -1, &st, nullptr) ==
      SQLITE_OK) {
    // SQLITE_STATIC makes SQLite keep the pointer without copying; the name outlives the
    // statement, which is finalized below.
    sqlite3_bind_text(st, 1, table, -1, SQLITE_STATIC);
    found = sqlite3_step(st) == SQLITE_ROW;
  }
  sqlite3_finalize(st);
  return found;
}

// Every table's count, in the order given; "" or the error.
std::string pgCounts(PgConn& c, const std::vector<const Table*>& tables, std::vector<std::int64_t>& out) {
  std::string err;
  out.assign(tables.size(), 0);
  for (std::size_t i = 0; i < tables.size(); ++i) {
    // A null result means an earlier error of the group skipped this count. The first message is
    // kept, and the slot in out stays 0.
    c.send(tables[i]->count, {}, [&out, &err, i](const PGresult* r) -> PgConn::Deliver {
      if (r && PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1)
        out[i] = std::stoll(PQgetvalue(r, 0, 0));
      else if (err.empty())
        err = r ? PQresultErrorMessage(r) : "count skipped";
      return {};
    });
  }
  // The handlers write to out and to the local err, so all of them must have run before this
  // function returns. drain does that without ending the group.
  c.drain();
  return c.lost() ? "connection lost: " + c.lostWhy() : err;
}

}  // namespace

std::string CopySQLiteToPostgres(const std::string& file, const std::string& url, std::string& report) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string err = db ? sqlite3_errmsg(db) : "out of memory";
    // SQLite can hand out a handle even when opening fails, so it is closed here, after its
    // message was copied.
    sqlite3_close(db);
    return file + ": " + err;
  }
  // Closes the file on every return below. Statements must be finalized before that, as
  // sqlite3_close refuses a handle that still has some.
  struct Close {
    sqlite3* db;
    ~Close() { sqlite3_close(db); }
  } closer{db};
  {
    sqlite3_stmt* st = nullptr;
    std::string version;
    if (sqlite3_prepare_v2(db, "SELECT version FROM version", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
      version = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    const std::string err = version.empty() ? sqlite3_errmsg(db) : "";
    sqlite3_finalize(st);
    if (version.empty()) return file + " is no recording: " + err;
    // The SELECTs name the columns of the current schema, so an older or newer file is refused
    // before PostgreSQL is contacted.
    if (version != detail::currentVersion())
      return file + " has version " + version + "; start the server on it once to bring it to " +
             detail::currentVersion();
  }

  // Creates the schema when missing.
  {
    // Opened only for its effect on the schema and dropped at the end of this block. This happens
    // outside the copy's transaction, so a later rollback does not undo it.
    std::unique_ptr<Engine> e;
    if (auto err = openPostgresEngine(url, e); !err.empty()) return redactedUrl(url) + ": " + err;
  }
  // The order here is the insert order: account tables follow users, whose ids they carry.
  std::vector<const Table*> tables;
  for (const Table& t : kTables) tables.push_back(&t);
  bool accounts = false;
  for (const Table& t : kAccountTables) {
    if (!sqliteHasTable(db, t.name)) continue;
    tables.push_back(&t);
    accounts = true;
  }

  PgConn c(url);
  if (auto err = c.connect(); !err.empty()) return redactedUrl(url) + ": " + err;
  // The account tables are a script of several statements, which the
  // pipeline does not take: the transaction begins before it.
  if (auto err = c.exec("BEGIN"); !err.empty()) return err;
  if (accounts) {
    if (auto err = c.exec(PgAccountTables()); !err.empty()) return "account tables: " + err;
  }
  if (!c.enterPipeline()) return "cannot enter pipeline mode";

  std::string err;
  const std::size_t n = tables.size();
  std::vector<std::int64_t> before;
  if (err = pgCounts(c, tables, before); !err.empty()) return err;
  for (std::size_t i = 0; i < n; ++i) {
    // A single row in one table is enough to refuse. With 3 rows in games the text reads "table
    // games holds 3 rows". The rollback also takes back account tables created in this
    // transaction.
    if (before[i] != 0) {
      c.send(kRollback, {}, [](const PGresult*) -> PgConn::Deliver { return {}; });
      c.sync(true);
      return std::string("the target is not empty: table ") + tables[i]->name + " holds " +
             std::to_string(before[i]) + " rows; nothing was copied";
    }
  }

  std::vector<std::int64_t> fromFile(n, 0);
  for (std::size_t i = 0; i < n && err.empty(); ++i) {
    const Table& t = *tables[i];
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, t.select, -1, &st, nullptr) != SQLITE_OK) {
      err = std::string(t.name) + ": " + sqlite3_errmsg(db);
      break;
    }
    int rc;
    // err is tested before each step because a handler may have set it for a row sent earlier. It
    // is empty on entry, so rc is always set by the first step.
    while (err.empty() && (rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<PgParam> params;
      for (int k = 0; k < sqlite3_column_count(st); ++k) {
        if (sqlite3_column_type(st, k) == SQLITE_NULL) {
          params.push_back(PgParam::null());
        } else if (t.bytes[k]) {
          const void* p = sqlite3_column_blob(st, k);
          // The pointer is fetched before the length, since fetching may convert the value and
          // change its size. The explicit length keeps zero bytes inside it.
          params.push_back(PgParam::bytes(std::string(static_cast<const char*>(p), sqlite3_column_bytes(st, k))));
        } else {
          // Integers take this path too: 42 is sent as "42" and PostgreSQL parses it for the
          // column.
          const auto* p = sqlite3_column_text(st, k);
          params.push_back(PgParam::text(std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st, k))));
        }
      }
      // Counted before sending, so the first row is reported as row 1; the handler captures the
      // number by value because it moves on before the result arrives.
      ++fromFile[i];
      c.send(t.insert, params, [&err, name = t.name, row = fromFile[i]](const PGresult* r) -> PgConn::Deliver {
        // Rows skipped after a failure arrive as null and are ignored, which leaves the message of
        // the row that caused it.
        if (r && PQresultStatus(r) != PGRES_COMMAND_OK && err.empty()) {
          std::string m = PQresultErrorMessage(r);
          while (!m.empty() && m.back() == '\n') m.pop_back();
          err = std::string(name) + " row " + std::to_string(row) + ": " + m;
        }
        return {};
      });
      if (c.lost()) err = "connection lost: " + c.lostWhy();
    }
    // Without an error so far, the loop ended on rc; anything but SQLITE_DONE means the file could
    // not be read to its end.
    if (err.empty() && rc != SQLITE_DONE) err = std::string(t.name) + ": " + sqlite3_errmsg(db);
    sqlite3_finalize(st);
  }
  // With a highest linenr of 120 the next line gets 121; with no lines, 1. The handler ignores the
  // result, but a failure here makes the counts that follow come back as skipped, which stops the
  // commit.
  if (err.empty()) c.send(kSequence, {}, [](const PGresult*) -> PgConn::Deliver { return {}; });
  std::vector<std::int64_t> after;
  if (err.empty()) err = pgCounts(c, tables, after);
  // The file's own counts, against rows it may have added since they were read.
  for (std::size_t i = 0; i < n && err.empty(); ++i) {
    // Three numbers must agree: the file's rows now, the rows read by the loop, and the rows in
    // PostgreSQL. If 500 were read and copied but the file now holds 501, the copy is dropped.
    std::int64_t rows = -1;
    if (auto e = sqliteCount(db, tables[i]->name, rows); !e.empty()) err = e;
    else if (rows != fromFile[i] || after[i] != rows)
      err = std::string("count of ") + tables[i]->name + " differs: " + std::to_string(rows) + " in the file, " +
            std::to_string(after[i]) + " copied";
  }
  if (!err.empty()) {
    // COMMIT has not been sent at this point, so PostgreSQL keeps none of the rows even when the
    // connection is gone and no ROLLBACK can be sent.
    if (!c.lost()) {
      c.send(kRollback, {}, [](const PGresult*) -> PgConn::Deliver { return {}; });
      c.sync(true);
    }
    return err + "; nothing was copied";
  }
  bool committed = false;
  // The flag is set while sync reads the result, so it is tested only after sync; a skipped or
  // refused COMMIT leaves it false.
  c.send(kCommit, {}, [&committed](const PGresult* r) -> PgConn::Deliver {
    committed = r && PQresultStatus(r) == PGRES_COMMAND_OK;
    return {};
  });
  if (!c.sync(true) || !committed) return "the commit failed" + (c.lost() ? ": " + c.lostWhy() : std::string());
  // Written only after the commit, so a failed copy leaves the caller's report as it was.
  for (std::size_t i = 0; i < n; ++i)
    report += std::string(tables[i]->name) + ": " + std::to_string(after[i]) + " rows\n";
  return {};
}

}  // namespace protocoldb
