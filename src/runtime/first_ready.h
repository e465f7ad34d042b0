// The first of several waits to finish, the others abandoned: a recursive `||` over the sources
// `order[0..n)`. With several ready at once the earlier listed wins, so callers rotate the order
// from round to round. Every wait must be safe to abandon, and only the first may take anything
// (a receive): the nested groups report through a post, so two takes finishing together can lose
// one. Select a taking wait against this, and let the others only wait for readiness.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>
#include <variant>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace desktop::runtime {

// `wait(source)` gives the awaitable<T> of one source; T must not itself be a variant (the
// operators would flatten it).
template <class T, class Source, std::size_t N, class Wait>
boost::asio::awaitable<T> first_ready(std::array<Source, N> order, std::size_t n, Wait wait) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (n == 1) {
    auto only = wait(order[0]);
    co_return co_await std::move(only);
  }
  std::array<Source, N> rest{};
  std::copy(order.begin() + 1, order.begin() + std::ptrdiff_t(n), rest.begin());
  auto head = wait(order[0]);
  auto tail = first_ready<T>(rest, n - 1, wait);
  auto either = std::move(head) || std::move(tail);
  auto r = co_await std::move(either);
  co_return r.index() == 0 ? std::get<0>(std::move(r)) : std::get<1>(std::move(r));
}

}  // namespace desktop::runtime
