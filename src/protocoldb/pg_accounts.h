// Accounts kept in the PostgreSQL database the recording goes to, so that
// every node sharing it knows every account, every token and every failed
// login.
#pragma once

#include <memory>
#include <string>

#include "protocoldb/accounts.h"

namespace protocoldb {

// The account tables (tokens, the normal form of every name, failed logins)
// as PostgreSQL keeps them, each created when missing. They stand beside the
// versioned schema, as on SQLite: a server without accounts never creates
// them, and the version stays.
const char* PgAccountTables();

// Creates the account tables when missing and gives every users row that
// lacks one its normal form; after StartDBProtocolURL, whose schema holds
// the users table. "" or the error text.
std::string PreparePgAccounts(const std::string& url, const NameKey& key);

// The store on a thread and a connection of its own: the recording's
// thread waits out a lost connection with its records, but a login must
// not. While PostgreSQL is away each operation gives its failure value
// within a few seconds. Failed logins are counted in the database, for
// every node that shares it.
std::unique_ptr<AccountStore> PostgresAccountStore(const std::string& url);

}  // namespace protocoldb
