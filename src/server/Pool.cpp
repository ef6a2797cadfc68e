// The lobby task: new sessions, joins, listings, and the reads of the
// recording that some of them wait for.
#include "server/Pool.h"

#include "logging/Logger.h"
#include "server/Cluster.h"
#include "server/GameProtocol.h"

namespace server {

namespace {

std::string gamesText(const std::vector<protocoldb::GameInfo>& games) {
  std::string out = "[";
  for (std::size_t i = 0; i < games.size(); ++i) {
    const auto& g = games[i];
    if (i) out += ' ';
    out += "{" + g.GameId + " " + g.Start + " " + g.End + " " + g.Status + " [";
    if (g.Users) {
      for (std::size_t k = 0; k < g.Users->size(); ++k) {
        const auto& u = (*g.Users)[k];
        if (k) out += ' ';
        out += "{" + u.Name + " " + std::to_string(u.Board) + " " + std::to_string(u.Points) + "}";
      }
    }
    out += "]}";
  }
  return out + "]";
}

// The connection holds the login from here on, before its next message.
asio::awaitable<void> finishAccount(std::shared_ptr<Client> c, AccountOutcome o) {
  if (o.login) c->login = std::make_unique<Login>(std::move(*o.login));
  if (o.loggedOut) c->login.reset();
  c->answer(std::move(o.answer));
  co_return;
}

// The mode given, else the default one, owned here.
template <class Default, class T>
std::unique_ptr<T> ownUnless(T* given) {
  return given ? nullptr : std::unique_ptr<T>(new Default);
}

}  // namespace

const Pool::LobbyAction Pool::lobbyActions[] = {
    {"join", true, &Pool::Join},
    {"new_session", true, &Pool::NewSession},
    {"list_sessions", true, &Pool::ListSessions},
    {"list_games", true, &Pool::ListGames},
    {"session_status", true, &Pool::SessionStatus},
};

// Offered only with accounts. Logout refuses a client without a login
// itself, after naming the action in the log.
const Pool::LobbyAction Pool::accountActions[] = {
    {"register", false, &Pool::registerAccount},
    {"login", false, &Pool::login},
    {"logout", false, &Pool::logout},
};

Pool::Pool(const asio::any_io_executor& ex, LobbyModes modes)
    : ex_(ex),
      ownDirectory_(ownUnless<LocalDirectory>(modes.directory)),
      ownAccounts_(ownUnless<OpenLobby>(modes.accounts)),
      directory_(modes.directory ? *modes.directory : *ownDirectory_),
      accounts_(modes.accounts ? *modes.accounts : *ownAccounts_),
      setup_{this, &accounts_, modes.endTimeout},
      mailbox_(ex) {
  actions_.assign(std::begin(lobbyActions), std::end(lobbyActions));
  if (accounts_.offersLogin()) actions_.insert(actions_.end(), std::begin(accountActions), std::end(accountActions));
}

const Pool::LobbyAction* Pool::findAction(std::string_view name) const {
  for (const auto& a : actions_)
    if (a.name == name) return &a;
  return nullptr;
}

asio::awaitable<void> Pool::deliver(ClientMessage msg) {
  // Behind a read of its own the client's reader waits (time that does not
  // count against its liveness), so nothing piles up in the lobby.
  for (auto it = reading_.find(msg.client.get()); it != reading_.end(); it = reading_.find(msg.client.get())) {
    auto done = it->second.done;
    co_await done->async_wait(tuple_awaitable);
  }
  Item item{std::move(msg)};
  co_await mailbox_.send(std::move(item));
}

asio::awaitable<bool> Pool::sendStop() {
  Item item{Stop{}};
  co_return co_await mailbox_.send(std::move(item));
}

asio::awaitable<void> Pool::run() {
  TaskCount counted;
  auto self = shared_from_this();
  for (;;) {
    auto item = co_await mailbox_.receive();
    if (!item || std::holds_alternative<Stop>(*item)) break;
    if (auto* d = std::get_if<ReadDone>(&*item)) {
      co_await onReadDone(std::move(*d));
    } else {
      co_await handleMessage(std::move(std::get<ClientMessage>(*item)));
    }
  }
  mailbox_.close();
}

void Pool::stop() {
  mailbox_.close();
  // Readers waiting behind a read go on, and find the lobby closed.
  for (auto& [c, r] : reading_) r.done->cancel();
  reading_.clear();
  for (auto& [id, s] : std::map(sessions_)) spawn(ex_, s->stop());
}

template <class R, class Rest>
void Pool::afterRead(const std::shared_ptr<Client>& c, asio::awaitable<R> read, Rest rest) {
  auto& r = reading_[c.get()];
  if (!r.done) r.done = std::make_shared<asio::steady_timer>(ex_, asio::steady_timer::time_point::max());
  spawn(ex_, readThenPost(shared_from_this(), c, std::move(read), std::move(rest)));
}

template <class R, class Rest>
asio::awaitable<void> Pool::readThenPost(std::shared_ptr<Pool> self, std::shared_ptr<Client> c, asio::awaitable<R> read,
                                         Rest rest) {
  R result = co_await std::move(read);
  Item item{ReadDone{c, [rest = std::move(rest), result = std::move(result)]() mutable { return rest(std::move(result)); }}};
  if (!co_await self->mailbox_.send(std::move(item))) {
    // The lobby has stopped: nobody finishes this action.
    if (auto it = self->reading_.find(c.get()); it != self->reading_.end()) {
      it->second.done->cancel();
      self->reading_.erase(it);
    }
  }
}

template <class R, class Rest>
asio::awaitable<void> Pool::askDirectory(const std::shared_ptr<Client>& c, asio::awaitable<R> read, Rest rest) {
  if (!directory_.answersAtOnce()) {
    afterRead(c, std::move(read), std::move(rest));
    co_return;
  }
  R result = co_await std::move(read);
  auto next = rest(std::move(result));
  co_await std::move(next);
}

asio::awaitable<void> Pool::onReadDone(ReadDone d) {
  co_await d.rest();
  co_await readOver(d.client);
}

asio::awaitable<void> Pool::readOver(const std::shared_ptr<Client>& c) {
  auto it = reading_.find(c.get());
  if (it == reading_.end()) co_return;
  std::deque<ClientMessage> later = std::move(it->second.later);
  auto done = std::move(it->second.done);
  reading_.erase(it);
  while (!later.empty()) {
    ClientMessage m = std::move(later.front());
    later.pop_front();
    co_await handleMessage(std::move(m));
    if (auto again = reading_.find(c.get()); again != reading_.end()) {
      // Another read began: the rest waits behind that one.
      for (auto& rest : later) again->second.later.push_back(std::move(rest));
      break;
    }
  }
  done->cancel();  // the reader looks again, and waits on a new read if there is one
}

void Pool::refuse(const std::shared_ptr<Client>& c, const std::string& text) {
  c->answer(errorMessage(text));
  logging::Println(text);
}

void Pool::sessionEnded(const std::string& id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  sessions_.erase(it);
  // Every end of a session comes through here: its game is free again.
  directory_.ended(id);
  numSession_.fetch_sub(1, std::memory_order_relaxed);
  logging::Println("Unregistered session:", id);
}

void Pool::seatsChanged(const Session& s) { directory_.seatsChanged(s.id, s.info().Users); }

bool Pool::claimGame(const std::string& gameid, const std::string& id) { return directory_.claimGame(gameid, id); }

asio::awaitable<std::string> Pool::drawGameId(std::string id, std::string candidate) {
  return directory_.drawGameId(std::move(id), std::move(candidate));
}

std::shared_ptr<Session> Pool::running(const std::string& id) const {
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second->ended()) return nullptr;
  return it->second;
}

asio::awaitable<void> Pool::handleMessage(ClientMessage m) {
  if (auto it = reading_.find(m.client.get()); it != reading_.end()) {
    it->second.later.push_back(std::move(m));
    co_return;
  }
  // Read before the client's seat was taken, handed over after: it is the
  // session's now. Served here it could seat the client a second time, in a
  // slot that its departure would never free.
  if (auto s = m.client->sess) {
    co_await s->deliver(std::move(m));
    co_return;
  }
  // Relayed to another node meanwhile: the relay takes it, in order.
  if (auto sink = m.client->messages; sink && sink.get() != static_cast<MessageSink*>(this)) {
    co_await sink->deliver(std::move(m));
    co_return;
  }
  logging::Println("Pool init read:", accounts_.loggable(m.message));
  Request r{{}, std::move(m.client), std::move(m.message)};
  if (auto err = decode(r.raw, r.action); !err.empty()) {
    logging::Println(accounts_.loggableError(err));
    r.client->answer(errorMessage(MalformedJSON));
    co_return;
  }
  const LobbyAction* action = findAction(r.action.action);
  // Before a login an unknown action is refused as any other.
  if ((!action || action->needsLogin) && !accounts_.admits(*r.client)) {
    refuse(r.client, std::string(LoginRequired));
    co_return;
  }
  if (!action) {
    logging::Println(UnexpectedMessage);
    r.client->answer(errorMessage(UnexpectedMessage));
    co_return;
  }
  co_await (this->*action->handle)(r);
}

asio::awaitable<void> Pool::NewSession(Request& r) {
  const Action& a = r.action;
  auto c = r.client;
  logging::Printf("Action: new session Data:%s", a.data);
  JoinInfo ji;
  ji.Num = "0";
  if (auto err = decode(a.data, ji); !err.empty()) {
    logging::Println(err);
    c->answer(errorMessage(MalformedJSON));
    co_return;
  }
  // The account's name counts before anything reads it.
  if (!seatName(ji, c)) co_return;
  const bool restart = !ji.Session.empty() && ji.Board_Id != -1 && !ji.Info.Name.empty();
  // A board that the session does not have would seat nobody, or worse.
  if (restart && ji.Board_Id != 0 && ji.Board_Id != 1) {
    std::string text = "Invalid Board_Id: " + std::to_string(ji.Board_Id);
    logging::Println(text);
    c->answer(errorMessage(text));
    co_return;
  }
  if (restart && accounts_.playersOnly()) {
    auto read = recording().userBoard(ji.Session, ji.Info.Name);
    afterRead(c, std::move(read), [this, ji, c](int board) { return continueOwnGame(ji, c, board); });
    co_return;
  }
  auto next = startSession(std::move(ji), std::move(c), restart);
  co_await std::move(next);
}

asio::awaitable<void> Pool::continueOwnGame(JoinInfo ji, std::shared_ptr<Client> c, int board) {
  if (board < 0 || board != ji.Board_Id) {
    refuse(c, std::string(NotYourGame) + ji.Session);
    co_return;
  }
  auto next = startSession(std::move(ji), std::move(c), true);
  co_await std::move(next);
}

asio::awaitable<void> Pool::startSession(JoinInfo ji, std::shared_ptr<Client> c, bool restart) {
  // Refused before anything waits: a continuation whose reads are still
  // under way holds the game already.
  if (restart) {
    if (const std::string holderId = directory_.holderHere(ji.Session); !holderId.empty()) {
      // A session whose players have all left only waits for them to come
      // back: it is ended now, as its time-out would (the game is stored
      // first, on the database thread, ahead of this continuation's read).
      auto holder = running(holderId);
      if (!holder || holder->ended() || !holder->player || holder->clients[0] || holder->clients[1]) {
        refuse(c, std::string(GameRunning) + holderId);
        co_return;
      }
      logging::Println("Session:", holder->id, "has no players left; ending it for a continuation of its game.");
      co_await holder->stop();
      asio::steady_timer wait(ex_);
      for (int i = 0; i < 1000 && !directory_.holderHere(ji.Session).empty(); ++i) {
        wait.expires_after(std::chrono::milliseconds(1));
        co_await wait.async_wait(tuple_awaitable);
      }
      if (!directory_.holderHere(ji.Session).empty()) {
        refuse(c, std::string(GameRunning) + holderId);
        co_return;
      }
    }
  }
  // Id, number and the game come from the directory, so that no other
  // node hands out the same or runs the same game.
  auto open = directory_.openSession(sessionKeys_.next(), restart ? ji.Session : std::string());
  auto next = askDirectory(c, std::move(open), [this, ji = std::move(ji), c, restart](DirOpened o) mutable {
    return openSession(std::move(ji), std::move(c), restart, std::move(o));
  });
  co_await std::move(next);
}

asio::awaitable<void> Pool::openSession(JoinInfo ji, std::shared_ptr<Client> c, bool restart, DirOpened o) {
  if (directoryFailed(c, o.error)) co_return;
  if (!o.holder.empty()) {
    refuse(c, std::string(GameRunning) + o.holder);
    co_return;
  }
  auto s = newSession(setup_, ex_, std::move(o.id), std::move(o.num));
  sessions_[s->id] = s;
  if (restart) {
    logging::Println("Restart of old game:", ji);
    s->gameid = ji.Session;
    ji.Session = s->id;
    ji.Num = s->num;
    logging::Println("START GAME Session:", s->String(), "\n\tInfo:", ji);
  } else {
    ji.Session = s->id;
    ji.Num = s->num;
    ji.Board_Id = s->NextFreeBoard(ji.Info.Name).board;
    logging::Printf("Set username to:%s", ji.Info.Name);
  }
  c->info = std::make_unique<JoinInfo>(ji);
  spawn(ex_, s->run());
  numSession_.fetch_add(1, std::memory_order_relaxed);
  logging::Println("Session:", s->num, " Id:", s->id, "started!");
  co_await s->registerClient(c);
}

asio::awaitable<void> Pool::Join(Request& r) {
  auto c = r.client;
  JoinInfo ji;
  if (auto err = decode(r.action.data, ji); !err.empty()) {
    logging::Println(err);
    c->answer(errorMessage(MalformedJSON));
    co_return;
  }
  logging::Println("Action: join Session Info:", ji);
  if (!seatName(ji, c)) co_return;
  c->info = std::make_unique<JoinInfo>(ji);
  auto s = running(ji.Session);
  if (!s) {
    // Perhaps another node's: the client is then relayed there.
    auto find = directory_.find(ji.Session);
    auto next = askDirectory(c, std::move(find), [this, c, id = ji.Session, raw = std::move(r.raw)](DirFound f) mutable {
      return joinElsewhere(std::move(c), std::move(id), std::move(raw), std::move(f));
    });
    co_await std::move(next);
    co_return;
  }
  const std::string name = ji.Info.Name;
  int board = -1;
  if (s->player) {
    // A running game keeps each name on its board, recorded or not.
    for (int b = 0; b < 2 && board < 0; ++b)
      if (s->player->Clients[b] == name) board = b;
  } else if (!s->gameid.empty() && !(s->clients[0] && s->clients[1])) {
    // A continued recorded game: the database knows the boards. A new game
    // being dealt has its id but no game player yet; both boards are taken
    // then, and the free-board check says so.
    auto read = recording().userBoard(s->gameid, name);
    afterRead(c, std::move(read), [this, s, ji, c](int board) { return seatAt(s, ji, c, board); });
    co_return;
  } else {
    auto free = s->NextFreeBoard(name);
    if (!free.err.empty()) {
      refuse(c, free.err);
      co_return;
    }
    board = free.board;
  }
  co_await seatAt(s, ji, c, board);
}

asio::awaitable<void> Pool::joinElsewhere(std::shared_ptr<Client> c, std::string id, std::string raw, DirFound f) {
  if (directoryFailed(c, f.error)) co_return;
  // Not found, or ended here meanwhile.
  if (!f.found || f.session.node == directory_.node()) {
    refuse(c, std::string(UnknownSession) + id);
    co_return;
  }
  auto why = std::make_shared<std::string>();
  auto open = cluster::Relay::open(f.session.node, c, why);
  afterRead(c, std::move(open),
            [this, c, id = std::move(id), raw = std::move(raw), node = f.session.node, why](
                std::shared_ptr<cluster::Relay> relay) mutable -> asio::awaitable<void> {
              if (!relay) {
                logging::Println("Node", node, "of session", id, "cannot be reached:", *why);
                refuse(c, std::string(UnknownSession) + id);
                co_return;
              }
              if (c->gone()) co_return;
              logging::Println("Client", c->id, "joins session", id, "on node", node);
              c->messages = relay;
              relay->start(std::move(raw));
            });
}

asio::awaitable<void> Pool::seatAt(std::shared_ptr<Session> s, JoinInfo ji, std::shared_ptr<Client> c, int board) {
  // After a read the session may have ended, or another client taken the board.
  std::string refused;
  if (s->ended()) {
    refused = std::string(UnknownSession) + ji.Session;
  } else if (board != 0 && board != 1) {
    refused = std::string(NoFreeBoard);
  } else if (s->clients[board]) {
    refused = std::string(BoardInUse) + std::to_string(board);
  }
  if (!refused.empty()) {
    refuse(c, refused);
    co_return;
  }
  ji.Board_Id = board;
  ji.Num = s->num;
  c->info = std::make_unique<JoinInfo>(ji);
  const bool seated = co_await s->registerClient(c);
  if (!seated) {
    if (s->ended()) refuse(c, std::string(UnknownSession) + ji.Session);
    co_return;
  }
  logging::Println("Connected client:", c->id, "to session:", s->id);
}

std::vector<SessionView> Pool::sessionViews() const {
  std::vector<SessionView> out;
  out.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) {
    if (s->ended()) continue;
    SessionView v{s->num, s->id, s->player ? s->gameid : std::string(), {}};
    for (const auto& c : s->clients)
      if (c) v.players.push_back(c->name());
    out.push_back(std::move(v));
  }
  return out;
}

asio::awaitable<void> Pool::ListSessions(Request& r) {
  logging::Println("Action: List sessions");
  auto c = r.client;
  auto next = askDirectory(c, directory_.list(), [this, c](DirListing l) { return answerList(c, std::move(l)); });
  co_await std::move(next);
}

void Pool::sendList(const std::shared_ptr<Client>& c, const std::vector<SessionInfo>& list) {
  std::string data = "[";
  for (const auto& si : list) {
    logging::Println("sess:", si);
    if (data.size() > 1) data += ',';
    data += si.Messsage();
  }
  data += ']';
  logging::Println("Sessions are:", data);
  c->answer(eventMessage("list", data));
}

asio::awaitable<void> Pool::answerList(std::shared_ptr<Client> c, DirListing l) {
  if (directoryFailed(c, l.error)) co_return;
  std::vector<SessionInfo> list;
  for (auto& d : l.sessions) list.push_back(SessionInfo{std::move(d.num), std::move(d.id), std::move(d.users)});
  sendList(c, list);
}

asio::awaitable<void> Pool::ListGames(Request& r) {
  auto c = r.client;
  logging::Println("Action: List games");
  GameSearchInfo gs;
  (void)decode(r.action.data, gs);  // what could be read is used
  logging::Println("Search Info", gs);
  if (std::string refused = accounts_.gamesOf(gs, *c); !refused.empty()) {
    refuse(c, refused);
    co_return;
  }
  auto read = recording().userGames(dateKey(gs.Startdate), dateKey(gs.Enddate), gs.User);
  afterRead(c, std::move(read),
            [this, c](std::vector<protocoldb::GameInfo> games) { return answerGames(c, std::move(games)); });
}

asio::awaitable<void> Pool::answerGames(std::shared_ptr<Client> c, std::vector<protocoldb::GameInfo> games) {
  logging::Println("Games:", games.size(), gamesText(games));
  std::string text = protocoldb::toJSON(games);
  logging::Println("listGamesMessage:", text);
  c->answer(eventMessage("listgames", text));
  co_return;
}

asio::awaitable<void> Pool::SessionStatus(Request& r) {
  auto c = r.client;
  JoinInfo ji;
  if (auto err = decode(r.action.data, ji); !err.empty()) {
    logging::Println(err);
    c->answer(errorMessage(MalformedJSON));
    co_return;
  }
  logging::Println("Action: SessionStaus for Session: ", ji.Session);
  // This node's own sessions are answered from here, as they are now.
  if (auto it = sessions_.find(ji.Session); it != sessions_.end()) {
    sendStatus(c, ji.Session, it->second->info());
    co_return;
  }
  auto next = askDirectory(c, directory_.find(ji.Session),
                           [this, c, id = ji.Session](DirFound f) { return answerStatus(c, id, std::move(f)); });
  co_await std::move(next);
}

void Pool::sendStatus(const std::shared_ptr<Client>& c, const std::string& id, const std::optional<SessionInfo>& si) {
  if (si) {
    std::string m = si->Messsage();
    c->answer(eventMessage("info", m));
    logging::Println("SessionInfo for Session:", m);
  } else {
    std::string text = std::string(UnknownSession) + id;
    c->answer(errorMessage(text));
    logging::Println("SessionInfo for Session:", text);
  }
}

asio::awaitable<void> Pool::answerStatus(std::shared_ptr<Client> c, std::string id, DirFound f) {
  if (directoryFailed(c, f.error)) co_return;
  sendStatus(c, id,
             f.found ? std::optional(SessionInfo{f.session.num, f.session.id, f.session.users}) : std::nullopt);
}

bool Pool::directoryFailed(const std::shared_ptr<Client>& c, const std::string& error) {
  if (error.empty()) return false;
  logging::Println("Session directory:", error);
  refuse(c, std::string(DirectoryDown));
  return true;
}

std::shared_ptr<Credentials> Pool::credentials(const Request& r) {
  auto cr = std::make_shared<Credentials>();
  // Its error text may quote a secret: not logged.
  if (!decode(r.action.data, *cr).empty()) {
    refuse(r.client, std::string(MalformedJSON));
    return nullptr;
  }
  return cr;
}

asio::awaitable<void> Pool::registerAccount(Request& r) {
  logging::Println("Action:", r.action.action);
  auto cr = credentials(r);
  if (!cr) co_return;
  auto c = r.client;
  afterRead(c, accounts_.registerAccount(std::move(cr), addressOf(c->remote)),
            [c](AccountOutcome o) { return finishAccount(c, std::move(o)); });
}

asio::awaitable<void> Pool::login(Request& r) {
  logging::Println("Action:", r.action.action);
  auto cr = credentials(r);
  if (!cr) co_return;
  auto c = r.client;
  afterRead(c, accounts_.login(std::move(cr), addressOf(c->remote)),
            [c](AccountOutcome o) { return finishAccount(c, std::move(o)); });
}

asio::awaitable<void> Pool::logout(Request& r) {
  logging::Println("Action:", r.action.action);
  auto c = r.client;
  if (!c->login) {
    refuse(c, std::string(LoginRequired));
    co_return;
  }
  afterRead(c, accounts_.logout(*c->login), [c](AccountOutcome o) { return finishAccount(c, std::move(o)); });
}

bool Pool::seatName(JoinInfo& ji, const std::shared_ptr<Client>& c) {
  std::string refused = accounts_.seatName(ji, *c);
  if (refused.empty()) return true;
  refuse(c, refused);
  return false;
}

}  // namespace server
