// The recording of games: the items a game reports, the per-game protocol
// that takes them without waiting, and the process's sink behind it, chosen
// once at start-up (the database's, or one that records nothing).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "protocoldb/protocoldb.h"

namespace server {

namespace asio = boost::asio;

enum ProtType : int { GAMESTART = 1, GAMEEND = 2, GAMEMOVE = 3, GAMEPOINTS = 4, GAMEWORDS = 5, GAMESTORE = 6 };

struct GameStart {
  std::string Gameid;
  std::vector<std::string> Clients;
};
// Serves GAMEEND and GAMESTORE; only the kind tells them apart.
struct GameEnd {
  bool Restartable = false;
  std::string Status;
};
struct GameMove {
  int Board = 0;
  std::string Action;
};
struct GamePoints {
  std::string User;
  std::int64_t Points = 0;
};
struct GameWords {
  std::vector<std::string> Words;
  std::string User;
};

// One item: its kind and its record, carried as a value rather than as JSON
// text, so a 1.5 KB game state is not escaped and read back for every move.
struct ProtocolItem {
  int Prottype = 0;
  std::variant<std::monostate, GameStart, GameEnd, GameMove, GamePoints, GameWords> Record;
  // The record's JSON form, for log lines.
  std::string Message() const;
  // Roughly the memory it holds, for the sink's bound.
  std::size_t size() const;
};

ProtocolItem GameStartMsg(const std::string& gameid, const std::vector<std::string>& clients);
ProtocolItem GameEndMsg(bool restartable, const std::string& status);
ProtocolItem GameStoreMsg(bool restartable, std::string status);
ProtocolItem GameMoveMsg(int board, std::string action);
ProtocolItem GamePointsMsg(const std::string& user, std::int64_t points);
ProtocolItem GameWordsMsg(std::vector<std::string> words, const std::string& user);

// Minutes without an item before a heartbeat line is written.
inline constexpr int PROTOCOLTIMEOUT = 5;

// The recording of one game. put() never waits: the item is queued by value
// and written later, in the order of the puts.
class GameProtocol {
 public:
  virtual ~GameProtocol() = default;
  virtual void put(ProtocolItem item) = 0;
  // No more items; those put before are still written.
  virtual void close() = 0;
};

// Where every game's course goes, and the reads of it.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // A game's recording, or none when nothing is recorded (a game then does
  // not even make its items).
  virtual std::unique_ptr<GameProtocol> open(const boost::asio::any_io_executor& ex) = 0;

  // Reads run behind every write queued before them and complete when the
  // database has answered; without a database they give their failure value
  // at once. Results and failure values as in protocoldb.
  virtual boost::asio::awaitable<bool> gameExists(std::string gameid) = 0;
  virtual boost::asio::awaitable<std::string> gameStatus(std::string gameid) = 0;
  virtual boost::asio::awaitable<int> userBoard(std::string gameid, std::string user) = 0;
  virtual boost::asio::awaitable<std::vector<protocoldb::GameInfo>> userGames(std::string start, std::string end,
                                                                              std::string user) = 0;

  // True while more is queued than the bound allows; a game then waits in
  // room() before its next turn, so that nothing has to be dropped.
  virtual bool full() const { return false; }
  virtual boost::asio::awaitable<void> room();
};

// Bytes of items queued for the database before games wait for it: some
// seconds of the busiest play this server has been measured at.
inline constexpr std::size_t RecordQueueBound = 64u << 20;

// The sink of the process: records nothing until useDatabaseRecording().
RecordSink& recording();
// From start-up on, games are written to the database opened by
// protocoldb::StartDBProtocol. `bound` is the queue's bound in bytes.
void useDatabaseRecording(std::size_t bound = RecordQueueBound);
// Back to recording nothing (tests).
void useNoRecording();

// The heartbeat period, shortened by tests.
void setHeartbeatPeriod(std::chrono::milliseconds period);

}  // namespace server
