// Decoding and encoding the envelopes every message passes through.
#include <benchmark/benchmark.h>

#include "jsonio/jsonio.h"

namespace {

// Times three jsonio operations: taking an envelope apart, building one through the Writer, and
// validating deeply nested arrays. The inputs are built outside the timed loops, so only the
// library calls and their output strings are measured.
const std::string kAction =
    R"({"action":"send","data":{"type":"move_piece","joker":"","from":[-1,3],"to":[7,7]}})";

void BM_DecodeAction(benchmark::State& state) {
  for (auto _ : state) {
    std::string action, data;
    // "action" is decoded into a string, while "data" goes through intoRaw, so the move inside it
    // isn't picked apart here.
    auto err = jsonio::decodeObject(kAction, {{"action", jsonio::into(action)}, {"data", jsonio::intoRaw(data)}});
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kAction.size()));
}
BENCHMARK(BM_DecodeAction);

void BM_EncodeEvent(benchmark::State& state) {
  std::string data = R"({"type":"do_moves", "actions":[{"Action":"Reset","Type":"s","Idx":0,"Pos":[1,3],"Letter":""}]})";
  for (auto _ : state) {
    std::string out;
    jsonio::Writer(out).beginObject().key("event").string("send").key("data").raw(data).endObject();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeEvent);

void BM_ValidateDeep(benchmark::State& state) {
  // An argument of 1000 gives 1000 opening and 1000 closing brackets, 2000 bytes nested 1000 deep.
  std::string deep = std::string(state.range(0), '[') + std::string(state.range(0), ']');
  for (auto _ : state) benchmark::DoNotOptimize(jsonio::validate(deep));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(deep.size()));
}
BENCHMARK(BM_ValidateDeep)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
