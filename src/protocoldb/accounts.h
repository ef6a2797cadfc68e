// Accounts: a name with a password hash in the users table, and the hashes of
// its login tokens. Every operation runs on the database thread, as the
// recording's do. None of it touches a database unless accounts are on.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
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

// The same on the database thread; without a database each gives its
// failure value at once.
boost::asio::awaitable<AccountAdded> AddAccount(std::string name, std::string hash, std::string email);
boost::asio::awaitable<StoredPassword> PasswordHash(std::string name);
boost::asio::awaitable<bool> AddToken(std::string tokenHash, std::string name, std::int64_t expires);
boost::asio::awaitable<std::optional<std::string>> TokenOwner(std::string tokenHash, std::int64_t now);
boost::asio::awaitable<bool> DropToken(std::string tokenHash);

}  // namespace protocoldb
