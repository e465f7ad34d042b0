// For the test programs: SIGINT and SIGTERM are blocked before any thread starts, so that only
// the main thread's wait sees them.
#pragma once

#include <pthread.h>

#include <csignal>

namespace desktop::fakes {

inline sigset_t block_termination_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

inline void wait_for_termination(const sigset_t& signals) {
  int received = 0;
  sigwait(&signals, &received);
}

}  // namespace desktop::fakes
