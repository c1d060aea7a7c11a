#pragma once

// Bounds on a test's waits for the library. A wait that never returns cannot be abandoned
// from inside the process, so one watchdog thread per test program ends the process with a
// message naming the test and what it waited for: a hang fails its suite within the bound,
// not at ctest's time-out.
//
//   auto outputs = bounded("the future of job 3", [&] { return future.get(status); });
//   joinWithin(worker, "the worker thread");
//
// Each bounded wait has its own bound. Calls a test makes outside one (a destructor that waits
// for a job, a synchronous inference, a run through the watchdog that waits for a free slot)
// are bounded per test from its start: once the test has gone kCallBound without starting or
// ending a bounded wait, and none is in progress, the watchdog ends the process naming the test
// and the last wait it entered. Every test program links the watchdog (tests/CMakeLists.txt);
// its thread runs from each test's start to its end, started before the test's allocations may
// fail and allocating nothing until it reports. A death test whose child runs without exec
// (the "fast" style) forks under a WatchdogPaused, so that the child starts with one thread. A
// wait costs a lock.

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "support/sanitized.h"

namespace norvalis::testing {

// The bound of one wait of a test on the library.
inline constexpr std::chrono::seconds kWaitBound{60};

// The bound of a test's calls outside any wait: the sanitizers' builds, whose code runs several
// times slower, take long loops of calls (a sweep of failing allocations) in three.
inline constexpr std::chrono::seconds kCallBound = kSanitized ? std::chrono::seconds{180} : kWaitBound;

// While alive, marks a wait of the test: should `bound` pass first, the watchdog prints
// "<test>: no end within N ms of the wait for <what>" and ends the process with status 1.
class WaitBound {
 public:
  explicit WaitBound(std::string what, std::chrono::milliseconds bound = kWaitBound);
  ~WaitBound();
  WaitBound(const WaitBound&) = delete;
  WaitBound& operator=(const WaitBound&) = delete;

  const std::string& what() const { return mWhat; }
  std::chrono::steady_clock::time_point deadline() const { return mDeadline; }
  std::chrono::milliseconds bound() const { return mBound; }

 private:
  std::string mWhat;
  std::chrono::milliseconds mBound;
  std::chrono::steady_clock::time_point mDeadline;
};

// While alive, no thread of the watchdog's runs and an alarm of one wait bound bounds the test
// instead (its end prints the test's name and ends the process with status 1).
//
//   { WatchdogPaused paused; EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), ""); }
class WatchdogPaused {
 public:
  WatchdogPaused();
  ~WatchdogPaused();
  WatchdogPaused(const WatchdogPaused&) = delete;
  WatchdogPaused& operator=(const WatchdogPaused&) = delete;
};

// Runs `wait` (a call that may block on the library) under a WaitBound; returns its result.
template <typename F>
decltype(auto) bounded(std::string what, F&& wait, std::chrono::milliseconds bound = kWaitBound) {
  WaitBound guard(std::move(what), bound);
  return std::forward<F>(wait)();
}

inline void joinWithin(std::thread& thread, std::string what) {
  bounded(std::move(what), [&] { thread.join(); });
}

}  // namespace norvalis::testing
