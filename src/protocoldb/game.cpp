// Recorded games: inserting one with its players, its end status, listings.
#include "logging/Logger.h"
#include "protocoldb/protocoldb.h"
#include "protocoldb/stmt.h"

namespace protocoldb {

using detail::Stmt;

namespace {

std::string rollback(sqlite3* db) {
  Stmt st(db, "ROLLBACK");
  return st.exec() ? std::string() : st.error();
}

}  // namespace

std::string InsertGameSync(sqlite3* db, const std::string& game, const std::vector<std::string>& users) {
  {
    Stmt st(db, "SELECT count(*) FROM games WHERE gameid = ?");
    if (!st.bind(game).row()) {
      logging::Println(st.error());
      return {};
    }
    if (st.integer(0) != 0) return game;  // a restarted game keeps its rows
  }
  // The users are committed on their own, before the game's transaction:
  // they stay even when the game is rolled back.
  std::vector<std::string> added;
  for (const auto& u : users) added.push_back(insertUser(db, u));

  {
    Stmt st(db, "BEGIN TRANSACTION");
    if (!st.exec()) {
      logging::Println(st.error());
      return {};
    }
  }
  for (std::size_t i = 0; i < users.size(); ++i) {
    if (added[i] != users[i]) {
      logging::Println("Fehler game:");
      if (auto err = rollback(db); !err.empty()) logging::Printf("Could not roll back (games): %v\n", err);
      return {};
    }
  }
  {
    Stmt st(db,
            "INSERT INTO `games` (gameid,startdate,enddate,restartable,gamestatus) VALUES "
            "(?,strftime('%d.%m.%Y %H:%M:%S','now','localtime'),NULL,NULL,NULL)");
    if (!st.bind(game).exec()) {
      logging::Println("Fehler game:", st.error());
      if (auto err = rollback(db); !err.empty()) logging::Printf("Could not roll back (games): %v\n", err);
      return {};
    }
  }
  for (std::size_t i = 0; i < users.size(); ++i) {
    Stmt st(db, "INSERT INTO `userofgame`(gameid,userid,board,points) VALUES (?,?,?,0)");
    if (!st.bind(game, users[i], static_cast<int>(i)).exec()) {
      logging::Println("Fehler user:", st.error());
      if (auto err = rollback(db); !err.empty()) logging::Printf("Could not roll back (userofgame): %v\n", err);
      return {};
    }
  }
  {
    Stmt st(db, "COMMIT");
    if (!st.exec()) {
      logging::Println(st.error());
      // One connection: a failed commit must not leave the next operation inside it.
      if (!sqlite3_get_autocommit(db)) rollback(db);
      return {};
    }
  }
  return game;
}

std::string SetGameEndStatusSync(sqlite3* db, const std::string& game, bool restartable,
                                 const std::string& status) {
  Stmt st(db,
          "UPDATE games SET enddate = strftime('%d.%m.%Y %H:%M:%S','now','localtime'), restartable = ?, "
          "gamestatus = ? WHERE gameid = ?");
  if (!st.bind(restartable, status, game).exec()) {
    logging::Println(st.error());
    return {};
  }
  return game;
}

std::vector<GameInfo> GetUserGamesSync(sqlite3* db, const std::string& start, const std::string& end,
                                       const std::string& user, bool restartable) {
  std::vector<GameInfo> games;
  Stmt st(db,
          "SELECT g.gameid, startdate, enddate FROM games g, userofgame u WHERE g.gameid = u.gameid AND "
          "g.gameid > ? AND g.gameid < ? AND u.userid = ?AND restartable = ? ORDER BY g.gameid ");
  st.bind(start, end, user, restartable);
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    GameInfo gi;
    gi.GameId = st.text(0);
    gi.Start = st.text(1);
    if (st.isNull(0) || st.isNull(1) || st.isNull(2)) {
      // A game not yet stored has no end date; the query excludes it, but a
      // row that cannot be read is still listed, without players.
      logging::Println("converting NULL to string is unsupported");
    } else {
      gi.End = st.text(2);
      // Nested read on the same connection while this query stays open.
      gi.Users = getGameUsers(db, gi.GameId);
    }
    games.push_back(std::move(gi));
  }
  // The caller's answer is the failure value, an empty listing; the line
  // keeps a damaged file from passing for a user without games.
  if (rc != SQLITE_DONE) logging::Println("GetUserGames:", st.error());
  return games;
}

std::optional<std::vector<UserInfo>> getGameUsers(sqlite3* db, const std::string& gameid) {
  std::optional<std::vector<UserInfo>> users;
  Stmt st(db, "SELECT userid, board, points  FROM userofgame WHERE gameid = ? ORDER BY board ");
  st.bind(gameid);
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    UserInfo u;
    if (!st.textInto(0, u.Name) || st.isNull(1)) {
      logging::Println(st.isNull(1) ? std::string("converting NULL to int is unsupported") : st.error());
      continue;
    }
    u.Board = static_cast<int>(st.integer(1));
    u.Points = static_cast<int>(st.integer(2));
    if (!users) users.emplace();
    users->push_back(std::move(u));
  }
  if (rc != SQLITE_DONE) logging::Println("getGameUsers:", st.error());
  return users;
}

std::string GetGameStatusSync(sqlite3* db, const std::string& gameid) {
  Stmt st(db, "SELECT gamestatus  FROM games WHERE gameid = ? ");
  std::string status;
  if (!st.bind(gameid).row()) {
    if (st.noRows())
      logging::Printf("No status: %s in game : %s\n", status, gameid);
    else
      logging::Println("GetGameStatus:", st.error());
    return {};
  }
  if (!st.textInto(0, status)) {
    logging::Println(st.error());
    return {};
  }
  return status;
}

}  // namespace protocoldb

namespace protocoldb {

bool GameExistsSync(sqlite3* db, const std::string& game) {
  Stmt st(db, "SELECT count(*) FROM games WHERE gameid = ?");
  if (!st.bind(game).row()) {
    logging::Println("GameExists:", st.error());
    return false;
  }
  return st.integer(0) != 0;
}

}  // namespace protocoldb
