// The lobby: every message of a client that sits in no session, and the
// list of running sessions. Reads of the recording run beside it: the lobby
// serves others meanwhile and finishes the action once the read is done.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "protocoldb/protocoldb.h"
#include "server/Accounts.h"
#include "server/Directory.h"
#include "server/Ids.h"
#include "server/Session.h"
#include "server/Tasks.h"
#include "server/Client.h"

namespace server {

// A listed session as the operator's status page shows it.
struct SessionView {
  std::string num;
  std::string id;
  std::string gameid;  // empty before the game is dealt
  std::vector<std::string> players;  // seated now, in board order
};

// The modes the lobby runs in, chosen once at start-up; none given means a
// process alone without accounts.
struct LobbyModes {
  SessionDirectory* directory = nullptr;
  AccountService* accounts = nullptr;
  // How long a session without players waits for them to come back.
  std::chrono::seconds endTimeout{600};
};

class Pool : public MessageSink, public SessionOwner, public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(const asio::any_io_executor& ex, LobbyModes modes = {});

  // The pool task; ends once the mailbox is closed or a stop item arrives.
  asio::awaitable<void> run();

  // Readers of lobby clients deliver here; refused once the pool has stopped.
  std::shared_ptr<MessageSink> initSink() { return shared_from_this(); }
  asio::awaitable<void> deliver(ClientMessage msg) override;

  // What the sessions report. None of it waits, so a session that ends
  // cannot hold the lobby up, nor the lobby the session.
  void sessionEnded(const std::string& id) override;
  void seatsChanged(const Session& s) override;
  bool claimGame(const std::string& gameid, const std::string& id) override;
  asio::awaitable<std::string> drawGameId(std::string id, std::string candidate) override;
  DirHold holdsGame(const std::string& gameid) override { return directory_.holds(gameid); }

  // What every session of this lobby is given.
  const SessionSetup& sessionSetup() const { return setup_; }

  int getSessionCount() const { return numSession_.load(std::memory_order_relaxed); }
  // The listed sessions, oldest first; loop thread only.
  std::vector<SessionView> sessionViews() const;

  // Closes the lobby and asks every session to end.
  void stop();
  // Other nodes stop listing this node's sessions (the start of a stop).
  void drain() { directory_.drain(); }

  // Ends the pool task after the item it is working on.
  asio::awaitable<bool> sendStop();

 private:
  struct Stop {};
  // A read of the recording has completed: the rest of that action.
  struct ReadDone {
    std::shared_ptr<Client> client;
    std::function<asio::awaitable<void>()> rest;
  };
  using Item = std::variant<ClientMessage, Stop, ReadDone>;

  // A client's action that waits for a read: its later messages wait too,
  // so that its answers keep the order of its requests.
  struct Reading {
    std::deque<ClientMessage> later;
    std::shared_ptr<asio::steady_timer> done;  // cancelled when the read's action is over
  };

  // One lobby action: its name, whether it needs a login, its handler.
  struct Request {
    Action action;
    std::shared_ptr<Client> client;
    std::string raw;  // the message as it came, for a relay
  };
  using Handler = asio::awaitable<void> (Pool::*)(Request& r);
  struct LobbyAction {
    std::string_view name;
    bool needsLogin;
    Handler handle;
  };
  static const LobbyAction lobbyActions[];
  static const LobbyAction accountActions[];
  const LobbyAction* findAction(std::string_view name) const;

  asio::awaitable<void> handleMessage(ClientMessage m);
  asio::awaitable<void> onReadDone(ReadDone d);
  // Runs `read` beside the lobby; `rest` then runs in the pool task.
  template <class R, class Rest>
  void afterRead(const std::shared_ptr<Client>& c, asio::awaitable<R> read, Rest rest);
  template <class R, class Rest>
  static asio::awaitable<void> readThenPost(std::shared_ptr<Pool> self, std::shared_ptr<Client> c,
                                            asio::awaitable<R> read, Rest rest);
  // A read of the directory: at once when it answers at once, else beside
  // the lobby as afterRead.
  template <class R, class Rest>
  asio::awaitable<void> askDirectory(const std::shared_ptr<Client>& c, asio::awaitable<R> read, Rest rest);
  // The client's read action is over: its waiting messages are served.
  asio::awaitable<void> readOver(const std::shared_ptr<Client>& c);
  void refuse(const std::shared_ptr<Client>& c, const std::string& text);

  // The lobby's actions.
  asio::awaitable<void> NewSession(Request& r);
  asio::awaitable<void> Join(Request& r);
  asio::awaitable<void> ListSessions(Request& r);
  asio::awaitable<void> ListGames(Request& r);
  asio::awaitable<void> SessionStatus(Request& r);
  asio::awaitable<void> registerAccount(Request& r);
  asio::awaitable<void> login(Request& r);
  asio::awaitable<void> logout(Request& r);
  // The data of register and login; null (and refused) when it cannot be read.
  std::shared_ptr<Credentials> credentials(const Request& r);

  asio::awaitable<void> joinElsewhere(std::shared_ptr<Client> c, std::string id, std::string raw, DirFound f);
  asio::awaitable<void> seatAt(std::shared_ptr<Session> s, JoinInfo ji, std::shared_ptr<Client> c, int board);
  asio::awaitable<void> answerGames(std::shared_ptr<Client> c, std::vector<protocoldb::GameInfo> games);
  void sendList(const std::shared_ptr<Client>& c, const std::vector<SessionInfo>& list);
  asio::awaitable<void> answerList(std::shared_ptr<Client> c, DirListing l);
  asio::awaitable<void> answerStatus(std::shared_ptr<Client> c, std::string id, DirFound f);
  // The session's record, or Unknown Session when there is none.
  void sendStatus(const std::shared_ptr<Client>& c, const std::string& id, const std::optional<SessionInfo>& si);
  // A directory that could not be asked: logged and refused; false when it answered.
  bool directoryFailed(const std::shared_ptr<Client>& c, const std::string& error);
  // The name in a join or new_session is the one the client may sit under;
  // false (and refused) otherwise.
  bool seatName(JoinInfo& ji, const std::shared_ptr<Client>& c);
  asio::awaitable<void> startSession(JoinInfo ji, std::shared_ptr<Client> c, bool restart);
  asio::awaitable<void> openSession(JoinInfo ji, std::shared_ptr<Client> c, bool restart, DirOpened o);
  asio::awaitable<void> continueOwnGame(JoinInfo ji, std::shared_ptr<Client> c, int board);

  // The listed session of that id, unless it has ended.
  std::shared_ptr<Session> running(const std::string& id) const;

  asio::any_io_executor ex_;
  // The modes given, or the defaults of a process alone.
  std::unique_ptr<SessionDirectory> ownDirectory_;
  std::unique_ptr<AccountService> ownAccounts_;
  SessionDirectory& directory_;
  AccountService& accounts_;
  SessionSetup setup_;
  std::vector<LobbyAction> actions_;
  Mailbox<Item> mailbox_;
  std::atomic<int> numSession_{0};
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::unordered_map<const Client*, Reading> reading_;
  KeyClock sessionKeys_;
};

}  // namespace server
