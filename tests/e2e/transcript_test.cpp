// A scripted game, replayed with a fixed deal, must give the very bytes the
// golden transcripts under golden/ hold: every frame each client receives and
// every line of the server's log. The goldens were written by the server
// before its rework, so any change in what a client or the log sees shows.
//
// Normalised, because it differs from run to run and not by behaviour: the
// time prefix of log lines, 17-digit session and game ids (they are clock
// times), the version line (build and compiler), the open file limit (the
// test process may have raised its own), loopback ports, and the compiler's
// name for the predicate registered with the logger (a lambda's type).
//
// Recording lines may come from the database thread, so their place among
// the loop's lines is not fixed: the recording lines are compared as one
// sequence and the loop's lines as others, one per task (see apart()). Each step waits for the frames
// and log lines the golden gives it before the next step starts, so every
// line falls into its own step.
//
// LEXADO_WRITE_GOLDEN=<dir> writes the transcripts there instead of comparing;
// LEXADO_SERVER_BINARY picks the build that speaks for them. Writing waits for
// quiet on every client and on the log, so it takes about a minute.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <thread>

#include "game.h"

using namespace e2e;

namespace {

const char* const kSeed = "LEXADO_DEAL_SEED=20240611";

bool isRecordingLine(const std::string& line) {
  static const char* const heads[] = {
      "GameProtocol :",
      "Opened protocol",
      "Written protocol for board:",
      "Stored game for protid",
      "Written points",
      "Written word",
      "Closed protocol",
      "Started game protocoler",
      "ERROR: Failed to open protocol",
      "ERROR: Failed to close protocol",
      "ERROR: Failed to insert protocol line",
      "ERROR: Failed to write points",
      "ERROR: Failed to insert word",
      "ERROR: Failed to decode",
  };
  for (const char* h : heads)
    if (line.rfind(h, 0) == 0) return true;
  return false;
}

std::string normalise(std::string s) {
  static const std::pair<std::regex, std::string> rules[] = {
      {std::regex(R"(^LexadoServer: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"), ""},
      {std::regex(R"(^Started LexadoServer Version: .*)"), "Started LexadoServer <version>"},
      {std::regex(R"(^Open file limit: \d+)"), "Open file limit: <n>"},
      {std::regex(R"(^(Registered new AllowFunc: #\d+) .*)"), "$1 <function>"},
      {std::regex(R"((^|[^0-9])\d{17}(?![0-9]))"), "$1<ID>"},
      {std::regex(R"(127\.0\.0\.1:\d+)"), "127.0.0.1:<port>"},
  };
  for (const auto& [re, to] : rules) s = std::regex_replace(s, re, to);
  return s;
}

// What one step produced: frames per client label, and the two kinds of
// log lines.
struct Step {
  std::string name;
  std::vector<std::pair<std::string, std::string>> frames;  // label, frame
  std::vector<std::string> loop, recording;

  std::string text() const {
    std::string out = "## " + name + "\n";
    for (const auto& [l, f] : frames) out += l + " " + f + "\n";
    for (const auto& l : loop) out += "L " + l + "\n";
    for (const auto& l : recording) out += "R " + l + "\n";
    return out;
  }
  std::size_t framesOf(const std::string& label) const {
    std::size_t n = 0;
    for (const auto& f : frames) n += f.first == label;
    return n;
  }
};

std::vector<Step> readGolden(const std::string& path) {
  std::vector<Step> steps;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) {
      steps.push_back({line.substr(3), {}, {}, {}});
    } else if (!steps.empty() && line.size() > 2) {
      const auto sp = line.find(' ');
      const std::string head = line.substr(0, sp), rest = line.substr(sp + 1);
      if (head == "L") steps.back().loop.push_back(rest);
      else if (head == "R") steps.back().recording.push_back(rest);
      else steps.back().frames.emplace_back(head, rest);
    }
  }
  return steps;
}

// Plays the script, one step at a time, against a server started with a
// fixed deal.
class Script {
 public:
  Script(bool recording, std::vector<Step> golden)
      : server_({recording ? "-Protocol=true" : "-Protocol=false", "-WSTimeout=60000", "-SessTimeout=0"}, {},
                "default", {kSeed}),
        golden_(std::move(golden)),
        writing_(golden_.empty()) {}

  const std::vector<Step>& steps() const { return done_; }

  // Runs `act`, then collects what the step brought.
  void step(const std::string& name, const std::function<void()>& act) {
    act();
    Step s;
    s.name = name;
    last_.clear();
    const Step* want = done_.size() < golden_.size() ? &golden_[done_.size()] : nullptr;
    for (const auto& label : order_) {
      WsClient& c = *clients_.at(label);
      if (writing_) {
        // The original server: everything a step brings has come once the
        // client stays quiet.
        while (auto m = c.next(400ms)) take(s, label, *m);
      } else {
        const std::size_t n = want ? want->framesOf(label) : 0;
        for (std::size_t i = 0; i < n; ++i) {
          auto m = c.next(5s);
          if (!m) break;
          take(s, label, *m);
        }
      }
    }

    const std::size_t wantLoop = loopSeen_ + (want ? want->loop.size() : 0),
                      wantRec = recSeen_ + (want ? want->recording.size() : 0);
    std::vector<std::string> loop, rec;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    std::string before;
    for (;;) {
      const std::string log = server_.log();
      splitLog(log, loop, rec);
      const auto now = std::chrono::steady_clock::now();
      if (writing_) {
        if (log == before) break;
        before = log;
        std::this_thread::sleep_for(400ms);
        continue;
      }
      if ((loop.size() >= wantLoop && rec.size() >= wantRec) || now > deadline) break;
      std::this_thread::sleep_for(10ms);
    }
    // Whatever the golden does not have comes in too, so that it shows.
    if (!writing_)
      for (const auto& label : order_)
        while (auto m = clients_.at(label)->next(30ms)) take(s, label, *m);
    s.loop.assign(loop.begin() + static_cast<long>(loopSeen_), loop.end());
    s.recording.assign(rec.begin() + static_cast<long>(recSeen_), rec.end());
    loopSeen_ = loop.size();
    recSeen_ = rec.size();
    done_.push_back(std::move(s));
  }

  WsClient& client(const std::string& label) { return *clients_.at(label); }
  void open(const std::string& label) {
    order_.push_back(label);
    clients_[label] = std::make_unique<WsClient>();
    ASSERT_EQ(clients_[label]->connect(server_.port()), 101);
  }
  void drop(const std::string& label) {
    clients_.at(label)->close();
    order_.erase(std::find(order_.begin(), order_.end(), label));
  }
  // The frames `label` received in the last step, as they came.
  const std::vector<std::string>& last(const std::string& label) { return last_[label]; }
  Server& server() { return server_; }

 private:
  void take(Step& s, const std::string& label, const std::string& frame) {
    s.frames.emplace_back(label, normalise(frame));
    last_[label].push_back(frame);
  }
  static void splitLog(const std::string& log, std::vector<std::string>& loop, std::vector<std::string>& rec) {
    loop.clear();
    rec.clear();
    std::size_t start = 0;
    for (std::size_t nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = normalise(log.substr(start, nl - start));
      (isRecordingLine(line) ? rec : loop).push_back(std::move(line));
    }
  }

  Server server_;
  std::vector<Step> golden_;
  bool writing_;
  std::vector<Step> done_;
  std::map<std::string, std::unique_ptr<WsClient>> clients_;
  std::vector<std::string> order_;
  std::map<std::string, std::vector<std::string>> last_;
  std::size_t loopSeen_ = 0, recSeen_ = 0;
};

// The game of an "init" or "sync" frame.
lexado::SyncMessage gameOf(const std::string& frame) {
  lexado::SyncMessage m;
  auto data = sendData(frame);
  EXPECT_TRUE(data) << frame;
  if (data) {
    EXPECT_EQ(m.UnmarshalJSON(*data), "") << frame;
  }
  return m;
}

// Store slots of player p that hold a letter, not a blank.
std::vector<int> letterSlots(const lexado::Game& g, int p) {
  std::vector<int> out;
  for (int i = 0; i < lexado::STORELETTERS; ++i)
    if (g.Stores[p][i] != 0 && g.Stores[p][i] != lexado::Space) out.push_back(i);
  return out;
}

std::string lastWith(const std::vector<std::string>& frames, const std::string& part) {
  for (auto it = frames.rbegin(); it != frames.rend(); ++it)
    if (it->find(part) != std::string::npos) return *it;
  return "";
}

void play(Script& s) {
  // Board 0 is anna's, board 1 bert's; "anna2" is anna after her drop.
  s.step("anna connects", [&] { s.open("anna"); });
  s.step("bert connects", [&] { s.open("bert"); });
  std::string session;
  s.step("anna opens a session", [&] {
    s.client("anna").send(R"({"action":"new_session","data":{"info":{"name":"anna"}}})");
  });
  session = field(lastWith(s.last("anna"), R"("status":"ok")"), "session");
  s.step("list_sessions", [&] { s.client("bert").send(R"({"action":"list_sessions"})"); });
  s.step("bert joins", [&] {
    s.client("bert").send(R"({"action":"join","data":{"session":")" + session + R"(","info":{"name":"bert"}}})");
  });
  const lexado::SyncMessage deal = gameOf(lastWith(s.last("anna"), R"("type":"init")"));
  const int p = deal.Active;
  const std::string mover = p == 0 ? "anna" : "bert", other = p == 0 ? "bert" : "anna";
  const auto slots = letterSlots(deal, p);
  ASSERT_GE(slots.size(), 3u);

  s.step("request_result before anything is laid",
         [&] { s.client(other).send(sendAction(R"({"type":"request_result"})")); });
  s.step("first letter to the start square", [&] {
    s.client(mover).send(sendAction(layTurn(slots[0], 7, 7)));
  });
  s.step("second letter beside it", [&] { s.client(mover).send(sendAction(layTurn(slots[1], 7, 8))); });
  s.step("a move from an empty slot is refused", [&] {
    s.client(mover).send(sendAction(R"({"type":"move_piece","joker":"","from":[-1,17],"to":[7,9]})"));
  });
  s.step("second letter back to the store", [&] { s.client(mover).send(sendAction(returnTurn(7, 8, 12))); });
  s.step("and down again", [&] { s.client(mover).send(sendAction(layTurn(12, 7, 8))); });
  s.step("third letter", [&] { s.client(mover).send(sendAction(layTurn(slots[2], 7, 9))); });
  s.step("request_result", [&] { s.client(other).send(sendAction(R"({"type":"request_result"})")); });
  s.step("vote no", [&] { s.client(other).send(sendAction(R"({"type":"vote_round","vote":false})")); });
  s.step("vote yes", [&] { s.client(mover).send(sendAction(R"({"type":"vote_round","vote":true})")); });
  s.step("an unknown turn is relayed", [&] {
    s.client(other).send(sendAction(R"({"type":"chat", "text":"Gr\u00fc\u00dfe <Ben> & co", "n":[1.50, -0.0, 1E3]})"));
  });
  s.step("requestEnd", [&] { s.client(mover).send(sendAction(R"({"type":"requestEnd"})")); });
  s.step("endGame", [&] { s.client(other).send(sendAction(R"({"type":"endGame"})")); });
  s.step("restartGame", [&] { s.client("bert").send(sendAction(R"({"type":"restartGame"})")); });
  const lexado::SyncMessage second = gameOf(lastWith(s.last("bert"), R"("type":"init")"));
  const int p2 = second.Active;
  const auto slots2 = letterSlots(second, p2);
  ASSERT_FALSE(slots2.empty());
  s.step("a letter in the new game",
         [&] { s.client(p2 == 0 ? "anna" : "bert").send(sendAction(layTurn(slots2[0], 7, 7))); });
  s.step("anna drops", [&] { s.drop("anna"); });
  s.step("anna connects again", [&] { s.open("anna2"); });
  s.step("anna rejoins", [&] {
    s.client("anna2").send(R"({"action":"join","data":{"session":")" + session + R"(","info":{"name":"anna"}}})");
  });
  s.step("the letter goes back", [&] {
    s.client(p2 == 0 ? "anna2" : "bert").send(sendAction(returnTurn(7, 7, slots2[0])));
  });
  s.step("anna leaves", [&] { s.drop("anna2"); });
  s.step("bert leaves: the session ends", [&] {
    s.drop("bert");
    s.server().waitForLog("Game Player ended game!");
  });
}

// The loop's lines as three sequences, each in its own order: the
// connection's own tasks (reader and writer), the session's bookkeeping
// that used to run while its game waited, and the lobby, session and game.
// A game hands nothing to other tasks any more, so where it used to wait
// (for a hand-over always, for the recording with recording on) the other
// tasks' lines now come before or after its own, never in between. Within
// each task, every line and its order is the golden's.
struct Apart {
  std::vector<std::string> connection, bookkeeping, rest;
  bool operator==(const Apart&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Apart& a) {
    for (const auto* v : {&a.connection, &a.bookkeeping, &a.rest}) {
      os << "\n  [";
      for (const auto& l : *v) os << "\n    " << l;
      os << "]";
    }
    return os;
  }
};

Apart apart(const std::vector<std::string>& lines, bool recording) {
  static const std::regex connection(
      R"(^(Client \d+: Got error|readPump of client|writePump of client|Got client request|Started read- and writePump|Send connect message))");
  // With recording on, the game used to wait for each item: its session
  // went on meanwhile and wrote these between the game's lines.
  static const std::regex bookkeeping(R"(^(Client: \d+ registered!|Unregistered session:|Session: \S+ ended\.))");
  Apart a;
  for (const auto& l : lines) {
    if (std::regex_search(l, connection)) {
      a.connection.push_back(l);
    } else if (recording && std::regex_search(l, bookkeeping)) {
      a.bookkeeping.push_back(l);
    } else {
      a.rest.push_back(l);
    }
  }
  return a;
}

void runScript(bool recording, const std::string& file) {
  const char* write = std::getenv("LEXADO_WRITE_GOLDEN");
  std::vector<Step> golden;
  if (!write) {
    golden = readGolden(std::string(LEXADO_E2E_GOLDEN) + "/" + file);
    ASSERT_FALSE(golden.empty()) << "no golden transcript " << file;
  }
  Script s(recording, golden);
  ASSERT_NO_FATAL_FAILURE(play(s));
  if (write) {
    std::ofstream out(std::string(write) + "/" + file);
    for (const auto& st : s.steps()) out << st.text();
    return;
  }
  ASSERT_EQ(s.steps().size(), golden.size());
  for (std::size_t i = 0; i < golden.size(); ++i) {
    const Step& got = s.steps()[i];
    const Step& want = golden[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got.frames, want.frames);
    EXPECT_EQ(apart(got.loop, recording), apart(want.loop, recording));
    EXPECT_EQ(got.recording, want.recording);
  }
}

TEST(Transcript, ScriptedGameWithoutRecording) { runScript(false, "transcript_off.txt"); }

TEST(Transcript, ScriptedGameRecorded) { runScript(true, "transcript_protocol.txt"); }

}  // namespace
