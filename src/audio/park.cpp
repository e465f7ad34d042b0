#include "audio/park.h"

#include <atomic>
#include <utility>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace desktop::audio {

// The ringers run on the consumer's strand.
struct Park::Bell {
  Wakeup wakeup;
  std::atomic<bool> ended{false};  // the consumer is gone: the ringers stop
  std::optional<Clock::time_point> deadline;
  // The deadline ringer waits for `arm`: a new deadline must wake it.
  bool ringer_idle = false;
  Wakeup arm;

  void stop() {
    ended = true;
    arm.notify();
  }
};

namespace {

using Clock = runtime::Clock;

boost::asio::awaitable<void> ring_ticks(std::shared_ptr<Clock> clock,
                                        std::shared_ptr<Park::Bell> bell, Clock::time_point first,
                                        Clock::duration period) {
  for (auto due = first;; due += period) {
    auto sleeping = clock->sleep_until(due);
    co_await std::move(sleeping);
    if (bell->ended) co_return;
    bell->wakeup.notify();
  }
}

// Rings once a deadline has passed, and sleeps only while one is set. A later deadline never
// falls sooner: woken at the one it slept to, the ringer sleeps on to the one set meanwhile
// instead of being woken early.
boost::asio::awaitable<void> ring_deadlines(std::shared_ptr<Clock> clock,
                                            std::shared_ptr<Park::Bell> bell) {
  WakeupPark armed(bell->arm, co_await boost::asio::this_coro::executor);
  std::optional<Clock::time_point> rung;
  while (!bell->ended) {
    if (!bell->deadline || bell->deadline == rung) {
      bell->ringer_idle = true;
      auto parked = armed.wait();
      const auto error = co_await std::move(parked);
      bell->ringer_idle = false;
      if (error) co_return;
      continue;
    }
    auto sleeping = clock->sleep_until(*bell->deadline);
    co_await std::move(sleeping);
    if (bell->deadline && *bell->deadline <= clock->now()) {
      rung = bell->deadline;
      bell->wakeup.notify();
    }
  }
}

}  // namespace

Park::Park(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), bell_(std::make_shared<Bell>()) {}

Park::~Park() {
  bell_->stop();
}

std::shared_ptr<const Wakeup> Park::bell() const {
  return {bell_, &bell_->wakeup};
}

void Park::start(const boost::asio::any_io_executor& executor, Clock::time_point first_tick,
                 Clock::duration period) {
  park_.emplace(bell_->wakeup, executor);
  boost::asio::co_spawn(executor, ring_ticks(clock_, bell_, first_tick, period),
                        boost::asio::detached);
  boost::asio::co_spawn(executor, ring_deadlines(clock_, bell_), boost::asio::detached);
}

void Park::set_deadline(std::optional<Clock::time_point> due) {
  Bell& bell = *bell_;
  if (bell.deadline == due) return;
  bell.deadline = due;
  if (due && bell.ringer_idle) bell.arm.notify();
}

boost::asio::awaitable<boost::system::error_code> Park::wait() {
  return park_->wait();
}

void Park::stop() {
  bell_->stop();
}

}  // namespace desktop::audio
