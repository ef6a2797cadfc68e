// Many clients at once, each doing whatever comes to mind: lobby actions,
// turns that make sense and turns that do not, and connections dropped
// without a word. The server stays up, no game gains or loses a letter,
// every emptied session ends, and a well-behaved pair can still play.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "game.h"

using namespace e2e;

namespace {

int count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// What the clients share: identifiers worth aiming at, and what went wrong.
struct Shared {
  // Guards the three lists below. Callers pass sh.sessions or sh.games to pick() by reference
  // without locking, which works because pick() takes the lock before it looks inside.
  std::mutex m;
  // Both id lists start with one entry and only grow, so pick() never divides by a size of zero.
  std::vector<std::string> sessions{"20200101000000000"};
  std::vector<std::string> games{"20200101000000000"};
  std::vector<std::string> faults;

  // Mostly one of the newest: those are the sessions with a free board.
  std::string pick(const std::vector<std::string>& from, std::mt19937& rng) {
    std::lock_guard lock(m);
    // Three draws in four take one of the last three entries: with 10 entries that is index 7, 8
    // or 9, with one entry index 0. The string is copied out while the lock is held, since another
    // thread's push_back may move the elements.
    if (rng() % 4 != 0) return from[from.size() - 1 - rng() % std::min<std::size_t>(from.size(), 3)];
    return from[rng() % from.size()];
  }
  void note(const std::string& id) {
    std::lock_guard lock(m);
    // Only a repeat of the newest id is dropped. An older id may enter again, which merely makes
    // it more likely to be picked.
    if (sessions.back() != id) sessions.push_back(id);
  }
  void fault(const std::string& what) {
    std::lock_guard lock(m);
    faults.push_back(what);
  }
};

// The result refers into v. Callers that pass a braced list must copy it within the same
// expression, because the temporary vector dies at its end. An empty v would divide by zero.
template <class T>
const T& oneOf(const std::vector<T>& v, std::mt19937& rng) {
  return v[rng() % v.size()];
}

std::string num(std::mt19937& rng) {
  static const std::vector<std::string> odd = {"-1", "18", "15", "99999999999", "-9223372036854775808",
                                               "1.5", "\"3\"", "null", "true", "1e400"};
  if (rng() % 6 == 0) return oneOf(odd, rng);
  // Gives -2 to 16. The cast comes before the subtraction because the generator's values are
  // unsigned and would wrap below zero.
  return std::to_string(static_cast<int>(rng() % 19) - 2);
}

std::string place(std::mt19937& rng) {
  switch (rng() % 8) {
    case 0: return "[" + num(rng) + "," + num(rng) + "]";
    case 1: return oneOf<std::string>({"\"x\"", "[1]", "[]", "null", "[1,2,3]", "{}", "[[1],2]"}, rng);
    case 2:
    case 3: return "[-1," + std::to_string(rng() % 18) + "]";
    // Half of all draws land here, on rows and columns 4 to 10, around the square 7,7 that other
    // turns aim at, so that letters meet.
    default: return "[" + std::to_string(4 + rng() % 7) + "," + std::to_string(4 + rng() % 7) + "]";
  }
}

// One turn: mostly moves and votes that a player could send, some nonsense.
std::string turn(std::mt19937& rng) {
  // The empty joker is listed three times to be drawn more often. The last entry is the six
  // characters of a JSON escape, so the zero character arises only when the message is decoded.
  static const std::vector<std::string> jokers = {"", "", "", "e", "\u00e4", "\u00df", "1", "ab", " ", "Q", "\\u0000"};
  switch (rng() % 16) {
    case 0: case 1: case 2: case 3: case 4: case 5:
      return R"({"type":"move_piece","joker":")" + oneOf(jokers, rng) + R"(","from":)" + place(rng) + R"(,"to":)" +
             place(rng) + "}";
    case 6: return R"({"type":"request_result"})";
    case 7: return R"({"type":"vote_round","vote":)" + oneOf<std::string>({"true", "true", "false", "\"yes\"", "1"}, rng) + "}";
    case 8: return R"({"type":"requestEnd"})";
    case 9: return R"({"type":"endGame","n":1.50})";
    case 10: return rng() % 8 == 0 ? R"({"type":"restartGame"})" : R"({"type":"chat","t":"<hi>"})";
    case 11: return oneOf<std::string>({"[1,2]", "\"x\"", "1.50", "null", "{}", R"({"type":null})", R"({"type":5})"}, rng);
    case 12: return R"({"type":"move_piece","from":)" + place(rng) + "}";
    case 13: return R"({"type":"vote_round","vote":true,"vote":false})";
    case 14: return R"({"type":"MOVE_PIECE","from":[-1,0],"to":[7,7]})";
    // The slot runs from 0 to 19, two further than the 0 to 17 that place() draws for the store.
    default: return R"({"type":"move_piece","joker":"","from":)" + place(rng) + R"(,"to":[-1,)" +
                    std::to_string(rng() % 20) + "]}";
  }
}

std::string date(std::mt19937& rng) {
  return oneOf<std::string>({"2000-01-01T00:00:00Z", "2999-01-01T00:00:00Z", "yesterday", "", "2020-02-30T00:00:00Z"}, rng);
}

// One message of a client: a lobby action, a turn, or garbage.
std::string message(std::mt19937& rng, Shared& sh) {
  static const std::vector<std::string> names = {"ann", "bob", "cid", "dan", "", "<eve>"};
  std::string name;
  // The name is turned into a quoted JSON string here, which is why the messages below insert it
  // without quotes of their own.
  jsonio::appendString(name, oneOf(names, rng));
  const int k = static_cast<int>(rng() % 20);
  if (k < 9) return sendAction(turn(rng));
  switch (k) {
    case 9: case 10: return R"({"action":"new_session","data":{"info":{"name":)" + name + "}}}";
    case 11: case 12:
      return R"({"action":"join","data":{"session":")" + sh.pick(sh.sessions, rng) + R"(","info":{"name":)" + name + "}}}";
    case 13:
      // The id comes from the recorded games rather than the live sessions, so this asks to
      // continue a stored game on some board, valid or not.
      return R"({"action":"new_session","data":{"session":")" + sh.pick(sh.games, rng) + R"(","board_id":)" +
             oneOf<std::string>({"0", "1", "1", "2", "-3", "\"1\""}, rng) + R"(,"info":{"name":)" + name + "}}}";
    case 14: return R"({"action":"list_sessions"})";
    case 15: return R"({"action":"session_status","data":{"session":")" + sh.pick(sh.sessions, rng) + "\"}}";
    case 16:
      return R"({"action":"list_games","data":{"startdate":")" + date(rng) + R"(","enddate":")" + date(rng) +
             R"(","user":)" + name + "}}";
    case 17: return oneOf<std::string>({"", "{", "{}", "[]", "null", R"({"action":"join"})", R"({"action":1})",
                                        R"({"action":"send"})", R"({"action":"Send","data":{}})",
                                        R"({"action":"join","data":{"board_id":"x"}})"}, rng);
    default: return R"({"action":"send","data":)" + turn(rng) + "} trailing";
  }
}

// One hostile client for the whole run, reconnecting after each drop.
void client(int k, unsigned seed, const Server& s, Shared& sh, std::chrono::steady_clock::time_point until) {
  std::mt19937 rng(seed);
  std::unique_ptr<WsClient> c;
  View view;
  auto fault = [&](const std::string& what) { sh.fault("client " + std::to_string(k) + ": " + what); };
  auto take = [&](const std::string& m) {
    // Validity is checked first, because everything after it merely searches the text for known
    // beginnings.
    if (auto e = jsonio::validate(m); !e.empty()) return fault("invalid JSON " + m.substr(0, 200));
    if (m.rfind(R"({"status":"ok")", 0) == 0) {
      view = View{};  // a new seat: the game is learnt from its next sync
      sh.note(field(m, "session"));
    } else if (m.rfind(R"({"event":"list","data":)", 0) == 0) {
      // The searched key is 11 characters long, so the id starts at p + 11, and it is 17 digits
      // long like the ids that Shared starts with.
      for (auto p = m.find(R"("session":")"); p != std::string::npos; p = m.find(R"("session":")", p + 1))
        sh.note(m.substr(p + 11, 17));
    } else if (auto d = sendData(m)) {
      // The view carries the game from one frame to the next, so each frame must be applied in the
      // order received. A non-empty result says what did not fit.
      if (auto why = view.apply(*d); !why.empty()) fault(why + " after " + d->substr(0, 200));
    }
  };
  while (std::chrono::steady_clock::now() < until) {
    if (!c) {
      c = std::make_unique<WsClient>();
      view = View{};
      // The server speaks first, so its greeting is taken here. A failure ends this client for the
      // rest of the run and is recorded as a fault.
      if (c->connect(s.port()) != 101 || !c->next()) return fault("no connection");
    }
    const int r = static_cast<int>(rng() % 100);
    // One roll decides the round: 0 drops the connection, 1 closes it properly, and the other 98
    // values send a message. After either end the next round connects anew.
    if (r < 1) {
      c.reset();  // gone without a word
      continue;
    }
    if (r < 2) {
      c->close();
      c.reset();
      continue;
    }
    if (!c->send(message(rng, sh), rng() % 10 == 0)) {
      c.reset();
      continue;
    }
    while (auto m = c->next(std::chrono::milliseconds(rng() % 3 == 0 ? 20 : 1))) take(*m);
  }
  if (c && rng() % 2) c->close();
}

TEST(HostilePlay, ManyClientsRandomTurnsAndDrops) {
  // The seed fixes each client's random stream, but not the run: timing decides how many replies
  // come and which ids are shared when a client picks.
  unsigned seed = std::random_device{}();
  if (const char* e = std::getenv("LEXADO_HOSTILE_SEED")) seed = static_cast<unsigned>(std::stoul(e));
  int seconds = 12;
  if (const char* e = std::getenv("LEXADO_HOSTILE_SECONDS")) seconds = std::atoi(e);
  std::printf("hostile play seed %u (LEXADO_HOSTILE_SEED), %d s (LEXADO_HOSTILE_SECONDS)\n", seed, seconds);

  // The whole run's lines stay in one file, for the counts at the end: a
  // rotation once all sessions ended would leave the file nearly empty.
  Server s({"-Protocol=true", "-WSTimeout=60000", "-SessTimeout=1", "-MaxLog=1000000000"});
  const std::string db = s.dir() / "data/LexadoDB.sqlite";
  Shared sh;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  constexpr int kClients = 16;
  // Each client gets its own seed, so their streams differ. The threads hold references to s and
  // sh, so nothing may leave the test before the join below, not even a failing ASSERT.
  for (int k = 0; k < kClients; ++k) threads.emplace_back(client, k, seed + k, std::cref(s), std::ref(sh), until);
  // Recorded games are worth continuing too.
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(500ms);
    // The query runs before the lock is taken, so a slow database does not hold up the clients.
    auto rows = query(db, "SELECT gameid FROM games ORDER BY random() LIMIT 20");
    std::lock_guard lock(sh.m);
    for (const auto& r : rows) sh.games.push_back(r[0]);
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(s.running()) << s.err();
  for (std::size_t i = 0; i < sh.faults.size() && i < 20; ++i) ADD_FAILURE() << sh.faults[i];
  EXPECT_TRUE(sh.faults.empty()) << sh.faults.size() << " faults, seed " << seed;

  // Everybody has gone: every session ends and every game is stored whole.
  WsClient probe;
  ASSERT_EQ(probe.connect(s.port()), 101);
  // Takes the greeting, so that the next frame read is the answer to list_sessions.
  ASSERT_TRUE(probe.next());
  std::string list;
  // Sessions end some time after their last player has gone, so the list is asked for up to 100
  // times, 100 ms apart.
  for (int i = 0; i < 100 && list != R"({"event":"list","data":[]})"; ++i) {
    std::this_thread::sleep_for(100ms);
    probe.send(R"({"action":"list_sessions"})");
    list = probe.next().value_or("no answer");
    if (list == "no answer") break;
  }
  ASSERT_NE(list, "no answer") << "the lobby stopped answering, seed " << seed;
  EXPECT_EQ(list, R"({"event":"list","data":[]})") << "seed " << seed;
  // The answer can overtake the log's last lines on their way to the file.
  EXPECT_TRUE(s.waitForLog("Sessions are: []"));
  const std::string log = s.log();
  const int started = count(log, "started!\n");
  // The equalities below would also hold for a run in which nothing happened; this and the other
  // lower bounds rule that out.
  EXPECT_GT(started, kClients) << "hardly any sessions: the test did not test much";
  int ended = 0;
  for (std::size_t a = 0, b; (b = log.find('\n', a)) != std::string::npos; a = b + 1) {
    const std::string l = log.substr(a, b - a);
    // Adds one for a line that names a session and finishes with the 7 characters of " ended.".
    // The size is tested before the compare, as size() - 7 would wrap on a shorter line.
    ended += l.find(" Session: ") != std::string::npos && l.size() > 7 && l.compare(l.size() - 7, 7, " ended.") == 0;
  }
  EXPECT_EQ(ended, started);
  EXPECT_EQ(count(log, "Unregistered session: "), started);
  EXPECT_EQ(count(log, "Game Player ended game!"), count(log, "Started game player!"));
  EXPECT_GT(count(log, "Started game player!"), 2) << "hardly any games";
  EXPECT_GT(count(log, "Gameplayer ClientTurn:vote_round"), 0);

  auto games = query(db, "SELECT gameid, restartable, gamestatus FROM games");
  EXPECT_FALSE(games.empty());
  for (const auto& g : games) {
    // A game without a stored position cannot be decoded, so this stops the test before the next
    // step tries.
    ASSERT_NE(g[2], "NULL") << g[0];
    lexado::SyncMessage m;
    ASSERT_EQ(m.UnmarshalJSON(g[2]), "") << g[0];
    EXPECT_EQ(tiles(m), 119) << g[0] << " seed " << seed;
    EXPECT_NE(g[1], "NULL") << g[0];
  }

  if (HasFailure()) {
    const std::string keep = "/tmp/lexado-hostile-" + std::to_string(seed) + ".log";
    std::FILE* f = std::fopen(keep.c_str(), "w");
    // The comma keeps fclose under the same condition, so neither call sees a null file.
    if (f) std::fwrite(log.data(), 1, log.size(), f), std::fclose(f);
    std::printf("server log kept in %s\n", keep.c_str());
  }

  // A pair that plays by the rules still can.
  std::mt19937 rng(seed);
  // Uses the same server that took the random play, so anything left broken in it would show here.
  Table t(s, "fair0", "fair1");
  ASSERT_TRUE(t.ok);
  t.playTurn(3, 0, 1, rng);
  t.playTurn(2, 1, 0, rng);
  EXPECT_TRUE(s.running());
}

}  // namespace
