// The operator's listener, apart from the game endpoint: /metrics in the
// Prometheus text format, /healthz, /readyz and a status page. It runs on
// the event loop like everything else, so an answer from /healthz proves
// that the loop turns.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/Pool.h"

namespace server {

// How long the database thread may hold queued work without finishing any
// before /readyz says 503.
inline constexpr std::chrono::seconds kDatabaseStallLimit{10};

// What the listener shows, asked for at each request on the loop thread.
struct AdminSources {
  std::function<std::size_t()> connections;
  std::function<int()> sessions;
  std::function<std::vector<SessionView>()> sessionList;
};

class AdminServer {
 public:
  AdminServer(boost::asio::io_context& ioc, AdminSources sources);

  // Parses `url` (http://host:port) and listens there; returns the error
  // text, empty on success. `shown` gets the address for the log.
  std::string bind(const std::string& url, std::string& shown);
  // Accepts until closed; also samples the status page's charts.
  boost::asio::awaitable<void> run();

  // From the stop signal on, /readyz answers 503.
  void setStopping() { stopping_ = true; }
  // Neither stopping nor waiting for a stuck database.
  bool ready() const;

  // The answer to one request: status, content type and body.
  struct Answer {
    unsigned status = 200;
    std::string type;
    std::string body;
  };
  Answer answer(std::string_view method, std::string_view target);
  // The whole response to one request read from a connection, headers
  // included; apart from the socket so the request side can be fuzzed.
  boost::beast::http::response<boost::beast::http::string_body> respond(
      const boost::beast::http::request<boost::beast::http::empty_body>& req);

 private:
  struct Sample {
    std::int64_t unixSeconds = 0;
    std::uint64_t moves = 0;
    std::size_t connections = 0;
  };
  static constexpr std::size_t kSamples = 300;  // five minutes, one a second (the charts' points)

  boost::asio::awaitable<void> sampler();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket sock);
  std::string statusPage(int refresh) const;

  boost::asio::ip::tcp::acceptor acc_;
  AdminSources src_;
  bool stopping_ = false;
  int open_ = 0;  // connections being served
  std::vector<Sample> samples_;  // ring of kSamples
  std::size_t next_ = 0;
};

}  // namespace server
