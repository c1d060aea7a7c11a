#pragma once

// The allocation seam of this suite: failing_new.cpp replaces the global allocation functions
// of its executable so that a test can make allocations fail, as in a process whose address
// space has run out: while a FailingAllocations lives, every allocation of the threads it
// targets, from the `skip`+1-th on, throws std::bad_alloc (returns null for the nothrow
// forms; the C library's registration of a thread-local object's destructor ends the process,
// as it does without memory); with `once` only that one fails. It targets either every thread
// but the test's own (the runtime's threads) or the test's own thread alone (the caller of a
// public call). The sanitizers keep intercepting malloc and free, which these functions call.

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace norvalis::testing {

// Whose allocations fail.
enum class Failing { OtherThreads, CallerThread };

struct AllocationSeam {
  static inline std::atomic<bool> armed{false};
  static inline std::atomic<std::thread::id> caller{};
  static inline std::atomic<Failing> target{Failing::OtherThreads};
  static inline std::atomic<long> skip{0};
  static inline std::atomic<long> failed{0};
  static inline std::atomic<long> passed{0};  // armed allocations let through
  static inline std::atomic<bool> once{false};

  static bool shouldFail() noexcept {
    if (!armed.load(std::memory_order_acquire)) return false;
    const bool onCaller = std::this_thread::get_id() == caller.load(std::memory_order_relaxed);
    if (onCaller != (target.load(std::memory_order_relaxed) == Failing::CallerThread)) return false;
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

// Arms the seam for the calling thread's test: allocations of the targeted threads fail from
// the `skip`+1-th on (with `once`, that one only) until the object goes.
class FailingAllocations {
 public:
  explicit FailingAllocations(long skip, bool once = false, Failing target = Failing::OtherThreads) {
    AllocationSeam::failed = 0;
    AllocationSeam::passed = 0;
    AllocationSeam::skip = skip;
    AllocationSeam::once = once;
    AllocationSeam::caller = std::this_thread::get_id();
    AllocationSeam::target = target;
    AllocationSeam::armed.store(true, std::memory_order_release);
  }
  ~FailingAllocations() { AllocationSeam::armed.store(false, std::memory_order_release); }
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  long failed() const { return AllocationSeam::failed.load(); }
  long passed() const { return AllocationSeam::passed.load(); }
};

}  // namespace norvalis::testing
