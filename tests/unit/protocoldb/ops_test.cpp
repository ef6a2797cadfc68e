/*
 * Exercises the synchronous operations on games, seats, points, lines and words against a real
 * SQLite file. Each test starts with an empty database from DbFixture, writes through the
 * operations and reads the tables back with plain SQL. Seats are the link between the parts:
 * recording a game creates them, points and boards are found through them, and the listing returns
 * a game once per seat. Failures show up as special return values, not exceptions, so the tests
 * check these together with the log. The last test covers the JSON form of a listing and needs no
 * database.
 */
#include <regex>

#include "helpers.h"

using namespace pdbtest;
using protocoldb::GameInfo;
using protocoldb::UserInfo;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// Adds one shortcut to the fixture, for tests that need finished games.
class Games : public DbFixture {
 protected:
  // Recorded and stored, so the listing sees it.
  void stored(const std::string& game, std::vector<std::string> users, bool restartable = true) {
    ASSERT_EQ(protocoldb::InsertGameSync(db, game, users), game);
    // restartable is NULL until an end status is set, and the listing then finds the game under
    // neither value of the flag.
    ASSERT_EQ(protocoldb::SetGameEndStatusSync(db, game, restartable, "{\"s\":1}"), game);
  }
};

// The position in the list becomes the board, so ann gets 0 and bob 1. Users are created with
// nothing but their id, and the end columns stay NULL until the game is stored.
TEST_F(Games, InsertGameRecordsGameAndPlayersOnce) {
  ASSERT_EQ(protocoldb::InsertGameSync(db, "20240101120000000", {"ann", "bob"}), "20240101120000000");
  EXPECT_EQ(rows(db, "SELECT gameid, enddate, restartable, gamestatus FROM games"),
            (Rows{{"20240101120000000", "NULL", "NULL", "NULL"}}));
  EXPECT_TRUE(std::regex_match(one(db, "SELECT startdate FROM games"),
                               std::regex(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d)")));
  EXPECT_EQ(rows(db, "SELECT userid, board, points FROM userofgame ORDER BY board"),
            (Rows{{"ann", "0", "0"}, {"bob", "1", "0"}}));
  EXPECT_EQ(rows(db, "SELECT userid, name, vorname, password, email FROM users ORDER BY userid"),
            (Rows{{"ann", "NULL", "NULL", "NULL", "NULL"}, {"bob", "NULL", "NULL", "NULL", "NULL"}}));

  // Gives ann 12 points first, so that recording the game again would be noticed if it replaced
  // the seats or reset the points.
  ASSERT_EQ(protocoldb::UpdateGamePointsSync(db, "20240101120000000", "ann", 12), (std::pair<std::string, int>{"ann", 12}));
  // A restarted game is recorded again: nothing changes, it still succeeds.
  EXPECT_EQ(protocoldb::InsertGameSync(db, "20240101120000000", {"cy", "dee"}), "20240101120000000");
  EXPECT_EQ(rows(db, "SELECT userid, board, points FROM userofgame ORDER BY board"),
            (Rows{{"ann", "0", "12"}, {"bob", "1", "0"}}));
  // Still two: cy and dee were not added as users either.
  EXPECT_EQ(one(db, "SELECT count(*) FROM users"), "2");
}

TEST_F(Games, SameNameTwiceGetsTwoBoards) {
  ASSERT_EQ(protocoldb::InsertGameSync(db, "g1", {"ann", "ann"}), "g1");
  EXPECT_EQ(rows(db, "SELECT userid, board FROM userofgame ORDER BY board"), (Rows{{"ann", "0"}, {"ann", "1"}}));
  EXPECT_EQ(one(db, "SELECT count(*) FROM users"), "1");
  // Both seats match the name, so each gets the 5 points, while the result is reported once.
  EXPECT_EQ(protocoldb::UpdateGamePointsSync(db, "g1", "ann", 5), (std::pair<std::string, int>{"ann", 5}));
  EXPECT_EQ(rows(db, "SELECT points FROM userofgame ORDER BY board"), (Rows{{"5"}, {"5"}}));
  ASSERT_EQ(protocoldb::SetGameEndStatusSync(db, "g1", true, "x"), "g1");
  auto games = protocoldb::GetUserGamesSync(db, "", "z", "ann", true);
  // One entry per matching seat, hence g1 twice.
  ASSERT_EQ(games.size(), 2u);
  EXPECT_EQ(games[0].GameId, "g1");
  EXPECT_EQ(games[1].GameId, "g1");
}

// Failures inside the game's transaction roll the game back; users added
// before it stay.
TEST_F(Games, FailingRowsRollTheGameBack) {
  struct Case {
    std::string trigger;
    std::string logged;
  };
  // The first trigger stops the game row itself. The second fires at board 1, when the game and
  // ann's seat are already written, so the rollback has real rows to undo.
  const Case cases[] = {
      {"CREATE TRIGGER t BEFORE INSERT ON games BEGIN SELECT RAISE(ABORT, 'no game'); END;", "Fehler game: no game\n"},
      {"CREATE TRIGGER t BEFORE INSERT ON userofgame WHEN NEW.board = 1 BEGIN SELECT RAISE(ABORT, 'no player'); END;",
       "Fehler user: no player\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    exec(db, c.trigger);
    std::string got, log;
    {
      LogCapture cap;
      got = protocoldb::InsertGameSync(db, "g1", {"ann", "bob"});
      log = cap.text();
    }
    // An empty id is the failure value; on success the id comes back.
    EXPECT_EQ(got, "");
    EXPECT_EQ(countOf(log, c.logged), 1) << log;
    EXPECT_EQ(countOf(log, "Could not roll back"), 0) << log;
    EXPECT_NE(sqlite3_get_autocommit(db), 0) << "transaction left open";
    EXPECT_EQ(one(db, "SELECT count(*) FROM games"), "0");
    EXPECT_EQ(one(db, "SELECT count(*) FROM userofgame"), "0");
    // Ann and bob exist after the first case and are found again in the second, so the count is 2
    // both times.
    EXPECT_EQ(one(db, "SELECT count(*) FROM users"), "2");
    // Both cases name their trigger t. Dropping it lets the next one be created and the final
    // insert succeed.
    exec(db, "DROP TRIGGER t");
  }
  EXPECT_EQ(protocoldb::InsertGameSync(db, "g1", {"ann", "bob"}), "g1");
}

TEST_F(Games, UpdateGamePoints) {
  ASSERT_EQ(protocoldb::InsertGameSync(db, "g1", {"ann", "bob"}), "g1");
  ASSERT_EQ(protocoldb::InsertGameSync(db, "g2", {"ann", "cy"}), "g2");
  struct Case {
    std::string game, user;
    int add;
    std::pair<std::string, int> want;
  };
  // Cases build on each other: 10, then +7 gives 17, then -2 gives 15. Ann's points in g2 are
  // counted apart from those in g1, and adding 0 is a success that returns 0. Someone without a
  // seat and a game that does not exist both give {"", -1}.
  const Case cases[] = {
      {"g1", "ann", 10, {"ann", 10}}, {"g1", "ann", 7, {"ann", 17}}, {"g1", "ann", -2, {"ann", 15}},
      {"g1", "bob", 0, {"bob", 0}},   {"g2", "ann", 3, {"ann", 3}},  {"g1", "cy", 4, {"", -1}},
      {"nope", "ann", 4, {"", -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.game + "/" + c.user);
    std::string log;
    std::pair<std::string, int> got;
    {
      LogCapture cap;
      got = protocoldb::UpdateGamePointsSync(db, c.game, c.user, c.add);
      log = cap.text();
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(log, "");  // a non-player is no error worth a line
  }
  // The totals repeat the last good results, so the two refused updates changed no row.
  EXPECT_EQ(rows(db, "SELECT gameid, userid, points FROM userofgame ORDER BY gameid, board"),
            (Rows{{"g1", "ann", "15"}, {"g1", "bob", "0"}, {"g2", "ann", "3"}, {"g2", "cy", "0"}}));
}

TEST_F(Games, SetGameEndStatus) {
  ASSERT_EQ(protocoldb::InsertGameSync(db, "g1", {"ann", "bob"}), "g1");
  EXPECT_EQ(protocoldb::SetGameEndStatusSync(db, "g1", true, "{\"a\":1}"), "g1");
  EXPECT_EQ(rows(db, "SELECT restartable, gamestatus FROM games"), (Rows{{"1", "{\"a\":1}"}}));
  EXPECT_TRUE(std::regex_match(one(db, "SELECT enddate FROM games"), std::regex(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d)")));
  // A second call replaces flag and status, so a game can be stored again after it was continued.
  EXPECT_EQ(protocoldb::SetGameEndStatusSync(db, "g1", false, "{\"a\":2}"), "g1");
  EXPECT_EQ(rows(db, "SELECT restartable, gamestatus FROM games"), (Rows{{"0", "{\"a\":2}"}}));
  // An unknown game: the id comes back, nothing changes.
  EXPECT_EQ(protocoldb::SetGameEndStatusSync(db, "g9", true, "x"), "g9");
  EXPECT_EQ(rows(db, "SELECT gameid, restartable, gamestatus FROM games"), (Rows{{"g1", "0", "{\"a\":2}"}}));
}

TEST_F(Games, GetGameStatus) {
  ASSERT_EQ(protocoldb::InsertGameSync(db, "g1", {"ann", "bob"}), "g1");
  ASSERT_EQ(protocoldb::InsertGameSync(db, "g2", {"ann", "bob"}), "g2");
  ASSERT_EQ(protocoldb::SetGameEndStatusSync(db, "g2", true, "{\"board\":\"é<\"}"), "g2");
  struct Case {
    std::string game, want, logged;
  };
  // A game without a status and an unknown game both return an empty text; only the log line tells
  // them apart. The first case has a non-ASCII letter and a "<" to show that the text is returned
  // unescaped.
  const Case cases[] = {
      {"g2", "{\"board\":\"é<\"}", ""},
      {"g1", "", "converting NULL"},  // recorded, never stored
      {"g9", "", "No status:  in game : g9\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.game);
    LogCapture cap;
    EXPECT_EQ(protocoldb::GetGameStatusSync(db, c.game), c.want);
    std::string log = cap.text();
    if (c.logged.empty())
      EXPECT_EQ(log, "");
    else
      EXPECT_EQ(countOf(log, c.logged), 1) << log;
  }
}

TEST_F(Games, GetUserBoard) {
  ASSERT_EQ(protocoldb::InsertGameSync(db, "g1", {"ann", "bob"}), "g1");
  ASSERT_EQ(protocoldb::InsertGameSync(db, "g2", {"cy", "cy"}), "g2");
  struct Case {
    std::string game, user;
    int want;
    std::string logged;
  };
  // A board is returned only if the name has exactly one seat. With none, or with two as cy has in
  // g2, the answer is -1 and the log gives the count found.
  const Case cases[] = {
      {"g1", "ann", 0, "getUserBoard board=  0\n"},
      {"g1", "bob", 1, "getUserBoard board=  1\n"},
      {"g1", "cy", -1, "getUserBoard count = 0\n"},
      {"g2", "cy", -1, "getUserBoard count = 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.game + "/" + c.user);
    LogCapture cap;
    EXPECT_EQ(protocoldb::GetUserBoardSync(db, c.game, c.user), c.want);
    std::string log = cap.text();
    EXPECT_EQ(countOf(log, "getUserBoard gameid= " + c.game + " userid= " + c.user + "\n"), 1) << log;
    EXPECT_EQ(countOf(log, c.logged), 1) << log;
  }
}

TEST_F(Games, InsertProtLine) {
  ASSERT_EQ(protocoldb::InsertGameSync(db, "g1", {"ann", "bob"}), "g1");
  ASSERT_EQ(protocoldb::InsertGameSync(db, "g2", {"ann", "bob"}), "g2");
  // The three lines alternate between the games to show that numbers are not counted per game.
  // Board -1 and an empty message are accepted as they are.
  const std::int64_t a = protocoldb::InsertProtLineSync(db, "g1", 0, "{\"type\":\"move\"}");
  const std::int64_t b = protocoldb::InsertProtLineSync(db, "g2", -1, "heartbeat");
  const std::int64_t c = protocoldb::InsertProtLineSync(db, "g1", 1, "");
  EXPECT_GT(a, 0);
  EXPECT_EQ(b, a + 1);  // numbered over the whole file
  EXPECT_EQ(c, b + 1);
  EXPECT_EQ(rows(db, "SELECT linenr, gameid, board, message FROM protlines ORDER BY linenr"),
            (Rows{{std::to_string(a), "g1", "0", "{\"type\":\"move\"}"},
                  {std::to_string(b), "g2", "-1", "heartbeat"},
                  {std::to_string(c), "g1", "1", ""}}));
  // The column is declared BLOB, and SQLite converts nothing on storing into such a column. The
  // type seen here is therefore the one the value was bound with.
  EXPECT_EQ(one(db, "SELECT DISTINCT typeof(message) FROM protlines"), "text");
  for (auto& r : rows(db, "SELECT time FROM protlines"))
    EXPECT_TRUE(std::regex_match(r[0], std::regex(R"(\d{14}\.\d{3})"))) << r[0];

  // Neither the empty id nor g9 is a recorded game, so the foreign key refuses the line. The
  // caller gets -1 and the reason is in the log.
  for (std::string game : {"", "g9"}) {
    LogCapture cap;
    EXPECT_EQ(protocoldb::InsertProtLineSync(db, game, 0, "x"), -1) << game;
    EXPECT_NE(countOf(cap.text(), "FOREIGN KEY"), 0);
  }
  // Just the three good lines; the refused ones left no row.
  EXPECT_EQ(one(db, "SELECT count(*) FROM protlines"), "3");
}

TEST_F(Games, InsertWordCountsPerUserAndTheViewSums) {
  struct Case {
    std::string word, user;
    int want;
  };
  // Counting is per word and user and respects case: ann reaches 3 for HAUS, bob's own count
  // starts at 1, and "haus" is another word.
  const Case cases[] = {
      {"HAUS", "ann", 1}, {"HAUS", "ann", 2}, {"HAUS", "bob", 1}, {"haus", "ann", 1}, {"HAUS", "ann", 3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(protocoldb::InsertWordSync(db, c.word, c.user), (std::pair<std::string, int>{c.word, c.want}))
        << c.word << "/" << c.user;
  // The view adds up over users: 3 from ann and 1 from bob make 4.
  EXPECT_EQ(rows(db, "SELECT word, count FROM words ORDER BY word"), (Rows{{"HAUS", "4"}, {"haus", "1"}}));
}

TEST_F(Games, GetUserGamesBoundsAndFlag) {
  stored("20240101000000000", {"ann", "bob"});
  stored("20240102000000000", {"cy", "ann"});
  stored("20240103000000000", {"ann", "dee"}, false);
  ASSERT_EQ(protocoldb::InsertGameSync(db, "20240104000000000", {"ann", "bob"}), "20240104000000000");  // never stored
  struct Case {
    std::string start, end, user;
    bool restartable;
    std::vector<std::string> want;
  };
  // Ids are compared as text, and a bound of 17 nines lies above the ids used here. For ann the
  // flag true gives the first two games and false the third; the fourth has no end status and
  // appears in neither.
  const Case cases[] = {
      {"", "99999999999999999", "ann", true, {"20240101000000000", "20240102000000000"}},
      {"", "99999999999999999", "ann", false, {"20240103000000000"}},
      {"20240101000000000", "99999999999999999", "ann", true, {"20240102000000000"}},  // bounds exclusive
      {"", "20240102000000000", "ann", true, {"20240101000000000"}},
      {"20240101000000000", "20240102000000000", "ann", true, {}},
      {"", "99999999999999999", "bob", true, {"20240101000000000"}},
      {"", "99999999999999999", "zed", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " (" + c.start + "," + c.end + ")");
    std::vector<std::string> got;
    // Taken in the order returned, without sorting, so the ascending order of ids is tested as
    // well.
    for (auto& g : protocoldb::GetUserGamesSync(db, c.start, c.end, c.user, c.restartable)) got.push_back(g.GameId);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(Games, GetUserGamesCarriesPlayersInBoardOrder) {
  // Stored before g1 on purpose: the listing has to order by id, not by time of recording.
  stored("g2", {"cy", "ann"});
  stored("g1", {"ann", "bob"});
  ASSERT_EQ(protocoldb::UpdateGamePointsSync(db, "g2", "ann", 9).second, 9);
  auto games = protocoldb::GetUserGamesSync(db, "", "h", "ann", true);
  ASSERT_EQ(games.size(), 2u);
  EXPECT_EQ(games[0].GameId, "g1");
  // The listing leaves the status out although one was stored; GetGameStatusSync is the way to
  // read it.
  EXPECT_EQ(games[0].Status, "");
  EXPECT_FALSE(games[0].End.empty());
  const std::string start = one(db, "SELECT startdate FROM games WHERE gameid='g1'");
  const std::string end = one(db, "SELECT enddate FROM games WHERE gameid='g1'");
  // An empty status has no key in the JSON at all, and the players follow in board order.
  EXPECT_EQ(protocoldb::toJSON(games[0]),
            "{\"game_id\":\"g1\",\"start\":\"" + start + "\",\"end\":\"" + end +
                "\",\"users\":[{\"name\":\"ann\",\"board_id\":0,\"points\":0},"
                "{\"name\":\"bob\",\"board_id\":1,\"points\":0}]}");
  // Fatal, because Users is dereferenced in the lines after it.
  ASSERT_TRUE(games[1].Users);
  EXPECT_EQ(games[1].Users->size(), 2u);
  // Cy comes first as board 0, although ann sorts before cy by name.
  EXPECT_EQ((*games[1].Users)[0].Name, "cy");
  EXPECT_EQ((*games[1].Users)[1].Name, "ann");
  EXPECT_EQ((*games[1].Users)[1].Points, 9);
}

TEST(Json, EmptyListingAndMissingParts) {
  EXPECT_EQ(protocoldb::toJSON(std::vector<GameInfo>{}), "[]");
  GameInfo g{"g<1>", "s", "", "", std::nullopt};
  EXPECT_EQ(protocoldb::toJSON(g), "{\"game_id\":\"g\\u003c1\\u003e\",\"start\":\"s\",\"users\":null}");
  // An empty list that is present must give [], which a reader can tell from null.
  g.Users.emplace();
  g.Status = "st";
  EXPECT_EQ(protocoldb::toJSON(g), "{\"game_id\":\"g\\u003c1\\u003e\",\"start\":\"s\",\"status\":\"st\",\"users\":[]}");

  GameInfo back;
  // Keys are matched without regard to case, as GAME_ID, End and Name show. Success is an empty
  // error text.
  ASSERT_EQ(protocoldb::decodeGameInfo(
                "{\"GAME_ID\":\"g\",\"start\":\"s\",\"End\":\"e\",\"users\":[{\"Name\":\"a\",\"board_id\":1,\"points\":3}]}",
                back),
            "");
  EXPECT_EQ(back.GameId, "g");
  EXPECT_EQ(back.End, "e");
  ASSERT_TRUE(back.Users);
  ASSERT_EQ(back.Users->size(), 1u);
  EXPECT_EQ((*back.Users)[0].Name, "a");
  EXPECT_EQ((*back.Users)[0].Board, 1);
  EXPECT_EQ((*back.Users)[0].Points, 3);
  // A number in place of the player list is an error, not an empty list.
  EXPECT_NE(protocoldb::decodeGameInfo("{\"users\":5}", back), "");
}

}  // namespace
