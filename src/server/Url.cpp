// The service URL and the address the server listens on.
#include "server/Url.h"

#include <sys/stat.h>

#include <algorithm>

#include "util/util.h"

namespace server {

std::string ParsedUrl::String() const {
  std::string out = scheme + "://";
  // The host is stored without brackets, so a colon in it means IPv6: "::1" with port 8080 comes
  // out as "[::1]:8080", which keeps the port distinguishable.
  if (host.find(':') != std::string::npos) {
    out += "[" + host + "]";
  } else {
    out += host;
  }
  if (!port.empty()) out += ":" + port;
  out += path;
  if (!query.empty()) out += "?" + query;
  return out;
}

namespace {

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool fileExists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

// Clears out first and then fills it piece by piece, so after an error it may hold only some of
// the parts; check the returned text before using it.
std::string parseUrl(const std::string& text, ParsedUrl& out) {
  out = ParsedUrl{};
  for (unsigned char c : text) {
    // Rejects spaces and control characters; unsigned char keeps bytes from 0x80 up from turning
    // negative and failing the first test.
    if (c < 0x21 || c == 0x7f) return "invalid character in URL \"" + text + "\"";
  }
  std::size_t colon = text.find("://");
  if (colon == std::string::npos || colon == 0) return "missing scheme in URL \"" + text + "\"";
  for (std::size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(text[i], i == 0)) return "invalid scheme in URL \"" + text + "\"";
  }
  out.scheme = util::lowerAscii(text.substr(0, colon));
  std::string rest = text.substr(colon + 3);
  // The fragment is cut first, then the query, then the path, so in "host/a?b=/c#d?e" the later
  // '?' and '/' cannot split the wrong part.
  std::size_t hash = rest.find('#');
  if (hash != std::string::npos) rest.resize(hash);
  std::size_t q = rest.find('?');
  if (q != std::string::npos) {
    out.query = rest.substr(q + 1);
    rest.resize(q);
  }
  std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos) out.path = rest.substr(slash);
  std::size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  std::string hostport = authority;
  if (!hostport.empty() && hostport[0] == '[') {
    std::size_t close = hostport.find(']');
    if (close == std::string::npos) return "missing ']' in host of URL \"" + text + "\"";
    out.host = hostport.substr(1, close - 1);
    std::string after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return "invalid port in URL \"" + text + "\"";
      out.port = after.substr(1);
    }
  } else {
    // Without brackets only one colon is accepted: "::1" splits at its last one into host ":" and
    // port "1", and the colon left in the host makes it an error.
    std::size_t pc = hostport.rfind(':');
    if (pc != std::string::npos) {
      out.host = hostport.substr(0, pc);
      out.port = hostport.substr(pc + 1);
    } else {
      out.host = hostport;
    }
    if (out.host.find(':') != std::string::npos) return "invalid host in URL \"" + text + "\"";
  }
  if (!std::all_of(out.port.begin(), out.port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "invalid port \":" + out.port + "\" after host in URL \"" + text + "\"";
  // The length is tested first so that std::stoi sees at most five digits and cannot throw; 65535
  // passes, 70000 does not.
  if (!out.port.empty() && (out.port.size() > 5 || std::stoi(out.port) > 65535))
    return "invalid port \":" + out.port + "\" in URL \"" + text + "\"";
  return {};
}

ServiceAddress checkSeverUrl(const std::string& serverUrl, const std::string& keyfile,
                             const std::string& certfile) {
  ServiceAddress r;
  r.error = parseUrl(serverUrl, r.url);
  if (!r.error.empty()) return r;
  r.secure = fileExists(keyfile) && fileExists(certfile);
  ParsedUrl standard{"ws", "127.0.0.1", "8080", "/lexado", ""};
  if (r.secure && r.url.scheme == "wss") {
    standard = ParsedUrl{"wss", "127.0.0.1", "8443", "/lexado", ""};
  } else {
    r.url.scheme = "ws";
    r.secure = false;
  }
  if (r.url.host.empty()) r.url.host = standard.host;
  if (r.url.port.empty()) r.url.port = standard.port;
  std::string host = r.url.host.find(':') != std::string::npos ? "[" + r.url.host + "]" : r.url.host;
  r.addr = host + ":" + r.url.port;
  if (r.url.path.empty()) r.url.path = standard.path;
  return r;
}

}  // namespace server
