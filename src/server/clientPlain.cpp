#include "server/clientImpl.h"

asio::awaitable<void> serveWs(Pool& pool, beast::tcp_stream stream,
                              http::request<http::string_body> req, std::string remote) {
  return clientimpl::serveWsImpl(pool, std::move(stream), std::move(req), std::move(remote));
}
