// Starting on PostgreSQL: the schema is made once, and a database the
// server cannot use ends the start with status 1 and the reason, without
// the password of its URI anywhere.
#include <gtest/gtest.h>

#include "game.h"

using namespace e2e;

namespace {

// Starts the server twice on one fresh database and compares the two logs, then has it fail on two
// others. The newer database first gets a normal start, because the UPDATE needs an existing
// version row to raise to 9.9. The failing starts go through runServer, which hands back exit code
// and error output, each with a directory of its own from which the log is read.
TEST(PostgresStart, CreatesTheSchemaOnceAndRefusesWhatItCannotUse) {
  PG_CLUSTER_OR_SKIP(pg);
  const std::string url = pg->freshDatabase();
  for (int i = 0; i < 2; ++i) {
    Server s({"-Protocol=true", "-DBUrl=" + url});
    ASSERT_TRUE(s.waitForLog("Starting nosecure Server on:"));
    const std::string log = s.log();
    EXPECT_NE(log.find("Using Protocol Database: " + url), std::string::npos) << log;
    // One comparison covers both passes: the text must be there for i = 0 and missing for i = 1.
    EXPECT_EQ(log.find("Creating database:") != std::string::npos, i == 0) << log;
    EXPECT_NE(log.find("Database Version is: 0.1"), std::string::npos) << log;
  }
  EXPECT_EQ(query(url, "SELECT version FROM version"), (std::vector<std::vector<std::string>>{{"0.1"}}));

  const std::string newer = pg->freshDatabase();
  {
    Server s({"-Protocol=true", "-DBUrl=" + newer});
    ASSERT_TRUE(s.waitForLog("Starting nosecure Server on:"));
  }
  ASSERT_EQ(pgtest::Cluster::execUrl(newer, "UPDATE version SET version = '9.9'"), "");
  struct {
    const char* name;
    // url is what the server gets, shown is how its message must print it: equal in the first
    // case, with s3cret as **** in the second.
    std::string url, shown, reason;
  } cases[] = {
      {"a newer version", newer, newer, "database version 9.9 is newer than 0.1, the newest this server knows"},
      {"no server there", "postgresql://lexado:s3cret@/x?host=" + pg->dir() + "/none",
       "postgresql://lexado:****@/x?host=" + pg->dir() + "/none", "connection to server on socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    RunResult r = runServer(d, {"-Protocol=true", "-DBUrl=" + c.url});
    EXPECT_EQ(r.exitCode, 1);
    const std::string line = "ERROR! Could not open protocol database: " + c.shown + " Err: " + c.reason;
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    const std::string log = d.read("log/lexado.log").value_or("");
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
  }
}

}  // namespace
