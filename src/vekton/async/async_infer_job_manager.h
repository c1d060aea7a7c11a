#pragma once

// The registry of asynchronous inference jobs: job ids, each job's completion promise and
// done future, and the outputs of finished jobs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tessark/tensor.h"
#include "vekton/status.h"

namespace norvalis {

// Waits of the asynchronous path, in milliseconds. The defaults are the product's; tests
// shorten them through the atomics below.
inline constexpr long kJobResultTimeoutMs = 11000;  // manager result hand-over and Future::get
inline constexpr long kJobWithdrawTimeoutMs = 1;    // createJob withdrawing its first entry
// Longest wait any caller can ask for; larger time-outs are clamped to it before they are
// added to the clock.
inline constexpr long kMaxWaitMs = 365L * 24 * 60 * 60 * 1000;

inline std::atomic<long> gJobResultTimeoutMs{kJobResultTimeoutMs};
inline std::atomic<long> gJobWithdrawTimeoutMs{kJobWithdrawTimeoutMs};

// Steady-clock deadline `timeoutMs` from now; negative time-outs count as 0 and huge
// ones as kMaxWaitMs, so the sum never overflows the clock.
inline std::chrono::steady_clock::time_point deadlineAfter(long timeoutMs) {
  const long ms = timeoutMs < 0 ? 0 : (timeoutMs > kMaxWaitMs ? kMaxWaitMs : timeoutMs);
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

// A map from job id to a value that one caller puts in and another takes out, waiting for
// it with a time-out. A closed map refuses new entries but still hands out those it holds.
template <typename T>
class JobIdFutureMap {
 public:
  enum class Result { Ok = 0, Timeout = 1, Closed = 2 };

  JobIdFutureMap() = default;
  JobIdFutureMap(const JobIdFutureMap&) = delete;
  JobIdFutureMap& operator=(const JobIdFutureMap&) = delete;

  // A map node: an id with its value, which put stores without allocating.
  using Node = typename std::map<int, T>::node_type;

  // A node for the id holding a default value; throws std::bad_alloc as a map insertion does.
  static Node makeNode(int jobId) {
    std::map<int, T> one;
    one.try_emplace(jobId);
    return one.extract(one.begin());
  }

  // Stores the node's value under its id (replacing any entry) and allocates nothing;
  // Closed leaves the node with the caller.
  Result put(Node& node) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (!mOpen) return Result::Closed;
      if (auto it = mMap.find(node.key()); it != mMap.end()) {
        it->second = std::move(node.mapped());
      } else {
        mMap.insert(std::move(node));
      }
    }
    mCv.notify_all();
    return Result::Ok;
  }

  // Stores the value under the id (replacing any entry); Closed leaves it with the caller.
  Result put(int jobId, T&& value) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (!mOpen) return Result::Closed;
      mMap.insert_or_assign(jobId, std::move(value));
    }
    mCv.notify_all();
    return Result::Ok;
  }

  // Moves the id's value into `out` and removes it, waiting up to the time-out for it to
  // appear. An absent id in a closed map gives Closed at once.
  Result take(int jobId, T& out, long timeoutMs) {
    return takeWith(jobId, timeoutMs, [&](auto it) {
      out = std::move(it->second);
      mMap.erase(it);
    });
  }
  // As take, the value moved into `out`, which needs no value of its own beforehand (a
  // default promise would allocate its state).
  Result take(int jobId, std::optional<T>& out, long timeoutMs) {
    return takeWith(jobId, timeoutMs, [&](auto it) {
      out.emplace(std::move(it->second));
      mMap.erase(it);
    });
  }
  // As take, the entry's node taken out whole, so that putting it back allocates nothing.
  Result take(int jobId, Node& out, long timeoutMs) {
    return takeWith(jobId, timeoutMs, [&](auto it) { out = mMap.extract(it); });
  }

  void close() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mOpen = false;
    }
    mCv.notify_all();
  }

  // Moves out the entry with the lowest id; false when the map is empty.
  bool takeFirst(int& jobId, std::optional<T>& out) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mMap.empty()) return false;
    auto it = mMap.begin();
    jobId = it->first;
    out.emplace(std::move(it->second));
    mMap.erase(it);
    return true;
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mMap.size();
  }

 private:
  // `takeOut` moves the entry at the iterator out and removes it.
  template <typename F>
  Result takeWith(int jobId, long timeoutMs, F takeOut) {
    std::unique_lock<std::mutex> lock(mMutex);
    const auto deadline = deadlineAfter(timeoutMs);
    for (;;) {
      if (auto it = mMap.find(jobId); it != mMap.end()) {
        takeOut(it);
        return Result::Ok;
      }
      if (!mOpen) return Result::Closed;
      if (std::chrono::steady_clock::now() >= deadline) return Result::Timeout;
      mCv.wait_until(lock, deadline);
    }
  }

  std::map<int, T> mMap;
  bool mOpen = true;
  mutable std::mutex mMutex;
  std::condition_variable mCv;
};

// Hands out job ids and lets the starter of a job, the pipeline end that finishes it and
// the future that collects it meet. No operation holds two map locks at once, and waits on
// a done future happen with no lock held.
class AsyncInferJobManager {
 public:
  AsyncInferJobManager() = default;
  AsyncInferJobManager(const AsyncInferJobManager&) = delete;
  AsyncInferJobManager& operator=(const AsyncInferJobManager&) = delete;

  // Registers a new job; its id is consumed even when the manager is closed (56). What the
  // registration allocates is had before the job's promise exists, so a failed allocation
  // (thrown) leaves nothing registered and nothing that needs memory to unwind.
  StatusCode createJob(int& jobId);
  // Finishes a registered job that never entered the pipeline with `code` and collects it,
  // allocating nothing: the job leaves no entry behind.
  void withdrawJob(int jobId, StatusCode code) noexcept;
  // Stores the outputs, then completes the job with OK. 56 when closed or when the job's
  // promise does not appear within the result time-out.
  StatusCode setOutputs(int jobId, std::vector<tessark::Tensor>&& outputs);
  // Completes the job with `code`; 56 when closed or no promise appears within the
  // result time-out (or `timeoutMs`).
  StatusCode setError(int jobId, StatusCode code);
  StatusCode setError(int jobId, StatusCode code, long timeoutMs);
  // True when the job has finished; never consumes it.
  bool waitFor(int jobId, long timeoutMs);
  // Collects the job once: its outputs and OK, or its failure status.
  StatusCode getOutput(int jobId, std::vector<tessark::Tensor>& outputs, long timeoutMs);
  // Refuses new work and completes every unfinished job with 56.
  void close();

  // Entries held, for tests and diagnostics.
  size_t pendingPromises() const { return mPromises.size(); }
  size_t doneFutures() const { return mDoneFutures.size(); }
  size_t storedOutputs() const { return mOutputs.size(); }

 private:
  std::atomic<int32_t> mJobCounter{0};
  JobIdFutureMap<std::promise<StatusCode>> mPromises;
  JobIdFutureMap<std::future<StatusCode>> mDoneFutures;
  JobIdFutureMap<std::vector<tessark::Tensor>> mOutputs;
};

}  // namespace norvalis
