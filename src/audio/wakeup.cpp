/*
 * Wakes coroutines through the counter of a non-blocking eventfd: a notification adds to it, and a
 * finished wait reads it back to zero. The free functions wait for readability on a duplicate
 * descriptor made for that one call, then clear the counter; the park keeps its duplicate and
 * reads the counter directly. Duplicates share one counter, so a clear by one consumer takes the
 * signal from the others.
 */
#include "audio/wakeup.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace desktop::audio {
namespace {

namespace asio = boost::asio;

// One read takes the whole count, so three notifications before it end one wait, not three. At
// zero the non-blocking read returns at once.
void clear(int fd) {
  std::uint64_t count = 0;
  [[maybe_unused]] auto n = ::read(fd, &count, sizeof count);
}

}  // namespace

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Wakeup::~Wakeup() {
  if (fd_ >= 0) ::close(fd_);
}

void Wakeup::notify() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

boost::asio::awaitable<void> until_woken(const Wakeup& wakeup) {
  // A descriptor of this wait only: the waiter may outlive the executor it last ran on.
  asio::posix::stream_descriptor fd(co_await asio::this_coro::executor,
                                    ::fcntl(wakeup.fd_, F_DUPFD_CLOEXEC, 0));
  // Cancellation throws here, before the clear, so a pending count is kept for a later wait.
  co_await fd.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  clear(wakeup.fd_);
}

boost::asio::awaitable<bool> until_woken_or_cancelled(const Wakeup& wakeup) {
  asio::posix::stream_descriptor fd(co_await asio::this_coro::executor,
                                    ::fcntl(wakeup.fd_, F_DUPFD_CLOEXEC, 0));
  const auto [error] = co_await fd.async_wait(asio::posix::stream_descriptor::wait_read,
                                              asio::as_tuple(asio::use_awaitable));
  if (error) co_return false;
  clear(wakeup.fd_);
  co_return true;
}

WakeupPark::WakeupPark(const Wakeup& wakeup, const boost::asio::any_io_executor& executor)
    : fd_(executor, ::fcntl(wakeup.fd_, F_DUPFD_CLOEXEC, 0)) {}

boost::asio::awaitable<boost::system::error_code> WakeupPark::wait() {
  // A read, not a wait for readiness: it looks before it parks, so a write the descriptor's
  // registration has already seen is not waited for again.
  const auto [error, n] = co_await fd_.async_read_some(asio::buffer(&count_, sizeof count_),
                                                       asio::as_tuple(asio::use_awaitable));
  co_return error;
}

boost::asio::awaitable<boost::system::error_code> WakeupPark::wait(
    runtime::Clock& clock, runtime::Clock::duration longest) {
  using namespace asio::experimental::awaitable_operators;
  auto readable = wait();
  auto parked = clock.sleep_until_or_cancelled(clock.now() + longest);
  // Whichever ends first cancels the other. The read stands first, so index 0 holds its error code
  // and index 1 means the time ran out.
  auto either = std::move(readable) || std::move(parked);
  const auto woken = co_await std::move(either);
  if (const auto* error = std::get_if<0>(&woken)) co_return *error;
  co_return boost::system::error_code{};
}

}  // namespace desktop::audio
