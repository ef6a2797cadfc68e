// Start-up helpers: normalisation of limits and the service URL.
#pragma once

#include <chrono>
#include <string>

#include "server/Config.h"
#include "util/util.h"

namespace server {

// Values derived from the normalised settings.
struct Timing {
  std::chrono::seconds EndTimeout{600};
  std::chrono::milliseconds pongWait{5000};
  // Nine tenths of pongWait; microseconds keep that exact.
  std::chrono::microseconds pingPeriod{4'500'000};
};

extern Timing timing;

// The write deadline of every frame the server sends.
inline constexpr std::chrono::seconds writeWait{5};

// Corrects out-of-range settings in place and derives the durations.
void normalize(Settings& s, Timing& t);



struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // without brackets for IPv6
  std::string port;
  std::string path;
  std::string query;
  std::string String() const;
};

// Parses scheme://[user@]host[:port][/path][?query][#fragment]; returns an
// error text, empty on success.
std::string parseUrl(const std::string& text, ParsedUrl& out);

struct ServiceAddress {
  std::string addr;  // host:port to listen on
  ParsedUrl url;     // resolved URL
  bool secure = false;
  std::string error;  // non-empty when the URL could not be parsed
};

ServiceAddress checkSeverUrl(const std::string& serverUrl, const std::string& keyfile,
                             const std::string& certfile);

}  // namespace server
