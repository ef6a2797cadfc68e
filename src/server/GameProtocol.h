// The protocoller of one game: writes the course of the game, item by item,
// into the protocol database, and a heartbeat line when nothing happens.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "server/Tasks.h"

namespace server {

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
};

ProtocolItem GameStartMsg(const std::string& gameid, const std::vector<std::string>& clients);
ProtocolItem GameEndMsg(bool restartable, const std::string& status);
ProtocolItem GameStoreMsg(bool restartable, const std::string& status);
ProtocolItem GameMoveMsg(int board, const std::string& action);
ProtocolItem GamePointsMsg(const std::string& user, std::int64_t points);
ProtocolItem GameWordsMsg(const std::vector<std::string>& words, const std::string& user);

// Minutes without an item before a heartbeat line is written.
inline constexpr int PROTOCOLTIMEOUT = 5;

// The protocoller's input: the game player's items, and its own heartbeat.
struct Heartbeat {
  std::uint64_t gen = 0;
};
using ProtInput = std::variant<ProtocolItem, Heartbeat>;
using ProtQueue = Mailbox<ProtInput>;

// Starts a protocoller and returns its queue; closing the queue ends it
// once every item handed over before has been handled.
std::shared_ptr<ProtQueue> StartGameProtocoller(const asio::any_io_executor& ex);

// The heartbeat period, shortened by tests.
void setHeartbeatPeriod(std::chrono::milliseconds period);

}  // namespace server
