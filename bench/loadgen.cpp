// Load generator: many WebSocket clients, each sending lobby messages one at a
// time and waiting for the answer. Prints round trips per second and latency
// percentiles. Loopback only.
//
//   loadgen PORT [CLIENTS=50] [MESSAGES=2000] [PATH=/lexado]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Runs a number of clients as coroutines on one thread, each sending the same message and waiting
// for one answer before the next. Clients share the latency list and the failure count, which need
// no lock because a single thread runs the io_context. main() spawns the clients, runs the loop
// until they have all ended, then sorts the times and prints the summary.
std::vector<double> latenciesUs;
int failures = 0;

// Stops at its first exception and counts as one failed client; round trips it had already
// finished stay in the results.
asio::awaitable<void> client(int port, std::string path, int messages) {
  try {
    websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
    co_await beast::get_lowest_layer(ws).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
        asio::use_awaitable);
    co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), path, asio::use_awaitable);
    beast::flat_buffer buf;
    co_await ws.async_read(buf, asio::use_awaitable);  // connect message
    // Each read appends to the buffer, so it is emptied after every message to keep it from
    // growing through the run.
    buf.consume(buf.size());
    const std::string msg = R"({"action":"send","data":{"type":"move_piece","from":[-1,3],"to":[7,7]}})";
    for (int i = 0; i < messages; ++i) {
      auto t0 = Clock::now();
      co_await ws.async_write(asio::buffer(msg), asio::use_awaitable);
      // One read is taken as the answer to one write, so a frame the server sent for another
      // reason would be counted as the answer.
      co_await ws.async_read(buf, asio::use_awaitable);
      buf.consume(buf.size());
      latenciesUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    // Still inside the try block, so a close that fails counts the client as failed too.
    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
  } catch (const std::exception& e) {
    ++failures;
    std::fprintf(stderr, "client failed: %s\n", e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [CLIENTS] [MESSAGES] [PATH]\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  int clients = argc > 2 ? std::atoi(argv[2]) : 50;
  int messages = argc > 3 ? std::atoi(argv[3]) : 2000;
  std::string path = argc > 4 ? argv[4] : "/lexado";

  asio::io_context ioc;
  for (int i = 0; i < clients; ++i) asio::co_spawn(ioc, client(port, path, messages), asio::detached);
  // The spawned clients don't begin until run() is called, so the time includes their connects and
  // handshakes.
  auto start = Clock::now();
  ioc.run();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();

  // The percentile lookup and back(), used as the maximum, both need sorted times.
  std::sort(latenciesUs.begin(), latenciesUs.end());
  auto pct = [](double p) {
    if (latenciesUs.empty()) return 0.0;
    // With 50 clients of 2000 messages, p = 0.5 reads index 50000 of 100000. The cap keeps the
    // index inside the list.
    return latenciesUs[std::min(latenciesUs.size() - 1, static_cast<std::size_t>(p * latenciesUs.size()))];
  };
  std::printf("clients %d, round trips %zu in %.2f s: %.0f/s; latency p50 %.0f us, p99 %.0f us, max %.0f us; failed clients %d\n",
              clients, latenciesUs.size(), secs, latenciesUs.size() / secs, pct(0.5), pct(0.99),
              latenciesUs.empty() ? 0.0 : latenciesUs.back(), failures);
  return failures ? 1 : 0;
}
