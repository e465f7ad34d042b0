// Counts the mutex and read-write lock acquisitions of each thread, so a benchmark can show that
// a path never reaches a lock: the program's own pthread_mutex_lock and friends stand in front
// of the C library's (every caller outside the C library binds to them) and forward to it.
// Include it from one source per program.
#pragma once

#include <dlfcn.h>
#include <pthread.h>

#include <cstdint>

namespace desktop::bench {
inline thread_local std::uint64_t t_locks = 0;

template <class Fn>
Fn next_symbol(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
}  // namespace desktop::bench

extern "C" {
int pthread_mutex_lock(pthread_mutex_t* m) {
  static auto real = desktop::bench::next_symbol<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
  ++desktop::bench::t_locks;
  return real(m);
}
int pthread_mutex_trylock(pthread_mutex_t* m) {
  static auto real =
      desktop::bench::next_symbol<int (*)(pthread_mutex_t*)>("pthread_mutex_trylock");
  ++desktop::bench::t_locks;
  return real(m);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
  static auto real =
      desktop::bench::next_symbol<int (*)(pthread_rwlock_t*)>("pthread_rwlock_rdlock");
  ++desktop::bench::t_locks;
  return real(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
  static auto real =
      desktop::bench::next_symbol<int (*)(pthread_rwlock_t*)>("pthread_rwlock_wrlock");
  ++desktop::bench::t_locks;
  return real(l);
}
}
