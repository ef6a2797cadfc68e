#include "server/GameProtocol.h"

#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>

#include "jsonio/jsonio.h"
#include "logging/Logger.h"
#include "server/Messages.h"
#include "server/Tasks.h"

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

struct SizeOf {
  std::size_t operator()(const std::monostate&) const { return 0; }
  std::size_t operator()(const GameStart& r) const { return r.Gameid.size() + listSize(r.Clients); }
  std::size_t operator()(const GameEnd& r) const { return r.Status.size(); }
  std::size_t operator()(const GameMove& r) const { return r.Action.size(); }
  std::size_t operator()(const GamePoints& r) const { return r.User.size(); }
  std::size_t operator()(const GameWords& r) const { return r.User.size() + listSize(r.Words); }
  static std::size_t listSize(const std::vector<std::string>& v) {
    std::size_t n = 0;
    for (const auto& s : v) n += s.size() + sizeof(std::string);
    return n;
  }
};

// What the database side knows of one game: the id its items go to, set by
// its start and cleared by its end. Touched on the database thread only.
struct Written {
  std::string protid;
  std::array<std::string, 2> clients;
  std::string names() const { return textList({clients[0], clients[1]}); }
};

void decodeFailed(const ProtocolItem& item) { logging::Println("ERROR: Failed to decode:", item.Message()); }

// Writes one item and logs the outcome, on the database thread.
void write(sqlite3* db, Written& w, const ProtocolItem& item) {
  switch (item.Prottype) {
    case GAMESTART: {
      const auto* p = std::get_if<GameStart>(&item.Record);
      if (!p) return decodeFailed(item);
      const auto& r = *p;
      w.protid = r.Gameid;
      w.clients = {r.Clients.size() > 0 ? r.Clients[0] : "", r.Clients.size() > 1 ? r.Clients[1] : ""};
      logging::Println("GameProtocol : ", w.protid, w.names());
      std::string got = protocoldb::InsertGameSync(db, w.protid, {w.clients[0], w.clients[1]});
      if (got == w.protid) {
        logging::Println("Opened protocol :", w.protid, "for users:", w.names());
      } else {
        logging::Println("ERROR: Failed to open protocol for game:", w.protid);
      }
      return;
    }
    case GAMEEND:
    case GAMESTORE: {
      const auto* p = std::get_if<GameEnd>(&item.Record);
      if (!p) return decodeFailed(item);
      const auto& r = *p;
      std::string got = protocoldb::SetGameEndStatusSync(db, w.protid, r.Restartable, r.Status);
      if (got != w.protid) {
        logging::Println("ERROR: Failed to close protocol for game:", w.protid);
      } else if (item.Prottype == GAMESTORE) {
        logging::Println("Stored game for protid :", w.protid, "for users:", w.names());
      } else {
        logging::Println("Closed protocol :", w.protid, "for users:", w.names());
        w.protid.clear();
        w.clients = {};
      }
      return;
    }
    case GAMEMOVE: {
      const auto* p = std::get_if<GameMove>(&item.Record);
      if (!p) return decodeFailed(item);
      const auto& r = *p;
      std::int64_t line = protocoldb::InsertProtLineSync(db, w.protid, r.Board, r.Action);
      if (line < 0) {
        logging::Println("ERROR: Failed to insert protocol line. Board:", r.Board, "(", r.Action, ")");
      } else {
        logging::Println("Written protocol for board:", r.Board, "Action:", r.Action);
      }
      return;
    }
    case GAMEPOINTS: {
      const auto* p = std::get_if<GamePoints>(&item.Record);
      if (!p) return decodeFailed(item);
      const auto& r = *p;
      auto [name, total] = protocoldb::UpdateGamePointsSync(db, w.protid, r.User, static_cast<int>(r.Points));
      if (name == r.User) {
        logging::Println("Written points for user:", name, "New Points:", total);
      } else {
        logging::Println("ERROR: Failed to write points for user:", r.User, "(", r.Points, ")");
      }
      return;
    }
    case GAMEWORDS: {
      const auto* p = std::get_if<GameWords>(&item.Record);
      if (!p) return decodeFailed(item);
      const auto& r = *p;
      for (const auto& word : r.Words) {
        auto [got, count] = protocoldb::InsertWordSync(db, word, r.User);
        if (count > 0) {
          logging::Println("Written word :", word, "(", count, ")");
        } else {
          logging::Println("ERROR: Failed to insert word:", word, "for user:", r.User);
        }
      }
      return;
    }
    default:
      return;  // an unknown kind is taken and ignored
  }
}

class DatabaseSink;

// One game's items, posted to the database thread in order, and a
// heartbeat line when the game has been quiet for a while.
class DatabaseGame : public GameProtocol {
 public:
  DatabaseGame(DatabaseSink& sink, const asio::any_io_executor& ex)
      : sink_(sink), written_(std::make_shared<Written>()), beat_(std::make_shared<Beat>(ex)) {
    beat_->start();
  }
  ~DatabaseGame() override { close(); }

  void put(ProtocolItem item) override;
  void close() override { beat_->stop(); }

 private:
  using Clock = asio::steady_timer::clock_type;

  // The heartbeat lives apart: its timer's handler may outlive the game.
  struct Beat : std::enable_shared_from_this<Beat> {
    explicit Beat(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    Clock::time_point due;
    bool stopped = false;
    std::function<void()> onDue;

    // Moving the due time is enough: the timer looks at it when it fires,
    // so an item costs no timer operation.
    void rearm() { due = Clock::now() + heartbeatPeriod; }
    void start() {
      rearm();
      wait();
    }
    void wait() {
      timer.expires_at(due);
      timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec || self->stopped) return;
        if (Clock::now() >= self->due) {
          self->rearm();
          if (self->onDue) self->onDue();
        }
        self->wait();
      });
    }
    void stop() {
      if (stopped) return;
      stopped = true;
      onDue = nullptr;
      timer.cancel();
    }
  };

  void post(ProtocolItem item, bool ownTransaction);

  DatabaseSink& sink_;
  std::shared_ptr<Written> written_;
  std::shared_ptr<Beat> beat_;
  friend class DatabaseSink;
};

class DatabaseSink : public RecordSink {
 public:
  explicit DatabaseSink(std::size_t bound) : bound_(bound) {}

  std::unique_ptr<GameProtocol> open(const asio::any_io_executor& ex) override {
    auto g = std::make_unique<DatabaseGame>(*this, ex);
    // The game outlives no heartbeat: close() clears this before the game goes.
    g->beat_->onDue = [game = g.get()] {
      ProtocolItem beat = GameMoveMsg(-1, "Heartbeat");
      game->post(std::move(beat), false);
    };
    return g;
  }

  asio::awaitable<bool> gameExists(std::string gameid) override {
    co_return co_await protocoldb::GameExists(std::move(gameid));
  }
  asio::awaitable<std::string> gameStatus(std::string gameid) override {
    co_return co_await protocoldb::GetGameStatus(std::move(gameid));
  }
  asio::awaitable<int> userBoard(std::string gameid, std::string user) override {
    co_return co_await protocoldb::GetUserBoard(std::move(gameid), std::move(user));
  }
  asio::awaitable<std::vector<protocoldb::GameInfo>> userGames(std::string start, std::string end,
                                                               std::string user) override {
    co_return co_await protocoldb::GetUserGames(std::move(start), std::move(end), std::move(user), true);
  }

  bool full() const override { return queued_->load(std::memory_order_relaxed) > bound_; }

  asio::awaitable<void> room() override {
    if (!full()) co_return;
    if (!waiting_) {
      waiting_ = true;
      logging::Println("Recording:", queued_->load() >> 20,
                       "MB of game records wait for the database; games wait until it takes them.");
    }
    // Polled: only a database that has fallen far behind gets here.
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (queued_->load(std::memory_order_relaxed) > bound_ / 2) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(tuple_awaitable);
    }
    if (waiting_) {
      waiting_ = false;
      logging::Println("Recording: the database has caught up; games go on.");
    }
  }

  // The count is shared with the jobs, which may finish after the sink
  // has been replaced.
  std::shared_ptr<std::atomic<std::size_t>> queued_ = std::make_shared<std::atomic<std::size_t>>(0);

 private:
  std::size_t bound_;
  bool waiting_ = false;
};

void DatabaseGame::put(ProtocolItem item) {
  beat_->rearm();
  const bool own = item.Prottype == GAMESTART;  // opens a transaction of its own
  post(std::move(item), own);
}

void DatabaseGame::post(ProtocolItem item, bool ownTransaction) {
  const std::size_t size = item.size();
  auto queued = sink_.queued_;
  queued->fetch_add(size, std::memory_order_relaxed);
  bool posted = protocoldb::Post(
      beat_->timer.get_executor(),
      [w = written_, item = std::move(item), queued, size](sqlite3* db) {
        write(db, *w, item);
        queued->fetch_sub(size, std::memory_order_relaxed);
      },
      ownTransaction);
  if (!posted) queued->fetch_sub(size, std::memory_order_relaxed);
}

class NoRecording : public RecordSink {
 public:
  std::unique_ptr<GameProtocol> open(const asio::any_io_executor&) override { return nullptr; }
  asio::awaitable<bool> gameExists(std::string) override { co_return false; }
  asio::awaitable<std::string> gameStatus(std::string) override { co_return std::string(); }
  asio::awaitable<int> userBoard(std::string, std::string) override { co_return -1; }
  asio::awaitable<std::vector<protocoldb::GameInfo>> userGames(std::string, std::string, std::string) override {
    co_return std::vector<protocoldb::GameInfo>{};
  }
};

std::unique_ptr<RecordSink>& current() {
  static std::unique_ptr<RecordSink> sink = std::make_unique<NoRecording>();
  return sink;
}

}  // namespace

asio::awaitable<void> RecordSink::room() { co_return; }

std::string ProtocolItem::Message() const {
  std::string out;
  std::visit(MessageWriter{out}, Record);
  return out;
}

std::size_t ProtocolItem::size() const { return sizeof(ProtocolItem) + std::visit(SizeOf{}, Record); }

ProtocolItem GameStartMsg(const std::string& gameid, const std::vector<std::string>& clients) {
  return {GAMESTART, GameStart{gameid, clients}};
}
ProtocolItem GameEndMsg(bool restartable, const std::string& status) {
  return {GAMEEND, GameEnd{restartable, status}};
}
ProtocolItem GameStoreMsg(bool restartable, std::string status) {
  return {GAMESTORE, GameEnd{restartable, std::move(status)}};
}
ProtocolItem GameMoveMsg(int board, std::string action) { return {GAMEMOVE, GameMove{board, std::move(action)}}; }
ProtocolItem GamePointsMsg(const std::string& user, std::int64_t points) {
  return {GAMEPOINTS, GamePoints{user, points}};
}
ProtocolItem GameWordsMsg(std::vector<std::string> words, const std::string& user) {
  return {GAMEWORDS, GameWords{std::move(words), user}};
}

RecordSink& recording() { return *current(); }
void useDatabaseRecording(std::size_t bound) { current() = std::make_unique<DatabaseSink>(bound); }
void useNoRecording() { current() = std::make_unique<NoRecording>(); }

void setHeartbeatPeriod(std::chrono::milliseconds period) { heartbeatPeriod = period; }

}  // namespace server
