// Runs one coroutine to completion on a fresh io_context and returns its result.
#pragma once

#include <utility>
#include <exception>
#include <optional>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace desktop::testing {

template <class T>
T run_coro(boost::asio::awaitable<T> coro) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(coro), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) out.emplace(std::move(value));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

}  // namespace desktop::testing
