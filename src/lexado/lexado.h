// The rules of one game between two players: state, deal, moves, evaluation,
// votes and standings. Pure: no sockets, no database, no locks except around
// the shared random generator, and no log of their own: what they did and
// why they refused goes to the Log their caller hands in.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "jsonio/jsonio.h"

namespace lexado {

// One Unicode code point. On a board 32 is an empty square; in a store or
// the sack 32 is a blank tile and 0 an empty slot. A lower-case letter is a
// joker standing for its capital.
using Rune = std::int32_t;

// Takes one finished line, as given: client text in it is not escaped. An
// empty Log hears nothing, and the lines are then not even built.
using Log = std::function<void(std::string)>;

inline constexpr int NumPlayers = 2;
inline constexpr int STORELETTERS = 9;
inline constexpr int RESTARTCOUNT = 4;
inline constexpr int BoardSize = 15;
inline constexpr int StoreSize = 2 * STORELETTERS;
inline constexpr int NumBoards = 3;
inline constexpr int MainBoard = 2;
inline constexpr Rune Space = 32;

struct LetterVals {
  int value = 0;
  int count = 0;
};

// Process-wide tables, filled before main and only read afterwards.
extern const std::map<Rune, LetterVals> values;
extern const std::vector<Rune> playLETTERS;
// Square kinds: 0 plain, 1 double word, 2 triple word, 3 double letter,
// 4 triple letter; indexed [x][y].
extern const std::array<std::array<int, BoardSize>, BoardSize> fieldtype;

// Unicode helpers (ICU simple case mapping). A value that is no Unicode
// scalar comes back unchanged (IsLower: false).
Rune ToUpper(Rune r);
Rune ToLower(Rune r);
bool IsLower(Rune r);
// UTF-8 of one code point; 0 gives the NUL character, an invalid code U+FFFD.
std::string RuneText(Rune r);
// RuneText(r) appended to out, without a string of its own.
void AppendRuneText(std::string& out, Rune r);
// RuneText(r) written at p (room for 4 bytes); returns the end.
char* PutRuneText(char* p, Rune r);
// Code points of a UTF-8 text; invalid bytes become U+FFFD.
std::vector<Rune> Runes(std::string_view utf8);
// The text with every code point upper-cased (words of an accepted result).
std::string UpperText(std::string_view utf8);

std::vector<Rune> repeatRune(Rune r, int count);

// One board line, indexed by y.
struct LetterLine : std::array<Rune, BoardSize> {
  bool operator==(const LetterLine&) const = default;
  std::string String() const;
  // The JSON string: runs of two or more spaces as their length, an empty
  // line as "".
  std::string MarshalJSON() const;
  // A text that does not expand to 15 squares is an error; on any error, and
  // for null, the line stays as it was.
  jsonio::Err UnmarshalJSON(jsonio::Raw v);
};

using SingleBoard = std::array<LetterLine, BoardSize>;

// One player's letters, indexed by slot.
struct SingleStore : std::array<Rune, StoreSize> {
  bool operator==(const SingleStore&) const = default;
  std::string String() const;
  // The 18 characters joined by ",", empty slots as empty fields.
  std::string MarshalJSON() const;
  // Fewer than 18 fields is an error and changes nothing; an empty field
  // keeps its slot as it was.
  jsonio::Err UnmarshalJSON(jsonio::Raw v);
};

// Tiles not yet dealt; the last one is drawn first.
struct Sack : std::vector<Rune> {
  using std::vector<Rune>::vector;
  bool operator==(const Sack&) const = default;
  // Removes and returns the last code; 0 when empty.
  Rune pop();
  std::string String() const;
  std::string MarshalJSON() const;
  // Only a JSON type error; the sack then stays as it was.
  jsonio::Err UnmarshalJSON(jsonio::Raw v);
};

struct WordVal {
  std::string Word;
  std::int64_t Val = 0;
  bool operator==(const WordVal&) const = default;
  std::string String() const;
};

struct Result {
  int Idx = 0;
  std::int64_t Total = 0;
  std::int64_t Bonus = 0;
  std::vector<WordVal> Words;
  bool operator==(const Result&) const = default;
  // "{Idx Total Bonus [{Word Val} ...]}"
  std::string String() const;
  std::string MarshalJSON() const;
  // As jsonio::decodeObject: the first error, with every readable field filled.
  jsonio::Err UnmarshalJSON(jsonio::Raw v);
};

// A result reference in log lines: "&{...}", or "<nil>".
std::ostream& operator<<(std::ostream& os, const std::shared_ptr<Result>& r);

// One place and its letter, as the clients draw it.
struct LetterSetting {
  std::string Type;  // "b" board square, "s" store slot
  int Idx = 0;
  std::array<std::int64_t, 2> Pos{};
  std::string Letter;
  bool operator==(const LetterSetting&) const = default;
  std::string String() const;
  // JSON with the escaped NUL removed (log lines only).
  std::string Marshal() const;
};

// One display action: "Set" or "Reset" of one place.
struct Action {
  std::string Todo;
  std::string Type;
  int Idx = 0;
  std::array<std::int64_t, 2> Pos{};
  std::string Letter;
  bool operator==(const Action&) const = default;
  std::string String() const;
  std::string MarshalJSON() const;
};

using Actions = std::vector<Action>;

// JSON array of the actions; "null" for none (a refused move).
std::string MarshalActions(const Actions& a);
// "[{Set b 0 [7 7] A} ...]" for log lines.
std::string ActionsText(const Actions& a);

// One client turn handed to the rules.
struct GameTurn {
  int Board_Id = 0;     // the sender's player index
  std::string Message;  // raw JSON of the turn
};

// A client turn read once: every member the rules look at, each read as its
// own record would read it (a wrong type in one member spoils only that one).
struct Turn {
  std::string Type;
  // Why "type" could not be read (also a turn that is no object); empty
  // when it could.
  jsonio::Err TypeError;
  std::string Joker;
  std::array<std::int64_t, 2> From{};
  std::array<std::int64_t, 2> To{};
  // A vote that cannot be read counts as "no".
  bool Vote = false;
};

// Reads a turn's raw JSON in one walk.
Turn ReadTurn(std::string_view msg);

// Reads the "type" of a turn; a decode error is reported ("GetActionType
// Error: ...") and what was read (possibly empty) returned.
std::string GetActionType(std::string_view msg, const Log& log = {});

struct LetterScore {
  std::int64_t points = 0;
  std::int64_t wFac = 1;
};

// Points of one letter on square [ix, iy]; a new letter takes the square's
// premium, a joker counts as a blank, an unknown letter counts 0.
LetterScore letterValue(Rune l, int ix, int iy, bool newLetter, std::int64_t wFac);

struct ResultAnswer {
  Result result;    // all zero on failure
  std::string err;  // empty on success
};

struct VoteAnswer {
  std::string text;
  std::shared_ptr<Result> result;  // the accepted result, or none
};

struct SyncAnswer {
  bool restartable = false;
  std::string msg;
};

struct Game {
  std::array<SingleBoard, NumBoards> Boards{};
  std::array<SingleStore, NumPlayers> Stores{};
  lexado::Sack Sack;
  int Active = 0;
  bool First = false;
  std::array<std::int64_t, NumPlayers> Points{};
  std::shared_ptr<Result> LastResult;
  std::array<std::string, NumPlayers> Clients;

  // Compares LastResult by value.
  bool operator==(const Game& o) const;

  // Replaces the whole game by the one encoded in msg ("type" ignored). On a
  // decode error the game stays as it was and the error is reported.
  void SetGame(std::string_view msg, const Log& log = {});

  // Applies one move of the sender; empty when refused (the game unchanged,
  // the reason reported). An accepted move reports its start and its actions.
  Actions DoMove(const GameTurn& turn, const Log& log = {});
  // The same for a turn already read; board is the sender's player index.
  Actions DoMove(int board, const Turn& turn, const Log& log = {});

  // Evaluates the active player's laid letters; on success LastResult holds
  // the same result. A failure changes nothing and reports its reason, except
  // when no letters were laid.
  ResultAnswer DoResultRequest(const Log& log = {});

  // Applies a vote on the waiting result. A "no", an unreadable vote or no
  // waiting result changes nothing and gives no result; the answer text is
  // reported either way.
  VoteAnswer DoVoteRound(const GameTurn& turn, const Log& log = {});
  VoteAnswer DoVoteRound(int board, const Turn& turn, const Log& log = {});

  // The game as a sync message of type mtype, and isRestartable.
  SyncAnswer NewSyncMessage(const std::string& mtype) const;

  bool isRestartable() const;

  // Points less the value of the letters still in each store.
  std::array<std::int64_t, NumPlayers> DoRequestEnd() const;

  // Negative: "Server"; 0, 1: the player's name; anything else: "".
  std::string GetClientName(int idx) const;

  std::string MarshalJSON() const;
};

struct SyncMessage : Game {
  std::string Type;

  std::string MarshalJSON() const;
  // The JSON of a sync message of g with this type, without copying g.
  static std::string MarshalJSON(const Game& g, std::string_view type);
  // The first error; fields read before it may already be replaced, so
  // decode into a copy (as SetGame does). A player index out of range is an
  // error.
  jsonio::Err UnmarshalJSON(std::string_view msg);
};

// A freshly dealt game for the two named players.
Game NewGame(const std::array<std::string, NumPlayers>& clientnames);

}  // namespace lexado
