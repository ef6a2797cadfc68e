// Prepared statements kept per connection for reuse.
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocoldb/stmt.h"

namespace protocoldb::detail {
namespace {

// Idle statements by connection and text. Connections are few and each is
// used by one thread at a time; the lock only guards the map itself.
struct Cache {
  std::mutex mu;
  std::unordered_map<sqlite3*, std::unordered_map<std::string, std::vector<sqlite3_stmt*>>> idle;
};

Cache& cache() {
  static Cache* c = new Cache;  // statements may be given back while the process exits
  return *c;
}

}  // namespace

sqlite3_stmt* takeStatement(sqlite3* db, std::string_view sql, std::string& err) {
  Cache& c = cache();
  {
    std::lock_guard lk(c.mu);
    auto byDb = c.idle.find(db);
    if (byDb != c.idle.end()) {
      auto it = byDb->second.find(std::string(sql));
      if (it != byDb->second.end() && !it->second.empty()) {
        sqlite3_stmt* st = it->second.back();
        it->second.pop_back();
        return st;
      }
    }
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
      SQLITE_OK) {
    err = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return nullptr;
  }
  return st;
}

void giveStatement(sqlite3* db, std::string_view sql, sqlite3_stmt* st) {
  // Resetting ends any read the statement still holds open.
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  Cache& c = cache();
  std::lock_guard lk(c.mu);
  c.idle[db][std::string(sql)].push_back(st);
}

void dropStatements(sqlite3* db) {
  Cache& c = cache();
  std::lock_guard lk(c.mu);
  auto byDb = c.idle.find(db);
  if (byDb == c.idle.end()) return;
  for (auto& [sql, sts] : byDb->second)
    for (sqlite3_stmt* st : sts) sqlite3_finalize(st);
  c.idle.erase(byDb);
}

}  // namespace protocoldb::detail
