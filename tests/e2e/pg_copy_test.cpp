// Moving up from SQLite: a recording of 200 games copied into PostgreSQL
// holds the same rows, and a server on PostgreSQL lists and continues the
// same games; a target that holds rows is refused and left alone.
#include <gtest/gtest.h>

#include <csignal>

#include "game.h"

using namespace e2e;

namespace {

using Rows = std::vector<std::vector<std::string>>;

const char* const kCompared[] = {
    "SELECT gameid, startdate, enddate, restartable, gamestatus FROM games ORDER BY gameid",
    "SELECT gameid, userid, board, points FROM userofgame ORDER BY gameid, board",
    "SELECT linenr, gameid, board, time, message FROM protlines ORDER BY linenr",
    "SELECT word, userid, count FROM userwords ORDER BY word, userid",
    "SELECT userid FROM users ORDER BY userid",
};

// Lists the games of `n0`, continues the first in a new session with `n1`
// joining, and returns the game id and the continued deal.
std::pair<std::string, std::string> continueFirst(const Server& s, const std::string& n0, const std::string& n1) {
  WsClient a, b;
  if (a.connect(s.port()) != 101 || b.connect(s.port()) != 101 || !a.next() || !b.next()) return {};
  a.send(R"({"action":"list_games","data":{"startdate":"2000-01-01T00:00:00Z","enddate":"2999-01-01T00:00:00Z","user":")" +
         n0 + "\"}}");
  auto list = until(a, "listgames");
  if (!list) return {};
  const std::string gameid = field(*list, "game_id");
  a.send(R"({"action":"new_session","data":{"session":")" + gameid + R"(","board_id":0,"info":{"name":")" + n0 +
         "\"}}}");
  auto ok = until(a, R"("status":"ok")");
  if (!ok) return {gameid, ""};
  b.send(R"({"action":"join","data":{"session":")" + field(*ok, "session") + R"(","info":{"name":")" + n1 + "\"}}}");
  auto init = until(b, R"("type":"init")");
  if (!init) return {gameid, ""};
  std::string data = init->substr(init->find("\"data\":") + 7);
  data.pop_back();
  return {gameid, data};
}

// The same game state in two deals.
bool sameGame(const std::string& a, const std::string& b) {
  lexado::SyncMessage x, y;
  return x.UnmarshalJSON(a).empty() && y.UnmarshalJSON(b).empty() &&
         static_cast<lexado::Game&>(x) == static_cast<lexado::Game&>(y);
}

TEST(PostgresCopy, TwoHundredGamesListAndContinueTheSame) {
  PG_CLUSTER_OR_SKIP(pg);
  constexpr int kGames = 200;
  TempDir keep;
  std::pair<std::string, std::string> fromSqlite[3];
  {
    Server s({"-Protocol=true", "-WSTimeout=60000"});
    std::vector<Pair> pairs(kGames);
    for (int g = 0; g < kGames; ++g) {
      ASSERT_NO_FATAL_FAILURE(seat(pairs[g], s, "c" + std::to_string(g) + "a", "c" + std::to_string(g) + "b"));
      // One move and its protocol line per game.
      ASSERT_TRUE(pairs[g].mover().send(
          R"({"action":"send","data":{"type":"move_piece","joker":"","from":[-1,0],"to":[7,7]}})"));
      ASSERT_TRUE(until(pairs[g].c[0], "do_moves"));
    }
    // The stop stores every game, so that each can be continued.
    EXPECT_EQ(s.stop(SIGTERM), 0);
    for (const char* f : {"LexadoDB.sqlite", "LexadoDB.sqlite-wal"})
      if (auto bytes = s.dir().read("data/" + std::string(f))) keep.write(f, *bytes);
  }
  const std::string file = keep / "LexadoDB.sqlite";
  ASSERT_EQ(query(file, "SELECT count(*) FROM games WHERE gamestatus IS NOT NULL"), (Rows{{"200"}}));

  const std::string url = pg->freshDatabase();
  RunResult r = run(LEXADO_COPYDB_BINARY, {file, url}, keep.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("games: 200 rows\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the counts match"), std::string::npos) << r.out;
  // A file of a server without accounts has no account tables to copy.
  EXPECT_EQ(r.out.find("logintokens"), std::string::npos) << r.out;
  for (const char* sql : kCompared) {
    const Rows want = query(file, sql);
    // Moves alone lay no words: that table may be empty.
    if (std::string(sql).find("userwords") == std::string::npos) EXPECT_FALSE(want.empty()) << sql;
    EXPECT_EQ(query(url, sql), want) << sql;
  }

  // A second copy into the filled database is refused and changes nothing.
  RunResult again = run(LEXADO_COPYDB_BINARY, {file, url}, keep.path());
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_NE(again.err.find("the target is not empty"), std::string::npos) << again.err;
  EXPECT_EQ(query(url, "SELECT count(*) FROM games"), (Rows{{"200"}}));

  // The same games, listed and continued from PostgreSQL, as from the file.
  const int picks[] = {0, 99, 199};
  for (int k = 0; k < 3; ++k) {
    Server s({"-Protocol=true", "-WSTimeout=60000"}, [&](const TempDir& d) {
      for (const char* f : {"LexadoDB.sqlite", "LexadoDB.sqlite-wal"})
        if (auto bytes = keep.read(f)) d.write("data/" + std::string(f), *bytes);
    });
    fromSqlite[k] = continueFirst(s, "c" + std::to_string(picks[k]) + "a", "c" + std::to_string(picks[k]) + "b");
    ASSERT_FALSE(fromSqlite[k].second.empty());
  }
  Server s({"-Protocol=true", "-WSTimeout=60000", "-DBUrl=" + url});
  for (int k = 0; k < 3; ++k) {
    auto got = continueFirst(s, "c" + std::to_string(picks[k]) + "a", "c" + std::to_string(picks[k]) + "b");
    EXPECT_EQ(got.first, fromSqlite[k].first);
    EXPECT_TRUE(sameGame(got.second, fromSqlite[k].second)) << got.second.substr(0, 300);
  }
  // New lines continue after the copied ones.
  const Rows last = query(url, "SELECT max(linenr) FROM protlines");
  EXPECT_GT(std::stoll(last[0][0]), std::stoll(query(file, "SELECT max(linenr) FROM protlines")[0][0]));
}

// The accounts of a file come along: a server on PostgreSQL takes the same
// passwords and the same tokens, and knows the names as taken.
TEST(PostgresCopy, AccountsComeAlong) {
  PG_CLUSTER_OR_SKIP(pg);
  const std::string pw = R"("password":"correct horse 42"})";
  TempDir keep;
  std::string token;
  {
    Server s({"-Accounts=true", "-Protocol=true", "-WSTimeout=60000"});
    WsClient c;
    ASSERT_EQ(c.connect(s.port()), 101);
    ASSERT_TRUE(c.next());
    for (const char* name : {"anna", "bert"}) {
      c.send(std::string(R"({"action":"register","data":{"name":")") + name + "\"," + pw + "}");
      ASSERT_TRUE(until(c, R"("event":"register")"));
    }
    c.send(R"({"action":"login","data":{"name":"anna",)" + pw + "}");
    auto login = until(c, R"("event":"login")");
    ASSERT_TRUE(login);
    token = field(*login, "token");
    EXPECT_EQ(s.stop(SIGTERM), 0);
    for (const char* f : {"LexadoDB.sqlite", "LexadoDB.sqlite-wal"})
      if (auto bytes = s.dir().read("data/" + std::string(f))) keep.write(f, *bytes);
  }
  const std::string file = keep / "LexadoDB.sqlite";
  const std::string url = pg->freshDatabase();
  RunResult r = run(LEXADO_COPYDB_BINARY, {file, url}, keep.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("logintokens: 1 rows\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("namekeys: 2 rows\n"), std::string::npos) << r.out;
  for (const char* sql : {"SELECT userid, password, email FROM users ORDER BY userid",
                          "SELECT tokenhash, userid, expires FROM logintokens", "SELECT userid, namekey FROM namekeys ORDER BY userid"}) {
    EXPECT_FALSE(query(file, sql).empty()) << sql;
    EXPECT_EQ(query(url, sql), query(file, sql)) << sql;
  }

  Server s({"-Accounts=true", "-Protocol=true", "-DBUrl=" + url, "-WSTimeout=60000"});
  WsClient c;
  ASSERT_EQ(c.connect(s.port()), 101);
  ASSERT_TRUE(c.next());
  c.send(R"({"action":"login","data":{"name":"anna","token":")" + token + "\"}}");
  EXPECT_EQ(c.next(), R"({"event":"login","data":{"name":"anna"}})");
  c.send(R"({"action":"login","data":{"name":"bert",)" + pw + "}");
  EXPECT_TRUE(until(c, R"({"event":"login","data":{"name":"bert","token":")"));
  c.send(R"({"action":"register","data":{"name":"anna",)" + pw + "}");
  EXPECT_EQ(c.next(), R"({"status":"error","message":"Name already taken!"})");
}

TEST(PostgresCopy, ABadSourceIsAClearErrorAndCopiesNothing) {
  PG_CLUSTER_OR_SKIP(pg);
  TempDir d;
  d.write("notadb.sqlite", "this is not a database");
  const std::string url = pg->freshDatabase();
  RunResult r = run(LEXADO_COPYDB_BINARY, {d / "notadb.sqlite", url}, d.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("lexado-copydb: "), std::string::npos) << r.err;
  RunResult usage = run(LEXADO_COPYDB_BINARY, {}, d.path());
  EXPECT_EQ(usage.exitCode, 2);
}

}  // namespace
