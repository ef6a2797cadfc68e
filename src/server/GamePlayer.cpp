/*
 * Runs one session's game: a turn's text is parsed once, matched by type against a table and given
 * to a handler, which changes the rules' state, answers through the session and puts items into
 * the recording. What the handlers share is the current game state, so each answer and stored
 * state reflects the turns applied before it. Starting deals or restores that state, opens the
 * recording and issues INIT first, because the start item gives the items after it their game id.
 * DONE puts the end item before closing.
 */
#include "server/GamePlayer.h"

#include "jsonio/jsonio.h"
#include "logging/Logger.h"
#include "server/Ids.h"
#include "server/Messages.h"
#include "server/Metrics.h"
#include "server/Client.h"

namespace server {

// For INIT and SYNC this text is also the message type handed to NewSyncMessage, so changing it
// changes what clients receive, not just the log.
std::string String(ServerTurn st) {
  switch (st) {
    case INIT: return "init";
    case SYNC: return "sync";
    case STOR: return "store";
    case DONE: return "done";
  }
  return "";
}

namespace {

// A new game's identifier; with recording on, one that the database does
// not hold yet (a game of an earlier run may have been started in the same
// second), and one that no session has taken (a client may continue an id
// that is not recorded yet).
// In a cluster every node draws from the directory, which never gives an
// id twice; when it cannot be asked, the local clock still does here.
asio::awaitable<std::string> drawGameId(KeyClock& keys, const DrawGameId& draw) {
  // The local id is kept beside the copy moved into `draw`, since an empty answer falls back to
  // it.
  std::string local = keys.next();
  std::string candidate = local;
  auto drawing = draw(std::move(candidate));
  std::string drawn = co_await std::move(drawing);
  co_return drawn.empty() ? local : drawn;
}

// Loops until an id passes both tests. The database is asked first and `claim` runs only for an id
// it does not hold, so an id already recorded is not taken for the session. Both parameters are
// references held across suspensions: the caller must keep them alive until this finishes.
asio::awaitable<std::string> newGameId(const std::function<bool(const std::string&)>& claim, const DrawGameId& draw) {
  // Static, so that all new games in the process draw from one clock.
  static KeyClock keys;
  auto first = drawGameId(keys, draw);
  std::string id = co_await std::move(first);
  for (int tries = 0; tries < 1000; ++tries) {
    std::string candidate = id;
    if (!co_await recording().gameExists(std::move(candidate)) && claim(id)) break;
    auto again = drawGameId(keys, draw);
    id = co_await std::move(again);
  }
  co_return id;
}

std::string pointsText(const std::array<std::int64_t, 2>& p) {
  return "[" + std::to_string(p[0]) + " " + std::to_string(p[1]) + "]";
}

std::vector<std::string> namesOf(const std::array<std::string, 2>& c) { return {c[0], c[1]}; }

// The rules' lines go to the process log, their client text escaped as
// Println escapes its arguments; the line is escaped in place, not copied.
const lexado::Log gameLog = [](std::string line) {
  logging::escapeControls(line);
  logging::Output(line);
};

}  // namespace

// An entry's position is the number passed to metrics::move, so reordering or inserting entries
// changes which number a turn type is counted under.
const GamePlayer::Entry GamePlayer::handlers[] = {
    {"move_piece", &GamePlayer::onMove},     {"request_result", &GamePlayer::onResultRequest},
    {"vote_round", &GamePlayer::onVote},     {"requestEnd", &GamePlayer::onRequestEnd},
    {"endGame", &GamePlayer::onEndGame},     {"restartGame", &GamePlayer::onRestart},
};

GamePlayer::GamePlayer(GameOutput& out, std::string gameid, std::array<std::string, 2> clients, lexado::Game game,
                       std::unique_ptr<GameProtocol> prot)
    : Gameid(std::move(gameid)), Clients(std::move(clients)), out_(out), game_(std::move(game)), prot_(std::move(prot)) {
  ++metrics::loop.gamesStarted;
  ++metrics::loop.gamesRunning;
}

// After DONE this closes the recording a second time; close() has to allow that, as the database
// recording does.
GamePlayer::~GamePlayer() {
  --metrics::loop.gamesRunning;
  if (prot_) prot_->close();
}

// Tests for a recording before building the state, so an unrecorded game does not pay for a
// message nobody stores.
void GamePlayer::recordStore(const std::string& mtype) {
  if (!prot_) return;
  auto s = game_.NewSyncMessage(mtype);
  prot_->put(GameStoreMsg(s.restartable, std::move(s.msg)));
}

bool GamePlayer::serverTurn(ServerTurn st) {
  logging::Println("Game Player got server turn:", String(st));
  switch (st) {
    case INIT:
      logging::Println("Gameplayer Clients", textList(namesOf(Clients)));
      record([&] { return GameStartMsg(Gameid, namesOf(Clients)); });
      [[fallthrough]];
    case SYNC: {
      // INIT falls through to here and sends an "init" message where SYNC sends "sync". The text
      // is copied into the move item and moved into the store item, so the store must stay last.
      auto s = game_.NewSyncMessage(String(st));
      out_.toAll(s.msg);
      record([&] { return GameMoveMsg(-1, s.msg); });
      record([&] { return GameStoreMsg(s.restartable, std::move(s.msg)); });
      break;
    }
    case STOR:
      recordStore("sync");
      break;
    case DONE: {
      record([&] {
        auto s = game_.NewSyncMessage("sync");
        return GameEndMsg(s.restartable, s.msg);
      });
      // Closing stops the database recording's heartbeat; items already put, the end item
      // included, still go to the database.
      if (prot_) prot_->close();
      logging::Println("Game Player ended game!");
      return false;
    }
    default:
      logging::Println("Gameplayer Server Channel: default action: do nothing!");
  }
  return true;
}

void GamePlayer::clientTurn(const ClientTurn& ct) {
  // A sender without client info counts as board 0.
  const int board = ct.client && ct.client->info ? ct.client->info->Board_Id : 0;
  logging::Println("Game Player got client turn:", board, ct.Turndata);
  const lexado::Turn turn = lexado::ReadTurn(ct.Turndata);
  // A type error is logged and does not stop the turn: if no entry matches its type, it goes to
  // the partner through onOther.
  if (!turn.TypeError.empty()) logging::Println("GetActionType Error:", turn.TypeError);
  const TurnIn in{ct, board, turn};
  for (const Entry& e : handlers) {
    if (turn.Type == e.type) {
      // The pointer difference is the table index: "vote_round" is counted as 2. Types not in the
      // table are counted under kTurnTypes.size().
      metrics::move(static_cast<std::size_t>(&e - handlers));
      logging::Printf("Gameplayer ClientTurn:%s", turn.Type);
      (this->*e.handle)(in);
      return;
    }
  }
  metrics::move(metrics::kTurnTypes.size());
  onOther(in);
}

void GamePlayer::onMove(const TurnIn& t) {
  const std::string a = lexado::MarshalActions(game_.DoMove(t.board, t.turn, gameLog));
  logging::Println("move_piece: Work =", a);
  std::string msg = R"({"type":"do_moves","Actions":)" + a + "}";
  out_.toAll(msg);
  // Board -1 marks a line the server wrote; the text is moved only after toAll has read it.
  record([&] { return GameMoveMsg(-1, std::move(msg)); });
  recordStore("sync");
}

// A refused request is answered to its sender alone and leaves no move line, while a result goes
// to both clients and is recorded. The state is stored either way.
void GamePlayer::onResultRequest(const TurnIn& t) {
  auto r = game_.DoResultRequest(gameLog);
  if (!r.err.empty()) {
    std::string msg = R"({"type":"end_round","Error":)";
    jsonio::appendString(msg, r.err);
    msg += "}";
    out_.toSender(msg, t.ct.client);
    logging::Println("Request_Result ERROR:", r.err);
  } else {
    std::string msg = R"({"type":"end_round","Result":)" + r.result.MarshalJSON() + "}";
    out_.toAll(msg);
    record([&] { return GameMoveMsg(-1, std::move(msg)); });
    logging::Println("Punkte:", r.result.Total, "Bonus:", r.result.Bonus);
  }
  recordStore("sync");
}

void GamePlayer::onVote(const TurnIn& t) {
  auto v = game_.DoVoteRound(t.board, t.turn, gameLog);
  std::string msg;
  if (v.result) {
    const auto& res = v.result;
    logging::Println("VOTE result:", res);
    // Index 0 or 1 picks the player's name; any other index, such as -1, records words and points
    // under an empty user.
    const std::string user = (res->Idx == 0 || res->Idx == 1) ? Clients[res->Idx] : "";
    std::vector<std::string> words;
    for (const auto& w : res->Words) words.push_back(lexado::UpperText(w.Word));
    logging::Println("VOTE Storing:", textList(words), user);
    record([&] { return GameWordsMsg(std::move(words), user); });
    logging::Println("Punkte:", res->Total, "Bonus:", res->Bonus);
    record([&] { return GamePointsMsg(user, res->Total); });
    msg = game_.NewSyncMessage("sync_round").msg;
  } else {
    msg = R"({"type":"reject_round"})";
  }
  out_.toAll(msg);
  // Here the client's own turn is recorded under its board, not the server's answer under -1.
  record([&] { return GameMoveMsg(t.board, t.ct.Turndata); });
  // An accepted vote stores the very "sync_round" message the clients got; a rejected one stores a
  // fresh "sync" state, since "reject_round" carries none.
  record([&] { return GameStoreMsg(true, v.result ? std::move(msg) : game_.NewSyncMessage("sync").msg); });
}

// Points of 120 and 95 go out as "Points":[120,95]. The recording stays open; DONE is what ends
// it.
void GamePlayer::onRequestEnd(const TurnIn&) {
  const auto points = game_.DoRequestEnd();
  std::string msg = R"({"type":"endGame","Points":[)" + std::to_string(points[0]) + "," +
                    std::to_string(points[1]) + "]}";
  out_.toAll(msg);
  record([&] { return GameMoveMsg(-1, std::move(msg)); });
  logging::Println("Endstand", pointsText(points));
}

void GamePlayer::onEndGame(const TurnIn& t) { out_.toPartner(t.ct.Turndata, t.ct.client.get()); }

void GamePlayer::onRestart(const TurnIn& t) {
  out_.toPartner(t.ct.Turndata, t.ct.client.get());
  // The end item must be built before game_ is replaced, as it holds the old game's final state.
  // The new start must follow it at once: an end clears the id that items are written under, and
  // the start sets it again.
  record([&] {
    auto old = game_.NewSyncMessage("sync");
    return GameEndMsg(old.restartable, old.msg);
  });
  game_ = lexado::NewGame(Clients);
  record([&] { return GameStartMsg(Gameid, namesOf(Clients)); });
  std::string m = game_.NewSyncMessage("init").msg;
  out_.toAll(m);
  record([&] { return GameMoveMsg(-1, std::move(m)); });
}

void GamePlayer::onOther(const TurnIn& t) {
  logging::Println("Gameplayer default: send message :", t.ct.Turndata, " to other clients!");
  out_.toPartner(t.ct.Turndata, t.ct.client.get());
}

asio::awaitable<std::unique_ptr<GamePlayer>> startGamePlayer(GameOutput& out, std::array<std::string, 2> names,
                                                            std::string gameid,
                                                            std::function<bool(const std::string&)> claim,
                                                            DrawGameId draw) {
  lexado::Game game = lexado::NewGame(names);
  if (!gameid.empty()) {
    std::string gid = gameid;
    std::string status = co_await recording().gameStatus(std::move(gid));
    logging::Println("Game Read: (", gameid, "):", status);
    // With no stored status the fresh deal above stands and is played under the given id.
    if (!status.empty()) game.SetGame(status, gameLog);
  } else {
    gameid = co_await newGameId(claim, draw);
  }
  auto ex = co_await asio::this_coro::executor;
  // Null when nothing is recorded, which GamePlayer accepts. The executor is the one this
  // coroutine runs on.
  auto prot = recording().open(ex);
  logging::Println("Started game protocoler");
  auto gp = std::make_unique<GamePlayer>(out, std::move(gameid), std::move(names), std::move(game), std::move(prot));
  logging::Println("Started game player!");
  // The clients get their "init" message here, before the caller holds the player, so `out` must
  // be ready to send by then.
  gp->serverTurn(INIT);
  co_return gp;
}

}  // namespace server
