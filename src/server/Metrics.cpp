// The scrape: every figure in the Prometheus text format.
#include "server/Metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "logging/Logger.h"
#include "protocoldb/protocoldb.h"

namespace server::metrics {

// Keeps the loop thread's counters and turns them, with the gauges passed in and the figures read
// from the database thread, the log and /proc, into one text page. render builds that page from
// top to bottom through a Writer, which appends to a single string and hands it over at the end.
// markStart has to run before the first scrape, or the start time is reported as 0.
Loop loop;

namespace {

double startTime = 0;

// Indexed by the value of Refused, so the names must stay in the enum's order. A name too few
// still compiles and leaves a null pointer at the end, which render would then append to a string.
constexpr std::array<const char*, static_cast<int>(Refused::Count)> kRefusedNames{
    "address_pending", "pending_total", "descriptors", "evicted", "address_limit", "origin", "handshake"};
constexpr std::array<const char*, static_cast<int>(Dropped::Count)> kDroppedNames{"queue_full", "pong_timeout",
                                                                                  "write_timeout"};

// The format wants HELP and TYPE once per metric, ahead of its samples: call head and then sample
// for each label value, or one for a metric with a single sample. Names, help texts and labels go
// in unescaped, so they must hold nothing that needs escaping.
class Writer {
 public:
  void head(const char* name, const char* type, const char* help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // Labels come ready made and without braces, such as reason="origin"; an empty view leaves the
  // braces out too.
  template <class V>
  void sample(const char* name, V v, std::string_view labels = {}) {
    out_ += name;
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ';
    out_ += number(v);
    out_ += '\n';
  }
  template <class V>
  void one(const char* name, const char* type, const char* help, V v) {
    head(name, type, help);
    sample(name, v);
  }
  // The snapshot counts each bucket on its own, while the format wants running totals: counts of
  // 3, 2 and 1 are written as 3, 5 and 6. The last count is taken as everything above the highest
  // bound. Counter cannot be deduced from the nested Snapshot type, so callers name it.
  template <class Counter>
  void histogram(const std::string& name, const char* help, const typename util::DurationHistogram<Counter>::Snapshot& s) {
    head(name.c_str(), "histogram", help);
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < util::kDurationBoundsUs.size(); ++i) {
      cumulative += s.counts[i];
      char le[48];
      // Bounds are kept in microseconds and labelled in seconds: 2500 becomes le="0.0025".
      std::snprintf(le, sizeof le, "le=\"%g\"", double(util::kDurationBoundsUs[i]) / 1e6);
      sample((name + "_bucket").c_str(), cumulative, le);
    }
    cumulative += s.counts.back();
    sample((name + "_bucket").c_str(), cumulative, "le=\"+Inf\"");
    sample((name + "_sum").c_str(), double(s.sumNs) / 1e9);
    // Taken from the same running total as the +Inf bucket, because the two must agree.
    sample((name + "_count").c_str(), cumulative);
  }
  // Moves the text out, so this is the last call on a Writer.
  std::string take() { return std::move(out_); }

 private:
  // Fifteen digits keep a ten-digit Unix time exact to five decimals. Integers have their own
  // overloads and print in full; a type that matches none of them, such as unsigned int, makes the
  // call ambiguous and needs a cast.
  static std::string number(double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.15g", v);
    return b;
  }
  static std::string number(std::uint64_t v) { return std::to_string(v); }
  static std::string number(std::int64_t v) { return std::to_string(v); }
  static std::string number(int v) { return std::to_string(v); }
  std::string out_;
};

struct ProcessFigures {
  double cpuSeconds = 0;
  std::uint64_t residentBytes = 0, virtualBytes = 0;
  std::int64_t openFds = 0, maxFds = 0;
};

// Reads Linux's /proc afresh at each call. A figure whose source cannot be opened stays 0, and the
// others are still filled in.
ProcessFigures processFigures() {
  ProcessFigures p;
  const long tick = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (std::ifstream stat("/proc/self/stat"); stat) {
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: fields count from the last ')'.
    const std::size_t close = text.rfind(')');
    if (close != std::string::npos) {
      // Skips the parenthesis and the space after it, so the first word read is field 3, where the
      // loop starts counting.
      std::istringstream in(text.substr(close + 2));
      std::string f;
      unsigned long long utime = 0, stime = 0, vsize = 0, rss = 0;
      for (int field = 3; in >> f; ++field) {
        if (field == 14) utime = std::stoull(f);
        if (field == 15) stime = std::stoull(f);
        if (field == 23) vsize = std::stoull(f);
        if (field == 24) {
          rss = std::stoull(f);
          break;
        }
      }
      // Both times are in clock ticks: at 100 ticks a second, 250 user and 50 system ticks give 3
      // seconds.
      if (tick > 0) p.cpuSeconds = double(utime + stime) / double(tick);
      p.virtualBytes = vsize;
      // The resident size is counted in pages, unlike the virtual size, which is in bytes already.
      p.residentBytes = rss * static_cast<unsigned long long>(page > 0 ? page : 4096);
    }
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    std::int64_t n = 0;
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    p.openFds = n - 1;  // the directory's own descriptor
  }
  rlimit rl{};
  // An unlimited number of descriptors is reported as -1; a failed call leaves 0.
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0)
    p.maxFds = rl.rlim_cur == RLIM_INFINITY ? -1 : static_cast<std::int64_t>(rl.rlim_cur);
  return p;
}

}  // namespace

void markStart() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // Wall-clock time, since the figure is published as seconds since the epoch.
  startTime = double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Includes the last slot, so turns of an unlisted type count too.
std::uint64_t movesTotal() {
  std::uint64_t n = 0;
  for (auto m : loop.moves) n += m;
  return n;
}

// Zero counters are written as well, with every label value, so a series exists before its first
// event.
std::string render(const Gauges& g) {
  Writer w;
  w.one("lexado_connections_open", "gauge", "WebSocket connections open now.", static_cast<std::int64_t>(g.connections));
  w.one("lexado_connections_total", "counter", "WebSocket connections upgraded since the start.", loop.connections);
  w.head("lexado_upgrades_refused_total", "counter", "Connections refused or closed before their WebSocket upgrade, by reason.");
  for (std::size_t i = 0; i < kRefusedNames.size(); ++i)
    w.sample("lexado_upgrades_refused_total", loop.refused[i], std::string("reason=\"") + kRefusedNames[i] + "\"");
  w.one("lexado_sessions", "gauge", "Sessions in the lobby now.", g.sessions);
  w.one("lexado_sessions_created_total", "counter", "Sessions opened since the start.", loop.sessions);
  w.one("lexado_games_running", "gauge", "Games being played now.", loop.gamesRunning);
  w.one("lexado_games_started_total", "counter", "Games dealt or continued since the start.", loop.gamesStarted);
  w.head("lexado_moves_total", "counter", "Game turns handled, by turn type.");
  // Runs one past the names on purpose: moves has an extra slot, and index 6 is written as
  // "other".
  for (std::size_t i = 0; i <= kTurnTypes.size(); ++i) {
    const std::string type(i < kTurnTypes.size() ? kTurnTypes[i] : "other");
    w.sample("lexado_moves_total", loop.moves[i], "type=\"" + type + "\"");
  }
  w.histogram<std::uint64_t>("lexado_move_duration_seconds", "Time to handle one game turn.", loop.moveTime.snapshot());
  w.one("lexado_messages_received_total", "counter", "WebSocket messages received from clients.", loop.messagesIn);
  w.one("lexado_received_bytes_total", "counter", "Payload bytes received from clients.", loop.bytesIn);
  w.one("lexado_messages_sent_total", "counter", "Messages sent to clients.", loop.messagesOut);
  w.one("lexado_sent_bytes_total", "counter", "Payload bytes sent to clients.", loop.bytesOut);
  w.head("lexado_clients_dropped_total", "counter", "Clients the server dropped, by reason.");
  for (std::size_t i = 0; i < kDroppedNames.size(); ++i)
    w.sample("lexado_clients_dropped_total", loop.dropped[i], std::string("reason=\"") + kDroppedNames[i] + "\"");
  w.one("lexado_db_queue_depth", "gauge", "Database operations queued and not yet finished.",
        static_cast<std::int64_t>(protocoldb::QueueDepth()));
  w.histogram<std::atomic<std::uint64_t>>("lexado_db_commit_duration_seconds",
                                          "Time the database thread took for one batch, its commit included.",
                                          protocoldb::CommitTimes());
  // Fetched once, so the four log figures below come from the same reading.
  const logging::Counts lc = logging::GetCounts();
  w.one("lexado_log_lines_total", "counter", "Log lines written.", lc.lines);
  w.one("lexado_log_lines_dropped_total", "counter", "Log lines dropped or lost.", lc.dropped);
  w.one("lexado_log_written_bytes_total", "counter", "Bytes written to the log's outputs.", lc.bytes);
  w.one("lexado_log_rotations_total", "counter", "Rotations of the log file.", lc.rotations);
  w.one("lexado_ready", "gauge", "1 while the server takes new work, 0 while it stops or the database is stuck.",
        g.ready ? 1 : 0);
  const ProcessFigures p = processFigures();
  w.one("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.", p.cpuSeconds);
  w.one("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", p.residentBytes);
  w.one("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", p.virtualBytes);
  w.one("process_open_fds", "gauge", "Number of open file descriptors.", p.openFds);
  w.one("process_max_fds", "gauge", "Maximum number of open file descriptors.", p.maxFds);
  w.one("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.", startTime);
  return w.take();
}

}  // namespace server::metrics
