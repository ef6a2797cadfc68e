// The connection tasks over TLS.
#include <boost/beast/websocket/ssl.hpp>

#include "server/ClientImpl.h"

namespace server {

// Hands a WebSocket connection that runs over TLS to the shared serveWsImpl. The whole TLS stream
// moves along, since every later read and write still has to pass through its encryption.
asio::awaitable<void> serveWs(Pool& pool, boost::beast::ssl_stream<boost::beast::tcp_stream> stream,
                              boost::beast::http::request<boost::beast::http::string_body> req,
                              std::string remote, OpenSlot slot, const ConnectionSettings& settings,
                              bool fromNode) {
  return clientimpl::serveWsImpl(pool, std::move(stream), std::move(req), std::move(remote), std::move(slot), settings,
                                  fromNode);
}

}  // namespace server
