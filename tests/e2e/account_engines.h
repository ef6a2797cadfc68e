// The engines an account test runs on: SQLite (the file in the server's
// directory, recording off unless asked) and PostgreSQL (a fresh database
// of the tests' private cluster, which accounts need recording into).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game.h"

namespace e2e {

class AccountEngine : public testing::TestWithParam<const char*> {
 protected:
  bool postgres() const { return std::string(GetParam()) == "PostgreSQL"; }

  // -Accounts=true with what the engine needs, then `more`. A PostgreSQL
  // run gets a fresh database each time; db() reads the last one.
  std::vector<std::string> accountArgs(std::vector<std::string> more = {}) {
    std::vector<std::string> out{"-Accounts=true"};
    if (postgres()) {
      url_ = pgtest::cluster()->freshDatabase();
      out.push_back("-Protocol=true");
      out.push_back("-DBUrl=" + url_);
    }
    for (auto& m : more)
      if (!(postgres() && m == "-Protocol=true")) out.push_back(std::move(m));
    return out;
  }

  // The same without accounts: recording alone, for what must not change.
  std::vector<std::string> recordingArgs(std::vector<std::string> more = {}) {
    std::vector<std::string> out{"-Protocol=true"};
    if (postgres()) {
      url_ = pgtest::cluster()->freshDatabase();
      out.push_back("-DBUrl=" + url_);
    }
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }

  // Rows of `sql` as the sqlite3 shell prints them: columns joined by '|',
  // each row ended by a newline.
  std::string db(const Server& s, const std::string& sql) const {
    if (!postgres()) return sqlite(s, sql);
    std::string out;
    for (const auto& row : query(url_, sql)) {
      for (std::size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + (row[i] == "NULL" ? "" : row[i]);
      out += '\n';
    }
    return out;
  }

  // The account tables that exist, by name, one a line.
  std::string accountTables(const Server& s) const {
    const std::string names = "('logintokens','namekeys','loginfailures')";
    return postgres() ? db(s, "SELECT tablename FROM pg_tables WHERE tablename IN " + names + " ORDER BY 1")
                      : db(s, "SELECT name FROM sqlite_master WHERE type='table' AND name IN " + names + " ORDER BY 1");
  }

  // Every row the accounts keep, as text: where a secret must not be.
  std::string dump(const Server& s) const {
    if (!postgres()) return sqlite(s, ".dump");
    return db(s, "SELECT t::text FROM users t") + db(s, "SELECT t::text FROM logintokens t") +
           db(s, "SELECT t::text FROM namekeys t") + db(s, "SELECT t::text FROM loginfailures t");
  }

  const std::string& url() const { return url_; }

 private:
  std::string url_;
};

}  // namespace e2e

// Runs an AccountEngine suite on both engines.
#define ACCOUNT_ENGINES(suite)                                                            \
  INSTANTIATE_TEST_SUITE_P(, suite, testing::Values("SQLite", "PostgreSQL"), \
                           [](const auto& info) { return std::string(info.param); })

// First line of an AccountEngine test: a PostgreSQL run skips only where
// none is installed.
#define ACCOUNT_ENGINE_OR_SKIP()          \
  if (postgres()) {                       \
    PG_CLUSTER_OR_SKIP(pgc_);             \
  }                                       \
  static_assert(true)
