// How often each user has laid each word.
#include "logging/Logger.h"
#include "protocoldb/protocoldb.h"
#include "protocoldb/stmt.h"

namespace protocoldb {

using detail::Stmt;

// Keeps one userwords row per word and user: the first call inserts it with 1, later calls add 1
// and read the new count back, so the third returns 3. The unique index idxword1 rules out a
// second row for the pair. A failure is logged and returns an empty word with 0.
std::pair<std::string, int> InsertWordSync(sqlite3* db, const std::string& word, const std::string& user) {
  std::int64_t count = 0;
  {
    Stmt st(db, "SELECT count(*) FROM userwords WHERE word = ? AND userid = ?");
    if (!st.bind(word, user).row()) {
      logging::Println(st.error());
      return {"", 0};
    }
    count = st.integer(0);
  }
  if (count == 0) {
    Stmt st(db, "INSERT INTO userwords (word,userid,count) VALUES (?,?,1)");
    if (!st.bind(word, user).exec()) {
      logging::Println(st.error());
      return {"", 0};
    }
    return {word, 1};
  }
  {
    Stmt st(db, "UPDATE userwords set count = count+1 WHERE word = ? AND userid = ?");
    if (!st.bind(word, user).exec()) {
      logging::Println(st.error());
      return {"", 0};
    }
  }
  Stmt st(db, "SELECT count FROM userwords WHERE word = ? AND userid = ?");
  if (!st.bind(word, user).row()) {
    logging::Println(st.error());
    return {"", 0};
  }
  return {word, static_cast<int>(st.integer(0))};
}

}  // namespace protocoldb
