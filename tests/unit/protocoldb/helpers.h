/*
 * Supplies the protocoldb tests with throwaway directories, captured log output and short SQLite
 * queries. DbFixture joins them: it opens a new database through the layer before a test and
 * closes it afterwards. Only one LogCapture may be alive at a time, and openQuiet starts its own,
 * so it must not be called while another is capturing.
 */
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "protocoldb/protocoldb.h"

namespace pdbtest {

// A fresh directory per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place and so needs a writable buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "pdbtestXXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Log lines go straight to standard error until the logger is started.
class LogCapture {
 public:
  LogCapture() { testing::internal::CaptureStderr(); }
  ~LogCapture() {
    // A capture left open would make the next one abort the test program.
    if (!done_) testing::internal::GetCapturedStderr();
  }
  // Ends the capture, so call it once, after the code whose log is wanted.
  std::string text() {
    done_ = true;
    return testing::internal::GetCapturedStderr();
  }

 private:
  bool done_ = false;
};

inline int countOf(const std::string& hay, const std::string& needle) {
  int n = 0;
  // Moves on by one character, so overlapping hits count too.
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// Rows of a query, every column as text ("NULL" for null).
inline std::vector<std::vector<std::string>> rows(sqlite3* db, const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  sqlite3_stmt* st = nullptr;
  // A failed prepare leaves st null; the loop is skipped and the result is empty.
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> r;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const unsigned char* t = sqlite3_column_text(st, i);
      // Text is cut at an embedded NUL.
      r.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    out.push_back(std::move(r));
  }
  sqlite3_finalize(st);
  return out;
}

inline std::string one(sqlite3* db, const std::string& sql) {
  auto r = rows(db, sql);
  return r.empty() || r[0].empty() ? std::string("<none>") : r[0][0];
}

inline void exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  // ASSERT leaves only exec; the calling test goes on.
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << sql << ": " << (msg ? msg : "");
}

// A database opened through the layer, quietly.
inline sqlite3* openQuiet(const std::string& path, protocoldb::OpenOptions opts = {}) {
  LogCapture cap;
  sqlite3* db = nullptr;
  std::string err = protocoldb::openDB(path, true, &db, opts);
  EXPECT_EQ(err, "");
  return db;
}

// Operations against a freshly created database.
class DbFixture : public testing::Test {
 protected:
  void SetUp() override { db = openQuiet(dir.file("test.sqlite")); }
  // Runs before dir is destroyed, so the file is closed before it is removed.
  void TearDown() override { protocoldb::closeDB(db); }
  TempDir dir;
  sqlite3* db = nullptr;
};

}  // namespace pdbtest
