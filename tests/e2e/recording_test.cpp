// A recorded game: its protocol lines, words and points in the database, its
// listing for its players, and its continuation in a new session under the
// same game id.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "game.h"

using namespace e2e;

namespace {

class GameRecording : public testing::TestWithParam<const char*> {};
RECORDING_ENGINES(GameRecording);

using Lines = std::vector<std::vector<std::string>>;

int count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

std::string listGames(WsClient& c, const std::string& user, const std::string& from, const std::string& to) {
  std::string u;
  jsonio::appendString(u, user);
  c.send(R"({"action":"list_games","data":{"startdate":")" + from + R"(","enddate":")" + to + R"(","user":)" + u +
         "}}");
  return c.next().value_or("no answer");
}

// What a finished turn leaves to check: the words as they are counted.
std::vector<std::string> upperWords(const lexado::Result& r) {
  std::vector<std::string> out;
  for (const auto& w : r.Words) out.push_back(lexado::UpperText(w.Word));
  return out;
}

TEST_P(GameRecording, ListedStoredAndContinued) {
  RECORDING_OR_SKIP(rec);
  Server s(rec.args({"-WSTimeout=60000", "-SessTimeout=1"}));
  const std::string db = rec.db(s);
  std::mt19937 rng(3);
  Lines lines;  // the protocol lines the game must leave, in order
  auto line = [&](int board, const std::string& text) { lines.push_back({std::to_string(board), text}); };
  std::map<std::string, int> words;  // upper-case word -> count, for the player who laid it
  lexado::Game left;  // the game as the players left it

  std::string gameid;
  {
    Table t(s, "erik", "fina");
    ASSERT_TRUE(t.ok);
    // The game is recorded while the deal is on its way.
    auto ids = query(db, "SELECT gameid FROM games");
    for (int i = 0; i < 250 && ids.empty(); ++i) {
      std::this_thread::sleep_for(20ms);
      ids = query(db, "SELECT gameid FROM games");
    }
    ASSERT_EQ(ids.size(), 1u);
    gameid = ids[0][0];
    line(-1, t.init);

    // An accepted turn.
    const int p = t.view[0].game.Active, q = 1 - p;
    auto letters = plan(t.view[0].game, p, 3, rng);
    for (const auto& l : letters) {
      const lexado::Rune r = t.view[0].game.Stores[p][l.slot];
      t.lay({l});
      line(-1, layAnswer(p, l.slot, r == lexado::Space ? "e" : letterText(r), l.x, l.y));
    }
    ASSERT_TRUE(t.send(q, R"({"type":"request_result"})"));
    line(-1, t.sameToBoth());
    for (const auto& w : upperWords(*t.view[0].game.LastResult)) ++words[t.names[p] + " " + w];
    ASSERT_TRUE(t.send(q, R"({"type":"vote_round","vote":true})"));
    t.sameToBoth();
    line(q, R"({"type":"vote_round","vote":true})");

    // An error is no line; a refused move and the standings are.
    ASSERT_TRUE(t.send(p, R"({"type":"request_result"})"));
    t.next(p);
    ASSERT_TRUE(t.send(p, R"({"type":"move_piece","joker":"","from":[-1,17],"to":[1,1]})"));
    t.expectBoth(R"({"type":"do_moves","Actions":null})");
    line(-1, R"({"type":"do_moves","Actions":null})");
    ASSERT_TRUE(t.send(q, R"({"type":"requestEnd"})"));
    line(-1, t.sameToBoth());

    // A second turn, evaluated and rejected: it waits in the stored game.
    letters = plan(t.view[0].game, q, 2, rng);
    for (const auto& l : letters) {
      const lexado::Rune r = t.view[0].game.Stores[q][l.slot];
      t.lay({l});
      line(-1, layAnswer(q, l.slot, r == lexado::Space ? "e" : letterText(r), l.x, l.y));
    }
    ASSERT_TRUE(t.send(p, R"({"type":"request_result"})"));
    line(-1, t.sameToBoth());
    ASSERT_TRUE(t.send(p, R"({"type":"vote_round","vote":false})"));
    t.expectBoth(R"({"type":"reject_round"})");
    line(p, R"({"type":"vote_round","vote":false})");
    left = t.view[0].game;
    ASSERT_TRUE(left.LastResult);
  }
  // Both gone: the game is stored, and after the time-out ended.
  ASSERT_TRUE(s.waitForLog("Closed protocol : " + gameid));
  EXPECT_EQ(query(db, "SELECT board, message FROM protlines WHERE gameid = '" + gameid + "' ORDER BY linenr"), lines);
  auto stored = query(db, "SELECT restartable, gamestatus, startdate, enddate FROM games WHERE gameid = '" + gameid + "'");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][0], "1");
  lexado::SyncMessage status;
  ASSERT_EQ(status.UnmarshalJSON(stored[0][1]), "");
  EXPECT_EQ(static_cast<lexado::Game&>(status), left);
  EXPECT_EQ(query(db, "SELECT userid, board, points FROM userofgame WHERE gameid = '" + gameid + "' ORDER BY board"),
            (Lines{{"erik", "0", std::to_string(left.Points[0])}, {"fina", "1", std::to_string(left.Points[1])}}));
  Lines counted;
  for (const auto& [w, n] : words)
    counted.push_back({w.substr(0, w.find(' ')), w.substr(w.find(' ') + 1), std::to_string(n)});
  EXPECT_EQ(query(db, "SELECT userid, word, count FROM userwords ORDER BY userid, word"), counted);

  // The listing, for each player, and for nobody else.
  {
    WsClient c;
    ASSERT_EQ(c.connect(s.port()), 101);
    ASSERT_TRUE(c.next());
    const std::string listed = R"({"event":"listgames","data":[{"game_id":")" + gameid + R"(","start":")" +
                               stored[0][2] + R"(","end":")" + stored[0][3] +
                               R"(","users":[{"name":"erik","board_id":0,"points":)" + std::to_string(left.Points[0]) +
                               R"(},{"name":"fina","board_id":1,"points":)" + std::to_string(left.Points[1]) + "}]}]}";
    const std::string none = R"({"event":"listgames","data":[]})";
    struct Case {
      std::string user, from, to, answer;
    } cases[] = {
        {"erik", "2000-01-01T00:00:00Z", "2999-12-31T23:59:59Z", listed},
        {"fina", "1000-01-01T00:00:00Z", "9999-01-01T00:00:00Z", listed},
        {"gus", "2000-01-01T00:00:00Z", "2999-12-31T23:59:59Z", none},
        {"Erik", "2000-01-01T00:00:00Z", "2999-12-31T23:59:59Z", none},
        {"erik", "yesterday", "tomorrow", none},
        {"erik", "2000-01-01", "2999-12-31", none},
        {"erik", "2000-01-01T00:00:00Z", "2999-13-01T00:00:00Z", none},
        {"erik", "2000-13-01T00:00:00Z", "2999-12-31T23:59:59Z", listed},  // from the year 1 on
        {"erik", "2999-01-01T00:00:00Z", "3000-01-01T00:00:00Z", none},
        {"erik", gameid.substr(0, 4) + "-" + gameid.substr(4, 2) + "-" + gameid.substr(6, 2) + "T" +
                     gameid.substr(8, 2) + ":" + gameid.substr(10, 2) + ":" + gameid.substr(12, 2) + "Z",
         "2999-12-31T23:59:59Z", gameid.substr(14) == "000" ? none : listed},  // the bounds are exclusive
    };
    for (const auto& k : cases) EXPECT_EQ(listGames(c, k.user, k.from, k.to), k.answer) << k.user << " " << k.from;
  }

  // Continued in a new session, opened by fina on her board: the first init
  // is the stored game, byte for byte.
  {
    Table t(s, "erik", "fina", gameid, 1);
    ASSERT_TRUE(t.ok);
    std::string want = stored[0][1];
    want.replace(want.rfind(R"("type":"sync")"), 13, R"("type":"init")");
    EXPECT_EQ(t.init, want);
    EXPECT_EQ(t.view[0].game, left);
    EXPECT_FALSE(t.view[0].game.First);
    line(-1, t.init);
    // The waiting result is accepted now.
    const int voter = 1 - left.Active;
    ASSERT_TRUE(t.send(voter, R"({"type":"vote_round","vote":true})"));
    t.sameToBoth();  // the copies check the booking
    line(voter, R"({"type":"vote_round","vote":true})");
    for (const auto& w : upperWords(*left.LastResult)) ++words[t.names[left.Active] + " " + w];
    left = t.view[0].game;
  }
  // The second close of the same game.
  for (int i = 0; i < 500 && count(s.log(), "Closed protocol : " + gameid) < 2; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(count(s.log(), "Closed protocol : " + gameid + " for users: [erik fina]\n"), 2);
  EXPECT_EQ(query(db, "SELECT count(*) FROM games"), Lines{{"1"}});
  EXPECT_EQ(query(db, "SELECT count(*) FROM protlines WHERE gameid <> '" + gameid + "'"), Lines{{"0"}});
  EXPECT_EQ(query(db, "SELECT board, message FROM protlines ORDER BY linenr"), lines);
  EXPECT_EQ(query(db, "SELECT points FROM userofgame ORDER BY board"),
            (Lines{{std::to_string(left.Points[0])}, {std::to_string(left.Points[1])}}));
  counted.clear();
  for (const auto& [w, n] : words)
    counted.push_back({w.substr(0, w.find(' ')), w.substr(w.find(' ') + 1), std::to_string(n)});
  EXPECT_EQ(query(db, "SELECT userid, word, count FROM userwords ORDER BY userid, word"), counted);
  auto last = query(db, "SELECT gamestatus FROM games");
  ASSERT_EQ(last.size(), 1u);
  lexado::SyncMessage end;
  ASSERT_EQ(end.UnmarshalJSON(last[0][0]), "");
  EXPECT_EQ(static_cast<lexado::Game&>(end), left);
}

}  // namespace

namespace {

// Lays up to n letters of the active player and notes their lines.
void layNoted(Table& t, int n, std::mt19937& rng, Lines& lines) {
  const int p = t.view[0].game.Active;
  for (const auto& l : plan(t.view[0].game, p, n, rng)) {
    const lexado::Rune r = t.view[0].game.Stores[p][l.slot];
    t.lay({l});
    lines.push_back({"-1", layAnswer(p, l.slot, r == lexado::Space ? "e" : letterText(r), l.x, l.y)});
  }
}

}  // namespace

// A recorded game runs in one session at a time. Another continuation of it,
// while it is dealt and played, or while a continuation waits for its reads,
// is refused and seats nobody; the record then holds one course of the game,
// and once the session has ended the game can be continued again.
TEST_P(GameRecording, OneSessionPerGame) {
  RECORDING_OR_SKIP(rec);
  Server s(rec.args({"-WSTimeout=60000", "-SessTimeout=1"}));
  const std::string db = rec.db(s);
  std::mt19937 rng(11);
  Lines lines;
  WsClient other;
  ASSERT_EQ(other.connect(s.port()), 101);
  ASSERT_TRUE(other.next());
  std::string gameid;
  struct Attempt {
    std::string name;
    int board;
  };
  // Each attempt is answered at once by the lobby, which then still serves
  // the client: it sits in no session.
  auto refusedFor = [&](const std::string& session, std::vector<Attempt> attempts) {
    for (const auto& a : attempts) {
      other.send(R"({"action":"new_session","data":{"session":")" + gameid + R"(","board_id":)" +
                 std::to_string(a.board) + R"(,"info":{"name":")" + a.name + R"("}}})");
      EXPECT_EQ(other.next().value_or("no answer"),
                R"({"status":"error","message":"Game already running in session: )" + session + R"("})")
          << a.name << " " << a.board;
    }
    other.send(R"({"action":"list_sessions"})");
    auto listed = other.next().value_or("no answer");
    EXPECT_EQ(count(listed, R"("session":)"), 1) << listed;
    EXPECT_NE(listed.find(R"("session":")" + session + R"(")"), std::string::npos) << listed;
  };

  {
    Table t(s, "erik", "fina");
    ASSERT_TRUE(t.ok);
    gameid = recordedGame(db);
    ASSERT_FALSE(gameid.empty());
    lines.push_back({"-1", t.init});
    // A new game is the session's from its deal on.
    refusedFor(t.session, {{"erik", 0}, {"fina", 1}});
    layNoted(t, 2, rng, lines);
  }
  ASSERT_TRUE(s.waitForLog("Closed protocol : " + gameid));

  lexado::Game left;
  {
    std::string second;
    // The join is sent: the session reads the board and then the stored
    // game, and another continuation arrives in between.
    Table t(s, "erik", "fina", gameid, 1, [&](const std::string& session) {
      second = session;
      refusedFor(session, {{"erik", 0}, {"fina", 1}, {"gus", 0}});
    });
    ASSERT_TRUE(t.ok);
    lines.push_back({"-1", t.init});
    layNoted(t, 2, rng, lines);
    refusedFor(second, {{"fina", 1}});
    left = t.view[0].game;
  }
  for (int i = 0; i < 500 && count(s.log(), "Closed protocol : " + gameid) < 2; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(count(s.log(), "Closed protocol : " + gameid), 2);
  EXPECT_EQ(query(db, "SELECT count(*) FROM games"), Lines{{"1"}});
  EXPECT_EQ(query(db, "SELECT board, message FROM protlines ORDER BY linenr"), lines);
  auto last = query(db, "SELECT gamestatus FROM games");
  ASSERT_EQ(last.size(), 1u);
  lexado::SyncMessage stored;
  ASSERT_EQ(stored.UnmarshalJSON(last[0][0]), "");
  EXPECT_EQ(static_cast<lexado::Game&>(stored), left);

  // Both sessions have ended: the game is free for the next continuation.
  Table again(s, "erik", "fina", gameid, 0);
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.view[0].game, left);
}

// A session whose players have both left only waits for them; continuing its
// game from the list ends it at once (storing the game) instead of refusing.
TEST_P(GameRecording, AGameBothPlayersLeftIsContinuedAtOnce) {
  RECORDING_OR_SKIP(rec);
  Server s(rec.args({"-WSTimeout=60000"}));
  const std::string db = rec.db(s);
  std::string gameid;
  lexado::Game left;
  {
    Table t(s, "ida", "jon");
    ASSERT_TRUE(t.ok);
    gameid = recordedGame(db);
    ASSERT_FALSE(gameid.empty());
    left = t.view[0].game;
  }
  ASSERT_TRUE(s.waitForLog("scheduled for end in:"));
  Table again(s, "ida", "jon", gameid, 0);
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.view[0].game, left);
  EXPECT_TRUE(s.waitForLog("has no players left; ending it for a continuation of its game."));
  EXPECT_EQ(query(db, "SELECT count(*) FROM games"), Lines{{"1"}});
}
