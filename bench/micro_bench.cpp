// Cost of the rule operations a game player runs on every turn.
#include <benchmark/benchmark.h>

#include "lexado/lexado.h"

namespace {

using namespace lexado;

Game midGame() {
  Game g = NewGame({"anna", "ben"});
  const char32_t* words[] = {U"HAUS", U"BAUM", U"KÄSE", U"ZUG"};
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4 && words[i][k]; ++k)
      g.Boards[MainBoard][3 + 3 * i][4 + k] = static_cast<Rune>(words[i][k]);
  g.First = false;
  return g;
}

void BM_NewGame(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(NewGame({"anna", "ben"}));
}
BENCHMARK(BM_NewGame);

void BM_NewSyncMessage(benchmark::State& state) {
  Game g = midGame();
  for (auto _ : state) benchmark::DoNotOptimize(g.NewSyncMessage("sync"));
}
BENCHMARK(BM_NewSyncMessage);

void BM_SetGame(benchmark::State& state) {
  std::string msg = midGame().NewSyncMessage("sync").msg;
  Game g;
  for (auto _ : state) {
    g.SetGame(msg);
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_SetGame);

// A letter there and back: two moves, four display actions, and the four
// lines the server logs for them, built and dropped.
void BM_DoMoveRoundTrip(benchmark::State& state) {
  const Log dropLines = [](std::string) {};
  Game g = midGame();
  g.Stores[0][0] = U'E';
  const GameTurn there{0, R"({"type":"move_piece","joker":"","from":[-1,0],"to":[7,7]})"};
  const GameTurn back{0, R"({"type":"move_piece","joker":"","from":[7,7],"to":[-1,0]})"};
  for (auto _ : state) {
    benchmark::DoNotOptimize(g.DoMove(there, dropLines));
    benchmark::DoNotOptimize(g.DoMove(back, dropLines));
  }
}
BENCHMARK(BM_DoMoveRoundTrip);

void BM_DoResultRequest(benchmark::State& state) {
  Game g = midGame();
  g.Active = 0;
  const char* laid = "SEHR";
  for (int k = 0; k < 4; ++k) g.Boards[0][4 + k][8] = laid[k];
  for (auto _ : state) benchmark::DoNotOptimize(g.DoResultRequest());
}
BENCHMARK(BM_DoResultRequest);

}  // namespace

BENCHMARK_MAIN();
