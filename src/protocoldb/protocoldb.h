// The game recording: one SQLite file, reached from the event loop through
// one dedicated database thread. That thread is the database lock: every
// operation runs there, one after another; the loop co_awaits a read's
// result and posts writes without waiting.
// With recording off the database is never opened and every operation
// returns its failure result at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/Histogram.h"

struct sqlite3;

namespace protocoldb {

class Engine;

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
// Error text, "" on success; as jsonio::decodeObject, fields read before an
// error keep their new values.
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
// error text returned: also for a directory, a damaged file (quick_check)
// and a version newer than this server knows. A missing file or missing
// version table with initdb false ends the process.
std::string openDB(const std::string& path, bool initdb, sqlite3** out, OpenOptions opts = {});
// Brings an opened database to the current version; "" or the error text,
// which refuses a newer version. Logs each update step and the error of a
// failed one.
std::string checkUpdateDB(sqlite3* db);
void closeDB(sqlite3* db);

// Synchronous operations on a handle the caller holds exclusively ---------
// Each logs the SQLite error text of a failure.

// The game id, also for a game already recorded (a restart adds nothing);
// "" on failure. Users are committed first and stay when the game's own
// transaction is rolled back ("Fehler game:"/"Fehler user:" lines).
std::string InsertGameSync(sqlite3* db, const std::string& game, const std::vector<std::string>& users);
// {user, new total}, or {"", -1} on failure or when the user has no seat in
// the game (that case is not logged).
std::pair<std::string, int> UpdateGamePointsSync(sqlite3* db, const std::string& game,
                                                 const std::string& user, int points);
// The game id, also when no such game is recorded (nothing changes); "" on failure.
std::string SetGameEndStatusSync(sqlite3* db, const std::string& game, bool restartable,
                                 const std::string& status);
// The new line number, or -1 on failure (a game not recorded is refused).
std::int64_t InsertProtLineSync(sqlite3* db, const std::string& game, int board,
                                const std::string& message);
// {word, this user's count of it}, or {"", 0} on failure.
std::pair<std::string, int> InsertWordSync(sqlite3* db, const std::string& word, const std::string& user);
// The listing, possibly empty; after an error it holds the rows read before.
// A row with NULLs is listed without players and logged.
std::vector<GameInfo> GetUserGamesSync(sqlite3* db, const std::string& start, const std::string& end,
                                       const std::string& user, bool restartable);
// The stored status, or "" on failure, for an unknown game ("No status:"
// line) and for a game not yet ended (NULL status, logged).
std::string GetGameStatusSync(sqlite3* db, const std::string& gameid);
// As getUserBoard.
int GetUserBoardSync(sqlite3* db, const std::string& gameid, const std::string& userid);
// Whether a game with this id is recorded; false (and the error logged) when
// the query fails.
bool GameExistsSync(sqlite3* db, const std::string& game);

// The players by board; absent when no row could be read. Unreadable rows
// are logged and skipped.
std::optional<std::vector<UserInfo>> getGameUsers(sqlite3* db, const std::string& gameid);
// The user's board (seat) in the game, or -1 when the user has no single
// seat there or on failure. Logs the question and the answer every time.
int getUserBoard(sqlite3* db, const std::string& gameid, const std::string& userid);
// The user id, added when new; "" on failure.
std::string insertUser(sqlite3* db, const std::string& user);

// The process-wide database ------------------------------------------------

// Opens the database, creates and updates it when create is true, and
// publishes it to the operations below. Returns the error text, empty on
// success. Call once, before the loop serves clients.
std::string StartDBProtocol(const std::string& path, bool create);
// The same with PostgreSQL, named by its connection URI: connects, creates
// the schema when missing and brings it to the current version.
std::string StartDBProtocolURL(const std::string& url);
// "SQLite" or "PostgreSQL" while started, else "".
std::string DBKind();
// True once StartDBProtocol has succeeded (and StopDBProtocol not run).
bool DBStarted();
// Waits for running operations, closes the handle; later operations fail at
// once. For tests and tools; the server keeps the database open.
void StopDBProtocol();

// Each runs its Sync form on the database thread, with the same results and
// log lines. Before StartDBProtocol (recording off) each returns its failure
// value at once, without a hop to that thread and without a log line.

// The game id, or "".
boost::asio::awaitable<std::string> InsertGame(std::string game, std::vector<std::string> users);
// {user, new total}, or {"", -1}.
boost::asio::awaitable<std::pair<std::string, int>> UpdateGamePoints(std::string game, std::string user,
                                                                     int points);
// The game id, or "".
boost::asio::awaitable<std::string> SetGameEndStatus(std::string game, bool restartable, std::string status);
// The new line number, or -1.
boost::asio::awaitable<std::int64_t> InsertProtLine(std::string game, int board, std::string message);
// {word, count}, or {"", 0}.
boost::asio::awaitable<std::pair<std::string, int>> InsertWord(std::string word, std::string user);
// A possibly empty listing, never absent.
boost::asio::awaitable<std::vector<GameInfo>> GetUserGames(std::string start, std::string end,
                                                           std::string user, bool restartable);
// The status, or "".
boost::asio::awaitable<std::string> GetGameStatus(std::string gameid);
// The user's board (0 or 1), or -1.
boost::asio::awaitable<int> GetUserBoard(std::string gameid, std::string userid);
// False with recording off or when the query fails.
boost::asio::awaitable<bool> GameExists(std::string game);
// Runs op on the database thread behind every operation queued before it,
// without waiting for it: the writes of a game go this way, in order. An op
// that opens a transaction of its own says so. False (op not run) before
// StartDBProtocol; once the database is stopping, op is dropped unrun.
// The op may run more than once: again after a shared transaction failed,
// or after the connection to PostgreSQL was lost.
bool Post(const boost::asio::any_io_executor& ex, std::function<void(Engine&)> op, bool ownTransaction = false);
// Completes once every operation queued before it has finished.
boost::asio::awaitable<void> Drain();
// Runs op on the database thread like the reads above and completes after
// it; false, op not run, before StartDBProtocol or once the database stops.
boost::asio::awaitable<bool> Run(std::function<void(sqlite3*)> op);

// Figures of the database thread, for the process's metrics; any thread may
// ask. Zero and empty with recording off.
using CommitHistogram = util::DurationHistogram<std::atomic<std::uint64_t>>;
// Operations queued and not yet finished.
std::size_t QueueDepth();
// How long operations have been waiting without any finishing: zero while
// the queue is empty or the thread keeps completing work.
std::chrono::steady_clock::duration StalledFor();
// The time each batch of operations took, its commit included.
CommitHistogram::Snapshot CommitTimes();

}  // namespace protocoldb
