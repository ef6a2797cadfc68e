// The SQLite engine: the Sync functions on one handle, each result handed on
// as the operation runs.
#include <sqlite3.h>

#include <ctime>

#include "logging/Logger.h"
#include "protocoldb/engine.h"
#include "protocoldb/stmt.h"

namespace protocoldb {
namespace {

// Runs each operation at once on one SQLite handle and calls the given callback before the method
// returns, so nothing is queued. Transactions are plain BEGIN, COMMIT and ROLLBACK, and whether
// one is open is read from SQLite's autocommit flag instead of being tracked here.
// openSQLiteEngine gets a checked and updated handle from openDB and passes it to the engine.
bool execPlain(sqlite3* db, const char* sql) {
  detail::Stmt st(db, sql);
  if (st.exec()) return true;
  logging::Println(st.error());
  return false;
}

class SqliteEngine : public Engine {
 public:
  // The engine owns the handle from here on: its destructor closes it through closeDB, which
  // finalizes the kept statements first.
  SqliteEngine(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  ~SqliteEngine() override { closeDB(db_); }

  const char* kind() const override { return "SQLite"; }
  std::string where() const override { return path_; }

  bool begin() override { return execPlain(db_, "BEGIN"); }
  // The argument has no effect here. SQLite can roll back a transaction by itself, for instance on
  // a full disk; then there is nothing left to commit and the group counts as failed.
  Outcome commit(bool) override {
    if (groupIntact() && execPlain(db_, "COMMIT")) return Outcome::Committed;
    // A COMMIT refused because the database is busy leaves the transaction open, and the next
    // BEGIN would fail inside it.
    if (!sqlite3_get_autocommit(db_)) execPlain(db_, "ROLLBACK");
    return Outcome::Failed;
  }
  // Autocommit is off from BEGIN until the transaction ends, whoever ends it.
  bool groupIntact() override { return !sqlite3_get_autocommit(db_); }

  void insertGame(const std::string& game, const std::vector<std::string>& users, Done<std::string> done) override {
    done(InsertGameSync(db_, game, users));
  }
  void updateGamePoints(const std::string& game, const std::string& user, int points,
                        Done<std::pair<std::string, int>> done) override {
    done(UpdateGamePointsSync(db_, game, user, points));
  }
  void setGameEndStatus(const std::string& game, bool restartable, const std::string& status,
                        Done<std::string> done) override {
    done(SetGameEndStatusSync(db_, game, restartable, status));
  }
  void insertProtLine(const std::string& game, int board, const std::string& message,
                      Done<std::int64_t> done) override {
    done(InsertProtLineSync(db_, game, board, message));
  }
  void insertWord(const std::string& word, const std::string& user, Done<std::pair<std::string, int>> done) override {
    done(InsertWordSync(db_, word, user));
  }
  std::vector<GameInfo> getUserGames(const std::string& start, const std::string& end, const std::string& user,
                                     bool restartable) override {
    return GetUserGamesSync(db_, start, end, user, restartable);
  }
  std::string getGameStatus(const std::string& gameid) override { return GetGameStatusSync(db_, gameid); }
  int getUserBoard(const std::string& gameid, const std::string& userid) override {
    return GetUserBoardSync(db_, gameid, userid);
  }
  bool gameExists(const std::string& game) override { return GameExistsSync(db_, game); }

  sqlite3* sqliteHandle() override { return db_; }

 private:
  sqlite3* db_;
  std::string path_;
};

std::string format(std::chrono::system_clock::time_point t, const char* fmt) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // A result that does not fit makes strftime return 0, which gives an empty string.
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

}  // namespace

// out is set only on success; on an error openDB has already closed its handle.
std::string openSQLiteEngine(const std::string& path, bool initdb, std::unique_ptr<Engine>& out) {
  sqlite3* db = nullptr;
  if (auto err = openDB(path, initdb, &db); !err.empty()) return err;
  out = std::make_unique<SqliteEngine>(db, path);
  return {};
}

namespace detail {

std::string localDate(std::chrono::system_clock::time_point t) { return format(t, "%d.%m.%Y %H:%M:%S"); }

std::string lineTime(std::chrono::system_clock::time_point t) {
  // SQLite's %f: seconds with three decimals, the milliseconds cut, not rounded.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  // Room for the dot, three digits and the closing zero: 7 ms becomes ".007".
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms < 0 ? ms + 1000 : ms));
  return format(t, "%Y%m%d%H%M%S") + frac;
}

}  // namespace detail

}  // namespace protocoldb
