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
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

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

// Reads the secret and checks the address; "" or the reason the cluster
// cannot be joined. Turns cluster mode on.
std::string configure(const std::string& url, const std::string& secretFile);
bool on();
// This node's address as the others reach it, its host:port and its path.
const std::string& nodeUrl();
const std::string& listenAddress();
const std::string& listenPath();
// Constant time, whatever is given.
bool secretMatches(std::string_view given);

class Relay : public MessageSink, public std::enable_shared_from_this<Relay> {
 public:
  // Connects to the node at `url` for `client`; null when it cannot be
  // reached, with the reason in `why`.
  static boost::asio::awaitable<std::shared_ptr<Relay>> open(std::string url, std::shared_ptr<Client> client,
                                                             std::shared_ptr<std::string> why);

  // Carries the client from here on; `first` is the message that made the
  // lobby relay it.
  void start(std::string first);

  // The client's messages, queued for the owner without waiting.
  boost::asio::awaitable<void> deliver(ClientMessage msg) override;
  void left(const std::shared_ptr<Client>&) override {
    clientLeft_ = true;
    close();
  }

  using Ws = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  Relay(Ws ws, std::shared_ptr<Client> client, std::string url);

 private:
  boost::asio::awaitable<void> reader();
  boost::asio::awaitable<void> writer();
  void close();

  Ws ws_;
  std::weak_ptr<Client> client_;
  std::string url_;
  OutQueue out_;
  bool closed_ = false;
  bool clientLeft_ = false;
};

}  // namespace server::cluster
