// The HTTP(S) listener: one WebSocket endpoint at an exact path, 404 elsewhere.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/intrusive/list.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace server {

class Pool;
class UpgradeGate;
struct ConnectionSettings;
struct AddressLoad;

// What a request read before the upgrade is let on to: the upgrade, a 404
// for any other path, or, on the nodes' listener, a refusal for a wrong
// secret. Apart from the socket so it can be fuzzed.
enum class Admission { Upgrade, NotFound, Refused };
Admission admitRequest(const boost::beast::http::request<boost::beast::http::string_body>& req,
                       std::string_view path, bool nodes);

// A connection's place before its upgrade. The gate may take it back early
// to make room for another address, closing the connection's stream.
class PendingSlot {
 public:
  PendingSlot(UpgradeGate* gate, AddressLoad* load) : gate_(gate), load_(load) {}
  PendingSlot(const PendingSlot&) = delete;
  PendingSlot& operator=(const PendingSlot&) = delete;
  ~PendingSlot();

  // The stream to close should the place be taken back: set once the stream
  // exists, and the slot dropped before the stream moves on.
  void watch(boost::beast::tcp_stream* stream) { stream_ = stream; }
  // True once the gate took the place back; the connection must end.
  bool evicted() const { return gate_ == nullptr; }

  boost::intrusive::list_member_hook<> link;  // among its address's, oldest first

 private:
  friend class UpgradeGate;
  UpgradeGate* gate_;
  AddressLoad* load_;
  boost::beast::tcp_stream* stream_ = nullptr;
};

// An upgraded connection's place among those of its address; given back
// once, on reset() or destruction, whichever comes first.
class OpenSlot {
 public:
  OpenSlot() = default;
  OpenSlot(OpenSlot&& o) noexcept
      : gate_(std::exchange(o.gate_, nullptr)), load_(std::exchange(o.load_, nullptr)) {}
  OpenSlot& operator=(OpenSlot&& o) noexcept {
    if (this != &o) {
      reset();
      gate_ = std::exchange(o.gate_, nullptr);
      load_ = std::exchange(o.load_, nullptr);
    }
    return *this;
  }
  ~OpenSlot() { reset(); }
  void reset();
  explicit operator bool() const { return gate_ != nullptr; }

 private:
  friend class UpgradeGate;
  UpgradeGate* gate_ = nullptr;
  AddressLoad* load_ = nullptr;
};

// What one remote address holds now; forgotten when it holds nothing.
struct AddressLoad {
  const std::string* addr = nullptr;  // the gate's key
  int pending = 0;  // connections before their upgrade
  int open = 0;     // upgraded connections, and those being upgraded
  boost::intrusive::list<PendingSlot,
                         boost::intrusive::member_hook<PendingSlot, boost::intrusive::list_member_hook<>,
                                                       &PendingSlot::link>>
      waiting;                                   // oldest first
  boost::intrusive::list_member_hook<> rankLink;  // in the gate's rank of its `pending`
};

// Admits connections until their upgrade, within limits per remote address
// and in total, and keeps descriptors free for the database and the log.
// When the total is reached, the address that holds the most pending
// connections gives up its oldest, so that many addresses together cannot
// shut everybody else out. Upgraded connections are limited to
// `openPerAddress` per address (0: no limit).
class UpgradeGate {
 public:
  explicit UpgradeGate(int openPerAddress);
  UpgradeGate(const UpgradeGate&) = delete;
  UpgradeGate& operator=(const UpgradeGate&) = delete;

  // A place before the upgrade, or null when the connection is to be
  // refused (logged once per address and minute).
  std::unique_ptr<PendingSlot> admit(const std::string& addr);
  // A place for an upgraded connection, or an empty slot when the address
  // has its limit of them (logged as above).
  OpenSlot admitUpgrade(const std::string& addr);
  // Closes every connection still before its upgrade (the stop).
  void closePending();
  int pending() const { return total_; }
  // Logged once per address and minute.
  void logRefusal(const std::string& addr, const char* what, const char* why) { logOnce(addr, what, why); }

 private:
  friend class PendingSlot;
  friend class OpenSlot;
  using Rank = boost::intrusive::list<
      AddressLoad,
      boost::intrusive::member_hook<AddressLoad, boost::intrusive::list_member_hook<>, &AddressLoad::rankLink>>;

  AddressLoad& loadOf(const std::string& addr);
  void forgetIfIdle(AddressLoad& a);
  void release(PendingSlot& s);
  void release(OpenSlot& s);
  // Closes the oldest pending connection of the address that holds the most.
  void evictOne();
  void evict(PendingSlot& s);
  void logOnce(const std::string& addr, const char* what, const char* why);

  std::map<std::string, AddressLoad> loads_;
  // rank_[n]: the addresses with n pending connections, in the order they
  // got there; top_ is the highest n with any.
  std::vector<Rank> rank_;
  int top_ = 0;
  std::map<std::string, std::chrono::steady_clock::time_point> lastLogged_;
  int total_ = 0;      // pending connections
  int openTotal_ = 0;  // upgraded ones, each until its socket is closed
  std::size_t descriptors_ = 1024;
  const int openPerAddress_;
};

class Listener {
 public:
  // With `tls` set, every connection speaks TLS. With `nodes` set it is the
  // listener for the other nodes of a cluster: only a request that carries
  // the cluster's secret is upgraded. `settings` outlives the listener and
  // its connections.
  Listener(boost::asio::io_context& ioc, std::string path, Pool& pool, boost::asio::ssl::context* tls,
           const ConnectionSettings& settings, bool nodes = false);

  // Binds `addr` (host:port); returns the error text, empty on success.
  std::string bind(const std::string& addr);
  // Accepts until the listener fails or is closed; returns the error text
  // of a failure, empty after close().
  boost::asio::awaitable<std::string> run();
  // Stops accepting.
  void close();

 private:
  boost::asio::ip::tcp::acceptor acc_;
  std::string addr_;
  std::string path_;
  Pool& pool_;
  boost::asio::ssl::context* tls_;
  const ConnectionSettings& settings_;
  UpgradeGate gate_;
  bool closed_ = false;
  bool nodes_ = false;
};

}  // namespace server
