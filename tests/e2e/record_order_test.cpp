// The order of a recorded turn: its protocol line is written before the state
// it leads to is stored, so that the record never holds a state that no line
// explains (a crash between the two writes would leave it so). The order is
// read from the database thread's log lines, which name each write as it
// happens; after every step the stored state is rebuilt from the lines
// written so far.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "game.h"

using namespace e2e;

namespace {

class RecordOrder : public testing::TestWithParam<const char*> {};
RECORDING_ENGINES(RecordOrder);

bool startsWith(const std::string& s, const std::string& head) { return s.rfind(head, 0) == 0; }

// The messages of the log lines that report a write of the recording.
std::vector<std::string> recordingLines(const std::string& log) {
  static const char* const heads[] = {"Opened protocol", "Written protocol for board:", "Stored game for protid",
                                      "Written points", "Written word", "Closed protocol"};
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) break;
    const std::string line = log.substr(at, end - at);
    at = end + 1;
    // "LexadoServer: YYYY/MM/DD HH:MM:SS " precedes the message.
    if (line.size() < 34) continue;
    const std::string msg = line.substr(34);
    for (const char* h : heads)
      if (startsWith(msg, h)) out.push_back(msg);
  }
  return out;
}

class Recorded {
 public:
  Recorded(const Server& s, std::string db) : s_(s), db_(std::move(db)) {}

  // Waits until the recording is quiet, then checks the writes that came
  // since the last step: the step's last protocol line is followed directly
  // by its store, and no store of the step comes before its first line.
  // Returns the step's writes.
  std::vector<std::string> step(const std::string& what) {
    std::vector<std::string> all = recordingLines(s_.log());
    for (int quiet = 0, i = 0; quiet < 15 && i < 500; ++i) {
      std::this_thread::sleep_for(20ms);
      std::vector<std::string> now = recordingLines(s_.log());
      quiet = now.size() == all.size() ? quiet + 1 : 0;
      all.swap(now);
    }
    std::vector<std::string> mine(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    std::ptrdiff_t firstLine = -1, lastLine = -1, firstStore = -1;
    for (std::size_t i = 0; i < mine.size(); ++i) {
      if (startsWith(mine[i], "Written protocol for board:")) {
        if (firstLine < 0) firstLine = static_cast<std::ptrdiff_t>(i);
        lastLine = static_cast<std::ptrdiff_t>(i);
      } else if (startsWith(mine[i], "Stored game for protid") && firstStore < 0) {
        firstStore = static_cast<std::ptrdiff_t>(i);
      }
    }
    std::string shown;
    for (const auto& m : mine) shown += "  " + m.substr(0, 90) + "\n";
    EXPECT_GE(lastLine, 0) << what << ": no protocol line\n" << shown;
    EXPECT_GE(firstStore, 0) << what << ": nothing stored\n" << shown;
    if (lastLine >= 0) {
      EXPECT_TRUE(static_cast<std::size_t>(lastLine) + 1 < mine.size() &&
                  startsWith(mine[static_cast<std::size_t>(lastLine) + 1], "Stored game for protid"))
          << what << ": the last protocol line is not followed by its store\n" << shown;
      EXPECT_GT(firstStore, firstLine) << what << ": a store before the protocol line that explains it\n" << shown;
    }
    rebuild(what);
    return mine;
  }

  // The stored state is what the game's protocol lines so far make of it.
  void rebuild(const std::string& what) {
    const auto games = query(db_, "SELECT gameid, gamestatus FROM games");
    ASSERT_EQ(games.size(), 1u) << what;
    const auto lines = query(db_, "SELECT board, message FROM protlines WHERE gameid = '" + games[0][0] +
                                      "' ORDER BY linenr");
    ASSERT_FALSE(lines.empty()) << what;
    const std::string& stored = games[0][1];
    View v;
    for (const auto& l : lines) {
      // A client's own turn (a vote) changes the game through the answer
      // that follows it, which is its own line or the store.
      if (l[0] != "-1") continue;
      ASSERT_EQ(v.apply(l[1]), "") << what << ": line " << l[1].substr(0, 80);
    }
    if (stored.find(R"("type":"init")") != std::string::npos) {
      EXPECT_EQ(stored, lines.front()[1]) << what;
    } else {
      EXPECT_EQ(v.apply(stored), "") << what << ": stored " << stored.substr(0, 200);
    }
  }

 private:
  const Server& s_;
  std::string db_;
  std::size_t seen_ = 0;
};

}  // namespace

TEST_P(RecordOrder, EveryStoreFollowsTheLinesThatExplainIt) {
  RECORDING_OR_SKIP(engine);
  Server s(engine.args({"-WSTimeout=60000"}));
  Recorded rec(s, engine.db(s));
  std::mt19937 rng(11);
  Table t(s, "olga", "piet");
  ASSERT_TRUE(t.ok);
  rec.step("the deal");

  const int p = t.view[0].game.Active, q = 1 - p;
  for (const auto& l : plan(t.view[0].game, p, 3, rng)) {
    t.lay({l});
    const auto writes = rec.step("a move");
    EXPECT_EQ(writes.size(), 2u);
  }
  // A refused move is a line and a store too.
  ASSERT_TRUE(t.send(p, R"({"type":"move_piece","joker":"","from":[-1,17],"to":[1,1]})"));
  t.expectBoth(R"({"type":"do_moves","Actions":null})");
  rec.step("a refused move");

  ASSERT_TRUE(t.send(q, R"({"type":"request_result"})"));
  t.sameToBoth();
  rec.step("the result");
  ASSERT_TRUE(t.send(q, R"({"type":"vote_round","vote":true})"));
  t.sameToBoth();
  const auto vote = rec.step("the accepted vote");
  ASSERT_GE(vote.size(), 2u);
  EXPECT_TRUE(startsWith(vote[vote.size() - 2], "Written protocol for board: " + std::to_string(q)));
}
