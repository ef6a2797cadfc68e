// `cmake --install` into a temporary prefix: the files land where they
// belong, and the installed server starts with the example configuration
// the way the service unit starts it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"

using namespace e2e;

namespace {

// Runs one command and returns its standard output and error as a single text. The status is the
// exit code, or -1 when the command could not be started or was ended by a signal.
std::string shell(const std::string& cmd, int* status) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) {
    *status = -1;
    return out;
  }
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  // The output has been read to its end by now, so the command cannot be stuck on a full pipe
  // while pclose waits for it.
  const int st = ::pclose(f);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// LEXADO_SERVER_BINARY for the scope of one test.
struct BinaryOverride {
  explicit BinaryOverride(const std::string& path) { ::setenv("LEXADO_SERVER_BINARY", path.c_str(), 1); }
  ~BinaryOverride() { ::unsetenv("LEXADO_SERVER_BINARY"); }
};

TEST(Install, TreeServesWithTheExampleConfiguration) {
  TempDir prefix;
  int st = 0;
  // The single quotes keep each path one shell argument even when it contains spaces.
  const std::string out = shell(std::string("'") + LEXADO_CMAKE + "' --install '" + LEXADO_BUILD_DIR + "' --prefix '" +
                                    prefix.path() + "'",
                                &st);
  ASSERT_EQ(st, 0) << out;

  EXPECT_TRUE(executable(prefix / "bin/LexadoServer"));
  EXPECT_TRUE(executable(prefix / "bin/lexado-bench"));
  for (const char* f : {"share/lexado/web/index.html", "share/lexado/web/lexado-client.js", "share/lexado/web/app.js",
                        "share/lexado/web/style.css", "share/doc/lexado/README.md",
                        "share/doc/lexado/examples/LexadoServer.conf"})
    EXPECT_TRUE(prefix.read(f)) << f;
  const auto unit = prefix.read("lib/systemd/system/lexado.service");
  ASSERT_TRUE(unit);
  // The newlines on both sides make each entry match a whole line, so a commented-out or longer
  // setting does not pass. ExecStart must name the temporary prefix, which shows that the unit
  // follows the prefix given at install time.
  for (const std::string& line : std::vector<std::string>{"\nType=notify\n", "\nExecStart=" + prefix.path() + "/bin/LexadoServer\n", "\nExecReload=/bin/kill -HUP $MAINPID\n",
        "\nStateDirectory=lexado\n", "\nLogsDirectory=lexado\n", "\nConfigurationDirectory=lexado\n",
        "\nProtectSystem=strict\n", "\nDynamicUser=yes\n"})
    EXPECT_NE(unit->find(line), std::string::npos) << line;

  // The unit's working directory: the example as conf/LexadoServer.conf.
  // Only the ports move, to free ones.
  const auto example = prefix.read("share/doc/lexado/examples/LexadoServer.conf");
  ASSERT_TRUE(example);
  // This must come before the Server below, which would otherwise start the binary from the build
  // tree.
  BinaryOverride installed(prefix / "bin/LexadoServer");
  const int adminPort = freePort();
  Server s({"-AdminUrl=http://127.0.0.1:" + std::to_string(adminPort)},
           [&](const TempDir& d) { d.write("conf/LexadoServer.conf", *example); });
  WsClient c;
  ASSERT_EQ(c.connect(s.port()), 101);
  EXPECT_EQ(c.next(), R"({"version":"0.23","maxsize":2048})");
  ASSERT_TRUE(s.waitForLog("Starting admin listener on: http://127.0.0.1:" + std::to_string(adminPort)));
  struct stat sb;
  EXPECT_EQ(::stat((s.dir() / "data/LexadoDB.sqlite").c_str(), &sb), 0) << "the example records games";

  // GTEST_SKIP leaves the test at once, so this optional part has to stay last, after the checks
  // that need no systemd.
  if (!executable("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  const std::string verify = shell("/usr/bin/systemd-analyze verify '" + (prefix / "lib/systemd/system/lexado.service") + "'", &st);
  EXPECT_EQ(st, 0) << verify;
  // A warning may be printed although the exit code is 0. As shell() also captures standard error,
  // demanding empty output catches those too.
  EXPECT_EQ(verify, "");
}

}  // namespace
