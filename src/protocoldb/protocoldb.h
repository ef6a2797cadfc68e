// The game recording: one SQLite file, reached from the event loop through
// one dedicated database thread. That thread is the database lock: every
// operation runs there, one after another, and the loop co_awaits its result.
// With recording off the database is never opened and every operation
// returns its failure result at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;

namespace protocoldb {

// One player of a listed game.
struct UserInfo {
  std::string Name;
  int Board = 0;
  int Points = 0;
};

// One listed game. Users is absent (null in JSON) when no player row was read.
struct GameInfo {
  std::string GameId;
  std::string Start;
  std::string End;
  std::string Status;
  std::optional<std::vector<UserInfo>> Users;
};

// JSON forms: keys in field order, End and Status left out when empty.
std::string toJSON(const UserInfo& u);
std::string toJSON(const GameInfo& g);
// A listing; an empty one is [].
std::string toJSON(const std::vector<GameInfo>& games);
std::string decodeUserInfo(std::string_view in, UserInfo& out);
std::string decodeGameInfo(std::string_view in, GameInfo& out);

// Versions and scripts -------------------------------------------------

const std::vector<std::string>& dbVersions();
// The script leading from one version to the next ("new" for no database),
// empty when there is none.
std::string toDo(const std::string& from, const std::string& to);

// Opening --------------------------------------------------------------

struct OpenOptions {
  // WAL with synchronous=NORMAL; false keeps SQLite's default rollback journal.
  bool wal = true;
};

// Opens (and with initdb creates and updates) the database at path. On
// success *out holds the handle; on failure the handle is closed and the
// error text returned. A missing file or missing version table with initdb
// false ends the process.
std::string openDB(const std::string& path, bool initdb, sqlite3** out, OpenOptions opts = {});
// Brings an opened database to the current version.
std::string checkUpdateDB(sqlite3* db);
void closeDB(sqlite3* db);

// Synchronous operations on a handle the caller holds exclusively ---------

std::string InsertGameSync(sqlite3* db, const std::string& game, const std::vector<std::string>& users);
std::pair<std::string, int> UpdateGamePointsSync(sqlite3* db, const std::string& game,
                                                 const std::string& user, int points);
std::string SetGameEndStatusSync(sqlite3* db, const std::string& game, bool restartable,
                                 const std::string& status);
std::int64_t InsertProtLineSync(sqlite3* db, const std::string& game, int board,
                                const std::string& message);
std::pair<std::string, int> InsertWordSync(sqlite3* db, const std::string& word, const std::string& user);
std::vector<GameInfo> GetUserGamesSync(sqlite3* db, const std::string& start, const std::string& end,
                                       const std::string& user, bool restartable);
std::string GetGameStatusSync(sqlite3* db, const std::string& gameid);
int GetUserBoardSync(sqlite3* db, const std::string& gameid, const std::string& userid);
// Whether a game with this id is recorded; false (and the error logged) when
// the query fails.
bool GameExistsSync(sqlite3* db, const std::string& game);

std::optional<std::vector<UserInfo>> getGameUsers(sqlite3* db, const std::string& gameid);
int getUserBoard(sqlite3* db, const std::string& gameid, const std::string& userid);
std::string insertUser(sqlite3* db, const std::string& user);

// The process-wide database ------------------------------------------------

// Opens the database, creates and updates it when create is true, and
// publishes it to the operations below. Returns the error text, empty on
// success. Call once, before the loop serves clients.
std::string StartDBProtocol(const std::string& path, bool create);
// True once StartDBProtocol has succeeded (and StopDBProtocol not run).
bool DBStarted();
// Waits for running operations, closes the handle; later operations fail at
// once. For tests and tools; the server keeps the database open.
void StopDBProtocol();

boost::asio::awaitable<std::string> InsertGame(std::string game, std::vector<std::string> users);
boost::asio::awaitable<std::pair<std::string, int>> UpdateGamePoints(std::string game, std::string user,
                                                                     int points);
boost::asio::awaitable<std::string> SetGameEndStatus(std::string game, bool restartable, std::string status);
boost::asio::awaitable<std::int64_t> InsertProtLine(std::string game, int board, std::string message);
boost::asio::awaitable<std::pair<std::string, int>> InsertWord(std::string word, std::string user);
boost::asio::awaitable<std::vector<GameInfo>> GetUserGames(std::string start, std::string end,
                                                           std::string user, bool restartable);
boost::asio::awaitable<std::string> GetGameStatus(std::string gameid);
boost::asio::awaitable<int> GetUserBoard(std::string gameid, std::string userid);
// False with recording off or when the query fails.
boost::asio::awaitable<bool> GameExists(std::string game);
// Completes once every operation queued before it has finished.
boost::asio::awaitable<void> Drain();

}  // namespace protocoldb
