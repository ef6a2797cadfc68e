/*
 * Buffers the messages a connection's writer sends and decides which origins may connect.
 * Producers append with offer() or push(), the writer takes from the front with pop(), and each
 * side wakes the other by cancelling the timer it sleeps on. Closing refuses new messages but
 * leaves the queued ones in place.
 */
#include "server/client.h"

#include "util/util.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

using asio::use_awaitable;
using boost::system::error_code;

std::atomic<std::int32_t> CID{0};

// ------------------------------------------------------------ OutQueue

bool OutQueue::offer(std::string msg) {
  // Reports true although the message is dropped, so that false means a full queue and nothing
  // else.
  if (closed_) return true;
  if (items_.size() >= Capacity) return false;
  items_.push_back(std::move(msg));
  wake_.cancel();
  return true;
}

asio::awaitable<void> OutQueue::push(std::string msg) {
  // room_ never expires; pop() and close() cancel it to wake every waiter.
  while (!closed_ && items_.size() >= Capacity) {
    room_.expires_at(asio::steady_timer::time_point::max());
    error_code ec;
    co_await room_.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  if (closed_) co_return;
  items_.push_back(std::move(msg));
  wake_.cancel();
}

// Call only when the queue is not empty, since front() on an empty deque is undefined.
std::string OutQueue::pop() {
  std::string m = std::move(items_.front());
  items_.pop_front();
  room_.cancel();
  return m;
}

void OutQueue::close() {
  if (closed_) return;
  closed_ = true;
  wake_.cancel();
  room_.cancel();
}

// ------------------------------------------------------------ origin check

namespace {

// Host (with port) of an origin such as "https://example.com:8080".
std::optional<std::string_view> originHost(std::string_view origin) {
  std::size_t p = origin.find("://");
  if (p == std::string_view::npos || p == 0) return std::nullopt;
  std::string_view rest = origin.substr(p + 3);
  std::size_t end = rest.find_first_of("/?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  std::size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  return rest;
}

}  // namespace

bool checkOrigin(const std::string& origin, const std::string& host, const std::string& allowed) {
  if (origin.empty()) return true;
  if (auto h = originHost(origin); h && util::equalFoldAscii(*h, host)) return true;
  std::string_view list = allowed;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view entry = util::trim(list.substr(0, comma));
    // Entries are compared with the whole origin, so they must include the scheme; blank ones are
    // skipped.
    if (!entry.empty() && util::equalFoldAscii(entry, origin)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

