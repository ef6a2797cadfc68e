// Where the log goes, and its rotation, with the real binary.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <regex>
#include <thread>

#include "harness.h"

using namespace e2e;

namespace {

// True for an entry of any kind, a directory included; any failure of stat, not just a missing
// path, counts as absent.
bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// A directory that cannot be opened gives an empty list, so a caller may ask before the server has
// made it. Names come in the order readdir yields them, unsorted.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

// Makes the server write a few lines, then stops it.
void exercise(Server& s) {
  WsClient c;
  ASSERT_EQ(c.connect(s.port()), 101);
  // The server speaks first on a new connection. Taking that message here makes the next one read
  // the answer to the marker, so the marker has been handled before the signal is sent.
  ASSERT_TRUE(c.next());
  ASSERT_TRUE(c.send("{\"action\":\"marker\"}"));
  ASSERT_TRUE(c.next());
  s.stop(SIGTERM);
}

}  // namespace

TEST(LogOutput, TheFourChoices) {
  struct Case {
    std::vector<std::string> flags;
    // Where the marker line is expected for these flags.
    bool inFile, inStdout;
  } cases[] = {
      {{}, true, false},
      {{"-Logstdout"}, true, true},
      {{"-LogFile=", "-Logstdout"}, false, true},
      {{"-LogFile="}, false, false},
  };
  const std::string marker = "Pool init read: {\"action\":\"marker\"}";
  for (const auto& c : cases) {
    Server s(c.flags);
    exercise(s);
    std::string flags;
    for (auto& f : c.flags) flags += f + " ";
    // With the file turned off it must not even be created, which a search for the marker alone
    // would not show.
    EXPECT_EQ(exists(s.dir() / "log/lexado.log"), c.inFile) << flags;
    EXPECT_EQ(s.log().find(marker) != std::string::npos, c.inFile) << flags;
    EXPECT_EQ(s.out().find(marker) != std::string::npos, c.inStdout) << flags;
    // The prefix starts every log line, so this also catches lines other than the marker on
    // standard output.
    EXPECT_EQ(s.out().find("LexadoServer: ") != std::string::npos, c.inStdout) << flags;
    EXPECT_EQ(s.err().find(marker), std::string::npos) << flags;
  }
}

// Every archive of the log, oldest first, unpacked and joined.
std::string archived(const std::string& logDir) {
  // The pattern has to match the whole name, so the live lexado.log and a lexado.log_sav are left
  // out.
  std::vector<std::string> names;
  for (const auto& n : listDir(logDir))
    if (std::regex_match(n, std::regex(R"(lexado\.log_\d{14}(_\d+)?\.gz)"))) names.push_back(n);
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  std::string all;
  for (const auto& n : names) all += gunzip(logDir + "/" + n);
  return all;
}

// The file is rotated once it passes MaxLog; what it held is in the archives
// and the fresh file starts with the rotation line.
TEST(LogRotation, ArchiveAndFreshFileWhileNoSessionRuns) {
  Server s({"-Loglooptime=1", "-MaxLog=1000"});
  const std::string logDir = s.dir() / "log";
  {
    WsClient c;
    ASSERT_EQ(c.connect(s.port()), 101);
    ASSERT_TRUE(c.next());
    // A filler line takes about 80 bytes with its prefix, so twenty make some 1600 and pass
    // MaxLog.
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(c.send("{\"action\":\"filler-" + std::to_string(i) + "\"}"));
      ASSERT_TRUE(c.next());
    }
    // More lines until the one to look for has been rotated away.
    auto deadline = std::chrono::steady_clock::now() + 90s;
    // Without further lines the last filler could stay in the live file: if a rotation came after
    // filler-12, the seven fillers left would be about 560 bytes, below the 1000 that trigger the
    // next one. Each pass unpacks all archives again.
    for (int i = 0; archived(logDir).find("filler-19") == std::string::npos; ++i) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "filler-19 never archived";
      ASSERT_TRUE(c.send("{\"action\":\"more-" + std::to_string(i) + "\"}"));
      ASSERT_TRUE(c.next());
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(s.waitForLog("Rotated logfile: log/lexado.log"));
  const std::string old = archived(logDir);
  EXPECT_NE(old.find("Started LexadoServer"), std::string::npos);
  EXPECT_NE(old.find("{\"action\":\"filler-19\"}"), std::string::npos);
  std::string fresh = s.log();
  EXPECT_TRUE(std::regex_search(fresh, std::regex(R"(^LexadoServer: \S+ \S+ Rotated logfile: log/lexado\.log\n)")))
      << fresh.substr(0, 200);
  // Rotation has to move the text out, not copy it.
  EXPECT_EQ(fresh.find("filler-19"), std::string::npos);
  for (const auto& n : listDir(logDir)) {
    if (!std::regex_match(n, std::regex(R"(lexado\.log_\d{14}(_\d+)?\.gz)"))) continue;
    struct stat st;
    ASSERT_EQ(::stat((s.dir() / ("log/" + n)).c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0644u) << n;
  }
}

TEST(LogRotation, SavFallbackWhenNoArchiveCanBeMade) {
  // Directories in the way of every archive name until the test gives up,
  // and a minute beyond.
  constexpr int kGiveUpAfter = 240;
  // Taken before the directories are made, so polling ends while names are still blocked: they
  // reach 299 seconds ahead, the deadline 240.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(kGiveUpAfter);
  Server s({"-Loglooptime=1", "-MaxLog=500"}, [](const TempDir& d) {
    ::mkdir((d / "log").c_str(), 0777);
    std::time_t now = std::time(nullptr);
    for (int i = -1; i < kGiveUpAfter + 60; ++i) {
      std::time_t t = now + i;
      char stamp[32];
      // Gives the 14 digits of an archive name; a stamp of another form or time zone would block
      // nothing.
      std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", std::localtime(&t));
      ::mkdir((d / ("log/lexado.log_" + std::string(stamp) + ".gz")).c_str(), 0755);
    }
    d.write("log/lexado.log_sav", "an older saved log\n");
  });
  // The line may already have gone to the _sav file.
  std::string sav;
  while (std::chrono::steady_clock::now() < giveUp) {
    // The older file is there from the start, so its presence proves nothing; the loop looks for
    // the server's first line instead. A file missing for a moment reads as empty and is tried
    // again.
    sav = s.dir().read("log/lexado.log_sav").value_or("");
    if (sav.find("Started LexadoServer") != std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_NE(sav.find("Started LexadoServer"), std::string::npos) << "no _sav";
  EXPECT_EQ(sav.find("an older saved log"), std::string::npos) << "the older _sav is replaced";
  ASSERT_TRUE(s.waitForLog("Rotated logfile: log/lexado.log"));
  EXPECT_TRUE(s.running());
}
