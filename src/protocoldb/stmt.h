// A prepared statement with positional parameters; errors are SQLite's own texts.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace protocoldb::detail {

// Prepared statements are kept per connection and used again: preparing one
// costs more than running the small statements of a move. take() hands out a
// statement of that text not in use (a new one when all are), give() resets
// it for the next user, and dropStatements() finalizes a connection's
// statements before it is closed.
sqlite3_stmt* takeStatement(sqlite3* db, std::string_view sql, std::string& err);
void giveStatement(sqlite3* db, std::string_view sql, sqlite3_stmt* st);
void dropStatements(sqlite3* db);

class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql) : db_(db), sql_(sql) { st_ = takeStatement(db, sql, err_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() {
    if (st_) giveStatement(db_, sql_, st_);
  }

  // Binds the arguments to ?1, ?2, ... in order.
  template <class... A>
  Stmt& bind(const A&... a) {
    int i = 0;
    (bindOne(++i, a), ...);
    return *this;
  }

  // SQLITE_ROW / SQLITE_DONE; anything else sets the error.
  int step() {
    if (!err_.empty()) return SQLITE_ERROR;
    int rc = sqlite3_step(st_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) err_ = sqlite3_errmsg(db_);
    return rc;
  }

  // Runs a statement that returns no rows.
  bool exec() { return step() == SQLITE_DONE; }

  // Steps to the first row; a missing row is an error of its own.
  bool row() {
    int rc = step();
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) err_ = kNoRows;
    return false;
  }

  bool isNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  std::int64_t integer(int col) const { return sqlite3_column_int64(st_, col); }
  std::string text(int col) const {
    const unsigned char* p = sqlite3_column_text(st_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st_, col)) : std::string();
  }
  // A text column that must not be NULL.
  bool textInto(int col, std::string& out) {
    if (isNull(col)) {
      err_ = "converting NULL to string is unsupported";
      return false;
    }
    out = text(col);
    return true;
  }

  const std::string& error() const { return err_; }
  bool noRows() const { return err_ == kNoRows; }

  static constexpr const char* kNoRows = "no rows in result set";

 private:
  void bindOne(int i, const std::string& s) { check(sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT)); }
  void bindOne(int i, const char* s) { bindOne(i, std::string(s)); }
  void bindOne(int i, bool b) { check(sqlite3_bind_int(st_, i, b ? 1 : 0)); }
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  void bindOne(int i, I v) {
    check(sqlite3_bind_int64(st_, i, static_cast<std::int64_t>(v)));
  }
  void check(int rc) {
    if (st_ && rc != SQLITE_OK && err_.empty()) err_ = sqlite3_errmsg(db_);
  }

  sqlite3* db_;
  std::string_view sql_;  // the callers' texts are literals
  sqlite3_stmt* st_ = nullptr;
  std::string err_;
};

// Runs a script of several statements. A script that fails part-way leaves
// its transaction open on the connection, so that is rolled back here.
inline std::string execScript(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return {};
  std::string err = msg ? msg : sqlite3_errmsg(db);
  sqlite3_free(msg);
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return err;
}

}  // namespace protocoldb::detail
