// The protocol lines of a recorded game.
#include "logging/Logger.h"
#include "protocoldb/protocoldb.h"
#include "protocoldb/stmt.h"

namespace protocoldb {

using detail::Stmt;

std::int64_t InsertProtLineSync(sqlite3* db, const std::string& game, int board, const std::string& message) {
  Stmt st(db,
          "INSERT INTO protlines (board,gameid,message,time) VALUES "
          "(?,?,?,strftime('%Y%m%d%H%M%f','now','localtime'))");
  // The foreign key refuses a game that is not recorded.
  if (!st.bind(board, game, message).exec()) {
    logging::Println(st.error());
    return -1;
  }
  return sqlite3_last_insert_rowid(db);
}

}  // namespace protocoldb
