// The client side of a game: two seated clients, and a copy of the game kept
// from the messages alone, so every message can be checked against it.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../common/pgcluster.h"
#include "harness.h"
#include "lexado/lexado.h"

namespace e2e {

// The "data" of an event "send"; nothing for any other message.
std::optional<std::string> sendData(const std::string& msg);

// {"action":"send","data":<turn>}
std::string sendAction(const std::string& turn);

// Tiles in play: the sack, the letters in the stores and on all three boards.
int tiles(const lexado::Game& g);

// The game as a client sees it.
struct View {
  lexado::Game game;
  bool known = false;  // a sync message has been seen

  // Takes one game message (the data of an event "send") into the copy and
  // checks it: a sync_round must show the accepted turn exactly as the
  // rules book it, an endGame the standings of the copy, a fresh "init" a
  // full deal, a "sync" the copy itself. Relayed turns change nothing.
  // Returns what was wrong, empty when all is well.
  std::string apply(const std::string& data);
};

// The game after the waiting result of `g` is accepted: points booked,
// laid letters on the main board, store refilled from the end of the sack,
// the turn passed.
lexado::Game accepted(const lexado::Game& g);

// Points less the letters left in each store.
std::array<std::int64_t, 2> standings(const lexado::Game& g);

// The do_moves answer to a move from store slot `slot` to square [x, y] of
// player p, the other player's square being empty.
std::string layAnswer(int p, int slot, const std::string& letter, int x, int y);
// The do_moves answer to a move from square [x, y] back to store slot `slot`.
std::string returnAnswer(int p, int x, int y, int slot, const std::string& letter);
// The move turns themselves.
std::string layTurn(int slot, int x, int y, const std::string& joker = "");
std::string returnTurn(int x, int y, int slot);

// One letter to lay: from a store slot to a square.
struct Lay {
  int slot;
  int x, y;
};

// Up to n letters of player p in one line, on squares free on every board,
// covering the start square on the first turn and touching the main board
// later: a placement the evaluation accepts.
std::vector<Lay> plan(const lexado::Game& g, int p, int n, std::mt19937& rng);

// Two clients seated in a new session of `s`, their game dealt. Every
// message read through next() is checked against both copies of the game.
class Table {
 public:
  // With `gameid`, the client of board `starter` opens the session as the
  // continuation of that recorded game and the other joins it. `meanwhile`
  // runs once the join is sent, while the session's reads are under way.
  Table(const Server& s, const std::string& name0, const std::string& name1, const std::string& gameid = "",
        int starter = 0, const std::function<void(const std::string& session)>& meanwhile = {})
      : Table(std::array<int, 2>{s.port(), s.port()}, name0, name1, gameid, starter, meanwhile) {}
  // Each board's client on a port of its own (nodes of a cluster).
  Table(std::array<int, 2> ports, const std::string& name0, const std::string& name1, const std::string& gameid = "",
        int starter = 0, const std::function<void(const std::string& session)>& meanwhile = {});

  // Sends a turn (the "data" of a "send" action) from board b.
  bool send(int b, const std::string& turn);
  // The next message of board b; a game message goes into its copy first,
  // and a fault there fails the test.
  std::string next(int b, std::chrono::milliseconds timeout = 5s);
  // Both boards receive exactly the event "send" with `data`.
  void expectBoth(const std::string& data);
  // Both boards receive the same event "send"; returns its data.
  std::string sameToBoth();
  // Board b receives nothing more before `marker`: a turn that reaches it.
  void expectQuietUntil(int b, const std::string& marker);

  // Lays the planned letters of the active player, one move at a time,
  // checking each answer.
  void lay(const std::vector<Lay>& letters);
  // One whole turn of the active player: lay, ask (from `asker`), vote yes
  // (from `voter`). Returns the accepted result's total.
  std::int64_t playTurn(int n, int asker, int voter, std::mt19937& rng);

  WsClient c[2];
  View view[2];
  std::string names[2];
  std::string session;  // the session identifier
  std::string init;     // the data of the first "init"
  bool ok = false;      // seated and dealt
};

// The character of a code as the answers show it; nothing for 0.
std::string letterText(lexado::Rune r);

// Rows of a query on an SQLite file opened read-only, or on a PostgreSQL
// database given by its URI; NULL as "NULL".
std::vector<std::vector<std::string>> query(const std::string& file, const std::string& sql);

// The game id of the only recorded game of `db` (see query()), once its
// row is written; "" when there is none or more.
std::string recordedGame(const std::string& db);

// Where a recording test's server records: "SQLite" (the file in its
// directory) or "PostgreSQL" (a fresh database of the tests' private cluster).
struct Recording {
  explicit Recording(const std::string& engine);
  bool postgres() const { return !url.empty(); }
  // -Protocol=true, with PostgreSQL its URI, then `more`.
  std::vector<std::string> args(std::vector<std::string> more = {}) const;
  // What query() reads: the server's file, or the URI.
  std::string db(const Server& s) const;
  std::string url;
};

}  // namespace e2e

// The engines a recording test runs against.
#define RECORDING_ENGINES(suite)                                                            \
  INSTANTIATE_TEST_SUITE_P(, suite, testing::Values("SQLite", "PostgreSQL"), \
                           [](const auto& info) { return std::string(info.param); })

// The test's recording, `rec`; a PostgreSQL run skips only where none is installed.
#define RECORDING_OR_SKIP(rec)                                            \
  if (std::string(GetParam()) == "PostgreSQL") {                          \
    PG_CLUSTER_OR_SKIP(pgc_);                                             \
  }                                                                       \
  e2e::Recording rec(GetParam())

namespace e2e {

}  // namespace e2e
