// The HTTP(S) listener: one WebSocket endpoint at an exact path, 404 elsewhere.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <string>

namespace server {

class Pool;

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
  bool closed_ = false;
};

}  // namespace server
