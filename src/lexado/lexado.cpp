// The game record: tables, deal, restore, votes and standings.
#include "lexado/lexado.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>

namespace lexado {

// Holds the letter and square tables and carries a game from deal to final standing. NewGame
// shuffles a full sack and fills both stores; DoVoteRound then books each accepted result, refills
// the store, moves the letters to the main board and passes the turn. It relies on LastResult
// having been set before the vote and clears it afterwards. The random generator is shared by all
// games and is used only under rngMutex.
const std::map<Rune, LetterVals> values = {
    {U'A', {1, 6}},  {U'B', {3, 2}},  {U'C', {2, 4}}, {U'D', {1, 6}}, {U'E', {1, 16}}, {U'F', {3, 3}},
    {U'G', {2, 3}},  {U'H', {2, 5}},  {U'I', {1, 9}}, {U'J', {6, 1}}, {U'K', {3, 2}},  {U'L', {2, 4}},
    {U'M', {3, 4}},  {U'N', {1, 10}}, {U'O', {2, 4}}, {U'P', {4, 1}}, {U'Q', {10, 1}}, {U'R', {1, 7}},
    {U'S', {1, 8}},  {U'T', {2, 5}},  {U'U', {1, 6}}, {U'V', {4, 1}}, {U'W', {2, 2}},  {U'X', {8, 1}},
    {U'Y', {10, 1}}, {U'Z', {3, 2}},  {U'Ä', {6, 1}}, {U'Ü', {5, 1}}, {U'Ö', {8, 1}},  {Space, {0, 2}},
};

// Built from values, which must stay above it in this file to be filled first. The counts add up
// to 119 tiles, blanks included.
const std::vector<Rune> playLETTERS = [] {
  std::vector<Rune> all;
  for (const auto& [code, v] : values) {
    auto more = repeatRune(code, v.count);
    all.insert(all.end(), more.begin(), more.end());
  }
  return all;
}();

// The centre [7][7], which the first turn must cover, is a double word square.
const std::array<std::array<int, BoardSize>, BoardSize> fieldtype = {{
    {2, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 2},
    {0, 1, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 1, 0},
    {0, 0, 1, 0, 0, 0, 3, 0, 3, 0, 0, 0, 1, 0, 0},
    {3, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 3},
    {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},
    {0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0},
    {0, 0, 3, 0, 0, 0, 3, 0, 3, 0, 0, 0, 3, 0, 0},
    {2, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 2},
    {0, 0, 3, 0, 0, 0, 3, 0, 3, 0, 0, 0, 3, 0, 0},
    {0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0},
    {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},
    {3, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 3},
    {0, 0, 1, 0, 0, 0, 3, 0, 3, 0, 0, 0, 1, 0, 0},
    {0, 1, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 1, 0},
    {2, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 2},
}};

namespace {

// Game players of different sessions deal at the same time; seeding,
// shuffling and drawing the first player must not interleave.
std::mutex rngMutex;
std::mt19937_64 rng;
// LEXADO_DEAL_SEED seeds the generator once, so a whole run deals the same.
bool rngFixed = false;

// Scores wrap like the machine integers they are, never trap.
std::int64_t wrapAdd(std::int64_t a, std::int64_t b) {
  // Added as unsigned numbers, because signed overflow is undefined behaviour.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

bool validPlayer(int p) { return p == 0 || p == 1; }

}  // namespace

Game NewGame(const std::array<std::string, NumPlayers>& clientnames) {
  Game g;
  g.Clients = clientnames;
  // Boards start as zeros, but an empty square is 32; without this step each square would count as
  // occupied.
  for (auto& board : g.Boards)
    for (auto& line : board) line.fill(Space);
  g.Sack.assign(playLETTERS.begin(), playLETTERS.end());
  {
    std::lock_guard lock(rngMutex);
    static const char* fixedSeed = std::getenv("LEXADO_DEAL_SEED");
    // Seeded for the first deal only. Later games go on in the same sequence, so they differ from
    // each other while a repeated run gets the same deals.
    if (fixedSeed && !rngFixed) {
      rng.seed(std::strtoull(fixedSeed, nullptr, 10));
      rngFixed = true;
    } else if (!fixedSeed) {
      // Without a fixed seed, each game seeds anew from the clock.
      auto now = std::chrono::system_clock::now().time_since_epoch();
      rng.seed(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
    }
    std::shuffle(g.Sack.begin(), g.Sack.end(), rng);
    g.Active = std::uniform_int_distribution<int>(0, NumPlayers - 1)(rng);
  }
  // Tiles go to the two stores in turn, nine each, which leaves 101 in the sack; slots 9 to 17
  // stay 0.
  for (int j = 0; j < STORELETTERS; ++j)
    for (auto& store : g.Stores) store[j] = g.Sack.pop();
  g.Points = {0, 0};
  g.First = true;
  g.LastResult.reset();
  return g;
}

bool Game::operator==(const Game& o) const {
  // Two results are compared by content; otherwise the games match here only if neither has one.
  bool sameResult = LastResult && o.LastResult ? *LastResult == *o.LastResult : !LastResult && !o.LastResult;
  return sameResult && Boards == o.Boards && Stores == o.Stores && Sack == o.Sack && Active == o.Active &&
         First == o.First && Points == o.Points && Clients == o.Clients;
}

void Game::SetGame(std::string_view msg, const Log& log) {
  // Decoded into a fresh message, so members missing from msg take their defaults, not the running
  // game's values.
  SyncMessage decoded;
  if (jsonio::Err e = decoded.UnmarshalJSON(msg); !e.empty()) {
    // A half-read game would mix two states; the game goes on as it was.
    if (log) log("Failed to unmarshal game from db: " + e);
    return;
  }
  *this = static_cast<Game&&>(std::move(decoded));
}

VoteAnswer Game::DoVoteRound(const GameTurn& turn, const Log& log) {
  return DoVoteRound(turn.Board_Id, ReadTurn(turn.Message), log);
}

VoteAnswer Game::DoVoteRound(int board, const Turn& v, const Log& log) {
  VoteAnswer answer;
  // All three must hold before anything changes; Active also serves as an index below.
  if (v.Vote && LastResult && validPlayer(Active)) {
    // Keeps the result alive for the log and the answer after LastResult is reset.
    std::shared_ptr<Result> r = LastResult;
    First = false;
    int p = Active;
    Points[p] = wrapAdd(Points[p], r->Total);

    auto& store = Stores[p];
    // Counts the letters held in all 18 slots, and the loop refills up to nine: with six held,
    // three are drawn.
    int n = static_cast<int>(std::count_if(store.begin(), store.end(), [](Rune c) { return c != 0; }));
    for (auto& slot : store) {
      if (n >= STORELETTERS) break;
      if (slot != 0) continue;
      // An empty sack gives 0, so the slot stays empty; counting it still ends the loop.
      slot = Sack.pop();
      ++n;
    }

    auto& own = Boards[p];
    auto& main = Boards[MainBoard];
    for (int x = 0; x < BoardSize; ++x)
      for (int y = 0; y < BoardSize; ++y)
        if (own[x][y] != Space) {
          // Jokers move in lower case, so they go on scoring 0 in later words.
          main[x][y] = own[x][y];
          own[x][y] = Space;
        }

    Active = (p + 1) % NumPlayers;
    if (log) log("Vote_Round LastResult: &" + r->String());
    // A second "yes" finds no waiting result and cannot book the points twice.
    LastResult.reset();
    answer.result = std::move(r);
  }

  // Built for refused votes too; the totals already include points booked above.
  answer.text = "Client: " + std::to_string(board) + "(" + GetClientName(board) +
                ")-> VOTE (" + (v.Vote ? "true" : "false") + ") Total: [" + std::to_string(Points[0]) + " " +
                std::to_string(Points[1]) + "]";
  if (log) log(answer.text);
  return answer;
}

SyncAnswer Game::NewSyncMessage(const std::string& mtype) const {
  return {isRestartable(), SyncMessage::MarshalJSON(*this, mtype)};
}

std::array<std::int64_t, NumPlayers> Game::DoRequestEnd() const {
  // Works on a copy, so Points keeps its value and the call can be repeated.
  std::array<std::int64_t, NumPlayers> standing = Points;
  for (int p = 0; p < NumPlayers; ++p)
    for (Rune c : Stores[p]) {
      if (c == 0) continue;
      // Blanks cost 0. A player with 50 points still holding Q and E ends at 50 - 10 - 1 = 39.
      if (auto it = values.find(c); it != values.end()) standing[p] = wrapAdd(standing[p], -it->second.value);
    }
  return standing;
}

std::string Game::GetClientName(int idx) const {
  if (idx < 0) return "Server";
  if (idx < NumPlayers) return Clients[idx];
  return "";
}

}  // namespace lexado
