// Shared by the listeners' targets: the input as the bytes a connection
// delivers, cut into requests by Beast's parser as the listener reads them.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <string_view>

namespace fuzzhttp {

// Calls `each` with every whole request, in order, until the bytes run out,
// a request is malformed or `each` returns false (the connection would
// close). `setup` sets the parser's limits as the listener does.
template <class Body, class Setup, class Each>
void eachRequest(std::string_view in, Setup setup, Each each) {
  namespace http = boost::beast::http;
  while (!in.empty()) {
    http::request_parser<Body> p;
    p.eager(true);
    setup(p);
    boost::beast::error_code ec;
    while (!p.is_done()) {
      // Incomplete: the listener would wait for more until its deadline.
      if (in.empty()) return;
      const std::size_t n = p.put(boost::asio::buffer(in.data(), in.size()), ec);
      in.remove_prefix(n);
      if (ec == http::error::need_more && n > 0) continue;
      if (ec || n == 0) return;
    }
    if (!each(p.get())) return;
  }
}

}  // namespace fuzzhttp
