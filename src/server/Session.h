// A session: two board slots, the game between the clients seated there,
// and the end of it all once both have left for longer than the time-out.
// The session's task takes every input one at a time and calls its game.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "protocoldb/directory.h"
#include "server/Accounts.h"
#include "server/GamePlayer.h"
#include "server/Tasks.h"
#include "server/Client.h"

namespace server {

class Session;

// What a session reports to its owner, the lobby; nothing here waits.
class SessionOwner {
 public:
  virtual ~SessionOwner() = default;
  // The session has ended: it is no longer listed and its games are free.
  virtual void sessionEnded(const std::string& id) = 0;
  // The session's seated clients changed.
  virtual void seatsChanged(const Session& s) = 0;
  // Takes the game `gameid` for session `id`: false when another session
  // runs it, starts it or continues it.
  virtual bool claimGame(const std::string& gameid, const std::string& id) = 0;
  // A new game's id for session `id`, at least `candidate`; "" when none
  // could be drawn (the candidate is then used).
  virtual asio::awaitable<std::string> drawGameId(std::string id, std::string candidate) = 0;
  // Whether the game is still this session's: in a cluster another node may
  // take it while this one cannot renew its lease.
  virtual protocoldb::DirHold holdsGame(const std::string& /*gameid*/) { return protocoldb::DirHold::Held; }
};

// What every session of a lobby is given.
struct SessionSetup {
  SessionOwner* owner = nullptr;
  const AccountService* accounts = nullptr;
  // How long a session without players waits for them to come back.
  std::chrono::seconds endTimeout{600};
};

class Session : public MessageSink, public GameOutput, public std::enable_shared_from_this<Session> {
 public:
  Session(const SessionSetup& setup, const asio::any_io_executor& ex, std::string num, std::string id);

  const std::string num;
  const std::string id;
  int state = 0;
  std::array<std::shared_ptr<Client>, 2> clients;
  // The game's identifier: set when the game player starts a new game, or
  // the earlier game's when the session continues a recorded one.
  std::string gameid;
  std::unique_ptr<GamePlayer> player;

  // The session task; returns when the session ends.
  asio::awaitable<void> run();
  // True once the task has left its loop: it takes nothing any more.
  bool ended() const { return ended_; }

  // From the pool: completes once the client sits in its slot. False when
  // the client was not seated (the session has ended, or the client left).
  asio::awaitable<bool> registerClient(std::shared_ptr<Client> c);
  // From a reader whose connection ended; returns at once after the end.
  asio::awaitable<void> unregisterClient(std::shared_ptr<Client> c);
  // Messages of seated clients.
  asio::awaitable<void> deliver(ClientMessage msg) override;
  // Ends the session at once (server stop): the game is stored and ended,
  // the seated clients are sent away.
  asio::awaitable<void> stop();
  // Ends the session because another session now runs its game: the
  // players are told, nothing more is recorded for the game here.
  asio::awaitable<void> giveUpGame();

  struct Board {
    std::string err;
    int board = -1;
  };
  // The first free board for a name not already seated here.
  Board NextFreeBoard(const std::string& name) const;

  // Fan-out without waiting; a full queue drops that client from the session.
  void sendClients(const std::string& msg, const Client* src);
  // The game player's answers, wrapped as the event "send". Built data was
  // written by the server itself (see eventMessageOfBuilt); a client's turn
  // passed on is not.
  void sendTurn(std::string_view data, const Client* src, bool built = false);
  void sendAnswer(std::string_view data, const std::shared_ptr<Client>& src);

  // The game player's answers.
  void toAll(std::string_view msg) override { sendTurn(msg, nullptr, true); }
  void toPartner(std::string_view turn, const Client* sender) override { sendTurn(turn, sender); }
  void toSender(std::string_view msg, const std::shared_ptr<Client>& sender) override { sendAnswer(msg, sender); }

  // Listing record: number, identifier, seated names in board order.
  SessionInfo info() const;
  // The fields for log lines.
  std::string String() const;

 private:
  // Answers a registration once the client sits in its slot (or not).
  using Ack = asio::experimental::channel<void(boost::system::error_code, bool)>;
  struct Register {
    std::shared_ptr<Client> client;
    std::shared_ptr<Ack> placed;
  };
  struct Unregister {
    std::shared_ptr<Client> client;
  };
  struct EndTimer {
    std::uint64_t gen;
  };
  struct Wake {};
  struct Stop {};
  struct GiveUp {};
  using Item = std::variant<Register, Unregister, ClientMessage, EndTimer, Wake, Stop, GiveUp>;

  asio::awaitable<void> onRegister(Register r);
  asio::awaitable<void> onUnregister(const std::shared_ptr<Client>& c);
  asio::awaitable<void> onMessage(ClientMessage m);
  asio::awaitable<void> carryOutDrops();
  asio::awaitable<void> pause();
  void endGame();
  // False once the game turned out to be another session's (and this
  // session is on its way out).
  asio::awaitable<bool> stillHoldsGame();
  void leaveGivenUpGame();
  // A game whose recording has fallen far behind waits for it
  // (recording().room()) before its next input; checked on every move, so
  // a plain test rather than a coroutine.
  bool recordingBehind() const;
  void scheduleEnd();
  void armEndTimer();
  void disarmEndTimer();
  asio::awaitable<void> waitEnd(std::uint64_t gen);
  void noteDrop(const std::shared_ptr<Client>& c);
  int slotOf(const Client* c) const;

  SessionOwner& owner_;
  const AccountService& accounts_;
  const std::chrono::seconds endTimeout_;
  asio::any_io_executor ex_;
  Mailbox<Item> mailbox_;
  asio::steady_timer endTimer_;
  asio::steady_timer pauseTimer_;
  bool armed_ = false;
  std::uint64_t timerGen_ = 0;
  bool ended_ = false;
  bool givenUp_ = false;
  // Clients whose queue was full, dropped by the task before its next wait.
  std::vector<std::shared_ptr<Client>> drops_;
};

// A new session, not yet running.
std::shared_ptr<Session> newSession(const SessionSetup& setup, const asio::any_io_executor& ex, std::string id,
                                    std::string num);

}  // namespace server
