// Play and the lobby must not wait for the disk: while another process holds
// the database's write lock, moves are answered and sessions listed, and what
// was played is recorded, in order, once the lock is free again.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "game.h"

using namespace e2e;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kHold = 4s;
constexpr int kMoves = 6;
constexpr int kListings = 5;

// What one client thread saw: the answers and when each came.
struct Answers {
  std::vector<std::string> data;
  std::vector<Clock::time_point> sent, at;
  std::string failure;
};

// The active player moves one letter out and back, each move answered to
// both players; every answer is collected, however late.
void playMoves(Pair& p, Clock::time_point holdEnd, Answers& out) {
  WsClient& mover = p.mover();
  for (int i = 0; i < kMoves; ++i) {
    // Spread over the hold, and all sent before its end.
    std::this_thread::sleep_until(holdEnd - kHold + 200ms + i * (kHold - 600ms) / kMoves);
    const std::string move = i % 2 == 0 ? R"({"type":"move_piece","joker":"","from":[-1,0],"to":[7,7]})"
                                        : R"({"type":"move_piece","joker":"","from":[7,7],"to":[-1,0]})";
    out.sent.push_back(Clock::now());
    if (!mover.send(sendAction(move))) {
      out.failure = "send failed at move " + std::to_string(i);
      return;
    }
    std::string seen[2];
    for (int b = 0; b < 2; ++b) {
      auto m = until(p.c[b], "do_moves");
      if (!m) {
        out.failure = "no answer to move " + std::to_string(i) + " on board " + std::to_string(b);
        return;
      }
      seen[b] = *m;
    }
    out.at.push_back(Clock::now());
    if (seen[0] != seen[1]) out.failure = "boards heard different answers: " + seen[0] + " / " + seen[1];
    out.data.push_back(sendData(seen[0]).value_or(seen[0]));
  }
}

void listSessions(WsClient& c, Clock::time_point holdEnd, Answers& out) {
  for (int i = 0; i < kListings; ++i) {
    std::this_thread::sleep_until(holdEnd - kHold + 300ms + i * (kHold - 600ms) / kListings);
    out.sent.push_back(Clock::now());
    if (!c.send(R"({"action":"list_sessions"})")) {
      out.failure = "send failed";
      return;
    }
    auto m = until(c, R"("event":"list")");
    if (!m) {
      out.failure = "no listing " + std::to_string(i);
      return;
    }
    out.at.push_back(Clock::now());
    out.data.push_back(*m);
  }
}

bool exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK;
  if (!ok) ADD_FAILURE() << sql << ": " << (err ? err : "?");
  sqlite3_free(err);
  return ok;
}

TEST(DatabaseLock, PlayAndLobbyGoOnWhileTheDatabaseIsHeld) {
  Server s({"-Protocol=true", "-WSTimeout=60000"});
  const std::string file = s.dir() / "data/LexadoDB.sqlite";

  // Game ids are clock seconds: the second game must start in a later second
  // than the first, or both are recorded as one.
  Pair pairs[2];
  ASSERT_NO_FATAL_FAILURE(seat(pairs[0], s, "anna", "bert"));
  ASSERT_TRUE(s.waitForLog("Stored game for protid"));
  std::this_thread::sleep_for(1100ms);
  ASSERT_NO_FATAL_FAILURE(seat(pairs[1], s, "cleo", "dirk"));
  WsClient bystander;
  ASSERT_EQ(bystander.connect(s.port()), 101);
  ASSERT_TRUE(bystander.next());

  std::vector<std::vector<std::string>> games;
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    games = query(file, "SELECT gameid FROM games WHERE gamestatus IS NOT NULL ORDER BY gameid");
    if (games.size() == 2) break;
  }
  ASSERT_EQ(games.size(), 2u) << "both games stored before the hold";

  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(holder, 5000);
  // The write makes the lock real: the server's next write has to wait.
  ASSERT_TRUE(exec(holder, "BEGIN EXCLUSIVE; INSERT INTO users (userid) VALUES ('holder');"));
  const auto holdEnd = Clock::now() + kHold;

  Answers moves[2], listings;
  Joined players[2] = {Joined([&] { playMoves(pairs[0], holdEnd, moves[0]); }),
                       Joined([&] { playMoves(pairs[1], holdEnd, moves[1]); })};
  Joined lobby([&] { listSessions(bystander, holdEnd, listings); });
  std::this_thread::sleep_until(holdEnd);
  const auto released = Clock::now();
  EXPECT_TRUE(exec(holder, "ROLLBACK;"));
  sqlite3_close(holder);
  for (auto& t : players) t.join();
  lobby.join();

  const auto holdStart = holdEnd - kHold;
  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  auto late = [&](const Answers& a, const std::string& what) {
    for (std::size_t i = 0; i < a.at.size(); ++i)
      EXPECT_TRUE(a.at[i] < released) << what << " " << i << ", sent " << ms(a.sent[i] - holdStart)
                                      << " ms into the hold, was answered " << ms(a.at[i] - released)
                                      << " ms after the database was released";
  };
  for (int g = 0; g < 2; ++g) {
    EXPECT_EQ(moves[g].failure, "") << "game " << g;
    EXPECT_EQ(moves[g].data.size(), static_cast<std::size_t>(kMoves)) << "game " << g;
    late(moves[g], "game " + std::to_string(g) + " move");
  }
  EXPECT_EQ(listings.failure, "");
  EXPECT_EQ(listings.data.size(), static_cast<std::size_t>(kListings));
  late(listings, "listing");

  // Once free, the database gets every answer of each game, in order.
  for (int g = 0; g < 2; ++g) {
    const std::string sql = "SELECT message FROM protlines WHERE gameid = '" + games[static_cast<std::size_t>(g)][0] +
                            "' AND message LIKE '%do_moves%' ORDER BY linenr";
    std::vector<std::vector<std::string>> want, got;
    for (const auto& d : moves[g].data) want.push_back({d});
    for (auto deadline = Clock::now() + 15s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      got = query(file, sql);
      if (got.size() >= want.size()) break;
    }
    EXPECT_EQ(got, want) << "game " << g;
  }
}

// A list_games that waits for the held database holds back its own client's
// later requests, so that their answers keep its order, and nobody else's.
TEST(DatabaseLock, AWaitingReadKeepsItsClientsOrderAndHoldsNobodyElse) {
  Server s({"-Protocol=true", "-WSTimeout=60000"});
  const std::string file = s.dir() / "data/LexadoDB.sqlite";
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(seat(pair, s, "cleo", "dirk"));
  ASSERT_TRUE(s.waitForLog("Stored game for protid"));
  WsClient asker, other;
  ASSERT_EQ(asker.connect(s.port()), 101);
  ASSERT_TRUE(asker.next());
  ASSERT_EQ(other.connect(s.port()), 101);
  ASSERT_TRUE(other.next());

  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_TRUE(exec(holder, "BEGIN EXCLUSIVE; INSERT INTO users (userid) VALUES ('holder');"));
  // A move's record now waits for the lock, and every read queued behind it
  // (readers alone would not wait for a writer in WAL mode).
  ASSERT_TRUE(pair.mover().send(sendAction(R"({"type":"move_piece","joker":"","from":[-1,0],"to":[7,7]})")));
  ASSERT_TRUE(until(pair.c[0], "do_moves"));
  std::this_thread::sleep_for(100ms);

  ASSERT_TRUE(asker.send(R"({"action":"list_games","data":{"user":"anna"}})"));
  ASSERT_TRUE(asker.send(R"({"action":"list_sessions"})"));
  ASSERT_TRUE(asker.send(R"({"action":"new_session","data":{"info":{"name":"anna"}}})"));
  // The other client is served while the read waits.
  ASSERT_TRUE(other.send(R"({"action":"list_sessions"})"));
  auto listed = other.next(2s);
  ASSERT_TRUE(listed) << "the lobby waited for the read";
  EXPECT_NE(listed->find(R"("users":["cleo","dirk"])"), std::string::npos) << *listed;
  EXPECT_FALSE(asker.next(300ms)) << "an answer overtook the waiting read";

  EXPECT_TRUE(exec(holder, "ROLLBACK;"));
  sqlite3_close(holder);
  EXPECT_EQ(asker.next(10s), R"({"event":"listgames","data":[]})");
  auto second = asker.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->rfind(R"({"event":"list",)", 0), 0u) << *second;
  auto joined = asker.next();
  ASSERT_TRUE(joined);
  EXPECT_NE(joined->find(R"("status":"ok")"), std::string::npos) << *joined;
}

}  // namespace
