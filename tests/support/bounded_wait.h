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
// for a job, a synchronous inference) after its first bounded wait are bounded per test: once
// the test has gone a bound without starting or ending a bounded wait, and none is in progress,
// the watchdog ends the process naming the test and the last wait it entered. The watchdog's
// thread runs from a test's first bounded wait to the test's end, so a test that forks before
// any wait (a death test) does so with no thread of the watchdog's running. A wait costs a lock.

#include <chrono>
#include <string>
#include <thread>
#include <utility>

namespace norvalis::testing {

// The bound of one wait of a test on the library.
inline constexpr std::chrono::seconds kWaitBound{60};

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

// Runs `wait` (a call that may block on the library) under a WaitBound; returns its result.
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

template <typename F>
decltype(auto) bounded(std::string what, F&& wait, std::chrono::milliseconds bound = kWaitBound) {
  WaitBound guard(std::move(what), bound);
  return std::forward<F>(wait)();
}

inline void joinWithin(std::thread& thread, std::string what) {
  bounded(std::move(what), [&] { thread.join(); });
}

}  // namespace norvalis::testing
