// The nodes' listener from the bytes of a connection up to and including
// the secret check: each request read as the listener reads it and let on
// to the upgrade only at the node path with the exact secret. The constant
// time comparison must agree with a plain one.
//
// Input: the raw bytes a node or a stranger sends, any number of requests.
#include <boost/beast/http.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "check.h"
#include "requests.h"
#include "server/Cluster.h"
#include "server/Http.h"

namespace {

namespace http = boost::beast::http;

// Also in the dictionary and the seeds, so the fuzzer gets past it.
const std::string kSecret = "fuzz-secret-of-the-nodes-0123456789abcdef";

bool configured() {
  char file[] = "/tmp/lexado-fuzz-secret-XXXXXX";
  const int fd = ::mkstemp(file);
  if (fd < 0) std::abort();
  const std::string text = kSecret + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(fd);
  server::cluster::Settings settings;
  settings.url = "ws://127.0.0.1:9201/nodes";
  settings.secretFile = file;
  const std::string err = server::cluster::configure(settings);
  ::unlink(file);
  if (!err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    std::abort();
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = configured();
  (void)ready;
  const std::string& path = server::cluster::listenPath();
  fuzzhttp::eachRequest<http::string_body>(
      fuzzcheck::text(data, size), [](auto& p) { p.body_limit(64 * 1024); },
      [&](const http::request<http::string_body>& req) {
        const std::string_view target = req.target();
        const bool atPath = target.substr(0, target.find('?')) == path;
        const bool knows = req[server::cluster::SecretHeader] == kSecret;
        const auto a = server::admitRequest(req, path, true);
        const auto want = !atPath ? server::Admission::NotFound
                                  : knows ? server::Admission::Upgrade : server::Admission::Refused;
        FUZZ_CHECK(a == want, std::string(target) + " | " + std::string(req[server::cluster::SecretHeader]));
        // The game endpoint's listener asks for no secret.
        FUZZ_CHECK(server::admitRequest(req, path, false) ==
                       (atPath ? server::Admission::Upgrade : server::Admission::NotFound),
                   std::string(target));
        // The listener reads the relayed client's address only past the check.
        if (a == server::Admission::Upgrade) (void)req[server::cluster::RemoteHeader];
        // A refusal or an upgrade ends the reading; a 404 keeps the connection
        // while the client asks to.
        return a == server::Admission::NotFound && req.keep_alive();
      });
  return 0;
}
