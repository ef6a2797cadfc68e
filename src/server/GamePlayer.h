// The game of one session: takes the clients' turns and the session's
// commands one at a time, applies the rules, answers through the session and
// reports the course of the game to its protocoller.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "lexado/lexado.h"
#include "server/GameProtocol.h"
#include "server/Tasks.h"
#include "server/client.h"

namespace server {

class Session;

// Commands of the session.
enum ServerTurn : std::int64_t { INIT = 0, SYNC = 1, STOR = 2, DONE = 99 };

// "init", "sync", "store", "done"; "" for any other value.
std::string String(ServerTurn st);

// A "send" action of a seated client: its sender and the raw "data".
struct ClientTurn {
  std::shared_ptr<Client> client;
  std::string Turndata;
};

using GameInput = std::variant<ServerTurn, ClientTurn>;

class GamePlayer : public std::enable_shared_from_this<GamePlayer> {
 public:
  GamePlayer(std::shared_ptr<Session> sess, std::string gameid, std::array<std::string, 2> clients,
             lexado::Game game, std::shared_ptr<ProtQueue> prot);

  // Session commands and client turns, in the order the session hands them.
  Mailbox<GameInput> input;
  const std::string Gameid;
  // The names on board 0 and 1, fixed at the start.
  const std::array<std::string, 2> Clients;

  // The loop; ends after DONE.
  asio::awaitable<void> run();

 private:
  asio::awaitable<bool> serverTurn(ServerTurn st);
  asio::awaitable<void> clientTurn(const ClientTurn& ct);
  asio::awaitable<void> record(ProtocolItem item);
  asio::awaitable<void> recordStore(const std::string& mtype);
  std::vector<std::string> names() const { return {Clients[0], Clients[1]}; }
  // Only for messages the server wrote itself.
  void toAll(std::string_view msg);
  void toPartner(std::string_view msg, const Client* sender);

  std::shared_ptr<Session> sess_;
  lexado::Game game_;
  std::shared_ptr<ProtQueue> prot_;
};

// Deals (or, for a session continuing a recorded game, restores) the game,
// starts its protocoller and its task, and hands it INIT. Runs in the
// session's task; both slots must be filled.
asio::awaitable<std::shared_ptr<GamePlayer>> startGamePlayer(std::shared_ptr<Session> sess);

}  // namespace server
