// Counts every allocation of the program that includes it (once, in its only source file), so a
// benchmark can show that a path allocates nothing in the steady state: in all threads, and in
// the current one for a path whose helper threads allocate on their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

// The replaced global allocator below pairs malloc with free; GCC's check cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace desktop::bench {
inline std::atomic<std::uint64_t> g_allocations{0};
inline thread_local std::uint64_t t_allocations = 0;
}  // namespace desktop::bench

void* operator new(std::size_t size) {
  desktop::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++desktop::bench::t_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
// Over-aligned types take this path; the library's own version would not be counted.
void* operator new(std::size_t size, std::align_val_t alignment) {
  desktop::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++desktop::bench::t_allocations;
  const auto align = static_cast<std::size_t>(alignment);
  const std::size_t rounded = (size + align - 1) / align * align;
  if (void* p = std::aligned_alloc(align, rounded ? rounded : align)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
