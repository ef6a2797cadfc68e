// Several nodes, one lobby: this node's place in the cluster and the relay
// that carries a client of this node to a session that another node owns.
//
// A relayed client keeps its connection here (and its pings: liveness stays
// at the edge); its messages go unchanged over a WebSocket of its own to
// the owner, where they arrive as those of any client, and the owner's
// answers come back unchanged. When either side ends, the other ends too,
// as a dropped connection would.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "server/Client.h"

namespace server::cluster {

// The header that carries the shared secret, and the one that names the
// relayed client's own address.
inline constexpr const char* SecretHeader = "X-Lexado-Node";
inline constexpr const char* RemoteHeader = "X-Lexado-Client";
// The relayed client's login, so that the owner knows its account. Read
// only on the nodes' listener, after the secret.
inline constexpr const char* LoginHeader = "X-Lexado-Login";
std::string loginHeader(const Login& login);
// Null for an empty or malformed value.
std::unique_ptr<Login> loginFromHeader(std::string_view value);

// What a node needs to join: its address (ws:// or wss://), the file with
// the secret, and where it listens when that differs from the address. A
// wss:// address takes the node's certificate and key, and the CA that
// signed every node's certificate.
struct Settings {
  std::string url, secretFile, listen;
  std::string cert, key, ca;
};

// Reads the secret (and the TLS files) and checks the addresses; "" or the
// reason the cluster cannot be joined. Turns cluster mode on.
std::string configure(const Settings& settings);
bool on();
// This node's address as the others reach it, the host:port it listens on
// and its path.
const std::string& nodeUrl();
const std::string& listenAddress();
const std::string& listenPath();
// The nodes' listener's TLS, which asks every node for a certificate of the
// cluster's CA; null for a ws:// cluster.
boost::asio::ssl::context* listenerTls();
// Constant time, whatever is given.
bool secretMatches(std::string_view given);

// One relayed client's connection to the owner, over ws:// or wss://
// whichever the owner's address says.
class Relay : public MessageSink {
 public:
  // Connects to the node at `url` for `client`; null when it cannot be
  // reached, with the reason in `why`.
  static boost::asio::awaitable<std::shared_ptr<Relay>> open(std::string url, std::shared_ptr<Client> client,
                                                             std::shared_ptr<std::string> why);

  // Carries the client from here on; `first` is the message that made the
  // lobby relay it.
  virtual void start(std::string first) = 0;
};

}  // namespace server::cluster
