// The process log is process-global, so every scenario runs in a forked child
// inside a fresh working directory; the parent checks the files and streams
// the child left behind.
#include "logging/Logger.h"
#include "logging/Registry.h"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPrefix = "T: ";
constexpr const char* kLooks = "Logger looks for rotate.";
constexpr const char* kClamped = "Loglooptime is not positive; the log file is checked every minute.";
// Generous: only reached when the behaviour under test is missing.
constexpr auto kPatience = 20s;

// What the file holds when opened; a file that keeps growing is not chased.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  if (!in || ec) return "";
  std::string out(size, '\0');
  in.read(out.data(), static_cast<std::streamsize>(size));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

void writeFile(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

std::string gunzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  if (!gz) return "<cannot open>";
  std::string out;
  char buf[1 << 16];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(gz);
  return out;
}

std::string compactStamp(std::time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y%m%d%H%M%S", &tm);
  return b;
}

// Messages of the log lines in `text`; every line must have the full form.
std::vector<std::string> messages(const std::string& text, const std::string& prefix = kPrefix) {
  static const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string::npos) {
      ADD_FAILURE() << "unterminated line: " << text.substr(i);
      break;
    }
    const std::string line = text.substr(i, j - i);
    std::smatch m;
    if (line.compare(0, prefix.size(), prefix) != 0 ||
        !std::regex_search(line.cbegin() + static_cast<long>(prefix.size()), line.cend(), m, stamp,
                           std::regex_constants::match_continuous)) {
      ADD_FAILURE() << "malformed line: " << line;
    } else {
      out.push_back(line.substr(prefix.size() + 20));
    }
    i = j + 1;
  }
  return out;
}

// The same, without the lines of the periodic check, which may come at any
// moment.
std::vector<std::string> messagesBesidesChecks(const std::string& text) {
  std::vector<std::string> out = messages(text);
  out.erase(std::remove(out.begin(), out.end(), std::string(kLooks)), out.end());
  return out;
}

// ---- running a scenario in a child --------------------------------------

int g_readyFd = -1;

// Child side: lets the parent act (see runChild's whenReady).
void tellParent() {
  char c = 'r';
  [[maybe_unused]] ssize_t n = write(g_readyFd, &c, 1);
}

// Child side: a failed expectation ends the child with a message.
void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "child check failed: %s\n", what);
  _exit(70);
}

void waitUntil(const std::function<bool()>& cond, const char* what) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (!cond()) {
    require(std::chrono::steady_clock::now() < end, what);
    std::this_thread::sleep_for(5ms);
  }
}

struct Child {
  int status = -1;
  std::string out, err;
  bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

std::ostream& operator<<(std::ostream& os, const Child& c) {
  return os << "status " << c.status << "\n--- stdout:\n" << c.out << "\n--- stderr:\n" << c.err;
}

// Forks; the child enters `dir`, runs `body` and exits 0. The parent collects
// both streams until the child ends; `whenReady` runs when the child calls
// tellParent().
Child runChild(const fs::path& dir, const std::function<void()>& body,
               const std::function<void(pid_t)>& whenReady = {}) {
  int out[2], err[2], ready[2];
  if (pipe(out) || pipe(err) || pipe(ready)) std::abort();
  // The child must not inherit (and later flush) what the parent buffered.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]), close(err[0]), close(ready[0]), close(out[1]), close(err[1]);
    g_readyFd = ready[1];
    if (chdir(dir.c_str()) != 0) _exit(71);
    umask(0);
    body();
    _exit(0);
  }
  close(out[1]), close(err[1]), close(ready[1]);
  Child c;
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {ready[0], POLLIN, 0}};
  std::string* sinks[2] = {&c.out, &c.err};
  const auto end = std::chrono::steady_clock::now() + 2 * kPatience;
  int open = 3;
  while (open > 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << "child did not finish";
      break;
    }
    if (poll(fds, 3, 100) <= 0) continue;
    for (int k = 0; k < 3; ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n <= 0) {
        fds[k].fd = -fds[k].fd - 1;  // ignored by poll from now on
        --open;
      } else if (k < 2) {
        sinks[k]->append(buf, static_cast<std::size_t>(n));
      } else if (whenReady) {
        whenReady(pid);
      }
    }
  }
  for (auto& f : fds) close(f.fd < 0 ? -f.fd - 1 : f.fd);
  waitpid(pid, &c.status, 0);
  // A child ends with _exit, so sanitizer findings show only in its stderr.
  for (const char* report : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "runtime error:"})
    EXPECT_EQ(c.err.find(report), std::string::npos) << c.err;
  return c;
}

// Child side: the io_context runs on its own thread, as the server's does.
// Never destroyed: that thread runs until the child exits.
struct Loop {
  asio::io_context ioc;
  std::shared_ptr<logging::RegisterChannel> reg;

  static Loop& start(const std::string& file, bool toStdout, std::chrono::milliseconds period,
                     std::int64_t maxSize) {
    Loop& loop = *new Loop;
    loop.reg = logging::StartLoggingEvery(loop.ioc, kPrefix, file, toStdout, period, maxSize);
    std::thread([&loop] { loop.ioc.run(); }).detach();
    return loop;
  }

  // Returns once the logger task has taken the predicate.
  void registerPredicate(logging::AllowFunc f, std::string name = "") {
    std::promise<void> taken;
    asio::post(ioc, [&] {
      reg->async_send(boost::system::error_code{}, logging::NamedAllow{std::move(name), std::move(f)},
                      [&](boost::system::error_code) { taken.set_value(); });
    });
    taken.get_future().wait();
  }
};

bool contains(const fs::path& p, const std::string& what) {
  return readFile(p).find(what) != std::string::npos;
}

// Child side: the new file starts with the rotation line, and the old one
// has been compressed (it is renamed first and compressed beside the new
// file, so nothing of it may be left under its rotated name).
bool compressed(const fs::path& p) {
  const std::regex unfinished(p.filename().string() + R"(_\d{14}(_\d+)?(\.gz\.part)?)");
  for (auto& e : fs::directory_iterator(p.parent_path()))
    if (std::regex_match(e.path().filename().string(), unfinished)) return false;
  return true;
}

bool rotated(const fs::path& p) {
  std::ifstream in(p);
  std::string first;
  std::getline(in, first);
  return first.find("Rotated logfile: ") != std::string::npos && compressed(p);
}

class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/logging-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Names of the regular files in log/ that look like archives of `file`
  // (numbered after the first in the same second).
  std::vector<std::string> archives(const std::string& file) const {
    std::vector<std::string> out;
    const std::regex name(file + R"(_\d{14}(_\d)?\.gz)");
    for (auto& e : fs::directory_iterator(dir / "log"))
      if (e.is_regular_file() && std::regex_match(e.path().filename().string(), name))
        out.push_back(e.path().filename().string());
    return out;
  }

  fs::path dir;
};

// ---- line form and outputs ------------------------------------------------

TEST_F(LoggerTest, BeforeStartLinesGoToStderrWithoutPrefix) {
  Child c = runChild(dir, [] {
    logging::Println("early", 1, "", true);
    logging::Printf("n=%d\n", 2);
    logging::Fatalln("bad start");
  });
  ASSERT_TRUE(c.exited(1)) << c;
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(messages(c.err, ""), (std::vector<std::string>{"early 1  true", "n=2", "bad start"}));
}

// What a peer sent is escaped; what the program wrote as a format is not.
TEST_F(LoggerTest, ArgumentsAreEscapedFormatsAreNot) {
  Child c = runChild(dir, [] {
    logging::Println("peer:", std::string("a\rb\x1b[2J"), 7, std::string_view("n\0l", 3));
    logging::Printf("lit\r%s|%d", std::string("x\x07y"), -5);
    logging::Fatalln("end", std::string("\x1b[0m"));
  });
  ASSERT_TRUE(c.exited(1)) << c;
  EXPECT_EQ(messages(c.err, ""), (std::vector<std::string>{"peer: a\\rb\\x1b[2J 7 n\\x00l", "lit\rx\\x07y|-5",
                                                            "end \\x1b[0m"}));
}

struct OutputCase {
  const char* name;
  bool file;
  bool toStdout;
};

class Outputs : public LoggerTest, public testing::WithParamInterface<OutputCase> {};

// A fatal line ends each scenario: it must reach every output (or none) too.
TEST_P(Outputs, LinesReachExactlyTheChosenOutputs) {
  const OutputCase& oc = GetParam();
  Child c = runChild(dir, [&] {
    Loop::start(oc.file ? "out.log" : "", oc.toStdout, 10min, 1 << 30);
    logging::Println("hello", "world");
    logging::Printf("with newline %d\n", 5);
    logging::Fatalf("fatal %s", "end");
  });
  ASSERT_TRUE(c.exited(1)) << c;
  const std::vector<std::string> want{"hello world", "with newline 5", "fatal end"};
  EXPECT_EQ(c.err, "");
  if (oc.toStdout)
    EXPECT_EQ(messages(c.out), want);
  else
    EXPECT_EQ(c.out, "");
  ASSERT_TRUE(fs::is_directory(dir / "log"));
  if (oc.file) {
    EXPECT_EQ(messages(readFile(dir / "log/out.log")), want);
    struct stat st {};
    ASSERT_EQ(stat((dir / "log/out.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  } else {
    EXPECT_TRUE(fs::is_empty(dir / "log"));
  }
}

INSTANTIATE_TEST_SUITE_P(Choices, Outputs,
                         testing::Values(OutputCase{"FileAndStdout", true, true},
                                         OutputCase{"FileOnly", true, false},
                                         OutputCase{"StdoutOnly", false, true},
                                         OutputCase{"Nowhere", false, false}),
                         [](const testing::TestParamInfo<OutputCase>& i) { return std::string(i.param.name); });

TEST_F(LoggerTest, ExistingFileIsAppendedTo) {
  fs::create_directory(dir / "log");
  writeFile(dir / "log/a.log", "kept\n");
  Child c = runChild(dir, [] {
    Loop::start("a.log", false, 10min, 1 << 30);
    logging::Println("added");
    logging::Flush();
  });
  ASSERT_TRUE(c.exited(0)) << c;
  const std::string text = readFile(dir / "log/a.log");
  ASSERT_EQ(text.rfind("kept\n", 0), 0u) << text;
  EXPECT_EQ(messages(text.substr(5)), std::vector<std::string>{"added"});
}

struct PathCase {
  const char* name;
  const char* logFile;
  const char* path;  // relative to the working directory; "" when opening fails
};

class FilePaths : public LoggerTest, public testing::WithParamInterface<PathCase> {};

TEST_P(FilePaths, NameIsPlacedInLogFolder) {
  const PathCase& pc = GetParam();
  Child c = runChild(dir, [&] {
    Loop::start(pc.logFile, false, 10min, 1 << 30);
    logging::Println("here");
    logging::Flush();
  });
  if (*pc.path) {
    ASSERT_TRUE(c.exited(0)) << c;
    EXPECT_EQ(messages(readFile(dir / pc.path)), std::vector<std::string>{"here"});
  } else {
    // The fatal line goes to stderr, still without the prefix.
    ASSERT_TRUE(c.exited(1)) << c;
    EXPECT_EQ(messages(c.err, ""),
              std::vector<std::string>{"open log/no/such.log: No such file or directory"});
  }
}

INSTANTIATE_TEST_SUITE_P(Names, FilePaths,
                         testing::Values(PathCase{"Plain", "lexado.log", "log/lexado.log"},
                                         PathCase{"DotDot", "./x/../b.log", "log/b.log"},
                                         PathCase{"Rooted", "/c.log", "log/c.log"},
                                         PathCase{"MissingFolder", "no/such.log", ""}),
                         [](const testing::TestParamInfo<PathCase>& i) { return std::string(i.param.name); });

TEST_F(LoggerTest, LinesLeaveTheBufferWithoutFlush) {
  Child c = runChild(dir, [] {
    Loop::start("f.log", false, 10min, 1 << 30);
    logging::Println("unflushed");
    waitUntil([] { return contains("log/f.log", "unflushed"); }, "line never written");
  });
  ASSERT_TRUE(c.exited(0)) << c;
}

// ---- period ------------------------------------------------------------------

struct PeriodCase {
  const char* name;
  bool inMinutes;
  int amount;
  std::chrono::milliseconds used;
};

class Periods : public LoggerTest, public testing::WithParamInterface<PeriodCase> {};

// The loop is not run: what counts is the period the logger took.
TEST_P(Periods, NonPositivePeriodBecomesOneMinute) {
  const PeriodCase& pc = GetParam();
  Child c = runChild(dir, [&] {
    asio::io_context ioc;
    if (pc.inMinutes)
      logging::StartLogging(ioc, kPrefix, "", true, pc.amount, 1);
    else
      logging::StartLoggingEvery(ioc, kPrefix, "", true, std::chrono::milliseconds(pc.amount), 1);
    require(logging::CheckPeriod() == pc.used, "period in use");
    logging::Flush();
  });
  ASSERT_TRUE(c.exited(0)) << c;
  const std::vector<std::string> got = messages(c.out);
  if (pc.amount <= 0)
    EXPECT_EQ(got, std::vector<std::string>{kClamped});
  else
    EXPECT_TRUE(got.empty()) << c;
}

INSTANTIATE_TEST_SUITE_P(Settings, Periods,
                         testing::Values(PeriodCase{"ZeroMinutes", true, 0, 1min},
                                         PeriodCase{"NegativeMinutes", true, -5, 1min},
                                         PeriodCase{"ZeroMillis", false, 0, 1min},
                                         PeriodCase{"NegativeMillis", false, -3, 1min},
                                         PeriodCase{"OneMillisecond", false, 1, 1ms},
                                         PeriodCase{"TwoMinutes", true, 2, 2min}),
                         [](const testing::TestParamInfo<PeriodCase>& i) { return std::string(i.param.name); });

// ---- rotation ----------------------------------------------------------------

std::string oldContent(int lines) {
  std::string s;
  for (int i = 0; i < lines; ++i) s += "old line " + std::to_string(i) + "\n";
  return s;
}

// Length of the line each check writes before it reads the size.
const std::int64_t kLooksLine = std::string(kPrefix).size() + 20 + std::string(kLooks).size() + 1;

struct SizeCase {
  const char* name;
  std::int64_t slack;  // maxsize minus (old content + one check line)
  int checksArchived;
};

class Rotation : public LoggerTest, public testing::WithParamInterface<SizeCase> {};

// The first check sees old content plus its own line; only a size above the
// limit rotates, so a limit of exactly that size waits for the second check.
TEST_P(Rotation, ArchivesOnceLargerThanMaxsize) {
  const SizeCase& sc = GetParam();
  const std::string old = oldContent(100);
  fs::create_directory(dir / "log");
  writeFile(dir / "log/r.log", old);
  const std::string before = compactStamp(std::time(nullptr));
  Child c = runChild(dir, [&] {
    Loop::start("r.log", false, 50ms, static_cast<std::int64_t>(old.size()) + kLooksLine + sc.slack);
    waitUntil([] { return rotated("log/r.log"); }, "no rotation");
    logging::Println("after");
    logging::Flush();
  });
  const std::string after = compactStamp(std::time(nullptr));
  ASSERT_TRUE(c.exited(0)) << c;

  const std::vector<std::string> names = archives("r.log");
  ASSERT_EQ(names.size(), 1u);
  const std::string stamp = names[0].substr(6, 14);
  EXPECT_LE(before, stamp);
  EXPECT_GE(after, stamp);
  const fs::path archive = dir / "log" / names[0];
  struct stat st {};
  ASSERT_EQ(stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(readFile(archive).substr(0, 2), "\x1f\x8b") << "not a gzip file";

  const std::string content = gunzip(archive);
  ASSERT_EQ(content.rfind(old, 0), 0u) << content;
  EXPECT_EQ(messages(content.substr(old.size())), std::vector<std::string>(sc.checksArchived, kLooks));

  const std::vector<std::string> now = messages(readFile(dir / "log/r.log"));
  ASSERT_FALSE(now.empty());
  EXPECT_EQ(now.front(), "Rotated logfile: log/r.log");
  EXPECT_EQ(std::count(now.begin(), now.end(), "after"), 1);
  EXPECT_FALSE(fs::exists(dir / "log/r.log_sav"));
}

INSTANTIATE_TEST_SUITE_P(Limits, Rotation,
                         testing::Values(SizeCase{"OneByteOver", -1, 1}, SizeCase{"ExactlyMaxsize", 0, 2}),
                         [](const testing::TestParamInfo<SizeCase>& i) { return std::string(i.param.name); });

// A refusing predicate holds rotation back at every check; its replacement
// takes over at once and the earlier one is never asked again.
TEST_F(LoggerTest, RegisteredPredicateDecidesAndIsReplaced) {
  Child c = runChild(dir, [this] {
    Loop& loop = Loop::start("p.log", false, 30ms, 2000);
    // Static: the logger may still ask while the child exits.
    static std::atomic<int> firstCalls{0}, secondCalls{0}, firstAtTakeOver{-1};
    loop.registerPredicate(
        [] {
          ++firstCalls;
          return false;
        },
        "refuses");
    logging::Println(std::string(3000, 'x'));
    waitUntil([&] { return firstCalls >= 3; }, "refusing predicate not asked");
    require(archives("p.log").empty(), "rotated although refused");
    loop.registerPredicate([] {
      if (secondCalls++ == 0) firstAtTakeOver = firstCalls.load();
      return true;
    });
    waitUntil([] { return rotated("log/p.log"); }, "no rotation after replacement");
    std::this_thread::sleep_for(200ms);
    require(firstCalls == firstAtTakeOver, "replaced predicate asked again");
  });
  ASSERT_TRUE(c.exited(0)) << c;

  const std::vector<std::string> names = archives("p.log");
  ASSERT_EQ(names.size(), 1u);
  const std::vector<std::string> old = messages(gunzip(dir / "log" / names[0]));
  std::vector<std::string> ids;
  int checks = 0;
  for (const auto& m : old) {
    if (m.rfind("Registered new AllowFunc: ", 0) == 0) ids.push_back(m.substr(26));
    checks += m == kLooks;
  }
  EXPECT_GE(checks, 3);
  // Numbered and named as registered, never the callable's type.
  EXPECT_EQ(ids, (std::vector<std::string>{"#1 refuses", "#2 unnamed"}));
  EXPECT_EQ(messages(readFile(dir / "log/p.log")).front(), "Rotated logfile: log/p.log");
}

// ---- size watched as lines are written ----------------------------------------

// The period is long, so only the count of written bytes can start a check:
// the line that takes the file past maxsize rotates it, the one before not.
TEST_F(LoggerTest, LinePastMaxsizeRotatesWithoutWaitingForThePeriod) {
  const std::string first(1500, 'a'), second(1000, 'b');
  Child c = runChild(dir, [&] {
    Loop::start("w.log", false, 10min, 2000);
    logging::Println(first);
    logging::Flush();
    logging::Println(second);
    waitUntil([] { return rotated("log/w.log"); }, "no rotation");
  });
  ASSERT_TRUE(c.exited(0)) << c;
  const std::vector<std::string> names = archives("w.log");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(messages(gunzip(dir / "log" / names[0])), (std::vector<std::string>{first, second}));
}

// A refusal is asked again without new lines or a period, and the file goes
// once the predicate allows it.
TEST_F(LoggerTest, RefusedRotationIsAskedAgainUntilAllowed) {
  Child c = runChild(dir, [this] {
    Loop& loop = Loop::start("q.log", false, 10min, 2000);
    static std::atomic<bool> allow{false};
    static std::atomic<int> asked{0};
    loop.registerPredicate([] {
      ++asked;
      return allow.load();
    });
    logging::Println(std::string(3000, 'x'));
    waitUntil([] { return asked >= 2; }, "refusal not asked again");
    require(archives("q.log").empty(), "rotated although refused");
    allow = true;
    waitUntil([] { return rotated("log/q.log"); }, "no rotation once allowed");
  });
  ASSERT_TRUE(c.exited(0)) << c;
  EXPECT_EQ(archives("q.log").size(), 1u);
}

// While rotation is refused the file never grows past ten times maxsize: it
// is rotated anyway, says so, and no line is lost or reordered.
TEST_F(LoggerTest, RefusedFileIsRotatedAtTenTimesMaxsize) {
  constexpr std::int64_t kMax = 1000;
  constexpr int kLines = 150;  // about 15 kB: at least one forced rotation
  Child c = runChild(dir, [this] {
    Loop& loop = Loop::start("h.log", false, 10min, kMax);
    loop.registerPredicate([] { return false; });
    for (int i = 0; i < kLines; ++i) {
      logging::Printf("line %03d %s", i, std::string(70, 'h'));
      std::error_code ec;
      const auto size = fs::file_size("log/h.log", ec);
      require(ec || size <= 10 * kMax, "file past ten times maxsize");
    }
    waitUntil([] { return contains("log/h.log", "line " + std::to_string(kLines - 1) + " ") && compressed("log/h.log"); },
              "last line not written");
  });
  ASSERT_TRUE(c.exited(0)) << c;
  std::vector<std::string> names = archives("h.log");
  ASSERT_FALSE(names.empty());
  std::sort(names.begin(), names.end());
  const std::string note =
      "Log file reached ten times MaxLog (1000 bytes) while rotation was not allowed: rotated anyway.";
  std::vector<std::string> all;
  for (std::size_t k = 0; k <= names.size(); ++k) {
    const std::string text = k < names.size() ? gunzip(dir / "log" / names[k]) : readFile(dir / "log/h.log");
    EXPECT_LE(text.size(), static_cast<std::size_t>(10 * kMax)) << k;
    const std::vector<std::string> part = messages(text);
    ASSERT_GE(part.size(), 2u);
    if (k > 0) {
      EXPECT_EQ(part[0], "Rotated logfile: log/h.log");
      EXPECT_EQ(part[1], note);
    }
    for (const auto& m : part)
      if (m.rfind("line ", 0) == 0) all.push_back(m.substr(5, 3));
  }
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i) EXPECT_EQ(std::stoi(all[i]), i);
}

// The archive is made in blocks: rotating a large file barely moves the
// peak resident memory (reading it whole would add its size). The file is
// past ten times maxsize already, so the first line waits for the new file.
TEST_F(LoggerTest, RotationOfALargeFileNeedsLittleMemory) {
  constexpr std::size_t kMiB = 1 << 20, kFile = 32 * kMiB;
  fs::create_directory(dir / "log");
  {
    std::ofstream out(dir / "log/m.log", std::ios::binary);
    std::string block;
    for (int i = 0; block.size() < kMiB; ++i) block += "old line " + std::to_string(i) + "\n";
    block.resize(kMiB - 1);
    block += '\n';
    for (std::size_t n = 0; n < kFile; n += kMiB) out << block;
  }
  Child c = runChild(dir, [] {
    Loop::start("m.log", false, 10min, 1 << 20);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    logging::Println("go");
    waitUntil([] { return rotated("log/m.log"); }, "no rotation");
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    std::printf("peak resident memory grew by %ld kB\n", after.ru_maxrss - before.ru_maxrss);
    std::fflush(stdout);
    require(after.ru_maxrss - before.ru_maxrss < 12 * 1024, "rotation took more than 12 MB");
  });
  ASSERT_TRUE(c.exited(0)) << c;
  const std::vector<std::string> names = archives("m.log");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(gunzip(dir / "log" / names[0]).size(), kFile);
  EXPECT_EQ(messages(readFile(dir / "log/m.log")), (std::vector<std::string>{"Rotated logfile: log/m.log", "go"}));
}

// The archive name is taken for the next seconds (as folders, which stop root
// as well), so making the archive fails.
void blockArchiveNames(const fs::path& log, const std::string& file) {
  const std::time_t now = std::time(nullptr);
  for (int k = -2; k < 60; ++k) fs::create_directory(log / (file + "_" + compactStamp(now + k) + ".gz"));
}

TEST_F(LoggerTest, FailedArchiveKeepsContentInSavFile) {
  const std::string old = oldContent(100);
  fs::create_directory(dir / "log");
  writeFile(dir / "log/s.log", old);
  writeFile(dir / "log/s.log_sav", "older save\n");
  blockArchiveNames(dir / "log", "s.log");
  Child c = runChild(dir, [&] {
    Loop::start("s.log", false, 50ms, static_cast<std::int64_t>(old.size()));
    waitUntil([] { return rotated("log/s.log"); }, "no rotation");
    logging::Flush();
  });
  ASSERT_TRUE(c.exited(0)) << c;
  EXPECT_TRUE(archives("s.log").empty());
  const std::string saved = readFile(dir / "log/s.log_sav");
  ASSERT_EQ(saved.rfind(old, 0), 0u) << saved;
  EXPECT_EQ(messages(saved.substr(old.size())), std::vector<std::string>{kLooks});
  // Nothing is logged about the failure.
  const std::vector<std::string> now = messages(readFile(dir / "log/s.log"));
  ASSERT_FALSE(now.empty());
  EXPECT_EQ(now.front(), "Rotated logfile: log/s.log");
  for (std::size_t i = 1; i < now.size(); ++i) EXPECT_EQ(now[i], kLooks);
}

// Where even the fallback cannot be made, the rotated file stays whole under
// its rotated name, the failure is logged, and the log goes on.
TEST_F(LoggerTest, FailedMoveToSavKeepsTheRotatedFileAndGoesOn) {
  const std::string old = oldContent(100);
  fs::create_directories(dir / "log/s.log_sav/occupied");
  writeFile(dir / "log/s.log", old);
  blockArchiveNames(dir / "log", "s.log");
  Child c = runChild(dir, [&] {
    Loop::start("s.log", false, 50ms, static_cast<std::int64_t>(old.size()));
    waitUntil([] { return contains("log/s.log", "Log archive not made: "); }, "failure not logged");
    logging::Println("still logging");
    logging::Flush();
  });
  ASSERT_TRUE(c.exited(0)) << c;
  const std::vector<std::string> now = messages(readFile(dir / "log/s.log"));
  ASSERT_FALSE(now.empty());
  EXPECT_EQ(now.front(), "Rotated logfile: log/s.log");
  EXPECT_EQ(std::count(now.begin(), now.end(), "still logging"), 1);
  const auto failure = std::find_if(now.begin(), now.end(), [](const std::string& m) { return m.rfind("Log archive not made: ", 0) == 0; });
  ASSERT_NE(failure, now.end());
  EXPECT_NE(failure->find(" log/s.log_sav: "), std::string::npos) << *failure;
  std::vector<std::string> kept;
  for (auto& e : fs::directory_iterator(dir / "log"))
    if (std::regex_match(e.path().filename().string(), std::regex(R"(s\.log_\d{14}(_\d+)?)"))) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(readFile(kept[0]).rfind(old, 0), 0u);
}

// A file deleted (or moved) from outside is opened anew at its path at the
// next check, which says so; the process goes on.
TEST_F(LoggerTest, DeletedFileIsReopenedAtTheNextCheck) {
  Child c = runChild(dir, [] {
    Loop::start("d.log", true, 50ms, 1 << 30);
    logging::Println("before");
    logging::Flush();
    unlink("log/d.log");
    waitUntil([] { return contains("log/d.log", "reopened"); }, "not reopened");
    logging::Println("after");
    logging::Flush();
  });
  ASSERT_TRUE(c.exited(0)) << c;
  const std::vector<std::string> now = messagesBesidesChecks(readFile(dir / "log/d.log"));
  ASSERT_FALSE(now.empty());
  EXPECT_EQ(now.front(), "Log file log/d.log was moved or deleted: reopened.");
  EXPECT_EQ(now.back(), "after");
}

// SIGHUP reopens the file at once (as logrotate's postrotate expects) instead
// of ending the process; lines before it stay in the moved file.
TEST_F(LoggerTest, HangupReopensAtOnce) {
  Child c = runChild(dir, [] {
    Loop::start("u.log", false, 10min, 1 << 30);
    logging::Println("before");
    logging::Flush();
    require(rename("log/u.log", "log/u.log.1") == 0, "rename");
    kill(getpid(), SIGHUP);
    waitUntil([] { return contains("log/u.log", "reopened on SIGHUP"); }, "not reopened");
    logging::Println("after");
    logging::Flush();
  });
  ASSERT_TRUE(c.exited(0)) << c;
  EXPECT_EQ(messages(readFile(dir / "log/u.log.1")), std::vector<std::string>{"before"});
  EXPECT_EQ(messages(readFile(dir / "log/u.log")),
            (std::vector<std::string>{"Log file log/u.log reopened on SIGHUP.", "after"}));
}

// A file that cannot be opened again sends the lines to standard error, says
// so once, and is tried again at every check until it opens.
TEST_F(LoggerTest, UnopenableFileSendsLinesToStderrUntilItOpens) {
  Child c = runChild(dir, [] {
    Loop::start("o.log", false, 30ms, 1 << 30);
    require(rename("log", "log.away") == 0, "rename folder");
    require(close(open("log", O_CREAT | O_WRONLY, 0644)) == 0, "file in the folder's place");
    std::this_thread::sleep_for(300ms);
    logging::Println("meanwhile");
    logging::Flush();
    std::this_thread::sleep_for(100ms);
    require(unlink("log") == 0 && rename("log.away", "log") == 0, "folder back");
    waitUntil([] { return contains("log/o.log", "opened again"); }, "not opened again");
    logging::Println("after");
    logging::Flush();
  });
  ASSERT_TRUE(c.exited(0)) << c;
  const std::vector<std::string> err = messages(c.err);
  EXPECT_EQ(std::count_if(err.begin(), err.end(), [](const std::string& m) { return m.find("cannot be opened") != std::string::npos; }), 1) << c;
  EXPECT_EQ(std::count(err.begin(), err.end(), "meanwhile"), 1) << c;
  const std::vector<std::string> now = messagesBesidesChecks(readFile(dir / "log/o.log"));
  ASSERT_GE(now.size(), 2u);
  EXPECT_NE(std::find(now.begin(), now.end(), "Log file log/o.log opened again."), now.end());
  EXPECT_EQ(now.back(), "after");
}

// A write that fails (here past a file size limit, as on a full disk) loses
// its lines; they are counted and the count is written once writing works.
TEST_F(LoggerTest, LinesLostToAFailingWriteAreCounted) {
  Child c = runChild(dir, [] {
    signal(SIGXFSZ, SIG_IGN);
    Loop::start("f.log", false, 10min, 1 << 30);
    logging::Println("first");
    logging::Flush();
    rlimit small{static_cast<rlim_t>(fs::file_size("log/f.log")), RLIM_INFINITY};
    require(setrlimit(RLIMIT_FSIZE, &small) == 0, "limit");
    for (int i = 0; i < 5; ++i) {
      logging::Println("lost", i);
      logging::Flush();
    }
    rlimit none{RLIM_INFINITY, RLIM_INFINITY};
    require(setrlimit(RLIMIT_FSIZE, &none) == 0, "unlimit");
    logging::Println("last");
    logging::Flush();
  });
  ASSERT_TRUE(c.exited(0)) << c;
  const std::vector<std::string> now = messages(readFile(dir / "log/f.log"));
  ASSERT_EQ(now.size(), 3u) << c;
  EXPECT_EQ(now[0], "first");
  EXPECT_EQ(now[1], "Log lines lost: 5 (writing the log file failed: File too large).");
  EXPECT_EQ(now[2], "last");
  EXPECT_NE(c.err.find("Writing the log file failed (File too large)"), std::string::npos) << c;
}

// A stop that cut a compression short left the rotated file and a partial
// archive: the next start removes the partial one and archives the file.
TEST_F(LoggerTest, RotationCutShortIsFinishedAtTheNextStart) {
  const std::string old = oldContent(1000);
  fs::create_directory(dir / "log");
  writeFile(dir / "log/i.log_20200101000000", old);
  writeFile(dir / "log/i.log_20200101000000.gz.part", "\x1f\x8b broken");
  Child c = runChild(dir, [] {
    Loop::start("i.log", false, 10min, 1 << 30);
    waitUntil([] { return contains("log/i.log", "Archiving log file left by an interrupted rotation"); }, "not archived");
    waitUntil([] { return !fs::exists("log/i.log_20200101000000"); }, "source left");
  });
  ASSERT_TRUE(c.exited(0)) << c;
  EXPECT_FALSE(fs::exists(dir / "log/i.log_20200101000000.gz.part"));
  EXPECT_EQ(gunzip(dir / "log/i.log_20200101000000.gz"), old);
  EXPECT_EQ(messages(readFile(dir / "log/i.log")),
            std::vector<std::string>{"Archiving log file left by an interrupted rotation: log/i.log_20200101000000"});
}

// Only the newest archives are kept; the oldest go first.
TEST_F(LoggerTest, OldestArchivesBeyondTheBoundAreDeleted) {
  fs::create_directory(dir / "log");
  // Older archives of another age, and a file that only looks like one.
  for (const char* name : {"a.log_20000101000000.gz", "a.log_20000101000000_1.gz", "a.log_19991231235959.gz"})
    writeFile(dir / "log" / name, "x");
  writeFile(dir / "log/a.log_keep.gz", "x");
  Child c = runChild(dir, [] {
    logging::KeepArchives(2);
    Loop::start("a.log", false, 10min, 1000);
    for (int i = 0; i < 3; ++i) {
      const std::string marker = "round " + std::to_string(i) + " " + std::string(1200, 'a');
      logging::Println(marker);
      logging::Flush();
      waitUntil([&] {
        return rotated("log/a.log") && !contains("log/a.log", marker) && contains("log/a.log", "Deleted old log archive");
      }, "no deletion");
    }
  });
  ASSERT_TRUE(c.exited(0)) << c;
  std::vector<std::string> left = archives("a.log");
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].substr(6, 4), compactStamp(std::time(nullptr)).substr(0, 4));
  EXPECT_TRUE(fs::exists(dir / "log/a.log_keep.gz"));
  EXPECT_FALSE(fs::exists(dir / "log/a.log_19991231235959.gz"));
}

// Writers keep logging while the file is rotated under them: each line lands
// whole, exactly once, in order per writer, and the new file still opens
// with the rotation line.
TEST_F(LoggerTest, ConcurrentWritersAcrossRotationLoseNothing) {
  constexpr int kWriters = 6;
  Child c = runChild(dir, [] {
    Loop& loop = Loop::start("c.log", false, 20ms, 64 << 10);
    static std::atomic<bool> allowed{false};
    loop.registerPredicate([] { return !allowed.exchange(true); });
    std::atomic<bool> rotationSeen{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t) {
      writers.emplace_back([&, t] {
        const std::string filler(40, static_cast<char>('a' + t));
        int n = 0, after = 0;
        // Bounded so that the new file stays below ten times the size,
        // where lines would wait for a rotation this test never allows:
        // on a loaded machine the rotation is seen late.
        while (after < 300 && n < 1200) {
          logging::Printf("w%d %d %s", t, n++, filler);
          if (rotationSeen) ++after;
          if (n % 8 == 0) std::this_thread::sleep_for(100us);
        }
        logging::Printf("w%d done %d", t, n);
      });
    }
    waitUntil([] { return rotated("log/c.log"); }, "no rotation");
    rotationSeen = true;
    for (auto& w : writers) w.join();
    logging::Flush();
  });
  ASSERT_TRUE(c.exited(0)) << c;
  const std::vector<std::string> names = archives("c.log");
  ASSERT_EQ(names.size(), 1u);
  const std::vector<std::string> before = messages(gunzip(dir / "log" / names[0]));
  const std::vector<std::string> after = messages(readFile(dir / "log/c.log"));
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front(), "Rotated logfile: log/c.log");

  const std::regex line(R"(w(\d) (\d+) ([a-z])\3{39})"), done(R"(w(\d) done (\d+))");
  std::vector<int> next(kWriters, 0), total(kWriters, -1), inArchive(kWriters, 0);
  int stray = 0;
  for (const auto* part : {&before, &after}) {
    for (const auto& m : *part) {
      std::smatch g;
      if (std::regex_match(m, g, line)) {
        const int t = std::stoi(g[1]);
        ASSERT_LT(t, kWriters);
        EXPECT_EQ(g[3].str()[0], 'a' + t) << m;
        ASSERT_EQ(std::stoi(g[2]), next[t]) << "writer " << t << " out of order or lost";
        ++next[t];
        inArchive[t] += part == &before;
      } else if (std::regex_match(m, g, done)) {
        total[std::stoi(g[1])] = std::stoi(g[2]);
      } else if (m != kLooks && m.rfind("Registered new AllowFunc: ", 0) != 0 &&
                 m != "Rotated logfile: log/c.log") {
        ++stray;
        ADD_FAILURE() << "unexpected line: " << m;
      }
    }
  }
  EXPECT_EQ(stray, 0);
  int archived = 0;
  for (int t = 0; t < kWriters; ++t) {
    EXPECT_EQ(next[t], total[t]) << "writer " << t;
    archived += inArchive[t];
  }
  EXPECT_GT(archived, 0);
}

// ---- stopping by signal -------------------------------------------------------

class Signals : public LoggerTest, public testing::WithParamInterface<int> {};

// The loop runs on the main thread; buffered lines must still reach the file
// and the process must still end by the signal.
TEST_P(Signals, StopFlushesEveryLine) {
  const int sig = GetParam();
  constexpr int kThreads = 4, kLines = 5000;
  Child c = runChild(
      dir,
      [] {
        asio::io_context ioc;
        logging::StartLoggingEvery(ioc, kPrefix, "k.log", false, 10min, 1 << 30);
        std::thread([] {
          std::vector<std::thread> ws;
          for (int t = 0; t < kThreads; ++t)
            ws.emplace_back([t] {
              for (int i = 0; i < kLines; ++i) logging::Printf("k%d %d", t, i);
            });
          for (auto& w : ws) w.join();
          tellParent();
        }).detach();
        ioc.run();
      },
      [sig](pid_t pid) { kill(pid, sig); });
  ASSERT_TRUE(WIFSIGNALED(c.status)) << c;
  EXPECT_EQ(WTERMSIG(c.status), sig);
  std::map<int, int> next;
  for (const auto& m : messages(readFile(dir / "log/k.log"))) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(m.c_str(), "k%d %d", &t, &i), 2) << m;
    ASSERT_EQ(i, next[t]++);
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, Signals, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& i) {
                           return std::string(i.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

}  // namespace
