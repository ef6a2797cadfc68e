#include "server/GameProtocol.h"

#include <boost/asio/steady_timer.hpp>

#include <array>

#include "jsonio/jsonio.h"
#include "logging/Logger.h"
#include "protocoldb/protocoldb.h"
#include "server/Config.h"
#include "server/Messages.h"

namespace server {

namespace {

std::chrono::milliseconds heartbeatPeriod = std::chrono::minutes(PROTOCOLTIMEOUT);

void writeList(jsonio::Writer& w, const std::vector<std::string>& items) {
  if (items.empty()) {
    w.null();
    return;
  }
  w.beginArray();
  for (const auto& s : items) w.string(s);
  w.endArray();
}

struct MessageWriter {
  std::string& out;
  void operator()(const std::monostate&) {}
  void operator()(const GameStart& r) {
    jsonio::Writer w(out);
    w.beginObject().key("Gameid").string(r.Gameid).key("Clients");
    writeList(w, r.Clients);
    w.endObject();
  }
  void operator()(const GameEnd& r) {
    jsonio::Writer(out).beginObject().key("Restartable").boolean(r.Restartable).key("Status").string(r.Status).endObject();
  }
  void operator()(const GameMove& r) {
    jsonio::Writer(out).beginObject().key("Board").integer(r.Board).key("Action").string(r.Action).endObject();
  }
  void operator()(const GamePoints& r) {
    jsonio::Writer(out).beginObject().key("User").string(r.User).key("Points").integer(r.Points).endObject();
  }
  void operator()(const GameWords& r) {
    jsonio::Writer w(out);
    w.beginObject().key("Words");
    writeList(w, r.Words);
    w.key("User").string(r.User).endObject();
  }
};

using Clock = asio::steady_timer::clock_type;

class Protocoller : public std::enable_shared_from_this<Protocoller> {
 public:
  explicit Protocoller(const asio::any_io_executor& ex) : queue(std::make_shared<ProtQueue>(ex)), timer_(ex) {}

  std::shared_ptr<ProtQueue> queue;

  asio::awaitable<void> run() {
    TaskCount counted;
    auto self = shared_from_this();
    logging::Println("Started game protocoler");
    rearm();
    spawn(timer_.get_executor(), heartbeat());
    for (;;) {
      auto in = co_await queue->receive();
      if (!in) break;
      if (auto* item = std::get_if<ProtocolItem>(&*in)) {
        co_await handle(*item);
        rearm();
      } else if (Clock::now() >= due_) {
        if (config.Protocolling) {
          std::string id = protid_;
          co_await protocoldb::InsertProtLine(std::move(id), -1, "Heartbeat");
        }
        rearm();
      }
    }
    stopped_ = true;
    timer_.cancel();
  }

 private:
  // Moving the due time is enough: the heartbeat task looks at it whenever
  // its timer fires, so an item costs no timer operation.
  void rearm() { due_ = Clock::now() + heartbeatPeriod; }

  asio::awaitable<void> heartbeat() {
    auto self = shared_from_this();
    while (!stopped_) {
      timer_.expires_at(due_);
      co_await timer_.async_wait(tuple_awaitable);
      if (stopped_) break;
      if (Clock::now() < due_) continue;
      ProtInput beat{Heartbeat{}};
      if (!co_await queue->send(std::move(beat))) break;
      // Not again before the protocoller has taken this one and moved due_.
    }
  }

  std::string names() const { return textList({clients_[0], clients_[1]}); }

  static void decodeFailed(const ProtocolItem& item) {
    logging::Println("ERROR: Failed to decode:", item.Message());
  }

  asio::awaitable<void> handle(const ProtocolItem& item) {
    switch (item.Prottype) {
      case GAMESTART: {
        auto* r = std::get_if<GameStart>(&item.Record);
        if (!r) co_return decodeFailed(item);
        if (!config.Protocolling) co_return;
        protid_ = r->Gameid;
        clients_ = {r->Clients.size() > 0 ? r->Clients[0] : "", r->Clients.size() > 1 ? r->Clients[1] : ""};
        logging::Println("GameProtocol : ", protid_, names());
        std::string id = protid_;
        std::vector<std::string> users{clients_[0], clients_[1]};
        std::string got = co_await protocoldb::InsertGame(std::move(id), std::move(users));
        if (got == protid_) {
          logging::Println("Opened protocol :", protid_, "for users:", names());
        } else {
          logging::Println("ERROR: Failed to open protocol for game:", protid_);
        }
        co_return;
      }
      case GAMEEND:
      case GAMESTORE: {
        if (!config.Protocolling) co_return;
        auto* r = std::get_if<GameEnd>(&item.Record);
        if (!r) co_return decodeFailed(item);
        std::string id = protid_;
        std::string status = r->Status;
        std::string got = co_await protocoldb::SetGameEndStatus(std::move(id), r->Restartable, std::move(status));
        if (got != protid_) {
          logging::Println("ERROR: Failed to close protocol for game:", protid_);
        } else if (item.Prottype == GAMESTORE) {
          logging::Println("Stored game for protid :", protid_, "for users:", names());
        } else {
          logging::Println("Closed protocol :", protid_, "for users:", names());
          protid_.clear();
          clients_ = {};
        }
        co_return;
      }
      case GAMEMOVE: {
        if (!config.Protocolling) co_return;
        auto* r = std::get_if<GameMove>(&item.Record);
        if (!r) co_return decodeFailed(item);
        std::string id = protid_;
        std::string action = r->Action;
        std::int64_t line = co_await protocoldb::InsertProtLine(std::move(id), r->Board, std::move(action));
        if (line < 0) {
          logging::Println("ERROR: Failed to insert protocol line. Board:", r->Board, "(", r->Action, ")");
        } else {
          logging::Println("Written protocol for board:", r->Board, "Action:", r->Action);
        }
        co_return;
      }
      case GAMEPOINTS: {
        if (!config.Protocolling) co_return;
        auto* r = std::get_if<GamePoints>(&item.Record);
        if (!r) co_return decodeFailed(item);
        std::string id = protid_;
        std::string user = r->User;
        auto [name, total] =
            co_await protocoldb::UpdateGamePoints(std::move(id), std::move(user), static_cast<int>(r->Points));
        if (name == r->User) {
          logging::Println("Written points for user:", name, "New Points:", total);
        } else {
          logging::Println("ERROR: Failed to write points for user:", r->User, "(", r->Points, ")");
        }
        co_return;
      }
      case GAMEWORDS: {
        if (!config.Protocolling) co_return;
        auto* r = std::get_if<GameWords>(&item.Record);
        if (!r) co_return decodeFailed(item);
        for (const auto& w : r->Words) {
          std::string word = w;
          std::string user = r->User;
          auto [got, count] = co_await protocoldb::InsertWord(std::move(word), std::move(user));
          if (count > 0) {
            logging::Println("Written word :", w, "(", count, ")");
          } else {
            logging::Println("ERROR: Failed to insert word:", w, "for user:", r->User);
          }
        }
        co_return;
      }
      default:
        co_return;  // an unknown kind is taken and ignored
    }
  }

  asio::steady_timer timer_;
  Clock::time_point due_;
  bool stopped_ = false;
  std::string protid_;
  std::array<std::string, 2> clients_;
};

}  // namespace

std::string ProtocolItem::Message() const {
  std::string out;
  std::visit(MessageWriter{out}, Record);
  return out;
}

ProtocolItem GameStartMsg(const std::string& gameid, const std::vector<std::string>& clients) {
  return {GAMESTART, GameStart{gameid, clients}};
}
ProtocolItem GameEndMsg(bool restartable, const std::string& status) {
  return {GAMEEND, GameEnd{restartable, status}};
}
ProtocolItem GameStoreMsg(bool restartable, const std::string& status) {
  return {GAMESTORE, GameEnd{restartable, status}};
}
ProtocolItem GameMoveMsg(int board, const std::string& action) { return {GAMEMOVE, GameMove{board, action}}; }
ProtocolItem GamePointsMsg(const std::string& user, std::int64_t points) {
  return {GAMEPOINTS, GamePoints{user, points}};
}
ProtocolItem GameWordsMsg(const std::vector<std::string>& words, const std::string& user) {
  return {GAMEWORDS, GameWords{words, user}};
}

std::shared_ptr<ProtQueue> StartGameProtocoller(const asio::any_io_executor& ex) {
  auto p = std::make_shared<Protocoller>(ex);
  spawn(ex, p->run());
  return p->queue;
}

void setHeartbeatPeriod(std::chrono::milliseconds period) { heartbeatPeriod = period; }

}  // namespace server
