/*
 * Plays a game from the client's side and checks the server's messages against a local copy of it.
 * Each View folds the data of incoming send messages into its own Game and reports a mismatch as
 * text, with an empty string for none. Table seats two clients at one session and passes what
 * next() reads through that board's View, so messages have to be taken in the order they arrive or
 * the copy falls behind. The text builders spell out turns and the answers they should cause, and
 * plan() chooses letters to lay from the copied state. The query helpers read what a server
 * recorded, from a SQLite file or a PostgreSQL database.
 */
#include "game.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <thread>

namespace e2e {

// Cuts the data out of a send envelope as raw text, without parsing it. The head is 23 characters,
// so {"event":"send","data":{}} with its 26 gives the 2 characters from position 23, {}. Other
// messages give nullopt.
std::optional<std::string> sendData(const std::string& msg) {
  static const std::string head = R"({"event":"send","data":)";
  // The prefix test comes first: an empty message fails it, so back() is not called on an empty
  // string.
  if (msg.rfind(head, 0) != 0 || msg.back() != '}') return std::nullopt;
  return msg.substr(head.size(), msg.size() - head.size() - 1);
}

// The turn is pasted in unescaped, so it has to be complete JSON already.
std::string sendAction(const std::string& turn) { return R"({"action":"send","data":)" + turn + "}"; }

// Counts sack, stores and the three boards. Empty is 0 in a store but Space on a board, because a
// Space in a store is a blank tile and counts. A fresh deal gives 101 + 9 + 9 = 119, and moving a
// tile must not change that.
int tiles(const lexado::Game& g) {
  int n = static_cast<int>(g.Sack.size());
  for (const auto& s : g.Stores)
    for (auto r : s) n += r != 0;
  for (const auto& b : g.Boards)
    for (const auto& line : b)
      for (auto r : line) n += r != lexado::Space;
  return n;
}

// An empty store slot (0) becomes the empty string, the form in which actions clear a slot.
std::string letterText(lexado::Rune r) { return r == 0 ? "" : lexado::RuneText(r); }

namespace {

bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// The tiles of a game as a sorted multiset, jokers counted as blanks.
std::vector<lexado::Rune> tileSet(const lexado::Game& g) {
  std::vector<lexado::Rune> out(g.Sack.begin(), g.Sack.end());
  for (const auto& s : g.Stores)
    for (auto r : s)
      if (r != 0) out.push_back(r);
  // A lower-case letter on a board is a joker that was given a letter; it is turned back into
  // Space so that it compares equal to the blank it came from.
  for (const auto& b : g.Boards)
    for (const auto& line : b)
      for (auto r : line)
        if (r != lexado::Space) out.push_back(lexado::IsLower(r) ? lexado::Space : r);
  std::sort(out.begin(), out.end());
  return out;
}

// One display action applied to the copy; what was wrong, or empty.
std::string applyAction(lexado::Game& g, jsonio::Raw v) {
  std::string todo, type, letter;
  // Starts out of range, so an action without an Idx is refused below instead of changing board or
  // store 0.
  int idx = -1;
  std::vector<std::int64_t> pos;
  auto err = jsonio::decodeObject(v, {{"Action", jsonio::into(todo)},
                                      {"Type", jsonio::into(type)},
                                      {"Idx", jsonio::into(idx)},
                                      {"Pos",
                                       [&](jsonio::Raw a) {
                                         return jsonio::forEachElement(a, [&](jsonio::Raw e) {
                                           std::int64_t i = 0;
                                           auto er = jsonio::getInt(e, i);
                                           pos.push_back(i);
                                           return er;
                                         });
                                       }},
                                      {"Letter", jsonio::into(letter)}});
  if (!err.empty()) return "unreadable action " + std::string(v.text) + ": " + err;
  // Set and Reset are handled alike from here on: both write the given letter, and a Reset simply
  // carries the empty value.
  if (todo != "Set" && todo != "Reset") return "unknown action " + std::string(v.text);
  auto runes = lexado::Runes(letter);
  if (runes.size() > 1) return "more than one letter in " + std::string(v.text);
  const lexado::Rune code = runes.empty() ? 0 : runes[0];
  // Has to precede the range checks, which read pos[0] and pos[1].
  if (pos.size() != 2) return "no place in " + std::string(v.text);
  if (type == "b") {
    if (idx < 0 || idx > 2 || pos[0] < 0 || pos[0] >= 15 || pos[1] < 0 || pos[1] >= 15)
      return "board place out of range: " + std::string(v.text);
    // An empty square is Space, so a board action must carry a letter or a blank; an empty Letter
    // makes sense for stores alone.
    if (code == 0) return "a board square set to nothing: " + std::string(v.text);
    g.Boards[idx][pos[0]][pos[1]] = code;
  } else if (type == "s") {
    // The slot is pos[1]. The first number of a store position is not looked at here.
    if (idx < 0 || idx > 1 || pos[1] < 0 || pos[1] >= 18) return "store place out of range: " + std::string(v.text);
    g.Stores[idx][pos[1]] = code;
  } else {
    return "unknown place type " + std::string(v.text);
  }
  return "";
}

// Written without blanks, because the endGame message is compared as text.
std::string pointsText(const std::array<std::int64_t, 2>& p) {
  return "[" + std::to_string(p[0]) + "," + std::to_string(p[1]) + "]";
}

}  // namespace

// Works out the state that should follow when the waiting result is accepted: score, refill, laid
// letters moved to the main board, turn passed on. Works on a copy; without a waiting result the
// copy comes back unchanged.
lexado::Game accepted(const lexado::Game& g) {
  lexado::Game n = g;
  if (!g.LastResult) return n;
  const int p = g.Active;
  n.First = false;
  n.Points[p] += g.LastResult->Total;
  // Letters laid this turn have already left the store, so they are missing from this count and
  // get replaced.
  int have = 0;
  for (auto r : n.Stores[p]) have += r != 0;
  for (auto& slot : n.Stores[p]) {
    // Empty slots are filled from the lowest index up, one tile popped for each. Both the slot
    // order and the pop order matter, since the outcome is compared with the server's state slot
    // by slot.
    if (have >= lexado::STORELETTERS) break;
    if (slot != 0) continue;
    slot = n.Sack.pop();
    ++have;
  }
  // Board p holds the letters of the turn in progress, board 2 those of accepted turns. Clearing
  // the square after copying keeps the tile count the same.
  for (int x = 0; x < 15; ++x)
    for (int y = 0; y < 15; ++y)
      if (n.Boards[p][x][y] != lexado::Space) {
        n.Boards[2][x][y] = n.Boards[p][x][y];
        n.Boards[p][x][y] = lexado::Space;
      }
  n.Active = 1 - p;
  n.LastResult.reset();
  return n;
}

// Takes the value of the tiles left in each store off that player's points. With 30 and 20 points
// and leftovers worth 5 and 0, the standings are 25 and 20. The game itself is not changed.
std::array<std::int64_t, 2> standings(const lexado::Game& g) {
  std::array<std::int64_t, 2> out = g.Points;
  for (int p = 0; p < 2; ++p)
    for (auto r : g.Stores[p]) {
      // A rune missing from the value table costs nothing.
      auto it = lexado::values.find(r);
      if (r != 0 && it != lexado::values.end()) out[p] -= it->second.value;
    }
  return out;
}

// Tells messages apart by their leading text, so the server's field order matters. Several checks
// may fail in one message; within a new deal the last failing one is reported.
std::string View::apply(const std::string& data) {
  std::string why;
  if (startsWith(data, R"({"Boards":)")) {
    lexado::SyncMessage m;
    if (auto e = m.UnmarshalJSON(data); !e.empty()) return "unreadable sync message: " + e;
    lexado::Game got = m;
    if (m.Type == "init" && !known) {
      // The first state this client sees: a deal, or a stored game.
    } else if (m.Type == "init") {
      // A new deal: full stores, a full sack, nothing laid, no score.
      if (got.Sack.size() != 101) why = "a new deal with " + std::to_string(got.Sack.size()) + " in the sack";
      // Slots 0 to 8 must be filled and 9 to 17 empty: a slot is wrong when "index below 9" and
      // "holds a tile" disagree.
      for (int p = 0; p < 2; ++p)
        for (int s = 0; s < 18; ++s)
          if ((s < 9) != (got.Stores[p][s] != 0)) why = "a new deal with a store not dealt in slots 0 to 8";
      if (got.Points != std::array<std::int64_t, 2>{0, 0} || !got.First || got.LastResult) why = "a new deal not fresh";
      std::vector<lexado::Rune> full = lexado::playLETTERS;
      std::sort(full.begin(), full.end());
      if (tileSet(got) != full)
        why = "a new deal without the full tile set";
    } else if (m.Type == "sync_round") {
      if (!known) {
        // A client that came in during a turn learns the game here.
      } else if (!game.LastResult) {
        why = "sync_round without a waiting result";
      } else if (!(accepted(game) == got)) {
        why = "sync_round is not the accepted turn: expected " + accepted(game).MarshalJSON();
      }
    } else if (m.Type == "sync") {
      // A plain sync must bring nothing new: it has to equal what the earlier messages added up
      // to.
      if (known && !(game == got)) why = "sync differs from the game so far: expected " + game.MarshalJSON();
    } else {
      why = "sync message of type " + m.Type;
    }
    // The server's state is taken over even after a mismatch, so later messages are judged from
    // there and one difference is not reported again and again.
    game = got;
    known = true;
  } else if (startsWith(data, R"({"type":"do_moves","Actions":)")) {
    // Without a starting state there is nothing to apply the moves to; a later sync message
    // supplies it.
    if (!known) return "";
    // The prefix is 29 characters long; taking 30 off the size also drops the closing brace. The
    // result below is cut out the same way.
    std::string actions = data.substr(29, data.size() - 30);
    if (actions != "null") {
      jsonio::Raw arr;
      if (auto e = jsonio::parse(actions, arr); !e.empty()) return "unreadable actions: " + e;
      if (arr.kind != jsonio::Kind::Array) return "actions that are no array: " + actions;
      if (auto e = jsonio::forEachElement(arr, [&](jsonio::Raw v) { return applyAction(game, v); }); !e.empty())
        return e;
    }
  } else if (startsWith(data, R"({"type":"end_round","Result":)")) {
    if (!known) return "";
    auto r = std::make_shared<lexado::Result>();
    const std::string text = data.substr(29, data.size() - 30);
    jsonio::Raw raw;
    if (auto e = jsonio::parse(text, raw); !e.empty()) return "unreadable result: " + e;
    if (auto e = r->UnmarshalJSON(raw); !e.empty()) return "unreadable result: " + e;
    // Reported but still stored, so that the next sync_round finds a waiting result.
    if (r->Idx != game.Active) why = "a result for the player not active";
    game.LastResult = r;
  } else if (startsWith(data, R"({"type":"endGame","Points":[)")) {
    if (!known) return "";
    std::string want = R"({"type":"endGame","Points":)" + pointsText(standings(game)) + "}";
    if (data != want) why = "standings " + data + ", expected " + want;
  }
  // reject_round, end_round errors and relayed turns change nothing.
  if (known && tiles(game) != 119) why += " tiles: " + std::to_string(tiles(game));
  // Empty when the message fitted the copy, otherwise the reason, with a wrong tile count
  // appended.
  return why;
}

// Builds a move from a store slot to a square. The -1 in "from" stands where a row would be and
// marks the store: slot 3 to square 7,8 gives "from":[-1,3],"to":[7,8].
std::string layTurn(int slot, int x, int y, const std::string& joker) {
  std::string j;
  jsonio::appendString(j, joker);
  return R"({"type":"move_piece","joker":)" + j + R"(,"from":[-1,)" + std::to_string(slot) + "],\"to\":[" +
         std::to_string(x) + "," + std::to_string(y) + "]}";
}

// The reverse of layTurn: the square is in "from" and the -1 with the slot in "to".
std::string returnTurn(int x, int y, int slot) {
  return R"({"type":"move_piece","joker":"","from":[)" + std::to_string(x) + "," + std::to_string(y) +
         R"(],"to":[-1,)" + std::to_string(slot) + "]}";
}

namespace {

// Field order and spacing are part of the expectation, since the answers are compared as whole
// strings.
std::string action(const std::string& todo, const std::string& type, int idx, int a, int b, const std::string& letter) {
  std::string l;
  jsonio::appendString(l, letter);
  return R"({"Action":")" + todo + R"(","Type":")" + type + R"(","Idx":)" + std::to_string(idx) + R"(,"Pos":[)" +
         std::to_string(a) + "," + std::to_string(b) + R"(],"Letter":)" + l + "}";
}

}  // namespace

// Expects the slot to be emptied before the square is set, in that order.
std::string layAnswer(int p, int slot, const std::string& letter, int x, int y) {
  return R"({"type":"do_moves","Actions":[)" + action("Reset", "s", p, 1, slot, "") + "," +
         action("Set", "b", p, x, y, letter) + "]}";
}

// The square is reset to a blank, not to the empty string, because that is how a board stores an
// empty square.
std::string returnAnswer(int p, int x, int y, int slot, const std::string& letter) {
  return R"({"type":"do_moves","Actions":[)" + action("Reset", "b", p, x, y, " ") + "," +
         action("Set", "s", p, 1, slot, letter) + "]}";
}

// Picks up to n letters of player p for a straight run that starts on a permitted square. It does
// not look for real words. The result is shorter when the run meets a letter or the edge, and
// empty without an anchor or a tile. The same game and generator state give the same plan.
std::vector<Lay> plan(const lexado::Game& g, int p, int n, std::mt19937& rng) {
  auto freeSquare = [&](int x, int y) {
    return x >= 0 && x < 15 && y >= 0 && y < 15 && g.Boards[0][x][y] == lexado::Space &&
           g.Boards[1][x][y] == lexado::Space && g.Boards[2][x][y] == lexado::Space;
  };
  // Bounds are tested first, so neighbours beyond the edge may be asked about and count as empty.
  auto mainLetter = [&](int x, int y) {
    return x >= 0 && x < 15 && y >= 0 && y < 15 && g.Boards[2][x][y] != lexado::Space;
  };
  std::vector<std::pair<int, int>> anchors;
  // The first turn has to start in the centre, 7,7; later ones on a free square beside a letter of
  // the main board.
  if (g.First) {
    if (freeSquare(7, 7)) anchors.push_back({7, 7});
  } else {
    for (int x = 0; x < 15; ++x)
      for (int y = 0; y < 15; ++y)
        if (freeSquare(x, y) &&
            (mainLetter(x - 1, y) || mainLetter(x + 1, y) || mainLetter(x, y - 1) || mainLetter(x, y + 1)))
          anchors.push_back({x, y});
  }
  std::vector<int> slots;
  for (int s = 0; s < 18; ++s)
    if (g.Stores[p][s] != 0) slots.push_back(s);
  std::vector<Lay> out;
  if (anchors.empty() || slots.empty()) return out;
  auto [x, y] = anchors[rng() % anchors.size()];
  const bool along = rng() % 2 == 0;
  // From anchor 7,7 with slots 0, 1, 2 and n = 2, a run along y puts slot 0 on 7,7 and slot 1 on
  // 7,8.
  for (std::size_t i = 0; i < slots.size() && static_cast<int>(i) < n && freeSquare(x, y); ++i) {
    out.push_back({slots[i], x, y});
    (along ? y : x) += 1;
  }
  return out;
}

// ------------------------------------------------------------ table

std::vector<std::vector<std::string>> query(const std::string& file, const std::string& sql) {
  // The string serves as either a database URL or a file path; the prefix decides.
  if (file.rfind("postgresql://", 0) == 0) return pgtest::Cluster::query(file, sql);
  std::vector<std::vector<std::string>> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << file;
    // SQLite usually hands out a handle even when opening fails, and it has to be closed too.
    sqlite3_close(db);
    return out;
  }
  // The server may be writing to the same file, so a lock is waited out for up to 5 seconds.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        // SQL NULL turns into the text NULL and so looks the same as a stored string "NULL". The
        // byte count keeps text with embedded zeros whole.
        row.push_back(t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(st, i)) : "NULL");
      }
      out.push_back(std::move(row));
    }
  }
  // The statement has to go before the connection, as sqlite3_close refuses while one is open.
  // Finalizing a null statement does nothing.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// The game id of the only recorded game, once its row is written.
std::string recordedGame(const std::string& db) {
  auto ids = query(db, "SELECT gameid FROM games");
  // Waits for the row for up to 250 times 20 ms, about 5 seconds plus the queries.
  for (int i = 0; i < 250 && ids.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    ids = query(db, "SELECT gameid FROM games");
  }
  // More than one game gives an empty id as well, because the choice would be ambiguous.
  return ids.size() == 1 ? ids[0][0] : "";
}

Recording::Recording(const std::string& engine) {
  if (engine == "PostgreSQL") {
    if (pgtest::Cluster* c = pgtest::cluster()) url = c->freshDatabase();
  }
}

// Builds the server flags for a recorded game; the caller's own flags come last.
std::vector<std::string> Recording::args(std::vector<std::string> more) const {
  std::vector<std::string> out{"-Protocol=true"};
  if (postgres()) out.push_back("-DBUrl=" + url);
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

std::string Recording::db(const Server& s) const { return postgres() ? url : s.dir() / "data/LexadoDB.sqlite"; }

// Connects both boards, opens a session on one, joins with the other and waits until both hold the
// same deal. A constructor cannot return a failure, so it records one and leaves early; ok is set
// at the very end, and callers should test it before playing.
Table::Table(std::array<int, 2> ports, const std::string& name0, const std::string& name1, const std::string& gameid,
             int starter, const std::function<void(const std::string&)>& meanwhile) {
  names[0] = name0;
  names[1] = name1;
  for (int b = 0; b < 2; ++b) {
    if (c[b].connect(ports[b]) != 101 || !c[b].next()) {
      ADD_FAILURE() << "no connection";
      return;
    }
  }
  std::string quoted[2];
  jsonio::appendString(quoted[0], name0);
  jsonio::appendString(quoted[1], name1);
  // A new game is opened by board 0 and starter is ignored. For a stored game, starter = 1 makes
  // board 1 open it and board 0 join.
  const int first = gameid.empty() ? 0 : starter, second = 1 - first;
  if (gameid.empty()) {
    c[0].send(R"({"action":"new_session","data":{"info":{"name":)" + quoted[0] + "}}}");
  } else {
    c[first].send(R"({"action":"new_session","data":{"session":")" + gameid + R"(","board_id":)" +
                  std::to_string(first) + R"(,"info":{"name":)" + quoted[first] + "}}}");
  }
  // The server has to confirm the seat too: the opening board's number must match the one
  // expected.
  auto joined = until(c[first], R"("status":"ok")");
  if (!joined || field(*joined, "board_id") != std::to_string(first)) {
    ADD_FAILURE() << "no session: " << joined.value_or("");
    return;
  }
  session = field(*joined, "session");
  c[second].send(R"({"action":"join","data":{"session":")" + session + R"(","info":{"name":)" + quoted[second] +
                 "}}}");
  // Runs after the join was sent but before either deal is read, so it can act while the game is
  // being set up.
  if (meanwhile) meanwhile(session);
  auto dealt0 = until(c[0], R"("type":"init")");
  auto dealt1 = until(c[1], R"("type":"init")");
  if (!dealt0 || !dealt1 || *dealt0 != *dealt1) {
    ADD_FAILURE() << "no game dealt";
    return;
  }
  init = *sendData(*dealt0);
  // The deal was read past next(), so the views have to be given it by hand.
  for (auto& v : view) {
    if (auto why = v.apply(init); !why.empty()) {
      ADD_FAILURE() << why;
      return;
    }
  }
  ok = true;
}

bool Table::send(int b, const std::string& turn) { return c[b].send(sendAction(turn)); }

// Reads one message for board b and updates that board's view. On a time-out it records a failure
// and returns an empty string, which then fails the caller's comparison too.
std::string Table::next(int b, std::chrono::milliseconds timeout) {
  auto m = c[b].next(timeout);
  if (!m) {
    ADD_FAILURE() << "board " << b << " received nothing";
    return "";
  }
  if (auto d = sendData(*m)) {
    std::string why = view[b].apply(*d);
    EXPECT_EQ(why, "") << "board " << b << " after " << d->substr(0, 300);
  }
  return *m;
}

// Takes exactly one message from each board, so it also fails if something else arrived first.
void Table::expectBoth(const std::string& data) {
  for (int b = 0; b < 2; ++b) EXPECT_EQ(next(b), R"({"event":"send","data":)" + data + "}") << "board " << b;
}

// Returns the data both boards were sent, or an empty string if the message was no send envelope.
std::string Table::sameToBoth() {
  std::string m0 = next(0), m1 = next(1);
  EXPECT_EQ(m0, m1);
  auto d = sendData(m0);
  EXPECT_TRUE(d) << m0;
  return d.value_or("");
}

// Shows that a board was sent nothing without waiting for a time-out: the caller triggers a marker
// message, and anything sent earlier would be read in its place.
void Table::expectQuietUntil(int b, const std::string& marker) {
  EXPECT_EQ(next(b), R"({"event":"send","data":)" + marker + "}") << "board " << b << " heard something else first";
}

// Lays the letters one by one and waits for both answers each time, which keeps the views current
// for the next letter. A failed send leaves this function but not its caller.
void Table::lay(const std::vector<Lay>& letters) {
  const int p = view[0].game.Active;
  for (const auto& l : letters) {
    // Has to be read before the turn is sent, because the answer empties this slot in the view.
    const lexado::Rune r = view[0].game.Stores[p][l.slot];
    // A blank goes down as the joker for E.
    const std::string joker = r == lexado::Space ? "e" : "";
    const std::string shown = r == lexado::Space ? "e" : letterText(r);
    ASSERT_TRUE(send(p, layTurn(l.slot, l.x, l.y, joker)));
    expectBoth(layAnswer(p, l.slot, shown, l.x, l.y));
  }
}

// Plays one full turn: lay, ask for the result, vote yes, and expect the turn to pass. asker and
// voter are board numbers and may differ from the active player. The new state is checked against
// accepted() while the sync_round is read.
std::int64_t Table::playTurn(int n, int asker, int voter, std::mt19937& rng) {
  const int p = view[0].game.Active;
  auto letters = plan(view[0].game, p, n, rng);
  EXPECT_FALSE(letters.empty()) << "nothing to lay for " << p;
  lay(letters);
  send(asker, R"({"type":"request_result"})");
  std::string res = sameToBoth();
  EXPECT_EQ(res.rfind(R"({"type":"end_round","Result":{"Idx":)" + std::to_string(p) + ",", 0), 0u) << res;
  // Copied before the vote, because the sync_round that follows replaces the game and its waiting
  // result.
  const auto before = view[0].game;
  send(voter, R"({"type":"vote_round","vote":true})");
  std::string round = sameToBoth();
  EXPECT_NE(round.find(R"("type":"sync_round"})"), std::string::npos) << round.substr(0, 200);
  EXPECT_EQ(view[0].game.Active, 1 - p);
  // The turn's score, or -1 when no result had arrived.
  return before.LastResult ? before.LastResult->Total : -1;
}

}  // namespace e2e
