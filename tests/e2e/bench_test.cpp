// The shipped load generator plays real games against the binary.
#include <gtest/gtest.h>

#include "harness.h"

using namespace e2e;

TEST(LoadGenerator, PlaysForASecondWithoutErrors) {
  for (const char* turns : {"moves", "full"}) {
    SCOPED_TRACE(turns);
    TempDir d;
    // The run lasts 1 s; the limit of 60 s is there to end one that hangs.
    RunResult r = run(LEXADO_BENCH_BINARY,
                      {"-server", LEXADO_BINARY, "-port", std::to_string(freePort()), "-sessions", "4", "-turns", turns,
                       "-duration", "1", "-json"},
                      d.path(), RunOptions{std::chrono::milliseconds(60000), std::nullopt});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // Takes the last match, so earlier output does not matter.
    auto json = r.out.rfind("{\"mode\":");
    ASSERT_NE(json, std::string::npos) << r.out;
    const std::string line = r.out.substr(json);
    // No errors would also fit a run that played nothing, so the moves must not be 0 either.
    EXPECT_NE(line.find("\"errors\":0,"), std::string::npos) << line;
    EXPECT_EQ(line.find("\"moves\":0,"), std::string::npos) << line;
  }
}

TEST(LoadGenerator, SaysWhenNoServerAnswers) {
  TempDir d;
  // Nothing was started on this free port, so the generator must give up with exit code 1.
  RunResult r = run(LEXADO_BENCH_BINARY, {"-port", std::to_string(freePort()), "-duration", "1"}, d.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("no server at 127.0.0.1:"), std::string::npos) << r.err;
}
