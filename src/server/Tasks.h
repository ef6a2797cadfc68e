// What every task of the server is built from: starting a coroutine on the
// loop, awaiting without exceptions, and a mailbox that an owner can close.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>

#include "logging/Logger.h"

namespace server {

namespace asio = boost::asio;

// Completion token giving (error_code, results...) instead of throwing.
inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Starts a task on the loop; an exception ends that task alone, with a line.
template <class Executor>
void spawn(const Executor& ex, asio::awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      logging::Println("Task ended by exception:", x.what());
    } catch (...) {
      logging::Println("Task ended by unknown exception");
    }
  });
}

// The one input queue of a task: unbuffered, so a sender resumes only once
// the owner has taken its item. Closing refuses later items and wakes every
// sender still waiting (a plain channel close would leave them hanging).
template <class T>
class Mailbox {
 public:
  explicit Mailbox(const asio::any_io_executor& ex) : ch_(ex, 0) {}

  // Waits until the owner takes the item; false when the mailbox is closed.
  asio::awaitable<bool> send(T item) {
    if (!ch_.is_open()) co_return false;
    auto [ec] = co_await ch_.async_send(boost::system::error_code{}, std::move(item), tuple_awaitable);
    co_return !ec;
  }

  // As send(), but an owner that waits takes the item at once and the
  // caller goes on without yielding (try_send leaves the item alone when it
  // fails). The owner then runs after the caller's next wait, not before
  // the caller's next step: only for callers that log nothing in between,
  // so that the log keeps its order.
  asio::awaitable<bool> handOver(T item) {
    if (takenNow(item)) co_return true;
    co_return co_await send(std::move(item));
  }

  // Hands the item over only when the owner is waiting right now.
  bool tryPost(T item) { return takenNow(item); }

  // The next item; nothing once the mailbox is closed.
  asio::awaitable<std::optional<T>> receive() {
    auto [ec, item] = co_await ch_.async_receive(tuple_awaitable);
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(item));
  }

  void close() {
    // Cancel first: once closed, the channel takes its waiting senders for
    // receivers and completes them as such (Boost 1.81), so a sender that
    // waited while its receiver ended, such as a join to a session that was
    // just ending, was never woken and held the lobby for good.
    ch_.cancel();
    ch_.close();
  }
  asio::any_io_executor executor() { return ch_.get_executor(); }

 private:
  // Moves item to an owner that waits right now; otherwise leaves it alone.
  bool takenNow(T& item) { return ch_.is_open() && ch_.try_send(boost::system::error_code{}, std::move(item)); }

  asio::experimental::channel<void(boost::system::error_code, T)> ch_;
};

// Tasks still running; a stop waits for them to reach zero.
int liveTasks();

// Counts one task for as long as it lives.
class TaskCount {
 public:
  TaskCount();
  ~TaskCount();
  TaskCount(const TaskCount&) = delete;
  TaskCount& operator=(const TaskCount&) = delete;
};

}  // namespace server
