// The HTTP(S) listener: one WebSocket endpoint at an exact path, 404 elsewhere.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace server {

class Pool;

// Admits connections until their upgrade, within limits per remote address
// and in total, and keeps descriptors free for the database and the log.
class UpgradeGate {
 public:
  UpgradeGate();
  // Held by a connection until its upgrade request has been read.
  struct Slot {
    UpgradeGate* gate = nullptr;
    std::string addr;
    ~Slot();
  };
  // A slot, or null when the connection is to be refused (logged once per
  // address and minute).
  std::shared_ptr<Slot> admit(const std::string& addr);
  int pending() const { return total_; }

 private:
  void refused(const std::string& addr, const char* why);
  std::map<std::string, int> perAddress_;
  std::map<std::string, std::chrono::steady_clock::time_point> lastLogged_;
  int total_ = 0;
  std::size_t descriptors_ = 1024;
};

class Listener {
 public:
  // With `tls` set, every connection speaks TLS.
  Listener(boost::asio::io_context& ioc, std::string path, Pool& pool, boost::asio::ssl::context* tls);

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
  UpgradeGate gate_;
  bool closed_ = false;
};

}  // namespace server
