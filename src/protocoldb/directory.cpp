// The shared session directory: its thread, its connection, its SQL.
#include "protocoldb/directory.h"

#include <libpq-fe.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "logging/Logger.h"
#include "protocoldb/engine.h"

namespace protocoldb {

namespace asio = boost::asio;

namespace {

// Tables beside the recording's; a node's rows go with its node row.
const char* const kSchema = R"(
CREATE TABLE IF NOT EXISTS lexado_nodes (
  node TEXT COLLATE "C" PRIMARY KEY,
  lease_until TIMESTAMPTZ NOT NULL,
  draining BOOLEAN NOT NULL DEFAULT false);
CREATE TABLE IF NOT EXISTS lexado_sessions (
  id TEXT COLLATE "C" PRIMARY KEY,
  num BIGINT NOT NULL,
  node TEXT COLLATE "C" NOT NULL REFERENCES lexado_nodes ON DELETE CASCADE,
  user0 TEXT,
  user1 TEXT);
CREATE TABLE IF NOT EXISTS lexado_claims (
  gameid TEXT COLLATE "C" PRIMARY KEY,
  session TEXT COLLATE "C" NOT NULL REFERENCES lexado_sessions ON DELETE CASCADE);
CREATE TABLE IF NOT EXISTS lexado_keys (
  kind TEXT PRIMARY KEY,
  last BIGINT NOT NULL);
INSERT INTO lexado_keys VALUES ('session', 0), ('game', 0), ('num', 0) ON CONFLICT DO NOTHING;
)";

// Two nodes starting at once must not both create the tables, nor both
// find themselves alone.
const char* const kStartLock = "SELECT pg_advisory_xact_lock(7423810312)";

// One statement's result, cleared on scope exit.
struct Res {
  PGresult* r = nullptr;
  std::string error;
  Res() = default;
  Res(Res&& o) noexcept : r(std::exchange(o.r, nullptr)), error(std::move(o.error)) {}
  ~Res() {
    if (r) PQclear(r);
  }
  explicit operator bool() const { return error.empty(); }
  int rows() const { return r ? PQntuples(r) : 0; }
  std::string at(int row, int col) const { return PQgetvalue(r, row, col); }
  bool isNull(int row, int col) const { return PQgetisnull(r, row, col); }
  long affected() const {
    const char* n = r ? PQcmdTuples(r) : "";
    return *n ? std::atol(n) : 0;
  }
};

struct Job {
  std::function<void()> run;      // on the directory thread
  std::function<void()> deliver;  // posted back to the caller
  std::optional<asio::executor_work_guard<asio::any_io_executor>> work;
};

class Directory {
 public:
  Directory(std::string url, std::string node, std::chrono::seconds lease)
      : url_(std::move(url)), node_(std::move(node)), lease_(lease) {}
  ~Directory() {
    if (conn_) PQfinish(conn_);
  }

  std::string start() {
    if (std::string err = connect(); !err.empty()) return err;
    std::string err = inTransaction([&]() -> std::string {
      if (Res r = exec(kStartLock); !r) return r.error;
      if (Res r = exec(kSchema); !r) return r.error;
      if (Res r = exec("DELETE FROM lexado_nodes WHERE lease_until < clock_timestamp()"); !r) return r.error;
      if (Res r = exec("UPDATE lexado_keys SET last = 0 WHERE kind = 'num' AND NOT EXISTS (SELECT 1 FROM lexado_nodes)");
          !r)
        return r.error;
      if (Res r = enterNode(); !r) return r.error;
      // A node that comes back under its old address left sessions that
      // no longer run.
      if (Res r = exec("DELETE FROM lexado_sessions WHERE node = $1", {node_}); !r) return r.error;
      return {};
    });
    if (!err.empty()) return err;
    connectedOnce_ = true;
    const auto now = std::chrono::steady_clock::now();
    confirmed(now);
    nextRenewal_ = now + renewEvery();
    thread_ = std::thread([this] { loop(); });
    return {};
  }

  void enqueue(Job job) {
    {
      std::lock_guard lk(mu_);
      if (!stopping_) {
        queue_.push_back(std::move(job));
        cv_.notify_one();
        return;
      }
    }
    if (job.deliver) asio::post(job.work->get_executor(), std::move(job.deliver));
  }

  // True once the thread has ended; false when it was left running.
  bool stop(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    stopping_ = true;
    cv_.notify_one();
    if (cv_.wait_for(lk, limit, [this] { return finished_; })) {
      lk.unlock();
      thread_.join();
      return true;
    }
    {
      // The process is about to end; the lease runs out on its own.
      logging::Println("Session directory: gave up leaving it; this node's lease runs out on its own.");
      lk.unlock();
      thread_.detach();
    }
    return false;
  }

  // --- the operations, on the thread ---

  DirOpened open(std::uint64_t candidate, const std::string& gameid) {
    // An end that waited still holds its games in the database.
    writeDue();
    DirOpened out;
    std::string err = inTransaction([&]() -> std::string {
      Res id = exec("UPDATE lexado_keys SET last = GREATEST(last + 1, $1::bigint) WHERE kind = 'session' RETURNING last",
                    {std::to_string(candidate)});
      if (!id || id.rows() != 1) return id.error.empty() ? "no session key" : id.error;
      Res num = exec("UPDATE lexado_keys SET last = last + 1 WHERE kind = 'num' RETURNING last");
      if (!num || num.rows() != 1) return num.error.empty() ? "no session number" : num.error;
      out.id = keyText(id.at(0, 0));
      out.num = num.at(0, 0);
      if (Res r = exec("INSERT INTO lexado_sessions (id, num, node) VALUES ($1, $2::bigint, $3)", {out.id, out.num, node_});
          !r)
        return r.error;
      if (!gameid.empty()) {
        std::string holder;
        if (std::string e = claim(gameid, out.id, holder); !e.empty()) return e;
        if (!holder.empty()) {
          out.holder = holder;
          return "held";
        }
      }
      return {};
    });
    if (err == "held") {
      out.id.clear();
      out.num.clear();
    } else if (!err.empty()) {
      out = DirOpened{};
      out.error = err;
    } else {
      Mine& m = mine_[out.id];
      m.num = out.num;
      if (!gameid.empty()) {
        m.games.insert(gameid);
        std::lock_guard lk(takenMu_);
        taken_.erase(gameid);
      }
    }
    return out;
  }

  std::string newGame(const std::string& session, std::uint64_t candidate) {
    std::string id;
    std::string err = inTransaction([&]() -> std::string {
      Res r = exec("UPDATE lexado_keys SET last = GREATEST(last + 1, $1::bigint) WHERE kind = 'game' RETURNING last",
                   {std::to_string(candidate)});
      if (!r || r.rows() != 1) return r.error.empty() ? "no game key" : r.error;
      id = keyText(r.at(0, 0));
      std::string holder;
      if (std::string e = claim(id, session, holder); !e.empty()) return e;
      if (!holder.empty()) return "game id " + id + " is held by session " + holder;
      return {};
    });
    if (!err.empty()) {
      logging::Println("Session directory: no game id for session", session + ":", err);
      return {};
    }
    if (auto it = mine_.find(session); it != mine_.end()) it->second.games.insert(id);
    return id;
  }

  void seats(const std::string& id, const std::vector<std::string>& users) {
    auto it = mine_.find(id);
    if (it == mine_.end()) return;  // ended already, or never entered
    it->second.users = users;
    seatsDue_.insert(id);
    writeDue();
  }

  void ended(const std::string& id) {
    mine_.erase(id);
    seatsDue_.erase(id);
    endsDue_.insert(id);
    {
      std::lock_guard lk(takenMu_);
      std::erase_if(taken_, [&](const auto& t) { return t.second == id; });
    }
    writeDue();
  }

  // This node's own view of a game that one of its sessions holds.
  DirHold holds(const std::string& gameid) const {
    if (anyTaken_.load(std::memory_order_acquire)) {
      std::lock_guard lk(takenMu_);
      if (taken_.count(gameid)) return DirHold::Taken;
    }
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (now < validUntil_.load(std::memory_order_acquire)) return DirHold::Held;
    // Nobody renews while the database is away, so nobody can take it.
    if (away_.load(std::memory_order_acquire) &&
        now - awaySeen_.load(std::memory_order_acquire) <
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(3)).count())
      return DirHold::Held;
    return DirHold::Unsure;
  }

  void onTaken(std::function<void(std::string)> f) {
    std::lock_guard lk(takenMu_);
    takenHandler_ = std::move(f);
  }

  DirListing list() {
    DirListing out;
    Res r = exec(
        "SELECT s.id, s.num, s.node, s.user0, s.user1 FROM lexado_sessions s JOIN lexado_nodes n ON n.node = s.node "
        "WHERE n.lease_until > clock_timestamp() AND NOT n.draining ORDER BY s.id");
    if (!r) {
      out.error = r.error;
      return out;
    }
    for (int i = 0; i < r.rows(); ++i) out.sessions.push_back(row(r, i));
    return out;
  }

  DirFound find(const std::string& id) {
    DirFound out;
    Res r = exec(
        "SELECT s.id, s.num, s.node, s.user0, s.user1 FROM lexado_sessions s JOIN lexado_nodes n ON n.node = s.node "
        "WHERE s.id = $1 AND n.lease_until > clock_timestamp() AND NOT n.draining",
        {id});
    if (!r) {
      out.error = r.error;
    } else if (r.rows() == 1) {
      out.found = true;
      out.session = row(r, 0);
    }
    return out;
  }

  void draining() {
    draining_ = true;
    Res r = exec("UPDATE lexado_nodes SET draining = true WHERE node = $1", {node_});
    if (!r) logging::Println("Session directory: could not say that this node drains:", r.error);
  }

 private:
  struct Mine {
    std::string num;
    std::vector<std::string> users;
    std::set<std::string> games;
  };

  std::string connect() {
    if (conn_) PQfinish(conn_);
    // An unreachable host must not hold the directory for minutes; a
    // connect_timeout in the URI comes later and wins.
    const char* keys[] = {"connect_timeout", "dbname", nullptr};
    const char* values[] = {"5", url_.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys, values, 1);
    if (PQstatus(conn_) != CONNECTION_OK) {
      std::string err = detail::oneLine(PQerrorMessage(conn_));
      PQfinish(conn_);
      conn_ = nullptr;
      return err.empty() ? "cannot connect" : err;
    }
    // "already exists, skipping" from every node but the first is no news.
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
    // A directory that hangs must not hold a join or a listing for long.
    Res r = exec("SET statement_timeout = 5000");
    return r.error;
  }

  // "" when connected. After a lost connection the first statement on the
  // new one gives every node a fresh lease: nobody could renew while the
  // database was away, so a node counts as stopped only when it failed to
  // renew while the others could. Then this node writes its whole state.
  std::string ensureConnected() {
    if (conn_ && PQstatus(conn_) == CONNECTION_OK) return {};
    const auto now = std::chrono::steady_clock::now();
    // One try a second while it is away: the waiting callers fail at once.
    if (now - lastTry_ < std::chrono::seconds(1) && !lastError_.empty()) return lastError_;
    lastTry_ = now;
    lastError_ = connect();
    if (lastError_.empty() && connectedOnce_) {
      Res r = exec(
          "UPDATE lexado_nodes SET lease_until = GREATEST(lease_until, clock_timestamp() + $1::int * interval '1 "
          "second')",
          {std::to_string(lease_.count())});
      lastError_ = r.error;
      if (lastError_.empty()) needSync_ = true;
    }
    if (!lastError_.empty()) {
      markAway();
      return lastError_;
    }
    connectedOnce_ = true;
    if (needSync_) sync(now);
    return {};
  }

  void markAway() {
    away_.store(true, std::memory_order_release);
    awaySeen_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
  }

  Res exec(const char* sql, const std::vector<std::string>& params = {}) {
    Res out;
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
      // Inside a transaction a new connection would run the rest alone.
      if (inTxn_) {
        out.error = "connection lost";
        markAway();
        return out;
      }
      if (std::string err = ensureConnected(); !err.empty()) {
        out.error = err;
        return out;
      }
    }
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p.c_str());
    out.r = params.empty() ? PQexec(conn_, sql)
                           : PQexecParams(conn_, sql, static_cast<int>(params.size()), nullptr, values.data(), nullptr,
                                          nullptr, 0);
    const auto st = PQresultStatus(out.r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      const char* primary = out.r ? PQresultErrorField(out.r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
      out.error = detail::oneLine(primary ? primary : PQerrorMessage(conn_));
      if (out.error.empty()) out.error = "statement failed";
      if (PQstatus(conn_) != CONNECTION_OK) markAway();
    }
    return out;
  }

  Res exec(const char* sql, std::initializer_list<std::string> params) {
    return exec(sql, std::vector<std::string>(params));
  }

  // Runs body between BEGIN and COMMIT; rolls back when it returns an error.
  template <class F>
  std::string inTransaction(F body) {
    if (Res r = exec("BEGIN"); !r) return r.error;
    inTxn_ = true;
    std::string err = body();
    if (err.empty()) {
      Res c = exec("COMMIT");
      inTxn_ = false;
      return c.error;
    }
    exec("ROLLBACK");
    inTxn_ = false;
    return err;
  }

  Res enterNode() {
    return exec(
        "INSERT INTO lexado_nodes (node, lease_until, draining) VALUES ($1, clock_timestamp() + $2::int * interval '1 "
        "second', $3::boolean) ON CONFLICT (node) DO UPDATE SET lease_until = EXCLUDED.lease_until, draining = "
        "EXCLUDED.draining",
        {node_, std::to_string(lease_.count()), draining_ ? "true" : "false"});
  }

  // Board order with the empty slots left out, as the listing shows it.
  Res execSeats(const std::string& id, const std::vector<std::string>& users) {
    std::vector<std::string> params{id};
    std::string sql = "UPDATE lexado_sessions SET user0 = ";
    sql += users.size() > 0 ? "$2" : "NULL";
    sql += ", user1 = ";
    sql += users.size() > 1 ? "$3" : "NULL";
    sql += " WHERE id = $1";
    for (std::size_t i = 0; i < users.size() && i < 2; ++i) params.push_back(users[i]);
    return exec(sql.c_str(), params);
  }

  // Takes the game for the session; holder is set when a session of a live
  // node has it. A holder whose node is dead gives it up.
  std::string claim(const std::string& gameid, const std::string& session, std::string& holder) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      Res r = exec("INSERT INTO lexado_claims (gameid, session) VALUES ($1, $2) ON CONFLICT DO NOTHING RETURNING session",
                   {gameid, session});
      if (!r) return r.error;
      if (r.rows() == 1) return {};
      Res dead = exec(
          "DELETE FROM lexado_nodes n USING lexado_sessions s, lexado_claims c WHERE c.gameid = $1 AND s.id = c.session "
          "AND n.node = s.node AND n.lease_until < clock_timestamp()",
          {gameid});
      if (!dead) return dead.error;
      if (dead.affected() > 0) continue;
      Res h = exec("SELECT session FROM lexado_claims WHERE gameid = $1", {gameid});
      if (!h) return h.error;
      if (h.rows() == 1) {
        holder = h.at(0, 0);
        return {};
      }
    }
    return "the game's holder could not be settled";
  }

  static std::string keyText(const std::string& digits) {
    if (digits.size() >= 17) return digits;
    return std::string(17 - digits.size(), '0') + digits;
  }

  static DirSession row(const Res& r, int i) {
    DirSession s{r.at(i, 0), r.at(i, 1), r.at(i, 2), {}};
    for (int c = 3; c <= 4; ++c)
      if (!r.isNull(i, c)) s.users.push_back(r.at(i, c));
    return s;
  }

  // Three renewals per lease: one lost round trip does not cost the lease.
  // While something waits to be written, or the database is away, a try a
  // second, so that every list is right soon after it is back.
  std::chrono::milliseconds renewEvery() const {
    const auto third = std::chrono::duration_cast<std::chrono::milliseconds>(lease_) / 3;
    if (behind()) return std::min<std::chrono::milliseconds>(third, std::chrono::seconds(1));
    return third;
  }

  bool behind() const {
    return needSync_ || away_.load(std::memory_order_relaxed) || !endsDue_.empty() || !seatsDue_.empty();
  }

  // Until `sent` plus most of a lease nobody else can take this node's games.
  void confirmed(std::chrono::steady_clock::time_point sent) {
    const auto until = sent + std::chrono::duration_cast<std::chrono::steady_clock::duration>(lease_) * 9 / 10;
    validUntil_.store(until.time_since_epoch().count(), std::memory_order_release);
  }

  void renew() {
    const auto sent = std::chrono::steady_clock::now();
    Res r = exec("UPDATE lexado_nodes SET lease_until = clock_timestamp() + $2::int * interval '1 second' WHERE node = $1",
                 {node_, std::to_string(lease_.count())});
    if (!r) {
      if (!awayLogged_) logging::Println("Session directory: lease not renewed:", r.error);
      awayLogged_ = true;
      return;
    }
    if (awayLogged_) logging::Println("Session directory: reachable again.");
    awayLogged_ = false;
    away_.store(false, std::memory_order_release);
    if (r.affected() == 0) {
      logging::Println("Session directory: this node's lease had run out; entering its", mine_.size(),
                       "sessions again.");
      needSync_ = true;
    }
    if (needSync_) {
      if (!sync(sent)) return;
    } else {
      confirmed(sent);
    }
    exec("DELETE FROM lexado_nodes WHERE lease_until < clock_timestamp()");
    writeDue();
  }

  // Writes this node's whole state: its lease, its sessions with their
  // seats, its claims; rows of sessions that have ended go. A claim found
  // in another session's hands means that game runs elsewhere now: the
  // session here must end it before it plays another turn.
  bool sync(std::chrono::steady_clock::time_point sent) {
    std::vector<std::pair<std::string, std::string>> taken;  // game, session
    std::string err = inTransaction([&]() -> std::string {
      taken.clear();
      if (Res r = enterNode(); !r) return r.error;
      Res have = exec("SELECT id FROM lexado_sessions WHERE node = $1", {node_});
      if (!have) return have.error;
      for (int i = 0; i < have.rows(); ++i) {
        const std::string id = have.at(i, 0);
        if (mine_.count(id)) continue;
        if (Res r = exec("DELETE FROM lexado_sessions WHERE id = $1", {id}); !r) return r.error;
      }
      for (const auto& [id, m] : mine_) {
        if (Res r = exec("INSERT INTO lexado_sessions (id, num, node) VALUES ($1, $2::bigint, $3) ON CONFLICT DO NOTHING",
                         {id, m.num, node_});
            !r)
          return r.error;
        if (Res r = execSeats(id, m.users); !r) return r.error;
        for (const auto& g : m.games) {
          // Returns the holder, new or old, in one round trip.
          Res c = exec(
              "INSERT INTO lexado_claims (gameid, session) VALUES ($1, $2) ON CONFLICT (gameid) DO UPDATE SET session = "
              "lexado_claims.session RETURNING session",
              {g, id});
          if (!c || c.rows() != 1) return c.error.empty() ? "no claim" : c.error;
          if (c.at(0, 0) != id) taken.emplace_back(g, id);
        }
      }
      return {};
    });
    if (!err.empty()) {
      if (!syncLogged_) logging::Println("Session directory: this node's sessions not written yet:", err);
      syncLogged_ = true;
      return false;
    }
    if (syncLogged_) logging::Println("Session directory: this node's sessions written again.");
    syncLogged_ = false;
    needSync_ = false;
    endsDue_.clear();
    seatsDue_.clear();
    for (const auto& [g, id] : taken) {
      logging::Println("Session directory: game", g, "of session", id, "was taken meanwhile.");
      mine_[id].games.erase(g);
      std::function<void(std::string)> tell;
      {
        std::lock_guard lk(takenMu_);
        taken_[g] = id;
        anyTaken_.store(true, std::memory_order_release);
        tell = takenHandler_;
      }
      if (tell) tell(id);
    }
    // Only now: a session that asks about its game must see it taken.
    confirmed(sent);
    return true;
  }

  // The seat changes and ends not written yet, in the order of their
  // sessions; what fails waits for the next try.
  void writeDue() {
    if (needSync_) return;  // the next sync writes them all
    while (!endsDue_.empty()) {
      const std::string id = *endsDue_.begin();
      Res r = exec("DELETE FROM lexado_sessions WHERE id = $1 AND node = $2", {id, node_});
      if (!r) return noteDue("end of session " + id, r.error);
      endsDue_.erase(endsDue_.begin());
    }
    while (!seatsDue_.empty()) {
      const std::string id = *seatsDue_.begin();
      auto it = mine_.find(id);
      if (it != mine_.end()) {
        Res r = execSeats(id, it->second.users);
        if (!r) return noteDue("seats of session " + id, r.error);
      }
      seatsDue_.erase(seatsDue_.begin());
    }
    if (dueLogged_) logging::Println("Session directory: every change that waited is written.");
    dueLogged_ = false;
  }

  void noteDue(const std::string& what, const std::string& err) {
    if (!dueLogged_) logging::Println("Session directory:", what, "not written yet:", err);
    dueLogged_ = true;
  }

  void leave() {
    Res r = exec("DELETE FROM lexado_nodes WHERE node = $1", {node_});
    if (!r) logging::Println("Session directory: could not leave it:", r.error);
  }

  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty() && !stopping_) {
        cv_.wait_until(lk, nextRenewal_, [this] { return !queue_.empty() || stopping_; });
      }
      // A busy node renews in time all the same: its lease must not run out
      // behind a queue of seat changes.
      if (!stopping_ && std::chrono::steady_clock::now() >= nextRenewal_) {
        lk.unlock();
        renew();
        nextRenewal_ = std::chrono::steady_clock::now() + renewEvery();
        lk.lock();
        continue;
      }
      if (!queue_.empty()) {
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        job.run();
        if (job.deliver) asio::post(job.work->get_executor(), std::move(job.deliver));
        job.work.reset();
        if (behind()) nextRenewal_ = std::min(nextRenewal_, std::chrono::steady_clock::now() + renewEvery());
        lk.lock();
        continue;
      }
      if (stopping_) break;
    }
    lk.unlock();
    leave();
    lk.lock();
    finished_ = true;
    cv_.notify_all();
  }

  std::string url_;
  std::string node_;
  std::chrono::seconds lease_;
  PGconn* conn_ = nullptr;
  bool connectedOnce_ = false;
  bool inTxn_ = false;
  std::chrono::steady_clock::time_point lastTry_{};
  std::string lastError_;
  bool awayLogged_ = false;
  bool syncLogged_ = false;
  bool dueLogged_ = false;
  bool draining_ = false;
  bool needSync_ = false;
  std::map<std::string, Mine> mine_;
  std::set<std::string> endsDue_;
  std::set<std::string> seatsDue_;

  // Read by the sessions' threads.
  std::atomic<bool> away_{false};
  std::atomic<std::chrono::steady_clock::rep> awaySeen_{0};
  std::atomic<std::chrono::steady_clock::rep> validUntil_{0};
  std::atomic<bool> anyTaken_{false};
  mutable std::mutex takenMu_;
  std::map<std::string, std::string> taken_;  // game -> the session here that lost it
  std::function<void(std::string)> takenHandler_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  bool finished_ = false;
  std::chrono::steady_clock::time_point nextRenewal_;
  std::thread thread_;
};

std::unique_ptr<Directory>& directory() {
  static std::unique_ptr<Directory> d;
  return d;
}

// Runs op on the directory thread and completes with its result on the
// caller's executor; `failure` when the directory is off or stopping.
template <class R, class F>
asio::awaitable<R> onDirThread(R failure, F op) {
  Directory* d = directory().get();
  if (!d) co_return failure;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [d, &failure, &op](auto handler) {
        using Handler = decltype(handler);
        auto h = std::make_shared<Handler>(std::move(handler));
        auto result = std::make_shared<R>(std::move(failure));
        asio::any_io_executor ex = asio::get_associated_executor(*h);
        Job job{[op = std::move(op), result, d] { *result = op(*d); }, [h, result] { (*h)(std::move(*result)); },
                asio::make_work_guard(ex)};
        d->enqueue(std::move(job));
      },
      asio::use_awaitable);
}

void fireAndForget(std::function<void(Directory&)> op) {
  Directory* d = directory().get();
  if (!d) return;
  d->enqueue(Job{[op = std::move(op), d] { op(*d); }, {}, std::nullopt});
}

}  // namespace

std::string StartDirectory(const std::string& url, const std::string& node, std::chrono::seconds lease) {
  auto d = std::make_unique<Directory>(url, node, lease);
  if (std::string err = d->start(); !err.empty()) return err;
  directory() = std::move(d);
  return {};
}

bool DirectoryOn() { return directory() != nullptr; }

DirHold DirHolds(const std::string& gameid) {
  Directory* d = directory().get();
  return d ? d->holds(gameid) : DirHold::Held;
}

void DirOnTaken(std::function<void(std::string)> handler) {
  if (Directory* d = directory().get()) d->onTaken(std::move(handler));
}

asio::awaitable<DirOpened> DirOpenSession(std::uint64_t candidate, std::string gameid) {
  DirOpened failure;
  failure.error = "the session directory is not running";
  auto task = onDirThread<DirOpened>(std::move(failure), [candidate, gameid = std::move(gameid)](Directory& d) {
    return d.open(candidate, gameid);
  });
  co_return co_await std::move(task);
}

asio::awaitable<std::string> DirNewGame(std::string session, std::uint64_t candidate) {
  auto task = onDirThread<std::string>(std::string(), [session = std::move(session), candidate](Directory& d) {
    return d.newGame(session, candidate);
  });
  co_return co_await std::move(task);
}

void DirSeats(std::string id, std::vector<std::string> users) {
  fireAndForget([id = std::move(id), users = std::move(users)](Directory& d) { d.seats(id, users); });
}

void DirEnded(std::string id) {
  fireAndForget([id = std::move(id)](Directory& d) { d.ended(id); });
}

asio::awaitable<DirListing> DirListSessions() {
  DirListing failure;
  failure.error = "the session directory is not running";
  auto task = onDirThread<DirListing>(std::move(failure), [](Directory& d) { return d.list(); });
  co_return co_await std::move(task);
}

asio::awaitable<DirFound> DirFindSession(std::string id) {
  DirFound failure;
  failure.error = "the session directory is not running";
  auto task = onDirThread<DirFound>(std::move(failure), [id = std::move(id)](Directory& d) { return d.find(id); });
  co_return co_await std::move(task);
}

void DirDraining() {
  fireAndForget([](Directory& d) { d.draining(); });
}

void StopDirectory(std::chrono::milliseconds limit) {
  auto& d = directory();
  if (!d) return;
  if (d->stop(limit))
    d.reset();
  else
    (void)d.release();  // a thread left running still uses it, to the end of the process
}

}  // namespace protocoldb
