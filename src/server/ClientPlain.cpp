// The connection tasks over plain TCP.
#include <unistd.h>

#include "server/ClientImpl.h"

namespace server {

namespace {
asio::awaitable<void> nothing() { co_return; }
}  // namespace

asio::awaitable<void> serveWs(Pool& pool, boost::beast::tcp_stream stream,
                              boost::beast::http::request<boost::beast::http::string_body> req,
                              std::string remote, OpenSlot slot, const ConnectionSettings& settings,
                              bool fromNode) {
  // Past the upgrade no time-outs of the stream apply, so the bare socket
  // will do; it spares each connection the stream's timers. It moves to a
  // socket typed on the loop's executor, which is smaller.
  boost::asio::ip::tcp::socket sock = stream.release_socket();
  LoopSocket loop(loopExecutor(sock.get_executor()));
  boost::system::error_code ec;
  const auto protocol = sock.local_endpoint(ec).protocol();
  if (!ec) {
    const int fd = sock.release(ec);
    if (!ec) {
      loop.assign(protocol, fd, ec);
      if (ec) ::close(fd);
    }
  }
  if (ec) {
    logging::Println("websocket:", ec.message());
    return nothing();
  }
  return clientimpl::serveWsImpl(pool, std::move(loop), std::move(req), std::move(remote), std::move(slot), settings,
                                  fromNode);
}

}  // namespace server
