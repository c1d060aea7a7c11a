#pragma once

// Replaces the global allocation functions of the test executable that includes this header
// (include it in exactly one of its sources) so that a test can make allocations fail on the
// runtime's threads: while a FailingAllocations lives, every allocation on a thread other than
// the test's own, from the `skip`+1-th on, throws std::bad_alloc (returns null for the nothrow
// forms), as in a process whose address space has run out; with `once` only that one fails. The sanitizers keep intercepting
// malloc and free, which these functions call.

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace norvalis::testing {

struct AllocationSeam {
  static inline std::atomic<bool> armed{false};
  static inline std::atomic<std::thread::id> exempt{};
  static inline std::atomic<long> skip{0};
  static inline std::atomic<long> failed{0};
  static inline std::atomic<long> passed{0};  // armed allocations let through
  static inline std::atomic<bool> once{false};

  static bool shouldFail() noexcept {
    if (!armed.load(std::memory_order_acquire)) return false;
    if (std::this_thread::get_id() == exempt.load(std::memory_order_relaxed)) return false;
    if (skip.fetch_sub(1) > 0) {
      passed.fetch_add(1);
      return false;
    }
    if (once.load(std::memory_order_relaxed) && failed.load() > 0) {
      passed.fetch_add(1);
      return false;
    }
    failed.fetch_add(1);
    return true;
  }
};

// Arms the seam for the calling thread's test: allocations of other threads fail from the
// `skip`+1-th on (with `once`, that one only) until the object goes.
class FailingAllocations {
 public:
  explicit FailingAllocations(long skip, bool once = false) {
    AllocationSeam::failed = 0;
    AllocationSeam::passed = 0;
    AllocationSeam::skip = skip;
    AllocationSeam::once = once;
    AllocationSeam::exempt = std::this_thread::get_id();
    AllocationSeam::armed.store(true, std::memory_order_release);
  }
  ~FailingAllocations() { AllocationSeam::armed.store(false, std::memory_order_release); }
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  long failed() const { return AllocationSeam::failed.load(); }
  long passed() const { return AllocationSeam::passed.load(); }
};

}  // namespace norvalis::testing

namespace norvalis::testing::detail {

inline void* allocate(std::size_t n, std::size_t align) noexcept {
  if (AllocationSeam::shouldFail()) return nullptr;
  if (n == 0) n = 1;
  if (align <= alignof(std::max_align_t)) return std::malloc(n);
  return std::aligned_alloc(align, (n + align - 1) / align * align);
}

}  // namespace norvalis::testing::detail

void* operator new(std::size_t n) {
  if (void* p = norvalis::testing::detail::allocate(n, 0)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = norvalis::testing::detail::allocate(n, 0)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = norvalis::testing::detail::allocate(n, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
  if (void* p = norvalis::testing::detail::allocate(n, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return norvalis::testing::detail::allocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return norvalis::testing::detail::allocate(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return norvalis::testing::detail::allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return norvalis::testing::detail::allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
