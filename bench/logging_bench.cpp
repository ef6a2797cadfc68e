// Cost of one log line on the calling thread, with the log going to a file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <string>

#include "logging/Logger.h"
#include "logging/Registry.h"

namespace {

// Times Println and Printf calls that write to a log in a fresh temporary directory. Each
// benchmark calls setUp() before its loop, and the flag makes later calls return at once, because
// logging is started once per process. The directory change comes before StartLogging because
// "bench.log" is a relative name, and the io_context is static so that it outlives setUp().
void setUp() {
  static bool done = false;
  if (done) return;
  done = true;
  char tmpl[] = "/tmp/lexado-logbench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr || ::chdir(tmpl) != 0) std::abort();
  static boost::asio::io_context ioc;
  logging::StartLogging(ioc, "LexadoServer: ", "bench.log", false, 120, 1'000'000'000);
}

void BM_PrintlnMoveLine(benchmark::State& state) {
  setUp();
  std::string msg = R"({"action":"send","data":{"type":"move_piece","from":[-1,3],"to":[7,7]}})";
  for (auto _ : state) logging::Println("Pool init read:", msg);
  state.SetItemsProcessed(state.iterations());
}
// Run with one thread and then with two, to show what a line costs when two callers log at the
// same time.
BENCHMARK(BM_PrintlnMoveLine)->Threads(1)->Threads(2);

void BM_PrintfClientLine(benchmark::State& state) {
  setUp();
  for (auto _ : state) logging::Printf("Client %d: Got error: %v from ReadMessage.", 42, "websocket: close 1000 (normal)");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrintfClientLine);

}  // namespace

BENCHMARK_MAIN();
