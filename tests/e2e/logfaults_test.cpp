// The log under faults from outside the server: its file moved, deleted or
// locked away, a full disk, many rotations and a stop in the middle of one.
// A pair plays on through all of it, and the log says what happened.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "harness.h"

using namespace e2e;

namespace {

constexpr uid_t kNobody = 65534;

// Moves a letter out and back, `n` moves; both players see every one.
void play(Pair& p, int n) {
  static const std::string out = R"({"action":"send","data":{"type":"move_piece","joker":"","from":[-1,0],"to":[7,7]}})";
  static const std::string back = R"({"action":"send","data":{"type":"move_piece","joker":"","from":[7,7],"to":[-1,0]}})";
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(p.mover().send(i % 2 == 0 ? out : back));
    ASSERT_TRUE(until(p.c[0], "do_moves", 50)) << "move " << i;
    ASSERT_TRUE(until(p.c[1], "do_moves", 50)) << "move " << i;
  }
}

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> entries(const std::string& dir, const std::regex& name) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::regex_match(e->d_name, name)) out.push_back(dir + "/" + e->d_name);
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

const std::regex kArchive(R"(lexado\.log_\d{14}(_\d+)?\.gz)");
const std::regex kUnfinished(R"(lexado\.log_\d{14}(_\d+)?(\.gz\.part)?)");

// Waits until every rotated file has become its archive.
bool settled(const std::string& logDir) {
  for (int i = 0; i < 2000; ++i) {
    if (entries(logDir, kUnfinished).empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Everything the log holds: the file, its archives, and `extra` files.
std::string wholeLog(const Server& s, const std::vector<std::string>& extra = {}) {
  std::string all = readFile(s.dir() / "log/lexado.log");
  for (const auto& a : entries(s.dir() / "log", kArchive)) all += gunzip(a);
  for (const auto& e : extra) all += readFile(e);
  return all;
}

// Unmounts (lazily: the server may still hold a file there) on every way out.
struct Mounted {
  std::string path;
  ~Mounted() {
    if (!path.empty()) ::umount2(path.c_str(), MNT_DETACH);
  }
};

}  // namespace

// logrotate without a signal, a signal after a move, a deletion, and a folder
// that turns unwritable: no move written while writing worked is missing.
// The server runs as an ordinary user, for whom a folder's mode counts.
TEST(LogFaults, PairPlaysOnWhileTheLogIsMovedDeletedAndLockedAway) {
  const bool root = ::geteuid() == 0;
  // Ten times MaxLog is passed every few dozen moves: rotations forced
  // while the pair plays are part of the test.
  Server s({"-MaxLog=2000", "-WSTimeout=60000"},
           [&](const TempDir& d) {
             if (root) {
               ASSERT_EQ(::chown(d.path().c_str(), kNobody, kNobody), 0);
             }
           },
           "default", {}, root ? std::optional<uid_t>(kNobody) : std::nullopt);
  ASSERT_TRUE(s.running()) << s.err();
  const std::string logDir = s.dir() / "log";
  const std::string file = logDir + "/lexado.log";
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(seat(pair, s, "pa", "pb"));
  int moves = 0;  // made while the log could be written
  ASSERT_NO_FATAL_FAILURE(play(pair, 4));
  moves += 4;
  std::this_thread::sleep_for(200ms);
  const std::size_t perMove = countOf(s.log(), "move_piece") / 4;
  ASSERT_GT(perMove, 0u);

  // Moved without a word: a new file at the path within a second or so;
  // what came meanwhile is in the moved one.
  ASSERT_EQ(::rename(file.c_str(), (logDir + "/moved-1").c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(play(pair, 4));
  moves += 4;
  ASSERT_TRUE(s.waitForLog("Log file log/lexado.log was moved or deleted: reopened.")) << s.err();
  ASSERT_NO_FATAL_FAILURE(play(pair, 4));
  moves += 4;

  // Moved, then SIGHUP: reopened at once.
  ASSERT_EQ(::rename(file.c_str(), (logDir + "/moved-2").c_str()), 0);
  s.signal(SIGHUP);
  ASSERT_TRUE(s.waitForLog("Log file log/lexado.log reopened on SIGHUP.")) << s.err();

  // Deleted (holding no move): a new file.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  ASSERT_TRUE(s.waitForLog("Log file log/lexado.log was moved or deleted: reopened.")) << s.err();
  ASSERT_NO_FATAL_FAILURE(play(pair, 4));
  moves += 4;

  // The folder turns unwritable: the file is still written, but a rotation
  // cannot rename it, which is said once.
  ASSERT_EQ(::chmod(logDir.c_str(), 0555), 0);
  ASSERT_NO_FATAL_FAILURE(play(pair, 60));
  moves += 60;
  ASSERT_TRUE(s.waitForLog("cannot be rotated (rename log/lexado.log ")) << s.log().substr(0, 2000);
  EXPECT_EQ(countOf(s.log(), "cannot be rotated"), 1u);
  // ...and once the file is moved away too, lines go to standard error,
  // said once.
  ASSERT_EQ(::rename(file.c_str(), (logDir + "/moved-3").c_str()), 0);
  for (int i = 0; i < 500 && s.err().find("cannot be opened") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(s.err().find("Log file log/lexado.log cannot be opened (open log/lexado.log: Permission denied): "
                         "lines go to standard error until it can."),
            std::string::npos)
      << s.err();
  ASSERT_NO_FATAL_FAILURE(play(pair, 4));
  moves += 4;
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(countOf(s.err(), "cannot be opened"), 1u);

  // Writable again: the file comes back, rotations work again.
  ASSERT_EQ(::chmod(logDir.c_str(), 0755), 0);
  ASSERT_TRUE(s.waitForLog("Log file log/lexado.log opened again.")) << s.err();
  ASSERT_NO_FATAL_FAILURE(play(pair, 60));
  moves += 60;
  ASSERT_TRUE(s.running());
  // The file that grew while it could not be renamed is rotated at the next
  // watch on it.
  for (int i = 0; i < 500 && entries(logDir, kArchive).empty(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(settled(logDir));

  const std::string all = wholeLog(s, {logDir + "/moved-1", logDir + "/moved-2", logDir + "/moved-3"}) + s.err();
  EXPECT_EQ(countOf(all, "move_piece"), perMove * moves)
      << "file " << countOf(readFile(file), "move_piece") << " moved-1 " << countOf(readFile(logDir + "/moved-1"), "move_piece")
      << " moved-2 " << countOf(readFile(logDir + "/moved-2"), "move_piece") << " stderr " << countOf(s.err(), "move_piece")
      << "\n" << s.err().substr(0, 3000);
  EXPECT_NE(all.find("Log file reached ten times MaxLog"), std::string::npos);
}

// On a full disk lines are lost; they are counted and the count is written
// as soon as a write works again. Needs a small tmpfs, so root.
TEST(LogFaults, LinesLostOnAFullDiskAreCounted) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs for the log needs root";
  Mounted mount;
  bool mounted = false;
  std::string why;
  Server s({"-WSTimeout=60000"}, [&](const TempDir& d) {
    const std::string dir = d / "log";
    ::mkdir(dir.c_str(), 0755);
    mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k") == 0;
    if (mounted) mount.path = dir;
    else why = std::strerror(errno);
  });
  if (!mounted) GTEST_SKIP() << "cannot mount a tmpfs: " << why;
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(seat(pair, s, "pa", "pb"));
  ASSERT_NO_FATAL_FAILURE(play(pair, 4));
  ASSERT_TRUE(s.waitForLog("move_piece"));

  // Fill the disk.
  const std::string fill = s.dir() / "log/fill";
  {
    FILE* f = std::fopen(fill.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
  }
  ASSERT_NO_FATAL_FAILURE(play(pair, 10));
  std::this_thread::sleep_for(200ms);  // the flusher meets the full disk
  ASSERT_EQ(::unlink(fill.c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(play(pair, 4));
  ASSERT_TRUE(s.waitForLog("(writing the log file failed: No space left on device).")) << s.err();
  // The moves after the count are all there, once flushed.
  const std::regex note(R"(Log lines lost: (\d+) \(writing)");
  std::string log;
  std::smatch m;
  for (int i = 0; i < 200; ++i) {
    log = s.log();
    ASSERT_TRUE(std::regex_search(log, m, note));
    if (countOf(log.substr(static_cast<std::size_t>(m.position(0))), "move_piece") >= 4) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(std::stoi(m[1]), 10);
  EXPECT_GE(countOf(log.substr(static_cast<std::size_t>(m.position(0))), "move_piece"), 4u);
  EXPECT_NE(s.err().find("Writing the log file failed (No space left on device)"), std::string::npos);
  EXPECT_TRUE(s.running());
}

// Many rotations keep only the newest archives, each one whole; a stop while
// a large file is being compressed still ends the log with the stop's line,
// leaves no broken archive, and loses nothing of the rotated file.
TEST(LogFaults, ArchivesAreBoundedAndWholeAlsoAfterAStopMidRotation) {
  {
    Server s({"-MaxLog=20000", "-MaxLogArchives=3"});
    WsClient c;
    ASSERT_EQ(c.connect(s.port()), 101);
    ASSERT_TRUE(c.next());
    const std::string big = filler(2000);
    constexpr int kMessages = 400;
    auto marked = [](int i) { return "<" + std::to_string(i) + ">"; };
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_TRUE(c.send(marked(i) + big));
      ASSERT_TRUE(c.next()) << i;
    }
    ASSERT_TRUE(settled(s.dir() / "log"));
    // The lines of the last messages may still be on their way to the file,
    // and a rotation may wait a moment for quiet: while the server runs, one
    // more archive and a pruning can come between listing and reading. Only
    // a stopped server's archives stay put.
    const int status = s.stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Some 800 kB of lines: about forty rotations, of which three are kept.
    const std::vector<std::string> kept = entries(s.dir() / "log", kArchive);
    EXPECT_EQ(kept.size(), 3u);
    for (const auto& a : kept) {
      const RunResult r = run("/bin/gzip", {"-t", a}, s.dir().path());
      EXPECT_EQ(r.exitCode, 0) << a << ": " << r.err;
    }
    // The archives kept are the newest: with the file (and a rotated file
    // whose archiving the stop cut short) they hold the last messages
    // without a gap, and nothing from before the gap.
    const std::string all =
        wholeLog(s, entries(s.dir() / "log", std::regex(R"(lexado\.log_\d{14}(_\d+)?)")));
    int gap = kMessages - 1;
    while (gap >= 0 && all.find(marked(gap)) != std::string::npos) --gap;
    EXPECT_LT(gap, kMessages - 10) << "too few of the last messages kept";
    std::vector<int> stale;
    for (int i = gap; i >= 0; --i)
      if (all.find(marked(i)) != std::string::npos) stale.push_back(i);
    EXPECT_TRUE(stale.empty()) << stale.size() << " kept from before message " << gap << ", the first " << stale.back();
  }

  // A large file at the start is rotated by the first lines; the stop comes
  // while it is being compressed.
  constexpr std::size_t kLarge = 400u << 20;
  Server s({"-MaxLog=1000000"}, [&](const TempDir& d) {
    ::mkdir((d / "log").c_str(), 0755);
    std::ofstream out(d / "log/lexado.log", std::ios::binary);
    // Text that does not shrink much, so compressing takes a while.
    std::string block;
    std::uint64_t x = 88172645463325252ull;
    while (block.size() < (1u << 20)) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      block += std::to_string(x) + "\n";
    }
    for (std::size_t n = 0; n < kLarge; n += block.size()) out << block;
  });
  ASSERT_TRUE(s.waitForLog("Rotated logfile: log/lexado.log", 20s)) << s.err();
  const int status = s.stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string log = s.log();
  EXPECT_NE(log.find("Got signal"), std::string::npos);
  ASSERT_GE(log.size(), 30u);
  const std::string lastLine = log.substr(log.rfind('\n', log.size() - 2) + 1);
  EXPECT_NE(lastLine.find("LexadoServer stopped."), std::string::npos) << lastLine;
  // Either the archive was finished in time, or the rotated file is still
  // there whole, for the next start to archive.
  const std::vector<std::string> archives = entries(s.dir() / "log", kArchive);
  const std::vector<std::string> left = entries(s.dir() / "log", std::regex(R"(lexado\.log_\d{14}(_\d+)?)"));
  EXPECT_TRUE(entries(s.dir() / "log", std::regex(R"(.*\.part)")).empty());
  for (const auto& a : archives) EXPECT_EQ(run("/bin/gzip", {"-t", a}, s.dir().path(), {60000ms, std::nullopt}).exitCode, 0) << a;
  struct stat st {};
  if (archives.empty()) {
    ASSERT_EQ(left.size(), 1u);
    ASSERT_EQ(::stat(left[0].c_str(), &st), 0);
    EXPECT_GE(static_cast<std::size_t>(st.st_size), kLarge);
  } else {
    EXPECT_TRUE(left.empty());
  }
}
