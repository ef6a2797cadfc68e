// The recording's engines behind one face: SQLite in a file beside the
// process (the default), PostgreSQL reached through a connection URI. Only
// the database thread uses an engine, one operation after another.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocoldb/protocoldb.h"

namespace protocoldb {

template <class T>
using Done = std::function<void(T)>;

// How a group of operations ended.
enum class Outcome {
  Committed,
  Failed,  // rolled back: nothing of it stays
  Lost,    // the connection went away; whether it committed is asked after the reconnect
};

class Engine {
 public:
  virtual ~Engine() = default;

  // "SQLite" or "PostgreSQL", for log lines.
  virtual const char* kind() const = 0;
  // The database as log lines may name it: never a password.
  virtual std::string where() const = 0;

  // Operations between begin() and commit() form one transaction. Writes
  // report through their Done, with the results and failure values of the
  // Sync functions in protocoldb.h: SQLite calls it as the write runs;
  // PostgreSQL sends the whole group in one round trip and calls them in
  // order once the group has committed. With `deliverFailures` a group that
  // failed still reports (each write its own result, failure values for
  // the rest); without, a failed group reports nothing, so that its
  // operations can run again one by one.
  // Without begin() (SQLite only) each operation commits on its own.
  virtual bool begin() = 0;
  virtual Outcome commit(bool deliverFailures) = 0;
  // False once the group cannot commit any more (SQLite rolled it back
  // part-way, or the connection is gone): its remaining operations are
  // pointless.
  virtual bool groupIntact() = 0;
  // Whether every operation needs a group of its own to be sent (the
  // pipelined engine); false lets an operation run on its own.
  virtual bool needsGroup() const { return false; }

  // After Outcome::Lost, or any operation while the connection is gone:
  // connects again, pausing longer after each failed try. `pause` waits
  // between tries and returns false to give up. True once connected.
  virtual bool reconnect(const std::function<bool(std::chrono::milliseconds)>& pause) { return false; }
  // Whether the group whose commit was lost had committed after all; if so
  // its results are delivered now. False: it has to run again.
  virtual bool lostGroupCommitted() { return false; }
  virtual bool lost() const { return false; }

  virtual void insertGame(const std::string& game, const std::vector<std::string>& users, Done<std::string> done) = 0;
  virtual void updateGamePoints(const std::string& game, const std::string& user, int points,
                                Done<std::pair<std::string, int>> done) = 0;
  virtual void setGameEndStatus(const std::string& game, bool restartable, const std::string& status,
                                Done<std::string> done) = 0;
  virtual void insertProtLine(const std::string& game, int board, const std::string& message,
                              Done<std::int64_t> done) = 0;
  virtual void insertWord(const std::string& word, const std::string& user, Done<std::pair<std::string, int>> done) = 0;

  // Reads answer at once (PostgreSQL: after the writes sent before them).
  virtual std::vector<GameInfo> getUserGames(const std::string& start, const std::string& end, const std::string& user,
                                             bool restartable) = 0;
  virtual std::string getGameStatus(const std::string& gameid) = 0;
  virtual int getUserBoard(const std::string& gameid, const std::string& userid) = 0;
  virtual bool gameExists(const std::string& game) = 0;
  // Every result of a write sent so far is delivered (those of a group that
  // has failed so far excepted).
  virtual void flush() {}

  // The SQLite handle, or null for another engine.
  virtual sqlite3* sqliteHandle() { return nullptr; }
};

// A write's result, waited for: the Sync form of any write.
template <class T, class Op>
T resultOf(Engine& e, T failure, Op op) {
  T out = std::move(failure);
  op([&out](T v) { out = std::move(v); });
  e.flush();
  return out;
}

// Opens the SQLite file as openDB does and wraps it; "" or the error text.
std::string openSQLiteEngine(const std::string& path, bool initdb, std::unique_ptr<Engine>& out);
// Connects to PostgreSQL, creates the schema when it is missing and brings
// it to the current version; "" or the error text, as openDB (a newer
// version is refused).
std::string openPostgresEngine(const std::string& url, std::unique_ptr<Engine>& out);

// The URI as it may be shown: a password in it is replaced by "****".
std::string redactedUrl(const std::string& url);
// Whether a database setting names PostgreSQL rather than an SQLite file.
bool isPostgresUrl(const std::string& url);

namespace detail {
// The schema version this server writes, and the refusal of a newer one
// ("" when `version` is not newer).
const char* currentVersion();
std::string refuseNewer(const std::string& version);
// SQLite's stored time forms, in local time: "16.12.2026 14:49:42" and the
// line key "20261216144942.086".
std::string localDate(std::chrono::system_clock::time_point t);
std::string lineTime(std::chrono::system_clock::time_point t);
// A PostgreSQL message as one line: the trailing newline goes, inner ones
// become spaces.
std::string oneLine(std::string s);
}  // namespace detail

}  // namespace protocoldb
