// The game of one session: a plain object that its session calls with the
// clients' turns and its own commands, one at a time. It applies the rules,
// answers through what the session gives it and puts the course of the game
// into its recording, never waiting for either.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lexado/lexado.h"
#include "server/GameProtocol.h"

namespace server {

class Client;

// Commands of the session.
enum ServerTurn : std::int64_t { INIT = 0, SYNC = 1, STOR = 2, DONE = 99 };

// "init", "sync", "store", "done"; "" for any other value.
std::string String(ServerTurn st);

// A "send" action of a seated client: its sender and the raw "data".
struct ClientTurn {
  std::shared_ptr<Client> client;
  std::string Turndata;
};

// Where the game player's answers go; its session. None of them waits.
class GameOutput {
 public:
  virtual ~GameOutput() = default;
  // A message the server wrote itself, to every seated client.
  virtual void toAll(std::string_view msg) = 0;
  // A client's turn passed on to everyone but its sender.
  virtual void toPartner(std::string_view turn, const Client* sender) = 0;
  // An answer to the sender alone.
  virtual void toSender(std::string_view msg, const std::shared_ptr<Client>& sender) = 0;
};

class GamePlayer {
 public:
  // `prot` is the game's recording; none when nothing is recorded.
  GamePlayer(GameOutput& out, std::string gameid, std::array<std::string, 2> clients, lexado::Game game,
             std::unique_ptr<GameProtocol> prot);
  ~GamePlayer();

  const std::string Gameid;
  // The names on board 0 and 1, fixed at the start.
  const std::array<std::string, 2> Clients;

  // A command of the session; false once the game has ended (DONE).
  bool serverTurn(ServerTurn st);
  void clientTurn(const ClientTurn& ct);

 private:
  // What a turn handler gets: the sender, its board and the turn read once.
  struct TurnIn {
    const ClientTurn& ct;
    int board;
    const lexado::Turn& turn;
  };
  using Handler = void (GamePlayer::*)(const TurnIn&);
  struct Entry {
    std::string_view type;
    Handler handle;
  };
  static const Entry handlers[];

  void onMove(const TurnIn& t);
  void onResultRequest(const TurnIn& t);
  void onVote(const TurnIn& t);
  void onRequestEnd(const TurnIn& t);
  void onEndGame(const TurnIn& t);
  void onRestart(const TurnIn& t);
  void onOther(const TurnIn& t);

  // Items are made only when the game is recorded.
  template <class Make>
  void record(Make&& make) {
    if (prot_) prot_->put(make());
  }
  void recordStore(const std::string& mtype);

  GameOutput& out_;
  lexado::Game game_;
  std::unique_ptr<GameProtocol> prot_;
};

// A new game's id, at least the candidate given; "" when none could be
// drawn (the candidate is then used).
using DrawGameId = std::function<asio::awaitable<std::string>(std::string candidate)>;

// Deals (or, for a session continuing the recorded game `gameid`, restores)
// the game, opens its recording and hands it INIT. Waits only for the
// recording's reads: the stored state, or whether a new id is taken. A new
// id comes from `draw` and is used only once `claim` has taken it for the
// session.
asio::awaitable<std::unique_ptr<GamePlayer>> startGamePlayer(GameOutput& out, std::array<std::string, 2> names,
                                                            std::string gameid,
                                                            std::function<bool(const std::string&)> claim,
                                                            DrawGameId draw);

}  // namespace server
