/*
 * Runs the recording's SQLite operations on a pool of one thread and hands their results back to
 * the coroutines that wait for them. StartDBProtocol opens the database, makes the pool and then
 * publishes the handle. Each wrapper gives onDbThread a Sync function with its arguments and the
 * value that stands for failure; onDbThread reads the handle, runs the function on the pool and
 * resumes the caller with the result. StopDBProtocol withdraws the handle first, then waits for
 * the pool, then closes the database.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>

#include "protocoldb/protocoldb.h"

namespace protocoldb {
namespace {

namespace asio = boost::asio;

// The database thread is the lock: one thread runs one operation at a time.
// The handle is published once the database is at the current version; until
// then (and with recording off) operations fail without waiting.
struct Service {
  std::mutex mu;  // start and stop only
  std::unique_ptr<asio::thread_pool> dbThread;
  std::atomic<sqlite3*> db{nullptr};
};

Service& service() {
  static Service* s = new Service;  // operations may still run while the process exits
  return *s;
}

template <class R, class F>
asio::awaitable<R> onDbThread(R failure, F op) {
  Service& s = service();
  sqlite3* db = s.db.load(std::memory_order_acquire);
  if (!db) co_return failure;
  // The operation owns its arguments and a copy of the handle, so it needs nothing of the caller's
  // while it is queued. use_awaitable brings the result back to the caller's executor, so the code
  // after the wait does not run on the database thread.
  auto task = asio::co_spawn(
      *s.dbThread, [db, op = std::move(op)]() -> asio::awaitable<R> { co_return op(db); }, asio::use_awaitable);
  co_return co_await std::move(task);
}

}  // namespace

std::string StartDBProtocol(const std::string& path, bool create) {
  Service& s = service();
  std::lock_guard lk(s.mu);
  if (s.db.load()) return "protocol database already started";
  sqlite3* db = nullptr;
  // A failed open leaves pool and handle unset, so the start can be tried again.
  if (auto err = openDB(path, create, &db); !err.empty()) return err;
  s.dbThread = std::make_unique<asio::thread_pool>(1);
  // Stored after the pool exists: the release pairs with the acquire in onDbThread, so whoever
  // sees the new handle also sees the pool it is about to use.
  s.db.store(db, std::memory_order_release);
  return {};
}

bool DBStarted() { return service().db.load() != nullptr; }

void StopDBProtocol() {
  Service& s = service();
  std::lock_guard lk(s.mu);
  // From here new operations find null and answer with their failure value; a second stop finds
  // null too and returns.
  sqlite3* db = s.db.exchange(nullptr);
  if (!db) return;
  // Operations already queued hold the handle themselves, so they have to finish before closeDB.
  s.dbThread->join();
  s.dbThread.reset();
  closeDB(db);
}

asio::awaitable<std::string> InsertGame(std::string game, std::vector<std::string> users) {
  auto task = onDbThread<std::string>(
      {}, [game = std::move(game), users = std::move(users)](sqlite3* db) { return InsertGameSync(db, game, users); });
  co_return co_await std::move(task);
}

asio::awaitable<std::pair<std::string, int>> UpdateGamePoints(std::string game, std::string user, int points) {
  auto task = onDbThread<std::pair<std::string, int>>(
      {"", -1}, [game = std::move(game), user = std::move(user), points](sqlite3* db) {
        return UpdateGamePointsSync(db, game, user, points);
      });
  co_return co_await std::move(task);
}

asio::awaitable<std::string> SetGameEndStatus(std::string game, bool restartable, std::string status) {
  auto task = onDbThread<std::string>({}, [game = std::move(game), restartable, status = std::move(status)](
                                              sqlite3* db) { return SetGameEndStatusSync(db, game, restartable, status); });
  co_return co_await std::move(task);
}

asio::awaitable<std::int64_t> InsertProtLine(std::string game, int board, std::string message) {
  auto task = onDbThread<std::int64_t>(-1, [game = std::move(game), board, message = std::move(message)](
                                               sqlite3* db) { return InsertProtLineSync(db, game, board, message); });
  co_return co_await std::move(task);
}

asio::awaitable<std::pair<std::string, int>> InsertWord(std::string word, std::string user) {
  auto task = onDbThread<std::pair<std::string, int>>(
      {"", 0}, [word = std::move(word), user = std::move(user)](sqlite3* db) { return InsertWordSync(db, word, user); });
  co_return co_await std::move(task);
}

asio::awaitable<std::vector<GameInfo>> GetUserGames(std::string start, std::string end, std::string user,
                                                    bool restartable) {
  auto task = onDbThread<std::vector<GameInfo>>(
      {}, [start = std::move(start), end = std::move(end), user = std::move(user), restartable](sqlite3* db) {
        return GetUserGamesSync(db, start, end, user, restartable);
      });
  co_return co_await std::move(task);
}

asio::awaitable<std::string> GetGameStatus(std::string gameid) {
  auto task = onDbThread<std::string>({}, [gameid = std::move(gameid)](sqlite3* db) { return GetGameStatusSync(db, gameid); });
  co_return co_await std::move(task);
}

asio::awaitable<int> GetUserBoard(std::string gameid, std::string userid) {
  auto task = onDbThread<int>(-1, [gameid = std::move(gameid), userid = std::move(userid)](sqlite3* db) {
    return GetUserBoardSync(db, gameid, userid);
  });
  co_return co_await std::move(task);
}

// False means that the game is not there, but also that the query failed or recording is off.
asio::awaitable<bool> GameExists(std::string game) {
  auto task = onDbThread<bool>(false, [game = std::move(game)](sqlite3* db) { return GameExistsSync(db, game); });
  co_return co_await std::move(task);
}

// Covers the operations queued before the call, not those that come while it waits; with recording
// off it returns at once.
asio::awaitable<void> Drain() {
  // The database thread runs operations in order, so an empty one behind
  // them finishes last.
  auto task = onDbThread<bool>(false, [](sqlite3*) { return true; });
  co_await std::move(task);
}

}  // namespace protocoldb
