// What a hostile client can do to the log through the real binary: bytes that
// would drive a terminal, and a flood of large messages.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "harness.h"

using namespace e2e;

namespace {

std::int64_t fileSize(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// Archives of log/lexado.log, oldest first.
std::vector<std::string> archives(const Server& s) {
  static const std::regex name(R"(lexado\.log_\d{14}(_\d+)?\.gz)");
  std::vector<std::string> out;
  if (DIR* d = ::opendir((s.dir() / "log").c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::regex_match(e->d_name, name)) out.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    // A numbered archive follows the plain one of its second.
    auto key = [](const std::string& n) {
      const auto us = n.find('_', 12);
      const int num = us == std::string::npos ? 0 : std::stoi(n.substr(us + 1));
      return std::make_pair(n.substr(12, 14), num);
    };
    return key(a) < key(b);
  });
  return out;
}

// Sends large messages as fast as the server takes them, reading the answers
// in batches so that the server never waits on this client, until `stop`.
class Flooder {
 public:
  Flooder(int port, std::size_t size) : msg_(filler(size)) {
    ok_ = c_.connect(port) == 101 && c_.next().has_value();
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  ~Flooder() { stop(); }
  bool ok() const { return ok_; }
  long sent() const { return sent_; }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    constexpr int kBatch = 32;
    while (!stop_) {
      for (int i = 0; i < kBatch; ++i) {
        if (!c_.send(msg_)) return fail("send");
        ++sent_;
      }
      for (int i = 0; i < kBatch; ++i)
        if (!c_.next()) return fail("answer");
    }
  }
  void fail(const char* what) {
    std::fprintf(stderr, "flood failed at %s after %ld messages\n", what, sent_.load());
    ok_ = false;
  }

  WsClient c_;
  std::string msg_;
  std::thread thread_;
  std::atomic<bool> stop_{false}, ok_{false};
  std::atomic<long> sent_{0};
};

// A rotated file is compressed beside the new one; waits until every rotated
// file is an archive.
bool settled(const Server& s) {
  static const std::regex unfinished(R"(lexado\.log_\d{14}(_\d+)?(\.gz\.part)?)");
  for (int i = 0; i < 3000; ++i) {
    bool any = false;
    if (DIR* d = ::opendir((s.dir() / "log").c_str())) {
      while (dirent* e = ::readdir(d)) any |= std::regex_match(e->d_name, unfinished);
      ::closedir(d);
    }
    if (!any) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Size of what a gzip file holds, from its trailer.
std::int64_t gzipContentSize(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  unsigned char t[4] = {};
  const bool ok = std::fseek(f, -4, SEEK_END) == 0 && std::fread(t, 1, 4, f) == 4;
  std::fclose(f);
  return ok ? t[0] | t[1] << 8 | t[2] << 16 | static_cast<std::int64_t>(t[3]) << 24 : -1;
}

// Largest size of log/lexado.log seen until `done` says so.
template <class Done>
std::int64_t watchLog(const Server& s, Done done) {
  std::int64_t most = 0;
  while (!done()) {
    most = std::max(most, fileSize(s.dir() / "log/lexado.log"));
    std::this_thread::sleep_for(2ms);
  }
  return most;
}

constexpr std::int64_t kMaxLog = 100000;
constexpr std::size_t kMessage = 2000;

}  // namespace

// CR, ESC, NUL and a C1 control (CSI) in a message reach the log as escapes;
// the raw bytes appear nowhere in the file.
TEST(LogSafety, PeerControlCharactersAreEscaped) {
  Server s;
  WsClient c;
  ASSERT_EQ(c.connect(s.port()), 101);
  ASSERT_TRUE(c.next());
  const std::string hostile = std::string("{\"action\":\"a\rb\x1b[2J\x1b]0;x\x07") + '\0' + "c\xc2\x9b" "31m\"}";
  ASSERT_TRUE(c.send(hostile));
  ASSERT_TRUE(c.next());
  ASSERT_TRUE(s.waitForLog(R"(Pool init read: {"action":"a\rb\x1b[2J\x1b]0;x\x07\x00c\u009b31m"})" "\n"))
      << s.log();
  const std::string log = s.log();
  for (char bad : {'\r', '\x1b', '\0', '\x07'}) EXPECT_EQ(log.find(bad), std::string::npos) << int(bad);
  EXPECT_EQ(log.find("\xc2\x9b"), std::string::npos);
}

// Line and paragraph separators and NEL in player names, which every game
// state line and every relayed move carries, reach the log as escapes.
TEST(LogSafety, SeparatorsInNamesAreEscaped) {
  Server s({"-WSTimeout=60000"});
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(seat(pair, s, "an\xe2\x80\xa8na", "be\xc2\x85rt\xe2\x80\xa9"));
  const std::string move = R"({"action":"send","data":{"type":"move_piece","joker":"","from":[-1,0],"to":[7,7]}})";
  ASSERT_TRUE(pair.mover().send(move));
  ASSERT_TRUE(until(pair.c[0], "do_moves"));
  ASSERT_TRUE(s.waitForLog(R"("Clients":["an\u2028na","be\u0085rt\u2029"])")) << s.log();
  const std::string log = s.log();
  for (const char* raw : {"\xe2\x80\xa8", "\xe2\x80\xa9", "\xc2\x85"}) EXPECT_EQ(log.find(raw), std::string::npos);
}

// One client floods the lobby with large messages. With no session the log
// is rotated whenever it passes MaxLog; while a pair plays, rotation is held
// back until the file reaches ten times MaxLog, which it never passes, and
// is then rotated with a line saying so. The pair plays on throughout.
TEST(LogLimit, FloodIsRotatedAwayWhilePairPlays) {
  // Every archive is kept: the test counts them.
  Server s({"-MaxLog=" + std::to_string(kMaxLog), "-Loglooptime=60", "-WSTimeout=60000", "-MaxLogArchives=0"});
  const std::string logPath = s.dir() / "log/lexado.log";

  // No session: rotation is allowed.
  {
    Flooder flood(s.port(), kMessage);
    ASSERT_TRUE(flood.ok());
    const auto end = std::chrono::steady_clock::now() + 2s;
    const std::int64_t most = watchLog(s, [&] { return std::chrono::steady_clock::now() > end; });
    flood.stop();
    ASSERT_TRUE(flood.ok()) << flood.sent() << " messages sent";
    const long bytes = flood.sent() * static_cast<long>(kMessage);
    ASSERT_GT(bytes, 10 * kMaxLog) << "the flood was too slow to show anything";
    ASSERT_TRUE(settled(s)) << "rotated files not compressed";
    const std::vector<std::string> made = archives(s);
    EXPECT_GE(made.size(), static_cast<std::size_t>(bytes / kMaxLog / 2)) << flood.sent();
    // Near MaxLog as a rule: a rotation starts as soon as the loop gets to
    // it after the line that passes MaxLog, and the flood only adds what the
    // loop logs meanwhile (a few milliseconds when two cores are shared by
    // four busy threads). Never past ten times.
    EXPECT_LE(most, 10 * kMaxLog) << flood.sent() << " messages";
    std::vector<std::int64_t> sizes;
    for (const auto& n : made) sizes.push_back(gzipContentSize(s.dir() / ("log/" + n)));
    ASSERT_FALSE(sizes.empty());
    std::sort(sizes.begin(), sizes.end());
    EXPECT_LT(sizes[sizes.size() / 2], 3 * kMaxLog) << "median archive; largest " << sizes.back();
  }
  const std::size_t rotationsAllowed = archives(s).size();
  EXPECT_EQ(s.log().find("ten times MaxLog"), std::string::npos);

  // A pair in a session: rotation is refused.
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(seat(pair, s, "pa", "pb"));
  WsClient &a = pair.c[0], &b = pair.c[1];
  const int active = pair.active;

  Flooder flood(s.port(), kMessage);
  ASSERT_TRUE(flood.ok());
  std::atomic<bool> playing{true};
  std::atomic<int> moves{0};
  std::atomic<bool> stalled{false};
  // The active player moves a letter back and forth; both see every move.
  Joined player([&] {
    WsClient& mover = active == 0 ? a : b;
    while (playing) {
      const bool out = moves % 2 == 0;
      const std::string move = out ? R"({"action":"send","data":{"type":"move_piece","joker":"","from":[-1,0],"to":[7,7]}})"
                                   : R"({"action":"send","data":{"type":"move_piece","joker":"","from":[7,7],"to":[-1,0]}})";
      if (!mover.send(move) || !until(a, "do_moves", 50) || !until(b, "do_moves", 50)) {
        stalled = true;
        return;
      }
      ++moves;
    }
  }, [&] { playing = false; });
  const auto start = std::chrono::steady_clock::now();
  const std::int64_t most = watchLog(s, [&] {
    return stalled || !flood.ok() ||
           (std::chrono::steady_clock::now() - start > 2s &&
            (s.log().find("ten times MaxLog") != std::string::npos || std::chrono::steady_clock::now() - start > 30s));
  });
  flood.stop();
  playing = false;
  player.join();
  ASSERT_FALSE(stalled) << "move " << moves << " not answered";
  ASSERT_TRUE(flood.ok());
  EXPECT_GT(moves, 0);
  EXPECT_LE(most, 10 * kMaxLog);
  ASSERT_TRUE(settled(s)) << "rotated files not compressed";
  std::vector<std::string> names = archives(s);
  ASSERT_GT(names.size(), rotationsAllowed) << "no rotation while the pair played";
  const std::string fresh = s.log();
  const std::regex head(R"(^LexadoServer: \S+ \S+ Rotated logfile: log/lexado\.log\n)"
                        R"(LexadoServer: \S+ \S+ Log file reached ten times MaxLog \(100000 bytes\) while rotation )"
                        R"(was not allowed: rotated anyway\.\n)");
  EXPECT_TRUE(std::regex_search(fresh, head)) << fresh.substr(0, 400);
  // Every archive made while the pair played holds no more than ten times
  // MaxLog and shows the pair's game going on.
  bool movesArchived = false;
  for (std::size_t k = rotationsAllowed; k < names.size(); ++k) {
    const std::string old = gunzip(s.dir() / ("log/" + names[k]));
    EXPECT_LE(static_cast<std::int64_t>(old.size()), 10 * kMaxLog) << names[k];
    movesArchived |= old.find("move_piece") != std::string::npos;
  }
  EXPECT_TRUE(movesArchived);
  EXPECT_TRUE(s.running());
}

namespace {

std::int64_t residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

}  // namespace

// The log's reader stalls (standard output into a pipe nobody reads, as a
// stuck journal would) while a client floods: past the bound lines are
// dropped and counted, the server's memory stays within the bound, a pair
// plays on meanwhile, and the count is written once the reader goes on.
TEST(LogLimit, StalledOutputDropsAndCountsLinesPastTheBound) {
  constexpr std::int64_t kBuffer = 64 << 10;
  int reader = -1;
  Server s({"-MaxLogBuffer=" + std::to_string(kBuffer), "-Logstdout=true", "-WSTimeout=60000"}, [&](const TempDir& d) {
    // The server's standard output: a pipe with a reader that reads nothing
    // for now.
    ASSERT_EQ(::mkfifo((d / "stdout.txt").c_str(), 0644), 0);
    reader = ::open((d / "stdout.txt").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
  });
  ASSERT_GE(reader, 0);
  auto drain = [&] {
    char buf[1 << 16];
    while (::read(reader, buf, sizeof buf) > 0) {
    }
  };
  const std::int64_t before = residentKiB(s.pid());
  ASSERT_GT(before, 0);
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(seat(pair, s, "pa", "pb"));
  std::int64_t most = before;
  int moves = 0;
  {
    Flooder flood(s.port(), kMessage);
    ASSERT_TRUE(flood.ok());
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < end) {
      const std::string move = moves % 2 == 0
                                   ? R"({"action":"send","data":{"type":"move_piece","joker":"","from":[-1,0],"to":[7,7]}})"
                                   : R"({"action":"send","data":{"type":"move_piece","joker":"","from":[7,7],"to":[-1,0]}})";
      ASSERT_TRUE(pair.mover().send(move));
      ASSERT_TRUE(until(pair.c[0], "do_moves", 50)) << "move " << moves << " not answered while the log is stalled";
      ASSERT_TRUE(until(pair.c[1], "do_moves", 50)) << "move " << moves;
      ++moves;
      most = std::max(most, residentKiB(s.pid()));
    }
    flood.stop();
    EXPECT_TRUE(flood.ok());
    EXPECT_GT(flood.sent(), 1000);
  }
  std::printf("%d moves; resident memory %lld kB before, %lld kB at most while stalled\n", moves,
              static_cast<long long>(before), static_cast<long long>(most));
  // Waiting lines take at most about twice the bound; the rest of what a
  // flood costs (the connections' buffers) is a few megabytes. A sanitizer's
  // allocator keeps freed memory in quarantine, so only the optimised build
  // (which make test runs this test against too) shows the bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::printf("memory bound not checked in a sanitizer build\n");
#else
  EXPECT_LT(most - before, 16 * 1024) << "kB";
#endif
  EXPECT_GT(moves, 10);
  // The reader goes on: the count of dropped lines reaches the file.
  const auto end = std::chrono::steady_clock::now() + 10s;
  bool counted = false;
  const std::regex note(R"(Log lines dropped: [1-9]\d* \(more than 65536 bytes were waiting to be written\)\.)");
  while (!counted && std::chrono::steady_clock::now() < end) {
    drain();
    // A line after the stall lets the count out.
    WsClient c;
    if (c.connect(s.port()) == 101) c.next();
    counted = std::regex_search(s.log(), note);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(counted) << "no dropped lines counted";
  EXPECT_TRUE(s.running());
  ::close(reader);
}
