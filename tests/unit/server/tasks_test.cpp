// The server's tasks in one event loop, without sockets: they end when asked,
// and the game player reports the course of a game in the order it happens.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "protocoldb/protocoldb.h"
#include "server/Config.h"
#include "server/GamePlayer.h"
#include "server/GameProtocol.h"
#include "server/Pool.h"
#include "server/Session.h"

using namespace server;
namespace asio = boost::asio;

namespace {

// Runs the loop until `body` has finished (or the loop ran dry).
template <class F>
void runLoop(asio::io_context& ioc, F body) {
  bool done = false;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    co_await body();
    done = true;
  }, asio::detached);
  ioc.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(done) << "the loop stopped before the test's coroutine finished";
}

TEST(Tasks, PoolEndsWhenItsMailboxCloses) {
  struct Case {
    const char* name;
    bool byStopItem;
  };
  for (Case c : {Case{"closed mailbox", false}, Case{"stop item", true}}) {
    asio::io_context ioc;
    auto pool = std::make_shared<Pool>(ioc.get_executor());
    bool ended = false;
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
      co_await pool->run();
      ended = true;
    }, asio::detached);
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
      if (c.byStopItem) {
        EXPECT_TRUE(co_await pool->sendStop());
      } else {
        pool->stop();
      }
    }, asio::detached);
    // run() returns only once nothing is left to do: a pool that kept
    // waiting would show here as a time-out.
    ioc.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(ended) << c.name;
    EXPECT_EQ(liveTasks(), 0) << c.name;
  }
}

// A seated client that only collects what it is sent.
class FakeClient : public Client {
 public:
  FakeClient(int id, const std::string& name, int board, const asio::any_io_executor& ex) : Client(id, ex) {
    JoinInfo ji;
    ji.Info.Name = name;
    ji.Board_Id = board;
    info = std::make_unique<JoinInfo>(ji);
  }
  void closeConn() override { closed = true; }
  std::vector<std::string> received() {
    std::vector<std::string> out;
    while (!send.empty()) out.push_back(send.pop());
    return out;
  }
  bool closed = false;
};


struct Recorded {
  int kind;
  std::string text;  // the record's JSON form
};

// A game's recording that keeps its items for the test.
class Captured : public GameProtocol {
 public:
  Captured(std::vector<Recorded>& items, bool& closed) : items_(items), closed_(closed) {}
  void put(ProtocolItem item) override { items_.push_back({item.Prottype, item.Message()}); }
  void close() override { closed_ = true; }

 private:
  std::vector<Recorded>& items_;
  bool& closed_;
};

using GameInput = std::variant<ServerTurn, ClientTurn>;

// A game player whose protocol items are read by the test itself, with
// recording off and on: the items and their order are the same either way.
class GameFixture : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    pool = std::make_shared<Pool>(ioc.get_executor());
    sess = newSession(pool->sessionSetup(), ioc.get_executor(), "20200101000000000", "1");
    a = std::make_shared<FakeClient>(1, "anna", 0, ioc.get_executor());
    b = std::make_shared<FakeClient>(2, "ben", 1, ioc.get_executor());
    sess->clients = {a, b};
    sess->state = 2;
    lexado::Game g = lexado::NewGame({"anna", "ben"});
    // A known position: anna moves first, with an A and an N in her store.
    g.Active = 0;
    g.First = true;
    g.Stores[0].fill(0);
    g.Stores[0][0] = 'A';
    g.Stores[0][1] = 'N';
    // Unrecorded, a game has no recording at all; it is told so by getting none.
    std::unique_ptr<GameProtocol> prot;
    if (GetParam()) prot = std::make_unique<Captured>(items, protClosed);
    player = std::make_unique<GamePlayer>(*sess, "20200101000000000", std::array<std::string, 2>{"anna", "ben"},
                                          std::move(g), std::move(prot));
  }

  // The player goes first: it closes its recording, which writes here.
  void TearDown() override { player.reset(); }

  // Hands each input to the game in turn; DONE closes the recording.
  void play(std::vector<GameInput> inputs) {
    for (auto& in : inputs) {
      if (auto* st = std::get_if<ServerTurn>(&in)) {
        // Unrecorded, the end of the game is what closing would have shown.
        if (!player->serverTurn(*st) && !GetParam()) protClosed = true;
      } else {
        player->clientTurn(std::get<ClientTurn>(in));
      }
    }
  }

  std::vector<int> kinds() const {
    std::vector<int> k;
    for (const auto& r : items) k.push_back(r.kind);
    return k;
  }

  asio::io_context ioc;
  std::shared_ptr<Pool> pool;
  std::shared_ptr<Session> sess;
  std::shared_ptr<FakeClient> a, b;
  std::unique_ptr<GamePlayer> player;
  std::vector<Recorded> items;
  bool protClosed = false;
};

TEST_P(GameFixture, ItemsFollowTheCourseOfTheGame) {
  auto by = [&](std::shared_ptr<FakeClient> c, std::string data) -> GameInput {
    return ClientTurn{c, std::move(data)};
  };
  const std::string layA = R"({"type":"move_piece","joker":"","from":[-1,0],"to":[7,7]})";
  const std::string layN = R"({"type":"move_piece","joker":"","from":[-1,1],"to":[7,8]})";
  const std::string refused = R"({"type":"move_piece","joker":"","from":[-1,17],"to":[7,9]})";
  play({
      GameInput{INIT},
      by(a, R"({"type":"request_result"})"),  // nothing laid: an error, to anna only
      by(a, layA),
      by(a, refused),
      by(b, R"({"type":"vote_round","vote":true})"),  // nothing waits for a vote
      by(a, layN),
      by(b, R"({"type":"request_result"})"),
      by(b, R"({"type":"vote_round","vote":false})"),
      by(a, R"({"type":"vote_round","vote":true})"),
      by(a, R"({"type":"requestEnd"})"),
      by(b, R"({"type":"endGame"})"),
      by(b, R"({"type":"Move_piece","n":1.50})"),
      GameInput{SYNC},
      GameInput{static_cast<ServerTurn>(3)},
      GameInput{STOR},
      by(b, R"({"type":"restartGame"})"),
      GameInput{DONE},
  });
  EXPECT_TRUE(protClosed);
  const std::vector<int> expected = {
      GAMESTART, GAMEMOVE, GAMESTORE,  // INIT
      GAMESTORE,                       // evaluation error
      GAMEMOVE,  GAMESTORE,            // move
      GAMEMOVE,  GAMESTORE,            // refused move
      GAMEMOVE,  GAMESTORE,            // vote without a result
      GAMEMOVE,  GAMESTORE,            // move
      GAMEMOVE,  GAMESTORE,            // evaluation
      GAMEMOVE,  GAMESTORE,            // rejected
      GAMEWORDS, GAMEPOINTS, GAMEMOVE, GAMESTORE,  // accepted
      GAMEMOVE,                        // requestEnd
                                       // endGame and an unknown type: nothing
      GAMEMOVE,  GAMESTORE,            // SYNC
                                       // 3: nothing
      GAMESTORE,                       // STOR
      GAMEEND,   GAMESTART, GAMEMOVE,  // restartGame
      GAMEEND,                         // DONE
  };
  if (!GetParam()) {
    // Unrecorded, the protocoller would only drop them: nothing is handed over.
    EXPECT_TRUE(items.empty()) << items.size();
  } else {
    ASSERT_EQ(kinds(), expected);

    EXPECT_EQ(items[0].text, R"({"Gameid":"20200101000000000","Clients":["anna","ben"]})");
    EXPECT_EQ(items[6].text, R"({"Board":-1,"Action":"{\"type\":\"do_moves\",\"Actions\":null}"})");
    // A vote is recorded as the voter's own turn, and its state as restartable.
    EXPECT_EQ(items[8].text, R"({"Board":1,"Action":"{\"type\":\"vote_round\",\"vote\":true}"})");
    EXPECT_EQ(items[9].text.rfind(R"({"Restartable":true,)", 0), 0u);
    EXPECT_EQ(items[16].text, R"({"Words":["AN"],"User":"anna"})");
    EXPECT_EQ(items[17].text.rfind(R"({"User":"anna","Points":)", 0), 0u);
    EXPECT_EQ(items[18].text, R"({"Board":0,"Action":"{\"type\":\"vote_round\",\"vote\":true}"})");
    EXPECT_NE(items[19].text.find(R"(\"type\":\"sync_round\")"), std::string::npos);
    EXPECT_EQ(items[25].text.rfind(R"({"Gameid":"20200101000000000",)", 0), 0u) << "a new deal keeps its id";
    // Every stored state is the whole game as a sync message.
    for (std::size_t i : {3u, 5u, 7u, 9u, 11u, 13u, 15u, 22u, 23u}) {
      EXPECT_EQ(items[i].text.rfind(R"({"Restartable":true,"Status":"{\"Boards\":)", 0), 0u) << i << items[i].text;
      EXPECT_NE(items[i].text.find(R"(\"type\":\"sync\"}"})"), std::string::npos) << i;
    }
  }

  // Who heard what: the evaluation error went to anna alone, the relayed
  // turns to the partner alone, the rest to both.
  auto ofA = a->received(), ofB = b->received();
  auto count = [](const std::vector<std::string>& v, const std::string& s) {
    int n = 0;
    for (const auto& m : v) n += m.find(s) != std::string::npos;
    return n;
  };
  EXPECT_EQ(count(ofA, R"("Error":")"), 1);
  EXPECT_EQ(count(ofB, R"("Error":")"), 0);
  EXPECT_EQ(count(ofA, R"({"event":"send","data":{"type":"endGame"}})"), 1);
  EXPECT_EQ(count(ofB, R"({"type":"endGame"})"), 0);
  EXPECT_EQ(count(ofA, R"({"event":"send","data":{"type":"Move_piece","n":1.50}})"), 1);
  EXPECT_EQ(count(ofA, R"({"event":"send","data":{"type":"restartGame"}})"), 1);
  EXPECT_EQ(count(ofB, R"("type":"restartGame")"), 0);
  for (const auto* v : {&ofA, &ofB}) {
    EXPECT_EQ(count(*v, R"({"event":"send","data":{"type":"reject_round"}})"), 2);
    EXPECT_EQ(count(*v, R"("type":"init"})"), 2);
    EXPECT_EQ(count(*v, R"("type":"sync"})"), 1);
    EXPECT_EQ(count(*v, R"("type":"sync_round"})"), 1);
    EXPECT_EQ(count(*v, R"({"event":"send","data":{"type":"endGame","Points":[)"), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Recording, GameFixture, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "On" : "Off"; });

// The protocoller against a real database file.
class ProtocollerDb : public testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("prottest" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    path = (dir / "p.sqlite").string();
  }
  void TearDown() override {
    protocoldb::StopDBProtocol();
    useNoRecording();
    setHeartbeatPeriod(std::chrono::minutes(PROTOCOLTIMEOUT));
    std::filesystem::remove_all(dir);
  }

  std::vector<std::string> column(const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<std::string> out;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  // Sends the items, pausing `gap` after the given one, then closes.
  void feed(const std::vector<ProtocolItem>& items, std::size_t pauseAfter, std::chrono::milliseconds gap) {
    asio::io_context ioc;
    runLoop(ioc, [&]() -> asio::awaitable<void> {
      auto q = recording().open(ioc.get_executor());
      asio::steady_timer t(ioc);
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (q) q->put(items[i]);
        if (i == pauseAfter) {
          t.expires_after(gap);
          co_await t.async_wait(tuple_awaitable);
        }
      }
      if (q) q->close();
      co_await protocoldb::Drain();
    });
    // Whatever the protocoller was still writing finishes before the check.
    ioc.restart();
    ioc.run_for(std::chrono::seconds(5));
    EXPECT_EQ(liveTasks(), 0);
  }

  std::filesystem::path dir;
  std::string path;
};

TEST_F(ProtocollerDb, WritesItemsInOrderAndBeatsWhileIdle) {
  ASSERT_EQ(protocoldb::StartDBProtocol(path, true), "");
  useDatabaseRecording();
  setHeartbeatPeriod(std::chrono::milliseconds(150));
  const std::string id = "20200101000000000";
  feed({GameStartMsg(id, {"anna", "ben"}), GameMoveMsg(-1, "first"), ProtocolItem{0, {}},
        GameWordsMsg({"HAUS", "ES"}, "anna"), GamePointsMsg("anna", 12), GameStoreMsg(true, "{\"s\":1}"),
        ProtocolItem{7, {}}, GameMoveMsg(1, "second"), GameEndMsg(false, "{\"s\":2}")},
       1, std::chrono::milliseconds(400));
  // Lines in the order sent, with a heartbeat in the idle gap only.
  auto lines = column("SELECT board || ':' || message FROM protlines WHERE gameid = '" + id + "' ORDER BY linenr");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "-1:first");
  EXPECT_EQ(lines.back(), "1:second");
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i], "-1:Heartbeat");
  EXPECT_EQ(column("SELECT points FROM userofgame WHERE userid = 'anna'"), std::vector<std::string>{"12"});
  EXPECT_EQ(column("SELECT word || count FROM userwords ORDER BY word"), (std::vector<std::string>{"ES1", "HAUS1"}));
  EXPECT_EQ(column("SELECT restartable || gamestatus FROM games"), std::vector<std::string>{"0{\"s\":2}"});
}

TEST_F(ProtocollerDb, RecordingOffTakesEverythingAndWritesNothing) {
  useNoRecording();
  setHeartbeatPeriod(std::chrono::milliseconds(50));
  feed({GameStartMsg("20200101000000000", {"anna", "ben"}), GameMoveMsg(-1, "x"), GameEndMsg(true, "{}")}, 0,
       std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
