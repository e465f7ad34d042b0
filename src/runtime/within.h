// A task raced against the clock: its result, or nothing when the time is up first. The loser is
// cancelled, so the task must be safe to abandon. T must not itself be a std::variant (Asio's
// awaitable operators would flatten it).
#pragma once

#include <optional>
#include <utility>
#include <variant>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/clock.h"

namespace desktop::runtime {

namespace detail {
template <class T>
boost::asio::awaitable<std::optional<T>> first_of(boost::asio::awaitable<T> work,
                                                  boost::asio::awaitable<void> sleep) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto raced = std::move(work) || std::move(sleep);
  auto outcome = co_await std::move(raced);
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}
}  // namespace detail

// Until the clock reaches `deadline`.
template <class T>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> work, Clock& clock,
                                                Clock::time_point deadline) {
  return detail::first_of(std::move(work), clock.sleep_until(deadline));
}

// For `limit`, counted from when the race starts the sleep: after the task has run to its first
// wait.
template <class T>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> work, Clock& clock,
                                                Clock::duration limit) {
  return detail::first_of(std::move(work), clock.sleep(limit));
}

}  // namespace desktop::runtime
