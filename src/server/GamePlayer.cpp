#include "server/GamePlayer.h"

#include "jsonio/jsonio.h"
#include "logging/Logger.h"
#include "protocoldb/protocoldb.h"
#include "server/Config.h"
#include "server/Ids.h"
#include "server/Session.h"

namespace server {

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
// second).
asio::awaitable<std::string> newGameId() {
  static KeyClock keys;
  std::string id = keys.next();
  for (int tries = 0; config.Protocolling && tries < 1000; ++tries) {
    std::string candidate = id;
    if (!co_await protocoldb::GameExists(std::move(candidate))) break;
    id = keys.next();
  }
  co_return id;
}

std::string pointsText(const std::array<std::int64_t, 2>& p) {
  return "[" + std::to_string(p[0]) + " " + std::to_string(p[1]) + "]";
}

}  // namespace

GamePlayer::GamePlayer(std::shared_ptr<Session> sess, std::string gameid, std::array<std::string, 2> clients,
                       lexado::Game game, std::shared_ptr<ProtQueue> prot)
    : input(prot->executor()),
      Gameid(std::move(gameid)),
      Clients(std::move(clients)),
      sess_(std::move(sess)),
      game_(std::move(game)),
      prot_(std::move(prot)) {}

void GamePlayer::toAll(std::string_view msg) {
  if (sess_) sess_->sendTurn(msg, nullptr, true);
}

void GamePlayer::toPartner(std::string_view msg, const Client* sender) {
  if (sess_) sess_->sendTurn(msg, sender);
}

asio::awaitable<void> GamePlayer::record(ProtocolItem item) {
  // With recording off the protocoller drops every item unread: the hand-over
  // would cost two task switches a move for nothing.
  if (!config.Protocolling) co_return;
  ProtInput in{std::move(item)};
  co_await prot_->send(std::move(in));
}

asio::awaitable<void> GamePlayer::recordStore(const std::string& mtype) {
  if (!config.Protocolling) co_return;
  auto s = game_.NewSyncMessage(mtype);
  ProtocolItem item = GameStoreMsg(s.restartable, s.msg);
  co_await record(std::move(item));
}

asio::awaitable<void> GamePlayer::run() {
  TaskCount counted;
  auto self = shared_from_this();
  logging::Println("Started game player!");
  bool done = false;
  while (!done) {
    auto in = co_await input.receive();
    if (!in) break;
    if (auto* st = std::get_if<ServerTurn>(&*in)) {
      done = !co_await serverTurn(*st);
    } else {
      co_await clientTurn(std::get<ClientTurn>(*in));
    }
  }
  input.close();
  prot_->close();
  sess_.reset();
}

asio::awaitable<bool> GamePlayer::serverTurn(ServerTurn st) {
  logging::Println("Game Player got server turn:", String(st));
  switch (st) {
    case INIT:
      logging::Println("Gameplayer Clients", textList(names()));
      {
        ProtocolItem item = GameStartMsg(Gameid, names());
        co_await record(std::move(item));
      }
      [[fallthrough]];
    case SYNC: {
      auto s = game_.NewSyncMessage(String(st));
      toAll(s.msg);
      {
        ProtocolItem item = GameMoveMsg(-1, s.msg);
        co_await record(std::move(item));
      }
      {
        ProtocolItem item = GameStoreMsg(s.restartable, s.msg);
        co_await record(std::move(item));
      }
      break;
    }
    case STOR:
      {
        std::string type = "sync";
        co_await recordStore(type);
      }
      break;
    case DONE: {
      auto s = game_.NewSyncMessage("sync");
      {
        ProtocolItem item = GameEndMsg(s.restartable, s.msg);
        co_await record(std::move(item));
      }
      prot_->close();
      logging::Println("Game Player ended game!");
      co_return false;
    }
    default:
      logging::Println("Gameplayer Server Channel: default action: do nothing!");
  }
  co_return true;
}

asio::awaitable<void> GamePlayer::clientTurn(const ClientTurn& ct) {
  const int board = ct.client->info ? ct.client->info->Board_Id : 0;
  logging::Println("Game Player got client turn:", board, ct.Turndata);
  const std::string type = lexado::GetActionType(ct.Turndata);
  const lexado::GameTurn turn{board, ct.Turndata};
  static const char* const known[] = {"move_piece", "request_result", "vote_round",
                                      "requestEnd", "endGame",        "restartGame"};
  for (const char* k : known)
    if (type == k) logging::Output("Gameplayer ClientTurn:" + type);

  if (type == "move_piece") {
    const std::string a = lexado::MarshalActions(game_.DoMove(turn));
    logging::Println("move_piece: Work =", a);
    const std::string msg = R"({"type":"do_moves","Actions":)" + a + "}";
    toAll(msg);
    // The commonest turn: with recording off, not even the items are made.
    if (config.Protocolling) {
      {
        ProtocolItem item = GameMoveMsg(-1, msg);
        co_await record(std::move(item));
      }
      std::string sync = "sync";
      co_await recordStore(sync);
    }
  } else if (type == "request_result") {
    auto r = game_.DoResultRequest();
    if (!r.err.empty()) {
      std::string msg = R"({"type":"end_round","Error":)";
      jsonio::appendString(msg, r.err);
      msg += "}";
      if (sess_) sess_->sendAnswer(msg, ct.client);
      logging::Println("Request_Result ERROR:", r.err);
    } else {
      const std::string msg = R"({"type":"end_round","Result":)" + r.result.MarshalJSON() + "}";
      toAll(msg);
      {
        ProtocolItem item = GameMoveMsg(-1, msg);
        co_await record(std::move(item));
      }
      logging::Println("Punkte:", r.result.Total, "Bonus:", r.result.Bonus);
    }
    std::string sync = "sync";
    co_await recordStore(sync);
  } else if (type == "vote_round") {
    auto v = game_.DoVoteRound(turn);
    std::string msg;
    if (v.result) {
      const auto& res = v.result;
      logging::Println("VOTE result:", res);
      const std::string user = (res->Idx == 0 || res->Idx == 1) ? Clients[res->Idx] : "";
      std::vector<std::string> words;
      for (const auto& w : res->Words) words.push_back(lexado::UpperText(w.Word));
      logging::Println("VOTE Storing:", textList(words), user);
      {
        ProtocolItem item = GameWordsMsg(words, user);
        co_await record(std::move(item));
      }
      logging::Println("Punkte:", res->Total, "Bonus:", res->Bonus);
      {
        ProtocolItem item = GamePointsMsg(user, res->Total);
        co_await record(std::move(item));
      }
      msg = game_.NewSyncMessage("sync_round").msg;
    } else {
      msg = R"({"type":"reject_round"})";
    }
    toAll(msg);
    {
      ProtocolItem item = GameMoveMsg(board, ct.Turndata);
      co_await record(std::move(item));
    }
    {
      ProtocolItem item = GameStoreMsg(true, v.result ? msg : game_.NewSyncMessage("sync").msg);
      co_await record(std::move(item));
    }
  } else if (type == "requestEnd") {
    const auto points = game_.DoRequestEnd();
    const std::string msg = R"({"type":"endGame","Points":[)" + std::to_string(points[0]) + "," +
                            std::to_string(points[1]) + "]}";
    toAll(msg);
    {
      ProtocolItem item = GameMoveMsg(-1, msg);
      co_await record(std::move(item));
    }
    logging::Println("Endstand", pointsText(points));
  } else if (type == "endGame") {
    toPartner(ct.Turndata, ct.client.get());
  } else if (type == "restartGame") {
    toPartner(ct.Turndata, ct.client.get());
    auto old = game_.NewSyncMessage("sync");
    {
      ProtocolItem item = GameEndMsg(old.restartable, old.msg);
      co_await record(std::move(item));
    }
    game_ = lexado::NewGame(Clients);
    {
      ProtocolItem item = GameStartMsg(Gameid, names());
      co_await record(std::move(item));
    }
    const std::string m = game_.NewSyncMessage("init").msg;
    toAll(m);
    {
      ProtocolItem item = GameMoveMsg(-1, m);
      co_await record(std::move(item));
    }
  } else {
    logging::Println("Gameplayer default: send message :", ct.Turndata, " to other clients!");
    toPartner(ct.Turndata, ct.client.get());
  }
}

asio::awaitable<std::shared_ptr<GamePlayer>> startGamePlayer(std::shared_ptr<Session> sess) {
  std::array<std::string, 2> names{sess->clients[0] ? sess->clients[0]->name() : "",
                                   sess->clients[1] ? sess->clients[1]->name() : ""};
  lexado::Game game = lexado::NewGame(names);
  if (!sess->gameid.empty()) {
    std::string gid = sess->gameid;
    std::string status = co_await protocoldb::GetGameStatus(gid);
    logging::Println("Game Read: (", gid, "):", status);
    if (!status.empty()) game.SetGame(status);
  } else {
    sess->gameid = co_await newGameId();
  }
  auto ex = co_await asio::this_coro::executor;
  auto prot = StartGameProtocoller(ex);
  auto gp = std::make_shared<GamePlayer>(sess, sess->gameid, names, std::move(game), prot);
  spawn(ex, gp->run());
  GameInput init{INIT};
  co_await gp->input.send(std::move(init));
  co_return gp;
}

}  // namespace server
