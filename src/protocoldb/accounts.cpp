// Accounts in the users table and their login tokens.
#include "protocoldb/accounts.h"

#include <sqlite3.h>

#include <memory>

#include "logging/Logger.h"
#include "protocoldb/protocoldb.h"
#include "protocoldb/stmt.h"

namespace protocoldb {

using detail::Stmt;

namespace {

const char* const kTokens =
    "CREATE TABLE IF NOT EXISTS logintokens (tokenhash TEXT NOT NULL PRIMARY KEY, userid TEXT NOT NULL, "
    "expires INTEGER NOT NULL, FOREIGN KEY(userid) REFERENCES users(userid) ON DELETE CASCADE);\n"
    "CREATE INDEX IF NOT EXISTS idxtokenexpiry ON logintokens (expires);\n";

// Runs op on the database thread; `failure` when it could not run.
template <class R, class F>
boost::asio::awaitable<R> onDb(R failure, F op) {
  auto result = std::make_shared<R>(std::move(failure));
  std::function<void(sqlite3*)> run = [result, op = std::move(op)](sqlite3* db) { *result = op(db); };
  co_await Run(std::move(run));
  co_return std::move(*result);
}

}  // namespace

std::string PrepareAccounts(const std::string& path) {
  sqlite3* db = nullptr;
  if (auto err = openDB(path, true, &db); !err.empty()) return err;
  std::string err = detail::execScript(db, kTokens);
  closeDB(db);
  return err;
}

AccountAdded AddAccountSync(sqlite3* db, const std::string& name, const std::string& hash, const std::string& email) {
  Stmt st(db,
          "INSERT INTO users (userid,name,vorname,password,email) VALUES (?,NULL,NULL,?,NULLIF(?,'')) "
          "ON CONFLICT(userid) DO UPDATE SET password = excluded.password, email = excluded.email "
          "WHERE users.password IS NULL");
  if (!st.bind(name, hash, email).exec()) {
    logging::Println("Account:", st.error());
    return AccountAdded::Failed;
  }
  return sqlite3_changes(db) == 1 ? AccountAdded::Added : AccountAdded::Taken;
}

StoredPassword PasswordHashSync(sqlite3* db, const std::string& name) {
  Stmt st(db, "SELECT password FROM users WHERE userid = ?");
  if (st.bind(name).row()) {
    if (st.isNull(0)) return {true, std::nullopt};
    return {true, st.text(0)};
  }
  if (st.noRows()) return {true, std::nullopt};
  logging::Println("Account:", st.error());
  return {};
}

bool AddTokenSync(sqlite3* db, const std::string& tokenHash, const std::string& name, std::int64_t expires) {
  {
    Stmt st(db, "DELETE FROM logintokens WHERE expires <= strftime('%s','now')");
    if (!st.exec()) logging::Println("Token:", st.error());
  }
  Stmt st(db, "INSERT INTO logintokens (tokenhash,userid,expires) VALUES (?,?,?)");
  if (!st.bind(tokenHash, name, expires).exec()) {
    logging::Println("Token:", st.error());
    return false;
  }
  return true;
}

std::optional<std::string> TokenOwnerSync(sqlite3* db, const std::string& tokenHash, std::int64_t now) {
  Stmt st(db, "SELECT userid FROM logintokens WHERE tokenhash = ? AND expires > ?");
  if (st.bind(tokenHash, now).row()) return st.text(0);
  if (!st.noRows()) logging::Println("Token:", st.error());
  return std::nullopt;
}

bool DropTokenSync(sqlite3* db, const std::string& tokenHash) {
  Stmt st(db, "DELETE FROM logintokens WHERE tokenhash = ?");
  if (st.bind(tokenHash).exec()) return true;
  logging::Println("Token:", st.error());
  return false;
}

namespace {

class SqliteAccounts : public AccountStore {
 public:
  boost::asio::awaitable<AccountAdded> addAccount(std::string name, std::string hash, std::string email) override {
    auto task = onDb(AccountAdded::Failed, [name = std::move(name), hash = std::move(hash), email = std::move(email)](
                                               sqlite3* db) { return AddAccountSync(db, name, hash, email); });
    co_return co_await std::move(task);
  }

  boost::asio::awaitable<StoredPassword> passwordHash(std::string name) override {
    auto task = onDb(StoredPassword{}, [name = std::move(name)](sqlite3* db) { return PasswordHashSync(db, name); });
    co_return co_await std::move(task);
  }

  boost::asio::awaitable<bool> addToken(std::string tokenHash, std::string name, std::int64_t expires) override {
    auto task = onDb(false, [tokenHash = std::move(tokenHash), name = std::move(name), expires](sqlite3* db) {
      return AddTokenSync(db, tokenHash, name, expires);
    });
    co_return co_await std::move(task);
  }

  boost::asio::awaitable<std::optional<std::string>> tokenOwner(std::string tokenHash, std::int64_t now) override {
    auto task = onDb(std::optional<std::string>{},
                     [tokenHash = std::move(tokenHash), now](sqlite3* db) { return TokenOwnerSync(db, tokenHash, now); });
    co_return co_await std::move(task);
  }

  boost::asio::awaitable<bool> dropToken(std::string tokenHash) override {
    auto task = onDb(false, [tokenHash = std::move(tokenHash)](sqlite3* db) { return DropTokenSync(db, tokenHash); });
    co_return co_await std::move(task);
  }
};

}  // namespace

std::unique_ptr<AccountStore> SqliteAccountStore() { return std::make_unique<SqliteAccounts>(); }

}  // namespace protocoldb
