#include "server/clientImpl.h"

namespace server {

asio::awaitable<void> serveWs(Pool& pool, boost::beast::tcp_stream stream,
                              boost::beast::http::request<boost::beast::http::string_body> req,
                              std::string remote) {
  // Past the upgrade no time-outs of the stream apply, so the bare socket
  // will do; it spares each connection the stream's timers.
  return clientimpl::serveWsImpl(pool, stream.release_socket(), std::move(req), std::move(remote));
}

}  // namespace server
