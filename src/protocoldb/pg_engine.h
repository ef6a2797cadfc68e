// A PostgreSQL connection in libpq's pipeline mode, as the engine and the
// copy from SQLite use it: statements are sent without waiting, each with a
// handler for its result; a sync ends a group (one implicit transaction).
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace protocoldb {

struct PgParam {
  std::string value;
  bool binary = false;  // bytes sent as they are (bytea)
  bool isNull = false;
  static PgParam text(std::string v);
  static PgParam bytes(std::string v);
  static PgParam integer(std::int64_t v);
  static PgParam null();
};

class PgConn {
 public:
  // What a result leaves to do once its group is known to have committed.
  using Deliver = std::function<void()>;
  // Called with the statement's result, or null when an earlier error of
  // its group skipped it.
  using Handler = std::function<Deliver(const PGresult*)>;

  explicit PgConn(std::string url);
  ~PgConn();
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  // "" or the reason; a new connection starts outside pipeline mode.
  std::string connect();
  bool enterPipeline();
  void close();

  // Outside pipeline mode: a script, or the first value of a query.
  std::string exec(const std::string& sql);
  std::string value(const std::string& sql, std::string& out, bool& isNull);

  // Pipeline mode. `sql` must be a string that lives as long as the
  // connection: its prepared statement is found by its address.
  void send(const char* sql, const std::vector<PgParam>& params, Handler h, bool binaryResult = false);
  // Asks the server to send what it has, without waiting for it.
  void flushRequest() {
    if (!lost_ && conn_) PQsendFlushRequest(conn_);
  }
  // Reads every result sent for so far; their deliveries stay held.
  void drain();
  // Ends the group and reads all; its deliveries run when it committed (or
  // with deliverFailures, always). False when the connection was lost.
  bool sync(bool deliverFailures);
  // Runs the deliveries held so far, unless the group has failed.
  void deliverSoFar();
  void dropHeld();
  std::vector<Deliver> takeHeld() {
    std::vector<Deliver> out;
    out.swap(held_);
    return out;
  }

  bool lost() const { return lost_; }
  bool lastFailed() const { return lastFailed_; }
  const std::string& lostWhy() const { return lostWhy_; }

 private:
  struct Item {
    Handler handle;
    bool sync = false;
  };
  static constexpr std::size_t kWindow = 256;

  void readOne();
  void endSegment();
  void markLost(const std::string& why);

  std::string url_;
  PGconn* conn_ = nullptr;
  bool lost_ = true;
  std::string lostWhy_;
  std::unordered_map<const char*, std::string> prepared_;
  std::uint64_t names_ = 0;
  std::deque<Item> inflight_;
  std::vector<Deliver> held_;
  bool segFailed_ = false;
  bool lastFailed_ = false;
  bool deliverFailures_ = false;
};

}  // namespace protocoldb
