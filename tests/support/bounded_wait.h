#pragma once

// Bounds on a test's waits for the library. A wait that never returns cannot be abandoned
// from inside the process, so a watchdog ends the process with a message naming what the
// test waited for: a hang fails its suite within the bound, not at ctest's time-out.
//
//   auto outputs = bounded("the future of job 3", [&] { return future.get(status); });
//   joinWithin(worker, "the worker thread");

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace norvalis::testing {

// The bound of one wait of a test on the library.
inline constexpr std::chrono::seconds kWaitBound{60};

// While alive, a watchdog thread waits for its end; should `bound` pass first, it prints
// "<test>: no end within N ms of the wait for <what>" and ends the process with status 1.
class WaitBound {
 public:
  explicit WaitBound(std::string what, std::chrono::milliseconds bound = kWaitBound);
  ~WaitBound();
  WaitBound(const WaitBound&) = delete;
  WaitBound& operator=(const WaitBound&) = delete;

 private:
  std::mutex mMutex;
  std::condition_variable mCv;
  bool mDone = false;
  std::thread mWatchdog;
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
