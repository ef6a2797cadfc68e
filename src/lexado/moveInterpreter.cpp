// Moves of one letter between a player's store and the boards.
#include <initializer_list>
#include <limits>
#include <optional>

#include "lexado/lexado.h"

namespace lexado {

namespace {

using Place = std::array<std::int64_t, 2>;

// The parts of a line joined by single spaces, the form the log has always
// shown.
std::string line(std::initializer_list<std::string_view> parts) {
  std::size_t size = parts.size();
  for (std::string_view p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (const std::string_view& p : parts) {
    if (&p != parts.begin()) out += ' ';
    out += p;
  }
  return out;
}

struct move {
  std::string Joker;
  Place From{};
  Place To{};
};

// A JSON array of up to two integers; missing elements are zero, type
// errors leave their element zero and do not stop the walk.
jsonio::Err readPlace(jsonio::Raw v, Place& p) {
  if (v.kind == jsonio::Kind::Null) return {};
  Place read{};
  std::size_t i = 0;
  jsonio::Err first;
  jsonio::Err e = jsonio::forEachElement(v, [&](jsonio::Raw el) -> jsonio::Err {
    if (i < read.size()) {
      jsonio::Err fe = jsonio::getInt(el, read[i]);
      if (!fe.empty() && first.empty()) first = std::move(fe);
    }
    ++i;
    return {};
  });
  if (!e.empty()) return e;
  p = read;
  return first;
}

bool isStorePlace(const Place& p) { return p[0] < 0; }

// Store places need |a| to be representable; a slot is |b| in 0..17.
bool placeInRange(const Place& p) {
  if (isStorePlace(p))
    return p[0] != std::numeric_limits<std::int64_t>::min() && p[1] > -StoreSize && p[1] < StoreSize;
  return p[0] < BoardSize && p[1] >= 0 && p[1] < BoardSize;
}

std::string placeText(const Place& p) {
  return "[" + std::to_string(p[0]) + " " + std::to_string(p[1]) + "]";
}

bool isLetterKey(Rune c) { return values.count(ToUpper(c)) > 0; }

// The joker a blank is to stand for, or 0 when the text names no letter of
// the table: a blank must never turn into something that is not a tile.
Rune jokerLetter(const std::string& joker) {
  if (joker.empty()) return 0;
  Rune j = ToLower(Runes(joker).front());
  Rune up = ToUpper(j);
  if (!IsLower(j) || up == Space || values.count(up) == 0) return 0;
  return j;
}

struct letterSet {
  Rune* pLetter = nullptr;
  LetterSetting letter;

  Rune get() const { return *pLetter; }
  const std::string& getType() const { return letter.Type; }
  void set(Rune c) {
    *pLetter = c;
    letter.Letter = RuneText(c);
  }
  void reset() { set(getType() == "s" ? 0 : Space); }

  Action action(const char* todo) const { return {todo, letter.Type, letter.Idx, letter.Pos, letter.Letter}; }
};

// Resolves a place already known to be in range.
std::pair<letterSet, Rune> newLetter(Game& g, int idx, const Place& p) {
  letterSet ls;
  if (isStorePlace(p)) {
    std::int64_t slot = p[1] < 0 ? -p[1] : p[1];
    ls.pLetter = &g.Stores[idx][slot];
    ls.letter = {"s", idx, {-p[0], slot}, ""};
  } else {
    ls.pLetter = &g.Boards[idx][p[0]][p[1]];
    ls.letter = {"b", idx, p, ""};
  }
  ls.letter.Letter = RuneText(ls.get());
  return {ls, ls.get()};
}

std::optional<letterSet> freeStoreLetter(Game& g, int idx) {
  for (int slot = 0; slot < StoreSize; ++slot)
    if (g.Stores[idx][slot] == 0) return newLetter(g, idx, {-(idx + 1), slot}).first;
  return std::nullopt;
}

Actions doMoveToBoard(letterSet& source, letterSet& target, const Log& log) {
  if (log) log(line({"doMoveToBoard (start) from:", source.letter.Marshal(), "to:", target.letter.Marshal()}));
  Rune l = source.get();
  Actions acts;
  source.reset();
  acts.push_back(source.action("Reset"));
  target.set(l);
  acts.push_back(target.action("Set"));
  if (log) log(line({"doMoveToBoard Actions:", MarshalActions(acts), ActionsText(acts)}));
  return acts;
}

Actions doMoveToStore(letterSet& source, letterSet& target, const Log& log) {
  if (log) log(line({"doMoveToStore (start) from:", source.letter.Marshal(), "to:", target.letter.Marshal()}));
  Rune l = source.get();
  Actions acts;
  source.reset();
  acts.push_back(source.action("Reset"));
  // A joker back in the store is a blank again.
  target.set(IsLower(l) ? Space : l);
  acts.push_back(target.action("Set"));
  if (log) log(line({"doMoveToStore Actions:", MarshalActions(acts), ActionsText(acts)}));
  return acts;
}

Actions doJokerExchange(letterSet& source, letterSet& mainSquare, const Log& log) {
  if (log) log(line({"doJokerExchange start:", source.letter.Marshal(), "with:", mainSquare.letter.Marshal()}));
  Actions acts;
  if (source.getType() == "s") {
    mainSquare.set(source.get());
    acts.push_back(mainSquare.action("Set"));
    source.set(Space);
    acts.push_back(source.action("Set"));
  }
  if (log) log(line({"doJokerexchange Actions:", MarshalActions(acts)}));
  return acts;
}

Actions doRemoveFromBoard(letterSet& square, letterSet& freeSlot, const Log& log) {
  if (log) log(line({"doRemoveFromBoard start:", square.letter.Marshal(), "to", freeSlot.letter.Marshal()}));
  Rune l = square.get();
  if (IsLower(l)) l = Space;
  Actions acts;
  square.reset();
  acts.push_back(square.action("Reset"));
  freeSlot.set(l);
  acts.push_back(freeSlot.action("Set"));
  if (log) log(line({"doRemoveFromBoard Actions:", MarshalActions(acts), ActionsText(acts)}));
  return acts;
}

Actions refuse(const Log& log, std::string_view why, const std::string& what) {
  if (log) log(line({why, what}));
  return {};
}

}  // namespace

Turn ReadTurn(std::string_view msg) {
  Turn t;
  // Errors are kept per member: the type and the vote each behave as if
  // read alone, the places of a move are taken as far as they can be read.
  jsonio::Err typeErr, voteErr, moveErr;
  auto keep = [](jsonio::Err& first, jsonio::Err e) {
    if (!e.empty() && first.empty()) first = std::move(e);
    return jsonio::Err{};
  };
  jsonio::Err whole = jsonio::decodeObject(
      msg, {{"type", [&](jsonio::Raw v) { return keep(typeErr, jsonio::getString(v, t.Type)); }},
            {"joker", [&](jsonio::Raw v) { return keep(moveErr, jsonio::getString(v, t.Joker)); }},
            {"from", [&](jsonio::Raw v) { return keep(moveErr, readPlace(v, t.From)); }},
            {"to", [&](jsonio::Raw v) { return keep(moveErr, readPlace(v, t.To)); }},
            {"vote", [&](jsonio::Raw v) { return keep(voteErr, jsonio::getBool(v, t.Vote)); }}});
  // Every member keeps its own error, so what is left is a turn that is no
  // readable object, which spoils all of them.
  if (!whole.empty()) {
    typeErr = whole;
    voteErr = whole;
  }
  t.TypeError = std::move(typeErr);
  if (!voteErr.empty()) t.Vote = false;
  return t;
}

Actions Game::DoMove(const GameTurn& turn, const Log& log) {
  return DoMove(turn.Board_Id, ReadTurn(turn.Message), log);
}

Actions Game::DoMove(int board, const Turn& turn, const Log& log) {
  const int m = board;
  if (m < 0 || m >= NumPlayers) return refuse(log, "DoMove: Invalid board:", std::to_string(m));

  move mv{turn.Joker, turn.From, turn.To};

  if (!placeInRange(mv.From)) return refuse(log, "DoMove: Place out of range:", placeText(mv.From));
  auto [source, c] = newLetter(*this, m, mv.From);
  // The blank takes its joker letter only once the whole move is accepted,
  // so a refused move leaves it a blank.
  bool becomesJoker = false;
  if (source.getType() == "s" && c == Space)
    if (Rune j = jokerLetter(mv.Joker); j != 0) c = j, becomesJoker = true;

  if (!isLetterKey(c)) return refuse(log, "DoMove: Can't move from letter:", RuneText(c));
  if (source.getType() == "b" && c == Space) {
    if (log) log("DoMove: Can't move blank from  board!");
    return {};
  }

  if (!placeInRange(mv.To)) return refuse(log, "DoMove: Place out of range:", placeText(mv.To));
  auto [target, t] = newLetter(*this, m, mv.To);
  if (target.getType() == "s") {
    if (t != 0) return refuse(log, "DoMove: Store slot is not free:", placeText(mv.To));
    if (becomesJoker) source.set(c);
    return doMoveToStore(source, target, log);
  }

  auto [mainSquare, j] = newLetter(*this, MainBoard, mv.To);
  if (j != Space && IsLower(j) && ToUpper(j) == c) return doJokerExchange(source, mainSquare, log);

  if (j != Space) return refuse(log, "DoMove: Square is taken on the main board:", placeText(mv.To));
  if (t != Space) return refuse(log, "DoMove: Square is not free:", placeText(mv.To));
  if (c == Space) return refuse(log, "DoMove: Blank needs a joker letter:", placeText(mv.To));

  // Check the other player's side before anything changes: a pending letter
  // with nowhere to go would be lost.
  const int o = (m + 1) % NumPlayers;
  auto [otherSquare, k] = newLetter(*this, o, mv.To);
  std::optional<letterSet> freeSlot;
  if (k != Space) {
    freeSlot = freeStoreLetter(*this, o);
    if (!freeSlot) return refuse(log, "DoMove: No free store slot for the returned letter of", GetClientName(o));
  }

  if (becomesJoker) source.set(c);
  Actions answer;
  if (freeSlot) answer = doRemoveFromBoard(otherSquare, *freeSlot, log);
  Actions moved = doMoveToBoard(source, target, log);
  answer.insert(answer.end(), moved.begin(), moved.end());
  return answer;
}

std::string GetActionType(std::string_view msg, const Log& log) {
  Turn t = ReadTurn(msg);
  if (!t.TypeError.empty() && log) log("GetActionType Error: " + t.TypeError);
  return t.Type;
}

}  // namespace lexado
