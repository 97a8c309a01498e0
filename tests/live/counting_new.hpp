#pragma once
// Counts the bytes a program holds from operator new while counting is on, and the most it held
// at once: the peak covers everything a piece of work allocates, temporaries included. Include
// it in one file of a program only, as it replaces the program's global allocation functions.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace kl::test::allocations {

inline std::atomic<bool> counting{false};
inline std::atomic<std::size_t> held{0};
inline std::atomic<std::size_t> most{0};

// Counts from zero; what was allocated before counts for nothing when it is freed.
inline void start() {
  held = 0;
  most = 0;
  counting = true;
}

// Stops counting and gives the most bytes held at once since start().
inline std::size_t stop() {
  counting = false;
  return most;
}

inline void* allocate(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  if (counting) {
    auto now = held += malloc_usable_size(p);
    auto peak = most.load();
    while (now > peak && !most.compare_exchange_weak(peak, now)) {
    }
  }
  return p;
}

inline void release(void* p) {
  if (p && counting) held -= std::min(held.load(), malloc_usable_size(p));
  std::free(p);
}

}  // namespace kl::test::allocations

void* operator new(std::size_t n) { return kl::test::allocations::allocate(n); }
void* operator new[](std::size_t n) { return kl::test::allocations::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return kl::test::allocations::allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { kl::test::allocations::release(p); }
void operator delete[](void* p) noexcept { kl::test::allocations::release(p); }
void operator delete(void* p, std::size_t) noexcept { kl::test::allocations::release(p); }
void operator delete[](void* p, std::size_t) noexcept { kl::test::allocations::release(p); }
