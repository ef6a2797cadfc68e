// Accounts: a name with a password hash in the users table, and the hashes of
// its login tokens. Every operation runs on the database thread, as the
// recording's do. None of it touches a database unless accounts are on.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct sqlite3;

namespace protocoldb {

// The normal form of a name (NFKC, case folded) under which look-alike
// names collide; given by the server, which owns the rule.
using NameKey = std::function<std::string(const std::string& name)>;

// Creates the account tables when they are missing (login tokens, and the
// normal form of every users row, filled in for rows that lack it), on a
// connection of its own, before StartDBProtocol. They stand beside the
// versioned schema: a server without accounts neither reads nor needs them,
// so the version stays. "" or the error text.
std::string PrepareAccounts(const std::string& path, const NameKey& key);

enum class AccountAdded {
  Added,
  Taken,        // an account holds a name of the same normal form
  PreAccounts,  // a player recorded before accounts holds it, and it was not handed over
  Failed
};

struct StoredPassword {
  bool ok = false;                  // the query worked
  std::optional<std::string> hash;  // absent: no such account
  std::string name;                 // the account's name as registered
};

// The operations below on a connection of the database thread.
AccountAdded AddAccountSync(sqlite3* db, const std::string& name, const std::string& key, const std::string& hash,
                            const std::string& email, bool handOver);
StoredPassword PasswordHashSync(sqlite3* db, const std::string& name, const std::string& key);
// Stores a token's hash for `name` until `expires` (seconds since the
// epoch), dropping expired ones on the way; false on failure.
bool AddTokenSync(sqlite3* db, const std::string& tokenHash, const std::string& name, std::int64_t expires);
// The owner of an unexpired token, absent for none or on failure.
std::optional<std::string> TokenOwnerSync(sqlite3* db, const std::string& tokenHash, std::int64_t now);
// False on failure; a token not stored is no failure.
bool DropTokenSync(sqlite3* db, const std::string& tokenHash);

// The failures of one key (a kind and an address or a name) as counted now.
struct FailureNote {
  int failures = 0;          // in a row, this one included
  std::int64_t lockSeconds = 0;  // the lock this failure set, zero for none
  bool log = false;          // at most one line a minute per key
  int unlogged = 0;          // failures since the last line, this one included
};

// Where accounts are kept: the names with their password hashes, the normal
// form of every name, and the hashes of login tokens. Every operation
// completes on the caller's executor; the failure value of each is given
// beside it.
class AccountStore {
 public:
  virtual ~AccountStore() = default;
  // Adds `name` (key: its normal form). A users row of exactly `name` with
  // no password (a player recorded before accounts) is taken over with its
  // games only when handOver is set; any other row of the same key with or
  // without a password refuses the name. Failure: Failed.
  virtual boost::asio::awaitable<AccountAdded> addAccount(std::string name, std::string key, std::string hash,
                                                          std::string email, bool handOver) = 0;
  // The account of exactly `name`, else the one whose normal form is `key`.
  // Failure: ok false.
  virtual boost::asio::awaitable<StoredPassword> passwordHash(std::string name, std::string key) = 0;
  // Failure: false.
  virtual boost::asio::awaitable<bool> addToken(std::string tokenHash, std::string name, std::int64_t expires) = 0;
  // Failure: absent, as for an unknown or expired token.
  virtual boost::asio::awaitable<std::optional<std::string>> tokenOwner(std::string tokenHash, std::int64_t now) = 0;
  // Failure: false; a token not stored is no failure.
  virtual boost::asio::awaitable<bool> dropToken(std::string tokenHash) = 0;

  // Failed logins counted for every node that shares this store; false when
  // each process counts its own (the three below are then never asked).
  virtual bool sharesFailures() const { return false; }
  // Seconds `key` is still locked. Failure: 0 (a database away locks nobody out).
  virtual boost::asio::awaitable<std::int64_t> lockedFor(std::string key) { co_return 0; }
  // Counts a failure: `free` failures in a row lock nothing, each further
  // one locks for twice as long as the last, up to maxLock seconds; failures
  // are forgotten after forget seconds. Failure: a note of one unlogged failure.
  virtual boost::asio::awaitable<FailureNote> noteFailure(std::string key, int free, std::int64_t maxLock,
                                                          std::int64_t forget) {
    co_return FailureNote{};
  }
  virtual boost::asio::awaitable<void> clearFailures(std::string key) { co_return; }
};

// The users table of the recording's SQLite file, reached on the database
// thread; without a database each operation gives its failure value at once.
std::unique_ptr<AccountStore> SqliteAccountStore();

}  // namespace protocoldb
