// Users: inserting them, their points and their board in a game.
#include "logging/Logger.h"
#include "protocoldb/protocoldb.h"
#include "protocoldb/stmt.h"

namespace protocoldb {

using detail::Stmt;

// Adds users and reads or changes their rows in userofgame; errors are logged and come back as an
// empty name or -1. The functions count the matching rows first, so that a missing row is noticed
// before the statement that relies on it. Each count sits in a block of its own, which resets its
// statement and returns it to the cache before the next one runs.
std::string insertUser(sqlite3* db, const std::string& user) {
  {
    Stmt st(db, "SELECT count(*) FROM users WHERE userid = ?");
    if (!st.bind(user).row()) {
      logging::Println(st.error());
      return {};
    }
    // A user who is already there counts as success, so a repeated call changes nothing.
    if (st.integer(0) != 0) return user;
  }
  Stmt st(db, "INSERT INTO users (userid,name,vorname,password,email) VALUES (?,NULL,NULL,NULL,NULL)");
  if (!st.bind(user).exec()) {
    logging::Println(st.error());
    return {};
  }
  return user;
}

// Adds to the stored points and returns the new total: 12 stored and 5 given yield 17.
std::pair<std::string, int> UpdateGamePointsSync(sqlite3* db, const std::string& game, const std::string& user,
                                                 int points) {
  {
    Stmt st(db, "SELECT count(*) FROM userofgame WHERE userid = ? AND gameid = ?");
    if (!st.bind(user, game).row()) {
      logging::Println(st.error());
      return {"", -1};
    }
    if (st.integer(0) < 1) return {"", -1};
  }
  {
    // An UPDATE that matches no row still ends in SQLITE_DONE, so only the count above reveals a
    // missing row.
    Stmt st(db, "UPDATE userofgame SET points = points + ?WHERE userid = ? AND gameid = ?");
    if (!st.bind(points, user, game).exec()) {
      logging::Println(st.error());
      return {"", -1};
    }
  }
  Stmt st(db, "SELECT points FROM userofgame WHERE userid = ? AND gameid = ?");
  if (!st.bind(user, game).row()) {
    logging::Println(st.error());
    return {"", -1};
  }
  return {user, static_cast<int>(st.integer(0))};
}

int getUserBoard(sqlite3* db, const std::string& gameid, const std::string& userid) {
  logging::Println("getUserBoard gameid=", gameid, "userid=", userid);
  {
    Stmt st(db, "SELECT count(*) FROM userofgame WHERE gameid = ? AND userid = ? ");
    if (!st.bind(gameid, userid).row()) {
      logging::Println("getUserBoard count:", st.error());
      return -1;
    }
    // No unique index covers game and user here, so several rows are possible; they are refused
    // like none.
    if (st.integer(0) != 1) {
      logging::Println("getUserBoard count =", st.integer(0));
      return -1;
    }
  }
  Stmt st(db, "SELECT board  FROM userofgame WHERE gameid = ? AND userid = ? ");
  if (!st.bind(gameid, userid).row()) {
    logging::Println("getUserBoard board: ", st.error());
    return -1;
  }
  // integer() would read NULL as 0, which looks like a real board.
  if (st.isNull(0)) {
    logging::Println("getUserBoard board: ", "converting NULL to int is unsupported");
    return -1;
  }
  const int board = static_cast<int>(st.integer(0));
  logging::Println("getUserBoard board= ", board);
  return board;
}

int GetUserBoardSync(sqlite3* db, const std::string& gameid, const std::string& userid) {
  return getUserBoard(db, gameid, userid);
}

}  // namespace protocoldb
