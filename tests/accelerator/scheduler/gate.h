#pragma once

// Holds the fake driver's core waits until a test lets them through, so that tasks stay on
// their cores while the test looks at the placement.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fake_driver.h"

namespace norvalis::testing {

// Polls `done` for up to 10 s.
inline bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

inline bool isReady(const std::future<bool>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

class CoreGate {
 public:
  // Installs the gate as the driver's wait.
  void attach(FakeDriver& driver) {
    driver.setWaitHook([this](CoreId core, uint64_t, uint64_t) { return wait(core); });
  }

  // Lets `n` waits on `core` finish; `done` false makes them time out.
  void release(CoreId core, int n = 1, bool done = true) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      for (int i = 0; i < n; ++i) mPermits[core].push_back(done);
    }
    mCv.notify_all();
  }
  // Lets every wait through, now and later.
  void open() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mOpen = true;
    }
    mCv.notify_all();
  }
  // The cores being waited on now, sorted.
  std::vector<CoreId> waiting() const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<CoreId> w = mWaiting;
    std::sort(w.begin(), w.end());
    return w;
  }
  bool waitingFor(std::vector<CoreId> cores) const {
    std::sort(cores.begin(), cores.end());
    return eventually([&] { return waiting() == cores; });
  }

 private:
  bool wait(CoreId core) {
    std::unique_lock<std::mutex> lock(mMutex);
    mWaiting.push_back(core);
    mCv.wait(lock, [&] { return mOpen || !mPermits[core].empty(); });
    bool done = true;
    if (!mOpen) {
      done = mPermits[core].front();
      mPermits[core].erase(mPermits[core].begin());
    }
    mWaiting.erase(std::find(mWaiting.begin(), mWaiting.end(), core));
    return done;
  }

  mutable std::mutex mMutex;
  std::condition_variable mCv;
  std::map<CoreId, std::vector<bool>> mPermits;
  std::vector<CoreId> mWaiting;
  bool mOpen = false;
};

}  // namespace norvalis::testing
