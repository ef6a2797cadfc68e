// Cost of recording one move (a protocol line plus the stored state of about
// 1.5 KB), with WAL + synchronous=NORMAL against SQLite's default journal.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "protocoldb/protocoldb.h"

namespace {

// Both benchmarks run this body with only wal changed, so their timings differ by that setting
// alone. Each call makes its own database under the system's temp directory, so the disk behind
// that directory shapes the result.
void recordMoves(benchmark::State& state, bool wal) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pdbbenchXXXXXX").string();
  // mkdtemp replaces the six X's inside tmpl itself, hence the writable data() instead of c_str().
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  sqlite3* db = nullptr;
  protocoldb::OpenOptions opts;
  opts.wal = wal;
  if (auto err = protocoldb::openDB((dir / "bench.sqlite").string(), true, &db, opts); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  protocoldb::InsertGameSync(db, "20240101120000000", {"ann", "bob"});
  const std::string move = R"({"type":"move_piece","from":{"board":0,"x":3,"y":0},"to":{"board":2,"x":7,"y":7}})";
  const std::string status(1536, 's');
  for (auto _ : state) {
    benchmark::DoNotOptimize(protocoldb::InsertProtLineSync(db, "20240101120000000", 0, move));
    benchmark::DoNotOptimize(protocoldb::SetGameEndStatusSync(db, "20240101120000000", true, status));
  }
  // One iteration is two writes but counts as one item, so the reported rate is moves per second.
  state.SetItemsProcessed(state.iterations());
  // Closed first, so that the directory is not deleted under an open database.
  protocoldb::closeDB(db);
  std::filesystem::remove_all(dir);
}

void BM_MoveWalNormal(benchmark::State& state) { recordMoves(state, true); }
void BM_MoveDefaultJournal(benchmark::State& state) { recordMoves(state, false); }

BENCHMARK(BM_MoveWalNormal)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_MoveDefaultJournal)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
