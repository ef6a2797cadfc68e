// kill -9 in the middle of recorded play: the database stays sound, every
// stored game reads back whole, and each can be continued after a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>

#include "game.h"
#include "lexado/lexado.h"

using namespace e2e;

namespace {

// Plays three rounds of the same cycle: start a server, deal fifty games, move letters from one
// thread, then kill the process at a random moment. The database files are copied into a directory
// that outlives each server and put back before the next one starts. Every round after the first
// begins by checking what the killed one left, and continues three earlier games picked by the
// names collected so far. The checks must run before new games are seated.
class Crash : public testing::TestWithParam<const char*> {};
RECORDING_ENGINES(Crash);

// The first two columns of a query's rows.
std::vector<std::pair<std::string, std::string>> pairs(const std::string& db, const std::string& sql) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& row : query(db, sql)) out.emplace_back(row[0], row.size() > 1 ? row[1] : "");
  return out;
}

struct Game {
  Pair pair;
  std::string names[2];
};

TEST_P(Crash, KilledDuringRecordedPlay) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // Fifty games hold a hundred client sockets open at once, so the soft limit is raised to the
  // hard one. Child processes inherit it.
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  unsigned seed = std::random_device{}();
  // A given seed repeats the choice of games and the delays before the kills, though not the exact
  // instant within the server's work.
  if (const char* e = std::getenv("LEXADO_CRASH_SEED")) seed = static_cast<unsigned>(std::stoul(e));
  std::printf("crash seed %u (LEXADO_CRASH_SEED)\n", seed);
  std::mt19937 rng(seed);
  constexpr int kGames = 50;

  TempDir keep;  // the database between the rounds
  std::vector<std::string> earlier;  // "name0 name1" of games of earlier rounds
  RECORDING_OR_SKIP(rec);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Server s(rec.args({"-WSTimeout=60000"}), [&](const TempDir& d) {
      // In round 0 nothing is there to copy and the server starts empty. Later the WAL has to
      // travel with the main file, because commits not yet checkpointed exist only there.
      for (const char* f : {"LexadoDB.sqlite", "LexadoDB.sqlite-wal"}) {
        if (auto bytes = keep.read(f)) d.write("data/" + std::string(f), *bytes);
      }
    });
    const std::string file = rec.db(s);

    if (round > 0) {
      // What was stored before the kill is sound and whole.
      if (!rec.postgres()) {
        auto check = pairs(file, "PRAGMA integrity_check");
        // A sound file yields the single row "ok"; a damaged one yields its problems instead.
        ASSERT_EQ(check.size(), 1u);
        EXPECT_EQ(check[0].first, "ok");
      }
      auto stored = pairs(file, "SELECT gameid, gamestatus FROM games");
      ASSERT_GE(stored.size(), static_cast<std::size_t>(kGames * round));
      for (const auto& [id, status] : stored) {
        ASSERT_NE(status, "NULL") << id;
        lexado::SyncMessage m;
        ASSERT_EQ(m.UnmarshalJSON(status), "") << id;
        EXPECT_EQ(tiles(m), 119) << id;
      }
      // A few of the earlier games are listed and continued: three different
      // ones, since a game runs in one session at a time.
      std::vector<std::string> some = earlier;
      std::shuffle(some.begin(), some.end(), rng);
      for (int k = 0; k < 3; ++k) {
        const std::string& pair = some[k];
        // "r0g7p0 r0g7p1" splits into "r0g7p0" and "r0g7p1"; the names themselves contain no
        // space.
        std::string n0 = pair.substr(0, pair.find(' ')), n1 = pair.substr(pair.find(' ') + 1);
        WsClient a, b;
        ASSERT_EQ(a.connect(s.port()), 101);
        ASSERT_EQ(b.connect(s.port()), 101);
        ASSERT_TRUE(a.next() && b.next());
        ASSERT_TRUE(a.send(R"({"action":"list_games","data":{"startdate":"2000-01-01T00:00:00Z","enddate":"2999-01-01T00:00:00Z","user":")" +
                           n0 + "\"}}"));
        auto list = until(a, "listgames");
        ASSERT_TRUE(list);
        const std::string gameid = field(*list, "game_id");
        ASSERT_EQ(gameid.size(), 17u) << *list;
        // The stored game id serves as the session to reopen. The answer then names the session
        // that the second player joins.
        ASSERT_TRUE(a.send(R"({"action":"new_session","data":{"session":")" + gameid + R"(","board_id":0,"info":{"name":")" +
                           n0 + "\"}}}"));
        auto ok = until(a, R"("status":"ok")");
        ASSERT_TRUE(ok);
        ASSERT_TRUE(b.send(R"({"action":"join","data":{"session":")" + field(*ok, "session") + R"(","info":{"name":")" +
                           n1 + "\"}}}"));
        auto init = until(b, R"("type":"init")");
        ASSERT_TRUE(init) << n1;
        auto status = pairs(file, "SELECT gamestatus, '' FROM games WHERE gameid = '" + gameid + "'");
        ASSERT_EQ(status.size(), 1u);
        lexado::SyncMessage was, now;
        ASSERT_EQ(was.UnmarshalJSON(status[0].first), "");
        // Skips the seven characters of "data": and drops the last brace, which closes the outer
        // object, leaving only the inner JSON.
        auto data = init->substr(init->find("\"data\":") + 7);
        data.pop_back();
        ASSERT_EQ(now.UnmarshalJSON(data), "") << data.substr(0, 200);
        // The casts limit the comparison to the Game part, so other message fields may differ.
        EXPECT_TRUE(static_cast<lexado::Game&>(was) == static_cast<lexado::Game&>(now)) << gameid;
      }
    }

    // Fifty new games, all dealt and stored before the play begins.
    std::vector<Game> games(kGames);
    for (int g = 0; g < kGames; ++g) {
      for (int p = 0; p < 2; ++p)
        games[g].names[p] = "r" + std::to_string(round) + "g" + std::to_string(g) + "p" + std::to_string(p);
      ASSERT_NO_FATAL_FAILURE(seat(games[g].pair, s, games[g].names[0], games[g].names[1]));
    }
    // Waits up to 10 s (500 times 20 ms). The target is cumulative because earlier games came
    // along: 150 in the third round.
    for (int wait = 0; wait < 500; ++wait) {
      auto n = pairs(file, "SELECT count(*), '' FROM games WHERE gamestatus IS NOT NULL");
      if (!n.empty() && std::stoi(n[0].first) >= kGames * (round + 1)) break;
      std::this_thread::sleep_for(20ms);
    }

    // Moves back and forth until the kill.
    std::atomic<bool> killed{false};
    Joined play([&] {
      for (int step = 0; !killed; ++step) {
        for (auto& g : games) {
          WsClient& mover = g.pair.mover();
          // Step 0 takes slot 0 to the board and step 1 returns it to 0; step 2 takes slot 2, step
          // 3 returns it there. At step 9 the slot wraps to 0, and the clamp keeps the target from
          // becoming -1.
          int slot = step % 9;
          std::string m = step % 2 == 0
                              ? R"({"action":"send","data":{"type":"move_piece","joker":"","from":[-1,)" + std::to_string(slot) + R"(],"to":[7,7]}})"
                              : R"({"action":"send","data":{"type":"move_piece","joker":"","from":[7,7],"to":[-1,)" + std::to_string(slot - 1 < 0 ? 0 : slot - 1) + "]}}";
          if (!mover.send(m)) return;
        }
        // Both players' answers are consumed before the next step. A timeout or a dead connection
        // ends the thread.
        for (auto& g : games)
          for (auto& c : g.pair.c)
            if (!c.next(2s)) return;
      }
    }, [&] { killed = true; });
    // The delay lies between 200 and 1699 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 1500));
    killed = true;
    s.stop(SIGKILL);
    play.join();
    for (auto& g : games) earlier.push_back(g.names[0] + " " + g.names[1]);
    for (const char* f : {"LexadoDB.sqlite", "LexadoDB.sqlite-wal"}) {
      // Old copies go first, so that a WAL from an earlier round can never be paired with a newer
      // main file.
      std::filesystem::remove(keep / f);
      if (auto bytes = s.dir().read("data/" + std::string(f))) keep.write(f, *bytes);
    }
  }
}

}  // namespace
