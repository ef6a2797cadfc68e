// Accounts: a name with a password hash in the users table, and the hashes of
// its login tokens. Every operation runs on the database thread, as the
// recording's do. None of it touches a database unless accounts are on.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct sqlite3;

namespace protocoldb {

// Creates the token table when it is missing, on a connection of its own,
// before StartDBProtocol. It stands beside the versioned schema: a server
// without accounts neither reads nor needs it, so the version stays. "" or
// the error text.
std::string PrepareAccounts(const std::string& path);

enum class AccountAdded { Added, Taken, Failed };

// A name whose users row has no password yet (one that played before
// accounts were turned on) is taken over with its games.
AccountAdded AddAccountSync(sqlite3* db, const std::string& name, const std::string& hash, const std::string& email);

struct StoredPassword {
  bool ok = false;                  // the query worked
  std::optional<std::string> hash;  // absent: no such account
};
StoredPassword PasswordHashSync(sqlite3* db, const std::string& name);

// Stores a token's hash for `name` until `expires` (seconds since the
// epoch), dropping expired ones on the way; false on failure.
bool AddTokenSync(sqlite3* db, const std::string& tokenHash, const std::string& name, std::int64_t expires);
// The owner of an unexpired token, absent for none or on failure.
std::optional<std::string> TokenOwnerSync(sqlite3* db, const std::string& tokenHash, std::int64_t now);
// False on failure; a token not stored is no failure.
bool DropTokenSync(sqlite3* db, const std::string& tokenHash);

// Where accounts are kept: the names with their password hashes, and the
// hashes of login tokens. Every operation completes on the caller's
// executor; the failure value of each is given beside it.
class AccountStore {
 public:
  virtual ~AccountStore() = default;
  // Failure: Failed.
  virtual boost::asio::awaitable<AccountAdded> addAccount(std::string name, std::string hash, std::string email) = 0;
  // Failure: ok false.
  virtual boost::asio::awaitable<StoredPassword> passwordHash(std::string name) = 0;
  // Failure: false.
  virtual boost::asio::awaitable<bool> addToken(std::string tokenHash, std::string name, std::int64_t expires) = 0;
  // Failure: absent, as for an unknown or expired token.
  virtual boost::asio::awaitable<std::optional<std::string>> tokenOwner(std::string tokenHash, std::int64_t now) = 0;
  // Failure: false; a token not stored is no failure.
  virtual boost::asio::awaitable<bool> dropToken(std::string tokenHash) = 0;
};

// The users table of the recording's SQLite file, reached on the database
// thread; without a database each operation gives its failure value at once.
std::unique_ptr<AccountStore> SqliteAccountStore();

}  // namespace protocoldb
