// The service URL: parsing it, and the address and scheme the server
// listens with.
#pragma once

#include <string>

namespace server {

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
