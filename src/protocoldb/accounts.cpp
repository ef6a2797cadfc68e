// Accounts in the users table and their login tokens.
#include "protocoldb/accounts.h"

#include <sqlite3.h>

#include <memory>
#include <vector>

#include "logging/Logger.h"
#include "protocoldb/protocoldb.h"
#include "protocoldb/stmt.h"

namespace protocoldb {

using detail::Stmt;

namespace {

// Keeps accounts as users rows that have a password, with a normal-form key for each name in
// namekeys and hashed login tokens in logintokens. PrepareAccounts creates the two extra tables
// and fills in missing keys, and has to run before the lookups that join on them. The *Sync
// functions do the SQL on a given connection and log their own errors. SqliteAccounts wraps each
// of them in a coroutine, which onDb sends to the database thread through Run, carrying the result
// back.
const char* const kTokens =
    "CREATE TABLE IF NOT EXISTS logintokens (tokenhash TEXT NOT NULL PRIMARY KEY, userid TEXT NOT NULL, "
    "expires INTEGER NOT NULL, FOREIGN KEY(userid) REFERENCES users(userid) ON DELETE CASCADE);\n"
    "CREATE INDEX IF NOT EXISTS idxtokenexpiry ON logintokens (expires);\n"
    "CREATE TABLE IF NOT EXISTS namekeys (userid TEXT NOT NULL PRIMARY KEY, namekey TEXT NOT NULL, "
    "FOREIGN KEY(userid) REFERENCES users(userid) ON DELETE CASCADE);\n"
    "CREATE INDEX IF NOT EXISTS idxnamekey ON namekeys (namekey);\n";

// Runs op on the database thread; `failure` when it could not run.
template <class R, class F>
boost::asio::awaitable<R> onDb(R failure, F op) {
  // The result starts out as the failure value, so when Run never calls op that value comes back
  // unchanged, and Run's own bool needs no check. It is shared because std::function may copy the
  // lambda, and every copy must write to the object read after the co_await.
  auto result = std::make_shared<R>(std::move(failure));
  std::function<void(sqlite3*)> run = [result, op = std::move(op)](sqlite3* db) { *result = op(db); };
  co_await Run(std::move(run));
  co_return std::move(*result);
}

}  // namespace

// Running this on each start is harmless: the tables are created only if absent, and only names
// without a key are selected. The keys are inserted in one transaction, so an insert that fails
// leaves none of them behind.
std::string PrepareAccounts(const std::string& path, const NameKey& key) {
  sqlite3* db = nullptr;
  if (auto err = openDB(path, true, &db); !err.empty()) return err;
  std::string err = detail::execScript(db, kTokens);
  // Rows from before (players recorded earlier, accounts of older servers)
  // get their normal form once.
  if (err.empty()) err = detail::execScript(db, "BEGIN");
  if (err.empty()) {
    // The names are collected before the first insert because the query reads namekeys, the very
    // table being filled.
    std::vector<std::string> missing;
    {
      // NOT IN would match nothing if the inner list held a NULL; the NOT NULL on namekeys.userid
      // rules that out.
      Stmt st(db, "SELECT userid FROM users WHERE userid NOT IN (SELECT userid FROM namekeys)");
      while (st.step() == SQLITE_ROW) missing.push_back(st.text(0));
      // The loop ends on an error as well as at the last row, so the error is picked up here and
      // keeps the inserts from working on a partial list.
      err = st.error();
    }
    for (const auto& name : missing) {
      if (!err.empty()) break;
      Stmt st(db, "INSERT INTO namekeys (userid,namekey) VALUES (?,?)");
      if (!st.bind(name, key(name)).exec()) err = st.error();
    }
    err = detail::execScript(db, err.empty() ? "COMMIT" : "ROLLBACK").empty() ? err : err + " (and the rollback failed)";
  }
  closeDB(db);
  return err;
}

AccountAdded AddAccountSync(sqlite3* db, const std::string& name, const std::string& key, const std::string& hash,
                            const std::string& email, bool handOver) {
  auto failed = [&](const std::string& e) {
    logging::Println("Account:", e);
    detail::execScript(db, "ROLLBACK");
    return AccountAdded::Failed;
  };
  // IMMEDIATE takes SQLite's write lock before the lookup, so no other connection can add the name
  // between the check and the insert. This exit skips failed(), which would roll back a
  // transaction not begun here.
  if (auto err = detail::execScript(db, "BEGIN IMMEDIATE"); !err.empty()) {
    logging::Println("Account:", err);
    return AccountAdded::Failed;
  }
  // Every row of the same normal form: an account refuses the name, a
  // player from before accounts refuses it unless it is this very name,
  // handed over by the operator.
  bool exactPlayer = false;
  {
    // The second SELECT catches a users row of this exact name that has no namekeys row yet; UNION
    // merges the two when both find the same row.
    Stmt st(db,
            "SELECT users.userid, users.password IS NOT NULL FROM namekeys JOIN users USING (userid) "
            "WHERE namekey = ?1 UNION SELECT userid, password IS NOT NULL FROM users WHERE userid = ?2");
    st.bind(key, name);
    int rc;
    AccountAdded refusal = AccountAdded::Added;
    // All rows are read, since a later one can still change the answer: Taken overrides
    // PreAccounts, never the reverse. With handOver set, adding "Anna" where "Anna" and "anna"
    // both exist without a password sets exactPlayer for the first, but the second still gives
    // PreAccounts, and the name is refused.
    while ((rc = st.step()) == SQLITE_ROW) {
      if (st.integer(1)) {
        refusal = AccountAdded::Taken;
      } else if (st.text(0) == name && handOver) {
        exactPlayer = true;
      } else if (refusal == AccountAdded::Added) {
        refusal = AccountAdded::PreAccounts;
      }
    }
    if (rc != SQLITE_DONE) return failed(st.error());
    if (refusal != AccountAdded::Added) {
      detail::execScript(db, "ROLLBACK");
      return refusal;
    }
  }
  {
    // The numbered parameters let both statements share one bind call. An empty email is stored as
    // NULL.
    Stmt st(db, exactPlayer ? "UPDATE users SET password = ?2, email = NULLIF(?3,'') WHERE userid = ?1"
                            : "INSERT INTO users (userid,name,vorname,password,email) VALUES (?1,NULL,NULL,?2,NULLIF(?3,''))");
    if (!st.bind(name, hash, email).exec()) return failed(st.error());
  }
  {
    // A player being handed over may already have a key row, which a plain INSERT would reject.
    Stmt st(db, "INSERT INTO namekeys (userid,namekey) VALUES (?,?) ON CONFLICT(userid) DO UPDATE SET namekey = excluded.namekey");
    if (!st.bind(name, key).exec()) return failed(st.error());
  }
  if (auto err = detail::execScript(db, "COMMIT"); !err.empty()) return failed(err);
  return AccountAdded::Added;
}

// Only one row is used. If "Anna" and "anna" share a key, each finds its own password, while
// "ANNA" matches neither exactly and gets whichever sorts first. The inner SELECT is wrapped
// because SQLite accepts ORDER BY and LIMIT only at the end of a compound query. A name without an
// account returns ok with no hash, which keeps it distinct from a failed query.
StoredPassword PasswordHashSync(sqlite3* db, const std::string& name, const std::string& key) {
  // The exact name first: accounts of older servers whose names collide in
  // the normal form each keep their own login.
  Stmt st(db,
          "SELECT userid, password FROM users WHERE userid = ?1 AND password IS NOT NULL UNION ALL "
          "SELECT * FROM (SELECT users.userid, password FROM namekeys JOIN users USING (userid) "
          "WHERE namekey = ?2 AND password IS NOT NULL ORDER BY users.userid LIMIT 1)");
  if (st.bind(name, key).row()) return {true, st.text(1), st.text(0)};
  if (st.noRows()) return {true, std::nullopt, {}};
  logging::Println("Account:", st.error());
  return {};
}

bool AddTokenSync(sqlite3* db, const std::string& tokenHash, const std::string& name, std::int64_t expires) {
  {
    // strftime returns text, but the INTEGER column makes SQLite compare it as a number. A failed
    // cleanup is only logged, since TokenOwnerSync ignores expired rows anyway.
    Stmt st(db, "DELETE FROM logintokens WHERE expires <= strftime('%s','now')");
    if (!st.exec()) logging::Println("Token:", st.error());
  }
  // userid refers to users, so name has to be the registered spelling, as StoredPassword.name
  // gives it, not whatever was typed at login.
  Stmt st(db, "INSERT INTO logintokens (tokenhash,userid,expires) VALUES (?,?,?)");
  if (!st.bind(tokenHash, name, expires).exec()) {
    logging::Println("Token:", st.error());
    return false;
  }
  return true;
}

std::optional<std::string> TokenOwnerSync(sqlite3* db, const std::string& tokenHash, std::int64_t now) {
  // The bound is strict, matching the <= in the cleanup: a token with expires 1000 is valid at 999
  // and no longer at 1000.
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

// Holds no state of its own. sharesFailures is not overridden, so with this store each process
// counts its own failed logins.
class SqliteAccounts : public AccountStore {
 public:
  boost::asio::awaitable<AccountAdded> addAccount(std::string name, std::string key, std::string hash,
                                                  std::string email, bool handOver) override {
    // The lambda runs later on another thread, so it owns its strings instead of referring to the
    // caller's.
    auto task = onDb(AccountAdded::Failed, [name = std::move(name), key = std::move(key), hash = std::move(hash),
                                            email = std::move(email), handOver](sqlite3* db) {
      return AddAccountSync(db, name, key, hash, email, handOver);
    });
    co_return co_await std::move(task);
  }

  boost::asio::awaitable<StoredPassword> passwordHash(std::string name, std::string key) override {
    auto task = onDb(StoredPassword{}, [name = std::move(name), key = std::move(key)](sqlite3* db) {
      return PasswordHashSync(db, name, key);
    });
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

// Can be called before the database is started, because Run looks up the connection on each
// operation.
std::unique_ptr<AccountStore> SqliteAccountStore() { return std::make_unique<SqliteAccounts>(); }

}  // namespace protocoldb
