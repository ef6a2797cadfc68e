#include "server/GameProtocol.h"

#include "protocoldb/engine.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <algorithm>
#include <atomic>
#include <iterator>
#include <utility>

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

void decodeFailed(const ProtocolItem& item) { logging::Println("ERROR: Failed to decode:", item.Message()); }

// The game an item belongs to: the id its start set (empty after its end)
// and the names for log lines. Fixed when the item is put, so that an item
// run again (a shared transaction that failed) writes where it did at first.
struct Written {
  std::string protid;
  std::array<std::string, 2> clients;
  std::string names() const { return textList({clients[0], clients[1]}); }
};

struct Pending {
  std::shared_ptr<const Written> w;
  ProtocolItem item;
  // A later store of the same game in the same transaction replaces this
  // one: only its log line is written.
  bool superseded = false;
};

// Writes one item and logs the outcome, on the database thread: at once on
// SQLite, once its group has committed on PostgreSQL. The callbacks keep
// the item alive through its batch, which outlives the group.
void write(protocoldb::Engine& e, const Pending& p) {
  const Written& w = *p.w;
  const ProtocolItem& item = p.item;
  switch (item.Prottype) {
    case GAMESTART: {
      const auto* r = std::get_if<GameStart>(&item.Record);
      if (!r) return decodeFailed(item);
      logging::Println("GameProtocol : ", w.protid, w.names());
      e.insertGame(w.protid, {w.clients[0], w.clients[1]}, [&w](std::string got) {
        if (got == w.protid) {
          logging::Println("Opened protocol :", w.protid, "for users:", w.names());
        } else {
          logging::Println("ERROR: Failed to open protocol for game:", w.protid);
        }
      });
      return;
    }
    case GAMEEND:
    case GAMESTORE: {
      const auto* r = std::get_if<GameEnd>(&item.Record);
      if (!r) return decodeFailed(item);
      auto report = [&w, kind = item.Prottype](std::string got) {
        if (got != w.protid) {
          logging::Println("ERROR: Failed to close protocol for game:", w.protid);
        } else if (kind == GAMESTORE) {
          logging::Println("Stored game for protid :", w.protid, "for users:", w.names());
        } else {
          logging::Println("Closed protocol :", w.protid, "for users:", w.names());
        }
      };
      if (p.superseded) report(w.protid);
      else e.setGameEndStatus(w.protid, r->Restartable, r->Status, report);
      return;
    }
    case GAMEMOVE: {
      const auto* r = std::get_if<GameMove>(&item.Record);
      if (!r) return decodeFailed(item);
      e.insertProtLine(w.protid, r->Board, r->Action, [r](std::int64_t line) {
        if (line < 0) {
          logging::Println("ERROR: Failed to insert protocol line. Board:", r->Board, "(", r->Action, ")");
        } else {
          logging::Println("Written protocol for board:", r->Board, "Action:", r->Action);
        }
      });
      return;
    }
    case GAMEPOINTS: {
      const auto* r = std::get_if<GamePoints>(&item.Record);
      if (!r) return decodeFailed(item);
      e.updateGamePoints(w.protid, r->User, static_cast<int>(r->Points), [r](std::pair<std::string, int> got) {
        if (got.first == r->User) {
          logging::Println("Written points for user:", got.first, "New Points:", got.second);
        } else {
          logging::Println("ERROR: Failed to write points for user:", r->User, "(", r->Points, ")");
        }
      });
      return;
    }
    case GAMEWORDS: {
      const auto* r = std::get_if<GameWords>(&item.Record);
      if (!r) return decodeFailed(item);
      for (const auto& word : r->Words) {
        e.insertWord(word, r->User, [&word, r](std::pair<std::string, int> got) {
          if (got.second > 0) {
            logging::Println("Written word :", word, "(", got.second, ")");
          } else {
            logging::Println("ERROR: Failed to insert word:", word, "for user:", r->User);
          }
        });
      }
      return;
    }
    default:
      return;  // an unknown kind is taken and ignored
  }
}

// Marks the stores that a later store of the same game replaces. A start or
// an end in between keeps the earlier one: each is a state of its own.
void markSuperseded(std::vector<Pending>& batch) {
  std::vector<const Written*> storedLater;  // games with a store further on
  for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
    const Written* w = it->w.get();
    const bool later = std::find(storedLater.begin(), storedLater.end(), w) != storedLater.end();
    switch (it->item.Prottype) {
      case GAMESTORE:
        if (later) it->superseded = true;
        else storedLater.push_back(w);
        break;
      case GAMEEND:
      case GAMESTART:
        if (later) storedLater.erase(std::find(storedLater.begin(), storedLater.end(), w));
        break;
      default:
        break;
    }
  }
}

// Items put during one round of the loop, handed to the database thread as
// one operation when the round is over: one lock and one wake-up for all.
struct Round : std::enable_shared_from_this<Round> {
  std::vector<Pending> items;
  std::shared_ptr<std::atomic<std::size_t>> queued;
  asio::any_io_executor ex;

  void add(Pending p) {
    queued->fetch_add(p.item.size(), std::memory_order_relaxed);
    if (items.empty()) asio::post(ex, [r = shared_from_this()] { r->hand(); });
    items.push_back(std::move(p));
  }

  // A start opens a transaction of its own, so it goes alone; the items
  // between starts share the database thread's transaction.
  void hand() {
    std::vector<Pending> all = std::move(items);
    items = {};
    std::size_t from = 0;
    for (std::size_t i = 0; i <= all.size(); ++i) {
      if (i < all.size() && all[i].item.Prottype != GAMESTART) continue;
      if (i > from) postRun(std::vector<Pending>(std::make_move_iterator(all.begin() + from),
                                                 std::make_move_iterator(all.begin() + i)),
                            false);
      if (i < all.size()) postRun({std::move(all[i])}, true);
      from = i + 1;
    }
  }

  void postRun(std::vector<Pending> run, bool own) {
    std::size_t size = 0;
    for (const auto& p : run) size += p.item.size();
    markSuperseded(run);
    auto batch = std::make_shared<std::vector<Pending>>(std::move(run));
    // A run may be repeated (a shared transaction that failed, a lost
    // connection); the queue lets go of its bytes once.
    auto counted = std::make_shared<bool>(false);
    bool posted = protocoldb::Post(
        ex,
        [batch, q = queued, size, counted](protocoldb::Engine& e) {
          for (const auto& p : *batch) write(e, p);
          if (!std::exchange(*counted, true)) q->fetch_sub(size, std::memory_order_relaxed);
        },
        own);
    if (!posted) queued->fetch_sub(size, std::memory_order_relaxed);
  }
};

class DatabaseSink;

// One game's items, in order, and a heartbeat line when the game has been
// quiet for a while.
class DatabaseGame : public GameProtocol {
 public:
  DatabaseGame(std::shared_ptr<Round> round, const asio::any_io_executor& ex)
      : round_(std::move(round)), written_(std::make_shared<Written>()), beat_(std::make_shared<Beat>(ex)) {
    beat_->start();
  }
  ~DatabaseGame() override { close(); }

  void put(ProtocolItem item) override {
    beat_->rearm();
    add(std::move(item));
  }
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

  // A start names the game for the items after it, an end for none.
  void add(ProtocolItem item) {
    if (item.Prottype == GAMESTART) {
      if (const auto* r = std::get_if<GameStart>(&item.Record)) {
        auto w = std::make_shared<Written>();
        w->protid = r->Gameid;
        w->clients = {r->Clients.size() > 0 ? r->Clients[0] : "", r->Clients.size() > 1 ? r->Clients[1] : ""};
        written_ = std::move(w);
      }
    }
    auto w = written_;
    const bool ends = item.Prottype == GAMEEND && std::holds_alternative<GameEnd>(item.Record);
    round_->add(Pending{std::move(w), std::move(item)});
    if (ends) written_ = std::make_shared<Written>();
  }

  std::shared_ptr<Round> round_;
  std::shared_ptr<const Written> written_;
  std::shared_ptr<Beat> beat_;
  friend class DatabaseSink;
};

class DatabaseSink : public RecordSink {
 public:
  explicit DatabaseSink(std::size_t bound) : bound_(bound) {}

  std::unique_ptr<GameProtocol> open(const asio::any_io_executor& ex) override {
    if (!round_ || round_->ex != ex) {
      round_ = std::make_shared<Round>();
      round_->queued = queued_;
      round_->ex = ex;
    }
    auto g = std::make_unique<DatabaseGame>(round_, ex);
    // The game outlives no heartbeat: close() clears this before the game goes.
    g->beat_->onDue = [game = g.get()] { game->add(GameMoveMsg(-1, "Heartbeat")); };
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

 private:
  // Shared with the runs, which may finish after the sink has been replaced.
  std::shared_ptr<std::atomic<std::size_t>> queued_ = std::make_shared<std::atomic<std::size_t>>(0);
  // One per loop; kept by every game and by a hand-over on its way.
  std::shared_ptr<Round> round_;
  std::size_t bound_;
  bool waiting_ = false;
};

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
