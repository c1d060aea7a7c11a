#pragma once

// NPU work of one launched model: the task record, the record with its chosen core, and
// the first-in first-out queue between the model's producers and its scheduler.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "vekton/description/seq_len.h"
#include "vekton/status.h"
#include "vekton/types.h"

namespace norvalis {

// One NPU op run over the host buffers of one or more batch items. Movable, not copyable;
// moving onto a task abandons the promise it held (its future reports a broken promise).
struct NPUTask {
  // One list per op input (output), in op order, holding one buffer per batch item.
  std::vector<std::vector<Buffer>> inputs;
  std::vector<std::vector<Buffer>> outputs;
  // Set exactly once: true when the task ran completely, false when it failed or was refused.
  std::promise<bool> result;
  int32_t npu_op_idx = 0;
  // Iterations of input dispatch, run and output retrieval; at least 1.
  int32_t num_steps = 1;
  // Sequence extents, RMEM values and the memory-format byte (127: no sequence data).
  SeqLenInfo seq_len_info{{}, {}, {}, 127};
  CoreMode core_mode = CoreMode::Error;
  std::vector<CoreId> target_cores;
  // A supplementary run: no inputs are dispatched, the record's patch is run instead.
  bool is_supplementary = false;
  int32_t supplementary_idx = 0;
  // One value per RMEM type of the supplementary record.
  std::vector<int32_t> rmem_args;

  NPUTask() = default;
  NPUTask(NPUTask&&) noexcept = default;
  NPUTask& operator=(NPUTask&&) noexcept = default;
  NPUTask(const NPUTask&) = delete;
  NPUTask& operator=(const NPUTask&) = delete;
};

// A task with the core that the dispatcher chose for it (Error/Error before a choice).
struct ScheduledTask : NPUTask {
  CoreId core_id{Cluster::Error, Core::Error};

  ScheduledTask() = default;
  ScheduledTask(NPUTask&& task, CoreId core) : NPUTask(std::move(task)), core_id(core) {}
};

// Waits for a task's result without a time limit: OK when the task ran completely,
// BadAlloc when a runtime thread could not go on with it (see failTask), `failed` when it
// failed or was refused, `abandoned` when its promise was dropped unset (the queue or the
// scheduler was torn down with the task inside) or the future has no state.
StatusCode awaitTaskResult(std::future<bool>& result, StatusCode failed, StatusCode abandoned) noexcept;
// The same, Model_NotAlive for a failed and an abandoned task alike.
inline StatusCode awaitTaskResult(std::future<bool>& result) noexcept {
  return awaitTaskResult(result, StatusCode::Model_NotAlive, StatusCode::Model_NotAlive);
}

// Sets the task's result for a task that does not run to its end: false, or for BadAlloc
// the std::bad_alloc that the waiting caller turns into that status. Allocates nothing but
// the small exception object (the C++ runtime keeps a reserve for those); a result already
// set, or a task without a promise state, is left alone. A thread that drops a task always
// sets its result first: abandoning it unset makes the C++ library build a broken-promise
// error, which needs memory and ends the process when there is none.
void failTask(NPUTask& task, StatusCode status) noexcept;

// A first-in first-out queue that can be paused (takes stop, pushes are kept) and closed
// (pushes are refused, queued items are still handed out while running). One mutex guards
// the items and both flags; a push wakes one waiter, close, pause and resume wake all.
template <typename T>
class WorkQueue {
 public:
  WorkQueue() = default;
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Appends the item by move while the queue is open; otherwise leaves it with the caller
  // and returns false.
  bool push(T&& item) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (!mOpen) return false;
      mQueue.push_back(std::move(item));
    }
    mCv.notify_one();
    return true;
  }

  // Takes the front item into `out` (0). Returns Model_TaskQueueClosed (40) at once while
  // paused, even with items queued, and when the queue is empty and closed; otherwise waits.
  int32_t pop(T& out) {
    return popThen(out, [] {});
  }

  // Takes the front item without waiting: true when the queue is running and not empty.
  bool tryPop(T& out) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mRunning || mQueue.empty()) return false;
    out = std::move(mQueue.front());
    mQueue.pop_front();
    return true;
  }

  void close() {
    update([this] { mOpen = false; });
  }
  void pause() {
    update([this] { mRunning = false; });
  }
  void resume() {
    update([this] { mRunning = true; });
  }

  bool isOpen() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOpen;
  }
  bool isRunning() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRunning;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mQueue.size();
  }
  // A copy of the queued items, front first.
  std::vector<T> items() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return std::vector<T>(mQueue.begin(), mQueue.end());
  }

 protected:
  // pop(), with `taken()` run under the lock once an item is taken.
  template <typename F>
  int32_t popThen(T& out, F taken) {
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
      if (!mRunning || (mQueue.empty() && !mOpen)) {
        return static_cast<int32_t>(StatusCode::Model_TaskQueueClosed);
      }
      if (!mQueue.empty()) {
        out = std::move(mQueue.front());
        mQueue.pop_front();
        taken();
        return 0;
      }
      mCv.wait(lock);
    }
  }

  // Changes the flags under the lock, then wakes every waiter.
  template <typename F>
  void update(F change) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      change();
    }
    mCv.notify_all();
  }

  std::deque<T> mQueue;
  bool mOpen = true;
  bool mRunning = true;
  mutable std::mutex mMutex;
  std::condition_variable mCv;
};

class NPUTaskQueue;

// Places a task on a core at once and runs it on the calling thread (the model's scheduler).
class NPUTaskRunner {
 public:
  virtual ~NPUTaskRunner() = default;
  // Runs the task here when it can be placed now and none is ahead of it; otherwise pushes
  // it to `queue`. False when the queue is closed (the task is left with the caller).
  virtual bool submit(NPUTaskQueue& queue, NPUTask& task) = 0;
};

// The task queue of one launched model, owned by the accelerator. Destroying it destroys
// the queued tasks unexecuted, which abandons their promises.
//
// The consumer's take marks the task as held until the consumer has placed it (settle), so
// that a producer never overtakes a task that was taken before its own.
class NPUTaskQueue : public WorkQueue<NPUTask> {
 public:
  enum class Offer { Refused, Queued, Kept };

  // As WorkQueue::pop; a taken task is held until settle().
  int32_t pop(NPUTask& out) {
    return popThen(out, [this] { mHeld = true; });
  }
  // Sets the result of every queued task to false and empties the queue, running or paused;
  // allocates nothing.
  void failQueued() {
    std::lock_guard<std::mutex> lock(mMutex);
    for (NPUTask& task : mQueue) failTask(task, StatusCode::Model_TaskQueueClosed);
    mQueue.clear();
  }
  // The consumer has placed or failed the task it took.
  void settle() {
    std::lock_guard<std::mutex> lock(mMutex);
    mHeld = false;
  }

  // Under the queue's lock: Refused when closed; otherwise, when the queue runs, is empty
  // and no taken task waits for a core, `keep(task)` may take the task for the caller
  // (Kept); else the task is appended (Queued).
  template <typename F>
  Offer offer(NPUTask& task, F&& keep) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (!mOpen) return Offer::Refused;
      if (mRunning && mQueue.empty() && !mHeld && keep(static_cast<const NPUTask&>(task))) return Offer::Kept;
      mQueue.push_back(std::move(task));
    }
    mCv.notify_one();
    return Offer::Queued;
  }

  // A producer's hand-over: with `direct` and a runner attached, the runner may run the task
  // on this thread; otherwise as push. False when the queue is closed.
  bool submit(NPUTask&& task, bool direct) {
    std::shared_lock<std::shared_mutex> lock(mRunnerMutex);
    if (direct && mRunner != nullptr) return mRunner->submit(*this, task);
    return push(std::move(task));
  }

  // Attaches the runner (the scheduler, once its threads run); detaching waits until no
  // task runs through it any more.
  void attachRunner(NPUTaskRunner* runner) {
    std::unique_lock<std::shared_mutex> lock(mRunnerMutex);
    mRunner = runner;
  }
  void detachRunner(NPUTaskRunner* runner) {
    std::unique_lock<std::shared_mutex> lock(mRunnerMutex);
    if (mRunner == runner) mRunner = nullptr;
  }

 private:
  bool mHeld = false;  // guarded by mMutex
  std::shared_mutex mRunnerMutex;
  NPUTaskRunner* mRunner = nullptr;  // guarded by mRunnerMutex
};

}  // namespace norvalis
