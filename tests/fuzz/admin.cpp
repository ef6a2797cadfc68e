// The operator's listener from the bytes of a connection on: each request
// answered as the listener answers it, until one asks to close. Every answer
// must be one of the listener's, well formed, and a HEAD answer must carry
// the length of the body it leaves out.
//
// Input: the raw bytes a client sends, any number of requests.
#include <boost/asio/io_context.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <sstream>
#include <string>

#include "check.h"
#include "requests.h"
#include "server/Admin.h"

namespace {

namespace http = boost::beast::http;

server::AdminServer& admin() {
  static boost::asio::io_context ioc;
  static server::AdminServer a(ioc, server::AdminSources{
                                        [] { return std::size_t{3}; },
                                        [] { return 2; },
                                        [] {
                                          return std::vector<server::SessionView>{
                                              {"1", "20240611120000000", "", {"<b>ada</b>"}},
                                              {"2", "20240611120000001", "20240611120000002", {"bo&b", "\"cy\""}}};
                                        },
                                    });
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  server::AdminServer& a = admin();
  fuzzhttp::eachRequest<http::empty_body>(
      fuzzcheck::text(data, size), [](auto& p) { p.header_limit(16 * 1024); },
      [&](const http::request<http::empty_body>& req) {
        auto res = a.respond(req);
        const unsigned st = res.result_int();
        FUZZ_CHECK(st == 200 || st == 404 || st == 405 || st == 503, std::to_string(st));
        FUZZ_CHECK(res[http::field::content_type].starts_with("text/"), std::string(req.target()));
        FUZZ_CHECK(st != 405 || res[http::field::allow] == "GET, HEAD", std::string(req.method_string()));
        const auto length = res.payload_size();
        if (req.method() == http::verb::head) {
          FUZZ_CHECK(res.body().empty(), std::string(req.target()));
          FUZZ_CHECK(!res[http::field::content_length].empty(), std::string(req.target()));
        } else {
          FUZZ_CHECK(length && *length == res.body().size(), std::string(req.target()));
        }
        // The page shows the players' names only escaped.
        FUZZ_CHECK(res.body().find("<b>") == std::string::npos, std::string(req.target()));
        std::ostringstream wire;
        wire << res;
        FUZZ_CHECK(wire.str().starts_with("HTTP/1."), wire.str().substr(0, 100));
        return res.keep_alive();
      });
  return 0;
}
