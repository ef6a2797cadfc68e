// Starting tasks on the loop without letting an exception escape into it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>

#include "logging/Logger.h"

template <class Executor>
void spawn(const Executor& ex, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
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
