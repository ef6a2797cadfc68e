// The cluster under a random schedule of faults: nodes killed and restarted
// at their addresses, nodes stalled with SIGSTOP, PostgreSQL stopped and
// restarted, each for less and for more than the lease. Scripted pairs of
// players go on with their games meanwhile, through haproxy and straight to
// the nodes, and react as real clients do: a dropped connection is opened
// again and the recorded game continued; a clear refusal means "later".
// After every fault, and so at the end, the promises are checked: one
// session at a time runs a game, every answered turn is recorded once and in
// order, the nodes' lists agree, no request waits without end, every node
// serves.
//
// LEXADO_CHAOS_SEED replays a run; LEXADO_CHAOS_FAULTS sets the number of
// faults (a few by default; `make chaos` runs many).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <iomanip>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "game.h"
#include "jsonio/jsonio.h"
#include "nodes.h"

using namespace e2e;

namespace {

using Wall = std::chrono::system_clock;
using Steady = std::chrono::steady_clock;

constexpr int kLease = 3;
constexpr int kNodes = 3;
constexpr int kPairs = 3;
constexpr int kSessTimeout = 2;
// The longest fault, and the longest any request may go unanswered with a
// connection still open: the fault, a lease to notice it, and slack for a
// sanitizer build.
constexpr auto kLongestFault = std::chrono::milliseconds(2 * kLease * 1000);
constexpr auto kAnswerBound = kLongestFault + std::chrono::seconds(kLease) + 12s;
// After the faults end the lists agree within a lease, a renewal and slack.
constexpr auto kSettle = std::chrono::milliseconds(kLease * 1000 + kLease * 1000 / 3 + 2000);

std::string hms(Wall::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  std::ostringstream o;
  o << std::put_time(&tm, "%H:%M:%S") << '.' << std::setw(3) << std::setfill('0') << ms % 1000;
  return o.str();
}

std::string jsonText(const std::string& s) {
  std::string out;
  jsonio::appendString(out, s);
  return out;
}

std::string typeOf(const std::string& data) { return field(data, "type"); }

// ------------------------------------------------------------ what happened

// A turn's answer (or a deal) as a client received it.
struct Answer {
  std::string data;
  std::string session;
  std::string via;  // the route of the connection it came on
  Wall::time_point at;
  int board = -1;    // who sent the turn
  std::string turn;  // what it sent
};

// One game of one pair: its players, its id once known, what was answered.
struct GameRecord {
  std::string names[2];
  std::string gameid;
  std::vector<Answer> answers;
};

// What every thread reports, read by the checks.
class Ledger {
 public:
  GameRecord& game(const std::string& key) { return games_[key]; }
  std::mutex mu;
  std::map<std::string, GameRecord>& games() { return games_; }

  // `label` says when it was found; a fact found again later (the same
  // text, or the same `key` where given) is not news.
  void violation(const std::string& text, const std::string& label = "", const std::string& key = "") {
    std::lock_guard lk(vmu_);
    if (!reported_.insert(key.empty() ? text : key).second) return;
    const std::string full = label.empty() ? text : label + ": " + text;
    std::fprintf(stderr, "CHAOS VIOLATION: %s\n", full.c_str());
    violations_.push_back(full);
  }
  std::vector<std::string> violations() {
    std::lock_guard lk(vmu_);
    return violations_;
  }

 private:
  std::map<std::string, GameRecord> games_;
  std::mutex vmu_;
  std::set<std::string> reported_;
  std::vector<std::string> violations_;
};

// ------------------------------------------------------------ haproxy

// haproxy in front of the nodes' game ports, as scripts/cluster.sh runs it.
class Haproxy {
 public:
  Haproxy(const std::vector<int>& nodePorts) : port_(freePort()) {
    std::ostringstream cfg;
    cfg << "defaults\n    mode tcp\n    timeout connect 2s\n    timeout client 1h\n    timeout server 1h\n"
        << "    timeout tunnel 1h\n    timeout client-fin 30s\n\n"
        << "frontend lexado\n    bind 127.0.0.1:" << port_ << "\n    default_backend nodes\n\n"
        << "backend nodes\n    balance roundrobin\n    option redispatch\n    retries 2\n";
    for (std::size_t i = 0; i < nodePorts.size(); ++i)
      cfg << "    server node" << i << " 127.0.0.1:" << nodePorts[i] << " check inter 500ms fall 1 rise 1\n";
    dir_.write("haproxy.cfg", cfg.str());
    const std::string cfgPath = dir_ / "haproxy.cfg", logPath = dir_ / "haproxy.log";
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) _exit(127);
      int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execlp("haproxy", "haproxy", "-db", "-f", cfgPath.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 150; ++i) {
      WsClient probe;
      if (probe.connect(port_) == 101) return;
      std::this_thread::sleep_for(100ms);
    }
  }
  ~Haproxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  std::string log() const { return dir_.read("haproxy.log").value_or(""); }

 private:
  TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

// ------------------------------------------------------------ a connection

// One client connection: messages split at newlines, a closed connection
// told apart from a quiet one.
class Conn {
 public:
  enum class Got { Msg, Quiet, Closed };

  bool open(int port, const std::string& via) {
    ws_ = std::make_unique<WsClient>();
    pending_.clear();
    via_ = via;
    if (ws_->connect(port) != 101) {
      ws_.reset();
      return false;
    }
    std::string hello;
    if (next(hello, 10s) != Got::Msg || hello.find(R"("version")") == std::string::npos) {
      ws_.reset();
      return false;
    }
    return true;
  }
  bool isOpen() const { return ws_ != nullptr; }
  void drop() {
    if (ws_) ws_->close();
    ws_.reset();
    pending_.clear();
  }
  bool send(const std::string& text) {
    if (!ws_) return false;
    if (!ws_->send(text)) {
      ws_.reset();
      return false;
    }
    return true;
  }
  Got next(std::string& out, std::chrono::milliseconds timeout) {
    if (pending_.empty()) {
      if (!ws_) return Got::Closed;
      Frame f = ws_->read(timeout);
      if (!f.ok) {
        if (f.error == "timeout") return Got::Quiet;
        ws_.reset();
        return Got::Closed;
      }
      std::size_t start = 0;
      for (;;) {
        const std::size_t nl = f.text.find('\n', start);
        pending_.push_back(f.text.substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    }
    out = pending_.front();
    pending_.pop_front();
    return Got::Msg;
  }
  const std::string& via() const { return via_; }

 private:
  std::unique_ptr<WsClient> ws_;
  std::deque<std::string> pending_;
  std::string via_;
};

struct Route {
  int port;
  std::string name;
};

// ------------------------------------------------------------ a pair of players

// Two players of one game, each on a connection of their own. Plays turns
// until told to stop; any drop or refusal leads back through seat(), which
// continues the recorded game as a player's client would.
class Players {
 public:
  Players(int index, std::uint32_t seed, std::vector<Route> routes, Ledger& ledger)
      : index_(index), rng_(seed), routes_(std::move(routes)), ledger_(ledger) {
    newGame();
  }

  void run(const std::atomic<bool>& stop, const std::atomic<bool>& pause) {
    while (!stop) {
      if (!seated_ && !seat()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng_() % 300));
        continue;
      }
      if (pause) {
        // Held seated, so that the checks know which sessions run.
        paused_ = true;
        while (pause && !stop) std::this_thread::sleep_for(20ms);
        paused_ = false;
        continue;
      }
      // A player reloads its page now and then, and right after a fault
      // ends: its partner stays seated.
      if (reloadSoon_.exchange(false) || rng_() % 12 == 0) {
        reload(static_cast<int>(rng_() % 2));
        continue;
      }
      if (!playTurn()) seated_ = false;
      // Players think: a game lasts a while, and outlives some faults.
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng_() % 200));
    }
    for (auto& c : conn_) c.drop();
  }

  bool paused() const { return paused_; }
  void reloadSoon() { reloadSoon_ = true; }
  std::string session() const {
    std::lock_guard lk(stateMu_);
    return session_;
  }
  std::string key() const { return key_; }
  std::string describe() const {
    std::lock_guard lk(stateMu_);
    return "pair " + std::to_string(index_) + " (" + names_[0] + ", " + names_[1] + ", game " +
           (gameid_.empty() ? "?" : gameid_) + ", session " + (session_.empty() ? "none" : session_) + ")";
  }
  std::string name(int b) const {
    std::lock_guard lk(stateMu_);
    return names_[b];
  }
  // Seated and dealt when last asked.
  bool seated() const { return seated_; }

 private:
  void newGame(const char* why = "") {
    if (*why) std::fprintf(stderr, "chaos: pair %d starts a new game: %s\n", index_, why);
    ++generation_;
    {
      std::lock_guard lk(stateMu_);
      key_ = "c" + std::to_string(index_) + "g" + std::to_string(generation_);
      names_[0] = key_ + "a";
      names_[1] = key_ + "b";
      gameid_.clear();
    }
    {
      std::lock_guard lk(ledger_.mu);
      GameRecord& g = ledger_.game(key_);
      g.names[0] = names_[0];
      g.names[1] = names_[1];
    }
    dealt_ = false;
    seated_ = false;
    booked_.reset();
    setSession("");
    for (auto& c : conn_) c.drop();
  }

  void setSession(const std::string& s) {
    std::lock_guard lk(stateMu_);
    session_ = s;
  }

  const Route& pickRoute() { return routes_[rng_() % routes_.size()]; }

  bool connect(int b) {
    conn_[b].drop();
    boardSession_[b].clear();
    for (int attempt = 0; attempt < 4; ++attempt) {
      const Route& r = pickRoute();
      if (conn_[b].open(r.port, r.name)) return true;
    }
    return false;
  }

  // The answer to a request of board b: the first message `wanted` accepts,
  // or an error; nothing when the connection closed. An open connection
  // that stays quiet past the bound is a violation, and is dropped.
  std::optional<std::string> ask(int b, const std::string& msg, const std::function<bool(const std::string&)>& wanted,
                                 const std::string& what) {
    if (!conn_[b].send(msg)) return std::nullopt;
    const auto sent = Steady::now();
    const auto sentWall = Wall::now();
    while (Steady::now() - sent < kAnswerBound) {
      std::string m;
      switch (conn_[b].next(m, 500ms)) {
        case Conn::Got::Closed:
          return std::nullopt;
        case Conn::Got::Quiet:
          continue;
        case Conn::Got::Msg:
          break;
      }
      if (m.rfind(R"({"status":"error")", 0) == 0) return m;
      if (wanted(m)) return m;
      take(b, m);
    }
    ledger_.violation("no answer and no close within " + std::to_string(kAnswerBound.count() / 1000) + " s: " +
                      describe() + ", board " + std::to_string(b) + " via " + conn_[b].via() + " sent " + what +
                      " at " + hms(sentWall));
    conn_[b].drop();
    return std::nullopt;
  }

  // A message that was not the answer waited for.
  void take(int b, const std::string& m) {
    if (m == R"({"event":"client_disconnect")") partnerLeft_[b] = true;
    if (m == R"({"event":"client_connected")") partnerLeft_[b] = false;
    if (auto d = sendData(m)) {
      const std::string t = typeOf(*d);
      if (t == "init" || t == "sync") {
        view_[b] = View{};
        view_[b].apply(*d);
        if (b == 0) record(*d, boardSession_[b], conn_[b].via());
      } else if (t == "endGame") {
        ended_ = true;
      }
    }
  }

  void record(const std::string& data, const std::string& session, const std::string& via, int board = -1,
              const std::string& turn = "") {
    std::lock_guard lk(ledger_.mu);
    ledger_.game(key_).answers.push_back(Answer{data, session, via, Wall::now(), board, turn});
  }

  // The game id of this pair's game, from the lobby as a client asks it.
  bool learnGameId(int b) {
    if (!gameid_.empty()) return true;
    const auto deadline = Steady::now() + 10s;
    while (Steady::now() < deadline) {
      auto got = ask(b,
                     R"({"action":"list_games","data":{"startdate":"2000-01-01T00:00:00Z","enddate":"2999-12-31T23:59:59Z","user":)" +
                         jsonText(names_[0]) + "}}",
                     [](const std::string& m) { return m.find(R"("event":"listgames")") != std::string::npos; },
                     "list_games");
      if (!got) return false;
      static const std::regex id(R"re("game_id":"([0-9]+)")re");
      std::smatch mm;
      if (std::regex_search(*got, mm, id)) {
        std::lock_guard lk(stateMu_);
        gameid_ = mm[1];
        std::lock_guard lk2(ledger_.mu);
        ledger_.game(key_).gameid = gameid_;
        return true;
      }
      std::this_thread::sleep_for(300ms);
    }
    return false;
  }

  static bool isOk(const std::string& m) { return m.find(R"("status":"ok")") != std::string::npos; }

  // The session's id from a join answer; board b sits there now.
  std::string seatedIn(int b, const std::string& answer) {
    const std::string s = field(answer, "session");
    boardSession_[b] = s;
    partnerLeft_[b] = false;
    return s;
  }

  // Opens (or finds) the session of the game for board b; "" when it is to
  // be tried later.
  std::string openFor(int b) {
    if (!connect(b)) return "";
    if (!dealt_) {
      auto a = ask(b, R"({"action":"new_session","data":{"info":{"name":)" + jsonText(names_[b]) + "}}}", isOk,
                   "new_session");
      if (!a || !isOk(*a)) return "";
      return seatedIn(b, *a);
    }
    if (!learnGameId(b)) return "";
    auto a = ask(b,
                 R"({"action":"new_session","data":{"session":")" + gameid_ + R"(","board_id":)" + std::to_string(b) +
                     R"(,"info":{"name":)" + jsonText(names_[b]) + "}}}",
                 isOk, "new_session for game " + gameid_);
    if (!a) return "";
    if (isOk(*a)) return seatedIn(b, *a);
    static const std::string running = "Game already running in session: ";
    const std::string msg = field(*a, "message");
    if (msg.rfind(running, 0) == 0) return joinAt(b, msg.substr(running.size()));
    // "Session directory not reachable!" and the like: later.
    return "";
  }

  std::string joinAt(int b, const std::string& session) {
    if (boardSession_[b] == session && conn_[b].isOpen()) return session;
    if (!connect(b)) return "";
    auto a = ask(b,
                 R"({"action":"join","data":{"session":")" + session + R"(","info":{"name":)" + jsonText(names_[b]) +
                     "}}}",
                 isOk, "join " + session);
    if (!a || !isOk(*a)) return "";
    return seatedIn(b, *a);
  }

  // Both boards in one session, the game dealt or synchronised to both.
  bool seat() {
    seated_ = false;
    for (int b = 0; b < 2; ++b)
      if (!conn_[b].isOpen()) boardSession_[b].clear();
    // A board still seated keeps its place; the other comes to it.
    int first;
    if (!dealt_) first = 0;
    else if (!boardSession_[0].empty() && boardSession_[0] == boardSession_[1]) first = -1;
    else if (!boardSession_[0].empty()) first = 1;
    else if (!boardSession_[1].empty()) first = 0;
    else first = static_cast<int>(rng_() % 2);
    std::string s;
    if (first >= 0) {
      // With the partner still seated, the lobby answers the continuation
      // with the partner's session; a new one only where that one ended.
      s = openFor(first);
      if (s.empty()) return false;
      const int other = 1 - first;
      if (boardSession_[other] != s && joinAt(other, s).empty()) {
        // A fresh game that was never dealt is started again under new
        // names, so that no two games share their players.
        if (!dealt_) newGame("the first deal did not come about");
        return false;
      }
    } else {
      s = boardSession_[0];
    }
    setSession(s);
    const auto seatedAt = Wall::now();
    // The deal or the resynchronisation reaches both boards.
    for (int b = 0; b < 2; ++b) {
      const auto deadline = Steady::now() + kAnswerBound;
      bool synced = false;
      while (!synced && Steady::now() < deadline) {
        std::string m;
        const auto got = conn_[b].next(m, 500ms);
        if (got == Conn::Got::Closed) {
          if (!dealt_) newGame("a board went before the first deal reached both");
          return false;
        }
        if (got == Conn::Got::Quiet) {
          if (view_[b].known && first < 0) synced = true;
          continue;
        }
        take(b, m);
        auto d = sendData(m);
        if (d && (typeOf(*d) == "init" || typeOf(*d) == "sync")) synced = true;
      }
      if (!synced) {
        ledger_.violation("no deal within " + std::to_string(kAnswerBound.count() / 1000) + " s after seating at " +
                          hms(seatedAt) + ": " + describe() + ", board " + std::to_string(b) + " via " +
                          conn_[b].via());
        conn_[b].drop();
        if (!dealt_) newGame("the first deal did not reach both");
        return false;
      }
    }
    dealt_ = true;
    checkContinued();
    seated_ = true;
    return true;
  }

  // A continued game holds every result its players saw accepted.
  void checkContinued() {
    const lexado::Game& now = view_[0].game;
    if (booked_.has_value()) {
      const lexado::Game& before = *booked_;
      for (int x = 0; x < 15; ++x)
        for (int y = 0; y < 15; ++y)
          if (before.Boards[2][x][y] != lexado::Space && now.Boards[2][x][y] != before.Boards[2][x][y]) {
            ledger_.violation("accepted turn lost: " + describe() + " was dealt again at " + hms(Wall::now()) +
                              " without the letter at [" + std::to_string(x) + "," + std::to_string(y) +
                              "] that an accepted result had booked");
            return;
          }
    }
  }

  // Drops board b's connection and continues the game from a new one.
  void reload(int b) {
    conn_[b].drop();
    boardSession_[b].clear();
    seated_ = false;
  }

  // Sends a turn from board b and waits for its answer on both boards;
  // false on any trouble.
  bool turn(int b, const std::string& t, const std::string& expectType) {
    auto wanted = [](const std::string& m) { return sendData(m).has_value() && m.find(R"("type":"init")") == std::string::npos && m.find(R"("type":"sync")") == std::string::npos; };
    auto a = ask(b, sendAction(t), wanted, "turn " + t);
    if (!a) return false;
    auto d = sendData(*a);
    if (!d) return false;  // an error: the partner is gone, say
    if (typeOf(*d) == "endGame") {
      ended_ = true;
      return false;
    }
    if (typeOf(*d) != expectType) return false;
    if (d->find(R"("Error":)") != std::string::npos) {
      // A placement the rules refuse (letters left from before a drop):
      // the game is given up for a new one.
      std::fprintf(stderr, "chaos: pair %d: result refused: %s\n", index_, d->c_str());
      ended_ = true;
      return false;
    }
    record(*d, boardSession_[b], conn_[b].via(), b, t);
    if (auto why = view_[b].apply(*d); !why.empty())
      ledger_.violation("answer that breaks the rules: " + describe() + ": " + why);
    // The partner receives the same.
    const int o = 1 - b;
    const auto deadline = Steady::now() + kAnswerBound;
    while (Steady::now() < deadline) {
      std::string m;
      const auto got = conn_[o].next(m, 500ms);
      if (got == Conn::Got::Closed) return false;
      if (got == Conn::Got::Quiet) continue;
      if (m == *a) {
        view_[o].apply(*d);
        return true;
      }
      take(o, m);
      if (auto od = sendData(m); od && (typeOf(*od) == "init" || typeOf(*od) == "sync")) return false;
    }
    ledger_.violation("partner never received the answer " + d->substr(0, 100) + " sent to board " +
                      std::to_string(b) + " at " + hms(Wall::now() - kAnswerBound) + ": " + describe() + ", board " +
                      std::to_string(o) + " via " + conn_[o].via());
    conn_[o].drop();
    return false;
  }

  bool playTurn() {
    if (ended_) {
      newGame("the game ended");
      ended_ = false;
      return false;
    }
    const int p = view_[0].game.Active;
    if (p != view_[1].game.Active) return false;
    const lexado::Game& g = view_[p].game;
    auto letters = plan(g, p, 1 + static_cast<int>(rng_() % 2), rng_);
    if (letters.empty()) {
      newGame("nothing left to lay");
      return false;
    }
    for (const auto& l : letters) {
      const lexado::Rune r = view_[p].game.Stores[p][l.slot];
      if (r == 0 || view_[p].game.Boards[p][l.x][l.y] != lexado::Space) return false;
      const std::string joker = r == lexado::Space ? "e" : "";
      if (!turn(p, layTurn(l.slot, l.x, l.y, joker), "do_moves")) return false;
    }
    if (!turn(static_cast<int>(rng_() % 2), R"({"type":"request_result"})", "end_round")) return false;
    if (!turn(1 - p, R"({"type":"vote_round","vote":true})", "sync_round")) return false;
    booked_ = view_[0].game;
    return true;
  }

  int index_;
  std::mt19937 rng_;
  std::vector<Route> routes_;
  Ledger& ledger_;

  int generation_ = 0;
  std::string key_;
  std::string names_[2];
  std::string gameid_;
  std::string session_;
  mutable std::mutex stateMu_;
  bool dealt_ = false;
  bool ended_ = false;
  std::atomic<bool> seated_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> reloadSoon_{false};
  Conn conn_[2];
  std::string boardSession_[2];
  bool partnerLeft_[2] = {false, false};
  View view_[2];
  std::optional<lexado::Game> booked_;
};

// ------------------------------------------------------------ the nodes' logs

// One run of a node's process: its log, and when it was killed.
struct Incarnation {
  int node;
  std::string log;  // kept when it ended; read afresh while it runs
  bool running = true;
  Wall::time_point started, killed;
};

// The wall time of the log line around position `at`.
std::optional<Wall::time_point> lineTime(const std::string& log, std::size_t at) {
  std::size_t start = log.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  static const std::string prefix = "LexadoServer: ";
  if (log.compare(start, prefix.size(), prefix) != 0) return std::nullopt;
  std::tm tm{};
  std::istringstream in(log.substr(start + prefix.size(), 19));
  in >> std::get_time(&tm, "%Y/%m/%d %H:%M:%S");
  if (in.fail()) return std::nullopt;
  tm.tm_isdst = -1;
  return Wall::from_time_t(std::mktime(&tm));
}

struct SessionLife {
  int node = -1;
  Wall::time_point started;
  std::optional<Wall::time_point> ended;  // none while it runs
  bool endedByKill = false;
};

// ------------------------------------------------------------ the run

struct Fault {
  enum Kind { Kill, Stop, PgStop, PgRestart } kind;
  int node = -1;
  std::chrono::milliseconds length{0};
  Wall::time_point from, to;
  std::string text() const {
    std::ostringstream o;
    switch (kind) {
      case Kill: o << "kill -9 of node " << node << ", restarted after " << length.count() << " ms"; break;
      case Stop: o << "SIGSTOP of node " << node << " for " << length.count() << " ms"; break;
      case PgStop: o << "PostgreSQL stopped for " << length.count() << " ms"; break;
      case PgRestart: o << "PostgreSQL restarted"; break;
    }
    o << " (" << hms(from) << " to " << hms(to) << ")";
    return o.str();
  }
};

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

class Chaos {
 public:
  Chaos(pgtest::Cluster& pg, std::uint64_t seed) : pg_(pg), nodes_(pg, kLease), rng_(static_cast<std::uint32_t>(seed)) {
    for (int i = 0; i < kNodes; ++i) {
      nodes_.start({"-SessTimeout=" + std::to_string(kSessTimeout)});
      incarnations_.push_back({i, "", true, Wall::now(), {}});
      current_[i] = incarnations_.size() - 1;
    }
    seedShift_ = static_cast<int>(rng_() % 4);
    lb_ = std::make_unique<Haproxy>(std::vector<int>{nodes_[0].port(), nodes_[1].port(), nodes_[2].port()});
    std::vector<Route> routes{{lb_->port(), "haproxy"}};
    for (int i = 0; i < kNodes; ++i) routes.push_back({nodes_[i].port(), "node " + std::to_string(i)});
    for (int i = 0; i < kPairs; ++i) {
      // Pair 0 comes through haproxy only; the others on any route.
      std::vector<Route> r = i == 0 ? std::vector<Route>{routes[0]} : routes;
      players_.push_back(std::make_unique<Players>(i, static_cast<std::uint32_t>(rng_()), r, ledger_));
    }
    for (auto& p : players_) threads_.emplace_back([this, pl = p.get()] { pl->run(stop_, pause_); });
  }
  ~Chaos() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

  bool up() {
    for (int i = 0; i < kNodes; ++i)
      if (!nodes_[i].running()) return false;
    return true;
  }

  void run(int faults) {
    // A first checkpoint without any fault: the checks hold on a calm cluster.
    std::this_thread::sleep_for(3s);
    checkpoint("before any fault");
    for (int k = 0; k < faults; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000 + rng_() % 2500));
      Fault f = inject(k);
      std::fprintf(stderr, "chaos: fault %d of %d: %s\n", k + 1, faults, f.text().c_str());
      faults_.push_back(f);
      checkpoint("after fault " + std::to_string(k + 1) + ": " + f.text());
    }
  }

  std::vector<std::string> violations() { return ledger_.violations(); }
  // Every node's log into `dir`, to read a failure at leisure.
  void saveLogs(const std::string& dir) {
    std::filesystem::create_directories(dir);
    for (std::size_t i = 0; i < 3; ++i) {
      std::ofstream out(dir + "/node" + std::to_string(i) + ".log");
      out << nodes_[i].err() << nodes_[i].log();
    }
  }

  // How much the players got through, so a quiet run shows it was not idle.
  std::string summary() {
    std::lock_guard lk(ledger_.mu);
    std::size_t turns = 0, continued = 0;
    for (auto& [key, g] : ledger_.games()) {
      std::set<std::string> sessions;
      for (const auto& a : g.answers) {
        sessions.insert(a.session);
        turns += typeOf(a.data) != "init" && typeOf(a.data) != "sync";
      }
      if (sessions.size() > 1) continued += sessions.size() - 1;
    }
    return std::to_string(ledger_.games().size()) + " games, " + std::to_string(turns) + " answered turns, " +
           std::to_string(continued) + " continuations in another session";
  }

 private:
  std::chrono::milliseconds length(int k) {
    // Shorter and longer than the lease, in turn, then at random.
    const bool longer = k < 4 ? k % 2 == 1 : rng_() % 2 == 0;
    const int ms = longer ? kLease * 1000 + 500 + static_cast<int>(rng_() % (kLease * 1000 - 500))
                          : 300 + static_cast<int>(rng_() % (kLease * 1000 - 800));
    return std::chrono::milliseconds(ms);
  }

  Fault inject(int k) {
    Fault f;
    // Every kind once early, so a short run has each.
    static const Fault::Kind order[] = {Fault::PgStop, Fault::Kill, Fault::Stop, Fault::PgRestart};
    f.kind = k < 4 ? order[(k + seedShift_) % 4] : static_cast<Fault::Kind>(rng_() % 4);
    f.node = static_cast<int>(rng_() % kNodes);
    f.length = f.kind == Fault::PgRestart ? std::chrono::milliseconds(0) : length(k);
    f.from = Wall::now();
    // Players who reload while the directory is away keep asking for their
    // game until it returns, and so ask in its first moments back.
    if (f.kind == Fault::PgStop || f.kind == Fault::PgRestart)
      for (auto& p : players_) p->reloadSoon();
    switch (f.kind) {
      case Fault::Kill: {
        Incarnation& inc = incarnations_[current_[f.node]];
        nodes_[f.node].stop(SIGKILL);
        inc.killed = Wall::now();
        inc.running = false;
        inc.log = nodes_[f.node].log();
        std::this_thread::sleep_for(f.length);
        f.to = Wall::now();
        nodes_.restart(f.node);
        incarnations_.push_back({f.node, "", true, Wall::now(), {}});
        current_[f.node] = incarnations_.size() - 1;
        if (!nodes_[f.node].running())
          ledger_.violation("node " + std::to_string(f.node) + " did not start again at its address: " +
                            nodes_[f.node].err() + nodes_[f.node].log());
        break;
      }
      case Fault::Stop:
        nodes_[f.node].signal(SIGSTOP);
        std::this_thread::sleep_for(f.length);
        nodes_[f.node].signal(SIGCONT);
        f.to = Wall::now();
        stalls_.push_back(f);
        break;
      case Fault::PgStop:
      case Fault::PgRestart: {
        const char* mode = rng_() % 2 ? "fast" : "immediate";
        if (!pg_.stopServer(mode)) ledger_.violation("the test's PostgreSQL did not stop");
        std::this_thread::sleep_for(f.length);
        if (!pg_.startServer()) ledger_.violation("the test's PostgreSQL did not start again");
        f.to = Wall::now();
        break;
      }
    }
    healed_ = Steady::now();
    for (auto& p : players_)
      if (rng_() % 2) p->reloadSoon();
    return f;
  }

  // The life of every session that a node's log shows.
  std::map<std::string, SessionLife> sessionLives() {
    std::map<std::string, SessionLife> out;
    static const std::regex started(R"re(Id: ([0-9]{17}) started!)re");
    static const std::regex ended(R"re(Session: ([0-9]{17}) ended\.)re");
    for (auto& inc : incarnations_) {
      const std::string log = inc.running ? nodes_[inc.node].log() : inc.log;
      for (std::sregex_iterator it(log.begin(), log.end(), started), end; it != end; ++it) {
        SessionLife& l = out[(*it)[1]];
        l.node = inc.node;
        l.started = lineTime(log, static_cast<std::size_t>(it->position())).value_or(inc.started);
        if (!inc.running) {
          l.ended = inc.killed;
          l.endedByKill = true;
        }
      }
      for (std::sregex_iterator it(log.begin(), log.end(), ended), end; it != end; ++it) {
        SessionLife& l = out[(*it)[1]];
        if (auto t = lineTime(log, static_cast<std::size_t>(it->position()))) {
          l.ended = *t;
          l.endedByKill = false;
        }
      }
    }
    return out;
  }

  // The node was stalled past its lease at time t: the others may take its
  // games then.
  bool stalledPastLease(int node, Wall::time_point t) {
    for (const auto& s : stalls_)
      if (s.node == node && s.length > std::chrono::seconds(kLease) && t >= s.from && t <= s.to + 2s) return true;
    return false;
  }

  void checkpoint(const std::string& label) {
    pause_ = true;
    const auto asked = Steady::now();
    const auto limit = asked + kAnswerBound + 10s;
    for (auto& p : players_) {
      while (!p->paused() && Steady::now() < limit) std::this_thread::sleep_for(50ms);
      if (!p->paused())
        ledger_.violation(label + ": " + p->describe() + " could not continue its game within " +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit - asked).count()) +
                          " s");
    }
    // The lists agree a lease (and a renewal) after the last fault.
    const auto settleUntil = std::max(Steady::now(), healed_ + kSettle);
    std::this_thread::sleep_until(settleUntil);
    checkLists(label);
    checkServing(label);
    checkOneSessionPerGame(label);
    checkRecording(label);
    pause_ = false;
  }

  static std::string ask(Conn& c, const std::string& msg, const std::string& want) {
    if (!c.send(msg)) return "(closed)";
    const auto until = Steady::now() + kAnswerBound;
    while (Steady::now() < until) {
      std::string m;
      auto got = c.next(m, 500ms);
      if (got == Conn::Got::Closed) return "(closed)";
      if (got == Conn::Got::Quiet) continue;
      if (m.find(want) != std::string::npos || m.rfind(R"({"status":"error")", 0) == 0) return m;
    }
    return "(no answer within " + std::to_string(kAnswerBound.count() / 1000) + " s)";
  }

  void checkLists(const std::string& label) {
    // What runs: the sessions the paused pairs sit in.
    std::set<std::string> seated;
    std::map<std::string, std::string> users;
    for (auto& p : players_) {
      if (!p->paused()) continue;
      seated.insert(p->session());
      users[p->session()] = R"("users":[)" + jsonText(p->name(0)) + "," + jsonText(p->name(1)) + "]";
    }
    auto lives = sessionLives();
    static const std::regex entry(R"re(\{"num":"[0-9]+","session":"([0-9]{17})"(,"users":\[[^\]]*\])?\})re");
    std::string lists[kNodes];
    for (int i = 0; i < kNodes; ++i) {
      Conn c;
      if (!c.open(nodes_[i].port(), "node " + std::to_string(i))) {
        ledger_.violation(label + ": node " + std::to_string(i) + " takes no connection");
        continue;
      }
      lists[i] = ask(c, R"({"action":"list_sessions"})", R"("event":"list")");
      std::set<std::string> listed;
      for (std::sregex_iterator it(lists[i].begin(), lists[i].end(), entry), end; it != end; ++it) {
        const std::string id = (*it)[1];
        listed.insert(id);
        auto life = lives.find(id);
        if (life == lives.end()) {
          ledger_.violation(label + ": node " + std::to_string(i) + " lists session " + id +
                            " that no node's log shows starting");
        } else if (life->second.ended && *life->second.ended + 2s < Wall::now()) {
          ledger_.violation("node " + std::to_string(i) + " lists session " + id + " of node " +
                                std::to_string(life->second.node) + ", which ended at " + hms(*life->second.ended) +
                                (life->second.endedByKill ? " (killed)" : "") + "; list " + lists[i],
                            label, "ended " + std::to_string(i) + " " + id);
        }
        if (users.count(id) && (*it)[2] != "," + users[id])
          ledger_.violation("node " + std::to_string(i) + " lists session " + id + " with" +
                                std::string((*it)[2]) + ", where " + users[id] + " sit; list " + lists[i],
                            label, "seats " + std::to_string(i) + " " + id + std::string((*it)[2]));
      }
      for (const auto& s : seated)
        if (!listed.count(s))
          ledger_.violation(label + ": node " + std::to_string(i) + " does not list running session " + s +
                            " (node " + std::to_string(lives.count(s) ? lives[s].node : -1) + ", " + users[s] +
                            "); list " + lists[i]);
    }
    for (int i = 1; i < kNodes; ++i)
      if (lists[i] != lists[0])
        ledger_.violation(label + ": the lists differ " +
                          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - healed_)
                                             .count()) +
                          " ms after the fault ended: node 0 " + lists[0] + ", node " + std::to_string(i) + " " +
                          lists[i]);
  }

  void checkServing(const std::string& label) {
    for (int i = 0; i < kNodes; ++i) {
      Conn c;
      const std::string node = "node " + std::to_string(i);
      if (!c.open(nodes_[i].port(), node)) {
        ledger_.violation(label + ": " + node + " takes no connection");
        continue;
      }
      const std::string list = ask(c, R"({"action":"list_sessions"})", R"("event":"list")");
      if (list.rfind(R"({"event":"list")", 0) != 0) ledger_.violation(label + ": " + node + " lists no sessions: " + list);
      const std::string opened =
          ask(c, R"({"action":"new_session","data":{"info":{"name":"probe)" + std::to_string(++probes_) + R"("}}})",
              R"("status":"ok")");
      if (opened.find(R"("status":"ok")") == std::string::npos)
        ledger_.violation(label + ": " + node + " opens no session: " + opened);
      c.drop();
    }
  }

  // Per game, the sessions that answered, in the order the players saw
  // them: each must have ended before the next one answered, unless its
  // node was stalled past its lease (then only answers from both at once
  // count).
  void checkOneSessionPerGame(const std::string& label) {
    auto lives = sessionLives();
    std::lock_guard lk(ledger_.mu);
    for (auto& [key, g] : ledger_.games()) {
      struct Span {
        std::string session, via;
        Wall::time_point first, last;
      };
      std::vector<Span> spans;
      for (const auto& a : g.answers) {
        if (spans.empty() || spans.back().session != a.session) {
          for (const auto& s : spans)
            if (s.session == a.session)
              ledger_.violation(std::string() + "game " + (g.gameid.empty() ? key : g.gameid) + " of " + g.names[0] +
                                "/" + g.names[1] + " answered again in session " + a.session + " at " +
                                hms(a.at) + " after session " + spans.back().session + " had answered from " +
                                hms(spans.back().first), label);
          spans.push_back({a.session, a.via, a.at, a.at});
        }
        spans.back().last = a.at;
      }
      for (std::size_t i = 1; i < spans.size(); ++i) {
        const Span& old = spans[i - 1];
        const Span& now = spans[i];
        auto life = lives.find(old.session);
        if (life == lives.end()) continue;
        const SessionLife& l = life->second;
        const std::string game = "game " + (g.gameid.empty() ? key : g.gameid) + " (" + g.names[0] + "/" +
                                 g.names[1] + ")";
        const std::string where = [&] {
          auto n = lives.find(now.session);
          return n == lives.end() ? std::string("?") : std::to_string(n->second.node);
        }();
        if (stalledPastLease(l.node, now.first)) continue;
        if (!l.ended) {
          ledger_.violation(std::string() + "two sessions run " + game + ": session " + now.session + " on node " + where +
                            " answered from " + hms(now.first) + " while session " + old.session + " on node " +
                            std::to_string(l.node) + " (last answer " + hms(old.last) + ") still runs", label);
        } else if (!l.endedByKill && *l.ended > now.first) {
          // The log's second is where the end fell at the earliest.
          ledger_.violation(std::string() + "two sessions ran " + game + ": session " + now.session + " on node " + where +
                            " answered from " + hms(now.first) + " while session " + old.session + " on node " +
                            std::to_string(l.node) + " (last answer " + hms(old.last) + ") ran until " +
                            hms(*l.ended), label);
        } else if (l.endedByKill && *l.ended > now.first) {
          ledger_.violation(std::string() + "two sessions ran " + game + ": session " + now.session + " on node " + where +
                            " answered from " + hms(now.first) + " before node " + std::to_string(l.node) +
                            " of session " + old.session + " was killed at " + hms(*l.ended), label);
        }
      }
    }
  }

  // Every turn answer a player received is recorded once, in the order
  // received: a move's or a result's answer as a line of the server's, an
  // accepted vote as the voter's line (its sync_round is the stored state).
  void checkRecording(const std::string& label) {
    std::map<std::string, GameRecord> games;
    {
      std::lock_guard lk(ledger_.mu);
      games = ledger_.games();
    }
    const auto deadline = Steady::now() + 15s;
    for (auto& [key, g] : games) {
      std::vector<const Answer*> turns;
      std::map<std::string, int> seen;
      for (const auto& a : g.answers) {
        const std::string t = typeOf(a.data);
        if (t == "init" || t == "sync") continue;
        turns.push_back(&a);
        ++seen[a.data];
      }
      if (turns.empty()) continue;
      std::string gameid = g.gameid;
      if (gameid.empty()) {
        auto ids = pgtest::Cluster::query(nodes_.url, "SELECT gameid FROM userofgame WHERE userid = '" + g.names[0] + "'");
        if (ids.size() == 1) gameid = ids[0][0];
      }
      if (gameid.empty()) {
        ledger_.violation(label + ": the game of " + g.names[0] + "/" + g.names[1] + " was never recorded, though " +
                          std::to_string(turns.size()) + " turns were answered");
        continue;
      }
      std::string problem;
      do {
        problem = recordingProblem(gameid, turns, seen);
        if (!problem.empty() && Steady::now() < deadline) std::this_thread::sleep_for(500ms);
      } while (!problem.empty() && Steady::now() < deadline);
      if (!problem.empty())
        ledger_.violation(label + ": recording of game " + gameid + " (" + g.names[0] + "/" + g.names[1] + "): " +
                          problem);
    }
  }

  std::string recordingProblem(const std::string& gameid, const std::vector<const Answer*>& turns,
                               std::map<std::string, int>& seen) {
    struct Line {
      long nr;
      int board;
      std::string message;
    };
    std::vector<Line> lines;
    for (const auto& l : pgtest::Cluster::query(nodes_.url, "SELECT linenr, board, message FROM protlines WHERE gameid = '" +
                                                                gameid + "' ORDER BY linenr"))
      lines.push_back({std::stol(l[0]), std::stoi(l[1]), l[2]});
    auto what = [](const Answer* a) {
      return a->data.substr(0, 100) + " (session " + a->session + ", via " + a->via + ", received " + hms(a->at) + ")";
    };
    std::size_t cursor = 0;  // past the line of the previous answer
    for (const Answer* a : turns) {
      const bool vote = typeOf(a->data) == "sync_round";
      const int board = vote ? a->board : -1;
      const std::string& text = vote ? a->turn : a->data;
      auto matches = [&](const Line& l) { return l.board == board && l.message == text; };
      std::size_t at = cursor;
      while (at < lines.size() && !matches(lines[at])) ++at;
      if (at == lines.size()) {
        const bool earlier = std::any_of(lines.begin(), lines.begin() + static_cast<long>(cursor), matches);
        if (!vote && earlier && seen[a->data] == 1)
          return "the answer " + what(a) + " is recorded before the answer received ahead of it";
        if (!earlier || vote)
          return (vote ? "the accepted vote of board " + std::to_string(board) + " answered with " : "the answer ") +
                 what(a) + " is not recorded" + (lines.empty() ? " (no lines at all)" : "");
        continue;
      }
      if (!vote && seen[a->data] == 1) {
        const auto n = std::count_if(lines.begin(), lines.end(), matches);
        if (n > 1) return "the answer " + what(a) + " is recorded " + std::to_string(n) + " times";
      }
      if (vote) {
        // One vote line between the result and the next answer of the server.
        for (std::size_t k = at + 1; k < lines.size() && lines[k].board != -1; ++k)
          if (matches(lines[k]))
            return "the accepted vote of board " + std::to_string(board) + " answered with " + what(a) +
                   " is recorded twice (lines " + std::to_string(lines[at].nr) + " and " +
                   std::to_string(lines[k].nr) + ")";
      }
      cursor = at + 1;
    }
    return {};
  }

  pgtest::Cluster& pg_;
  Nodes nodes_;
  std::mt19937 rng_;
  int seedShift_ = 0;
  std::unique_ptr<Haproxy> lb_;
  Ledger ledger_;
  std::vector<std::unique_ptr<Players>> players_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false}, pause_{false};
  std::vector<Incarnation> incarnations_;
  std::size_t current_[kNodes] = {};
  std::vector<Fault> faults_, stalls_;
  Steady::time_point healed_ = Steady::now();
  int probes_ = 0;
};

// Disabled in the everyday suite until it passes; `make chaos` runs it.
TEST(Chaos, DISABLED_FaultsAtRandomKeepTheClustersPromises) {
  PG_CLUSTER_OR_SKIP(pg);
  const std::uint64_t seed = envNumber("LEXADO_CHAOS_SEED", static_cast<std::uint64_t>(
                                                                std::chrono::system_clock::now().time_since_epoch().count() %
                                                                1000000007));
  const int faults = static_cast<int>(envNumber("LEXADO_CHAOS_FAULTS", 4));
  std::fprintf(stderr, "chaos: LEXADO_CHAOS_SEED=%llu LEXADO_CHAOS_FAULTS=%d\n",
               static_cast<unsigned long long>(seed), faults);
  std::vector<std::string> found;
  {
    Chaos chaos(*pg, seed);
    ASSERT_TRUE(chaos.up()) << "the nodes did not start";
    chaos.run(faults);
    found = chaos.violations();
    std::fprintf(stderr, "chaos: %s\n", chaos.summary().c_str());
    if (const char* keep = std::getenv("LEXADO_CHAOS_LOGS"); keep && !found.empty()) chaos.saveLogs(keep);
  }
  for (const auto& v : found) ADD_FAILURE() << v;
  if (!found.empty())
    ADD_FAILURE() << found.size() << " violations; replay with LEXADO_CHAOS_SEED=" << seed
                  << " LEXADO_CHAOS_FAULTS=" << faults;
}

}  // namespace
