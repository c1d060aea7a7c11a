#pragma once

// Runs the NPU tasks of one launched model. A dispatcher thread takes the model's tasks in
// order, waits until a core that fits the task's core mode has room, counts the task against
// that core (or its cluster, or every core for the group modes) and hands it to a pool of
// worker threads; a worker runs the task on the placement's watchdog and uncounts it. A task
// that fails closes the model's queue: the model must be disposed and launched again. So does
// a thread of the scheduler that cannot go on (memory that runs out): the task it held fails
// with BadAlloc, and no exception leaves the thread.
//
// A producer's single task may run on the producer's own thread instead: when the queue is
// empty, no taken task waits for a core and a fitting core has room, the task is counted
// against that core and run there, exactly as a worker would run it. Teardown waits for
// such runs as it waits for the workers' tasks.
//
// Locks: mCoreMutex may be held while the queue's lock is taken briefly, never the reverse;
// mWorkerMutex is taken alone. A run on a producer's thread holds the queue's runner lock
// (shared) from before mCoreMutex until it ends. No thread of the scheduler takes the accelerator's main lock,
// so the accelerator may join them while holding it.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vekton/accelerator/model_interface.h"
#include "vekton/accelerator/npu_task.h"
#include "vekton/accelerator/npu_watchdog.h"
#include "vekton/status.h"
#include "vekton/types.h"

namespace norvalis {

class AcceleratorImpl;

class NPUTaskScheduler : public NPUTaskRunner {
 public:
  // Builds the watchdogs and starts the workers and the dispatcher over `queue`, the model's
  // queue (owned by the accelerator, which must outlive the scheduler). When a thread cannot
  // be made, the workers already started are stopped and joined and the start's
  // std::system_error (std::bad_alloc for its memory) is thrown; the queue is left as it was.
  NPUTaskScheduler(AttachedModel* model, AcceleratorImpl* accelerator, NPUTaskQueue* queue);
  // Stops and joins the workers after they ran every task already handed to them, then
  // destroys the watchdogs. The dispatcher must have ended: the queue closed or paused
  // (joinDispatcher); it is joined here otherwise.
  ~NPUTaskScheduler() override;
  NPUTaskScheduler(const NPUTaskScheduler&) = delete;
  NPUTaskScheduler& operator=(const NPUTaskScheduler&) = delete;

  // Waits for the dispatcher to end; it ends once the queue is closed (after failing what is
  // left in it) or paused.
  void joinDispatcher();
  // Wakes a dispatcher that waits for a core, so that it sees a close of the queue.
  void notifyQueueClosed();

  // Worker threads for a core mode, I/O slot count and number of target cores.
  static size_t workerCount(CoreMode mode, int32_t slots, size_t numTargets);
  // Counts (acquire) or uncounts a task against `core` in `usage`, each value kept within
  // 0 .. maxTasks: Single the core itself, Multi and Global4 every core of its cluster,
  // Global and Global8 every core; other modes nothing.
  static void updateCoreUsage(bool acquire, CoreId core, CoreMode mode, int32_t maxTasks,
                              std::map<CoreId, int32_t>& usage);

  // The least-used core that fits the task, searched level by level (usage 0 first). True
  // with {Error, Error} in `out` when the task can never be placed (a group task without a
  // global core, an unknown core mode); false when every fitting core is full. The caller
  // holds mCoreMutex.
  bool findEmptyCores(const NPUTask& task, CoreId& out);
  // Waits until a core has room or the queue is closed, then counts the task against it.
  // Model_TaskQueueClosed or Model_NoTargetCores set the task's result to false.
  StatusCode waitEmptyCores(NPUTask& task, CoreId& out);
  // Runs a placed task on its watchdog; a failure closes the queue.
  void runTask(NPUTask& task, CoreId core);
  // Places the task at once and runs it on this thread, or queues it (see above).
  bool submit(NPUTaskQueue& queue, NPUTask& task) override;

  int32_t getNumSlots() const { return mNumSlots; }
  size_t getNumWorkers() const { return mWorkers.size(); }
  const std::vector<std::unique_ptr<NPUWatchdog>>& getWatchdogs() const { return mWatchdogs; }
  // A copy of the tasks counted against each target core.
  std::map<CoreId, int32_t> getCoreUsage() const;

 private:
  int32_t createWatchdogs(AttachedModel* model);
  void acquireCores(const NPUTask& task, CoreId core);
  void releaseCores(const NPUTask& task, CoreId core);
  void dispatchMain();
  // Hands the placed task to the workers; without memory for that it fails the task with
  // BadAlloc and closes the model's queue.
  void handOff(NPUTask& task, CoreId core);
  // The body of a worker; `task` is its record, made before the thread started.
  void workerMain(ScheduledTask& task);
  // After a thread of the scheduler could not go on: an error line, then the model's queue
  // closes (pushes refused, queued tasks failed) as after a failed task.
  void closeAfterFailure(StatusCode status) noexcept;
  // Ends the workers once they ran every task handed to them, and joins them.
  void stopWorkers();

  AcceleratorImpl* mAccImpl;
  AttachedModel* mModel;
  NPUTaskQueue* mTaskQueue;
  CoreMode mCoreMode;  // the model's: the core mode of every watchdog
  std::vector<std::unique_ptr<NPUWatchdog>> mWatchdogs;
  int32_t mNumSlots = 1;

  mutable std::mutex mCoreMutex;
  std::map<CoreId, int32_t> mCoreUsage;
  std::condition_variable mCoreCv;

  std::thread mDispatcher;
  NPUTask mTaken;  // the dispatcher's record of the task it took

  std::deque<ScheduledTask> mScheduledTasks;
  bool mWorkersRunning = false;
  std::mutex mWorkerMutex;
  std::condition_variable mWorkerCv;
  std::vector<std::thread> mWorkers;
};

}  // namespace norvalis
