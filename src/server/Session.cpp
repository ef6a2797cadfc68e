// The session task: seating and unseating clients, their messages to the
// game, the end timer, and the fan-out of answers.
#include "server/Session.h"

#include "logging/Logger.h"
#include "server/Metrics.h"

namespace server {

namespace {

// A duration as hours, minutes and seconds: "10m0s", "1h0m0s", "0s".
std::string durationText(std::chrono::seconds d) {
  long long s = d.count();
  std::string out;
  if (s >= 3600) out += std::to_string(s / 3600) + "h";
  if (s >= 60) out += std::to_string(s % 3600 / 60) + "m";
  return out + std::to_string(s % 60) + "s";
}

}  // namespace

std::shared_ptr<Session> newSession(const SessionSetup& setup, const asio::any_io_executor& ex, std::string id,
                                    std::string num) {
  ++metrics::loop.sessions;
  return std::make_shared<Session>(setup, ex, std::move(num), std::move(id));
}

Session::Session(const SessionSetup& setup, const asio::any_io_executor& ex, std::string num, std::string id)
    : num(std::move(num)),
      id(std::move(id)),
      owner_(*setup.owner),
      accounts_(*setup.accounts),
      endTimeout_(setup.endTimeout),
      ex_(ex),
      mailbox_(ex),
      endTimer_(ex),
      pauseTimer_(ex) {}

SessionInfo Session::info() const {
  SessionInfo si{num, id, {}};
  for (const auto& c : clients)
    if (c) si.Users.push_back(c->name());
  return si;
}

std::string Session::String() const {
  return "{" + num + " " + id + " " + std::to_string(state) + " " + gameid + "}";
}

int Session::slotOf(const Client* c) const {
  for (int b = 0; b < 2; ++b)
    if (c && clients[b].get() == c) return b;
  return -1;
}

Session::Board Session::NextFreeBoard(const std::string& name) const {
  int board = -1;
  for (int b = 0; b < 2; ++b) {
    if (clients[b]) {
      if (clients[b]->name() == name) return {std::string(ActiveUserFound) + name + " for session: " + id, -1};
    } else if (board < 0) {
      board = b;
    }
  }
  if (board < 0) return {std::string(NoFreeBoardForSession) + id, -1};
  logging::Println("NEXTFREEBOARD: ", name, "board:", board);
  return {"", board};
}

// ------------------------------------------------------------ hand-overs

asio::awaitable<bool> Session::registerClient(std::shared_ptr<Client> c) {
  auto ack = std::make_shared<Ack>(ex_, 1);
  Item item{Register{std::move(c), ack}};
  if (!co_await mailbox_.send(std::move(item))) co_return false;
  auto [ec, placed] = co_await ack->async_receive(tuple_awaitable);
  co_return !ec && placed;
}

asio::awaitable<void> Session::unregisterClient(std::shared_ptr<Client> c) {
  Item item{Unregister{std::move(c)}};
  co_await mailbox_.send(std::move(item));
}

asio::awaitable<void> Session::deliver(ClientMessage msg) {
  Item item{std::move(msg)};
  co_await mailbox_.handOver(std::move(item));
}

asio::awaitable<void> Session::stop() {
  Item item{Stop{}};
  co_await mailbox_.send(std::move(item));
}

asio::awaitable<void> Session::giveUpGame() {
  Item item{GiveUp{}};
  co_await mailbox_.send(std::move(item));
}

// ------------------------------------------------------------ the task

asio::awaitable<void> Session::run() {
  TaskCount counted;
  auto self = shared_from_this();
  for (;;) {
    co_await carryOutDrops();
    auto item = co_await mailbox_.receive();
    if (!item) break;
    if (auto* r = std::get_if<Register>(&*item)) {
      co_await onRegister(std::move(*r));
    } else if (auto* u = std::get_if<Unregister>(&*item)) {
      co_await onUnregister(u->client);
    } else if (auto* m = std::get_if<ClientMessage>(&*item)) {
      co_await onMessage(std::move(*m));
      if (givenUp_) break;
    } else if (auto* t = std::get_if<EndTimer>(&*item)) {
      if (armed_ && t->gen == timerGen_) break;  // an expiry that was not disarmed
    } else if (std::holds_alternative<Stop>(*item)) {
      for (auto& c : clients) {
        if (c) c->goAway();
        c = nullptr;
      }
      state = 0;
      break;
    } else if (std::holds_alternative<GiveUp>(*item)) {
      if (player) {
        leaveGivenUpGame();
        break;
      }
    }
  }
  endGame();
}

void Session::endGame() {
  ended_ = true;
  mailbox_.close();
  disarmEndTimer();
  if (player && givenUp_) {
    // Its stored state is the other session's now: nothing is written over it.
    logging::Println("Session:", id, "leaves game", gameid, "to the session that took it.");
    player.reset();
  } else if (player) {
    logging::Println("Session:", id, "sends game player: DONE.");
    player->serverTurn(DONE);
    player.reset();
  }
  owner_.sessionEnded(id);
  logging::Println("Session:", id, "ended.");
}

asio::awaitable<void> Session::pause() {
  pauseTimer_.expires_after(std::chrono::milliseconds(100));
  co_await pauseTimer_.async_wait(tuple_awaitable);
}

asio::awaitable<void> Session::onRegister(Register r) {
  auto c = std::move(r.client);
  const int board = c->info ? c->info->Board_Id : -1;
  // A client whose connection ended on the way here is not seated: nobody
  // would ever take it out of its slot again.
  if (c->gone() || board < 0 || board > 1 || clients[board]) {
    r.placed->try_send(boost::system::error_code{}, false);
    // A new session whose first client is already gone would wait for ever.
    if (state == 0 && !armed_) scheduleEnd();
    co_return;
  }
  // Only a returning client stops the end timer: a late message or the
  // departure of a client that sits nowhere must not keep the session alive.
  if (armed_) {
    disarmEndTimer();
    logging::Println("Session:", id, "stoppped EndTimeout.");
  }
  c->sess = shared_from_this();
  c->messages = shared_from_this();
  clients[board] = c;
  ++state;
  owner_.seatsChanged(*this);
  r.placed->try_send(boost::system::error_code{}, true);

  if (!c->answer(joinMessage("ok", *c->info))) noteDrop(c);
  if (state >= 2) {
    co_await pause();
    sendClients(eventMessage("client_connected", ""), nullptr);
    co_await pause();
    if (player) {
      player->serverTurn(SYNC);
    } else if (clients[0] && clients[1]) {
      std::array<std::string, 2> names{clients[0]->name(), clients[1]->name()};
      std::string continued = gameid;
      // A new game's id is the session's from the moment it is taken, so
      // that the end of the session frees it whatever happens in between.
      auto claim = [this](const std::string& gid) {
        if (!owner_.claimGame(gid, id)) return false;
        gameid = gid;
        return true;
      };
      auto draw = [this](std::string candidate) { return owner_.drawGameId(id, std::move(candidate)); };
      auto start = startGamePlayer(*this, std::move(names), std::move(continued), std::move(claim), std::move(draw));
      player = co_await std::move(start);
      gameid = player->Gameid;
    }
  }
  logging::Println("Client:", c->id, "registered! SessionState:", state);
  if (recordingBehind()) co_await recording().room();
}

asio::awaitable<void> Session::onUnregister(const std::shared_ptr<Client>& c) {
  const int b = slotOf(c.get());
  if (b < 0) co_return;  // sits nowhere: nothing changes
  clients[b] = nullptr;
  c->send.close();
  --state;
  owner_.seatsChanged(*this);
  logging::Println("Client", c->id, "unregistered! SessionState:", state);
  sendClients(eventMessage("client_disconnect", ""), c.get());
  if (state < 1) {
    scheduleEnd();
    if (player) player->serverTurn(STOR);
  }
}

void Session::scheduleEnd() {
  logging::Println("Session:", id, "scheduled for end in:", durationText(endTimeout_), ".");
  armEndTimer();
}

asio::awaitable<void> Session::onMessage(ClientMessage m) {
  const auto& c = m.client;
  if (slotOf(c.get()) < 0) co_return;  // sent just before its sender left
  if (state < 2) {
    logging::Println("Only", state, "partner connected to session", id);
    if (!c->answer(errorMessage(NoPartner))) noteDrop(c);
    co_return;
  }
  Action a;
  if (auto err = decode(m.message, a); !err.empty()) {
    // With accounts on, the message may be a login that failed to parse.
    logging::Println(accounts_.loggableError(err), accounts_.loggable(m.message));
    if (!c->answer(errorMessage(MalformedJSON))) noteDrop(c);
    co_return;
  }
  if (a.action != "send") {
    if (!c->answer(errorMessage(UnexpectedMessage))) noteDrop(c);
    co_return;
  }
  if (!player) co_return;
  // Asked without a coroutine first: nearly always the game is still held.
  if (!gameid.empty() && owner_.holdsGame(gameid) != protocoldb::DirHold::Held && !co_await stillHoldsGame())
    co_return;
  if (metrics::loop.timing) {
    const auto began = std::chrono::steady_clock::now();
    player->clientTurn(ClientTurn{c, std::move(a.data)});
    metrics::loop.moveTime.observe(std::chrono::steady_clock::now() - began);
  } else {
    player->clientTurn(ClientTurn{c, std::move(a.data)});
  }
  if (recordingBehind()) co_await recording().room();
}

asio::awaitable<bool> Session::stillHoldsGame() {
  auto hold = owner_.holdsGame(gameid);
  // Unsure only for the moment between a stall of this node and its next
  // word with the directory; past a few seconds the directory is stuck,
  // and the game goes on as it does while the database is away.
  for (int i = 0; i < 500 && hold == protocoldb::DirHold::Unsure; ++i) {
    pauseTimer_.expires_after(std::chrono::milliseconds(10));
    co_await pauseTimer_.async_wait(tuple_awaitable);
    hold = owner_.holdsGame(gameid);
  }
  if (hold != protocoldb::DirHold::Taken) co_return true;
  leaveGivenUpGame();
  co_return false;
}

void Session::leaveGivenUpGame() {
  givenUp_ = true;
  logging::Println("Session:", id, "ends: its game", gameid, "continues in another session.");
  const std::string msg = errorMessage(std::string(GameTakenOver) + id);
  for (auto& c : clients) {
    if (c) {
      c->answer(msg);
      c->goAway();
    }
    c = nullptr;
  }
  state = 0;
}

bool Session::recordingBehind() const { return player && recording().full(); }

// ------------------------------------------------------------ drops

void Session::noteDrop(const std::shared_ptr<Client>& c) {
  drops_.push_back(c);
  Item wake{Wake{}};
  mailbox_.tryPost(std::move(wake));  // wakes the task if it is waiting
}

asio::awaitable<void> Session::carryOutDrops() {
  while (!drops_.empty()) {
    auto c = std::move(drops_.back());
    drops_.pop_back();
    c->closeConn();
    co_await onUnregister(c);
  }
}

// ------------------------------------------------------------ end timer

void Session::armEndTimer() {
  armed_ = true;
  endTimer_.expires_after(endTimeout_);
  spawn(ex_, waitEnd(++timerGen_));
}

void Session::disarmEndTimer() {
  armed_ = false;
  ++timerGen_;
  endTimer_.cancel();
}

asio::awaitable<void> Session::waitEnd(std::uint64_t gen) {
  auto self = shared_from_this();
  auto [ec] = co_await endTimer_.async_wait(tuple_awaitable);
  if (ec || gen != timerGen_) co_return;
  Item item{EndTimer{gen}};
  co_await mailbox_.send(std::move(item));
}

// ------------------------------------------------------------ sending

void Session::sendClients(const std::string& msg, const Client* src) {
  // Messages carry player names: escaped like any client text.
  std::string line = "Session: " + id + " sends: <";
  logging::appendPeer(line, msg);
  line += "> to client:";
  for (auto& c : clients) {
    if (!c || c.get() == src) continue;
    if (c->send.offer(msg)) {
      line += std::to_string(c->id) + " ";
    } else {
      metrics::dropped(metrics::Dropped::QueueFull);
      noteDrop(c);
    }
  }
  logging::Output(line);
}

void Session::sendTurn(std::string_view data, const Client* src, bool built) {
  const std::string message = built ? eventMessageOfBuilt("send", data) : eventMessage("send", data);
  std::string line;
  line.reserve(message.size() + id.size() + 48);
  line += "Session:";
  line += id;
  line += " sends:<";
  logging::appendPeer(line, message);
  line += "> to client: ( ";
  for (auto& c : clients) {
    if (!c || c.get() == src) continue;
    if (c->send.offer(message)) {
      line += std::to_string(c->id);
      line += ' ';
    } else {
      metrics::dropped(metrics::Dropped::QueueFull);
      noteDrop(c);
    }
  }
  line += ')';
  logging::Output(line);
}

void Session::sendAnswer(std::string_view data, const std::shared_ptr<Client>& src) {
  std::string message = eventMessage("send", data);
  logging::Println("Session:", id, "sends: <" + message + "> to client:", src->id);
  if (!src->send.offer(std::move(message)) && slotOf(src.get()) >= 0) {
    metrics::dropped(metrics::Dropped::QueueFull);
    noteDrop(src);
  }
}

}  // namespace server
