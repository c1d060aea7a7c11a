#include "vekton/accelerator/npu_task_scheduler.h"

#include <algorithm>

#include "basekit/log.h"
#include "basekit/logging.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/core/thread_start.h"

namespace norvalis {

namespace {

constexpr CoreId kNoCore{Cluster::Error, Core::Error};

bool isGlobal(const CoreId& core) { return core.core == Core::GlobalCore; }

bool isError(const CoreId& core) { return core.cluster == Cluster::Error || core.core == Core::Error; }

// A core missing from the usage map never has room.
bool usageAtMost(const std::map<CoreId, int32_t>& usage, const CoreId& core, int32_t level) {
  auto it = usage.find(core);
  return it != usage.end() && it->second <= level;
}

}  // namespace

NPUTaskScheduler::NPUTaskScheduler(AttachedModel* model, AcceleratorImpl* accelerator, NPUTaskQueue* queue)
    : mAccImpl(accelerator),
      mModel(model),
      mTaskQueue(queue),
      mCoreMode(model->getModelConfig().getCoreMode()),
      mNumSlots(ioSlotCount(*model)) {
  createWatchdogs(model);
  for (const CoreId& core : model->getTargetCoreIds()) mCoreUsage.emplace(core, 0);

  const size_t workers = workerCount(mCoreMode, mNumSlots, model->getTargetCoreIds().size());
  {
    std::lock_guard<std::mutex> lock(mWorkerMutex);
    mWorkersRunning = true;
  }
  try {
    mWorkers.reserve(workers);
    // Each worker's task record comes with it, made here: a record's promise state is
    // allocated when it is made.
    for (size_t i = 0; i < workers; ++i) {
      mWorkers.push_back(startThread([this, task = ScheduledTask()]() mutable { workerMain(task); }));
    }
    // Started last: until it runs, no task leaves the queue.
    mDispatcher = startThread([this] { dispatchMain(); });
  } catch (...) {
    // A thread that cannot be made: the workers already started have nothing to run yet.
    stopWorkers();
    throw;
  }
  mTaskQueue->attachRunner(this);
}

NPUTaskScheduler::~NPUTaskScheduler() {
  // Waits for the runs on producers' threads; later tasks are queued.
  mTaskQueue->detachRunner(this);
  joinDispatcher();
  stopWorkers();
  // Tasks left here were never run: they fail (abandoning them would need memory).
  for (ScheduledTask& task : mScheduledTasks) failTask(task, StatusCode::Model_TaskQueueClosed);
  mScheduledTasks.clear();
  {
    std::lock_guard<std::mutex> lock(mCoreMutex);
    mCoreUsage.clear();
  }
  mWatchdogs.clear();
}

void NPUTaskScheduler::stopWorkers() {
  {
    std::lock_guard<std::mutex> lock(mWorkerMutex);
    mWorkersRunning = false;
  }
  mWorkerCv.notify_all();
  for (std::thread& worker : mWorkers) {
    if (worker.joinable()) worker.join();
  }
}

void NPUTaskScheduler::joinDispatcher() {
  if (mDispatcher.joinable()) mDispatcher.join();
}

void NPUTaskScheduler::notifyQueueClosed() {
  // Taking the lock orders the wake-up after the dispatcher's look at the queue.
  { std::lock_guard<std::mutex> lock(mCoreMutex); }
  mCoreCv.notify_all();
}

size_t NPUTaskScheduler::workerCount(CoreMode mode, int32_t slots, size_t numTargets) {
  const size_t s = static_cast<size_t>(std::max(slots, 0));
  switch (mode) {
    case CoreMode::Single:
      return s * numTargets;
    case CoreMode::Multi:
    case CoreMode::Global4:
      // Two clusters of four local cores and a global core each.
      return numTargets == 10 ? 2 * s : s;
    case CoreMode::Global:
    case CoreMode::Global8:
      return s;
    default:
      return 0;
  }
}

int32_t NPUTaskScheduler::createWatchdogs(AttachedModel* model) {
  const std::vector<CoreId>& targets = model->getTargetCoreIds();
  switch (mCoreMode) {
    case CoreMode::Single:
      for (const CoreId& core : targets) {
        mWatchdogs.push_back(std::make_unique<NPUWatchdog>(model, mAccImpl, std::vector<CoreId>{core}, 0));
      }
      break;
    case CoreMode::Multi:
    case CoreMode::Global4:
      for (const CoreId& core : targets) {
        if (!isGlobal(core)) continue;
        mWatchdogs.push_back(std::make_unique<NPUWatchdog>(model, mAccImpl, std::vector<CoreId>{core}, 0));
      }
      break;
    case CoreMode::Global:
    case CoreMode::Global8: {
      std::vector<CoreId> globals;
      for (const CoreId& core : targets) {
        if (isGlobal(core)) globals.push_back(core);
      }
      std::sort(globals.begin(), globals.end());
      // Without a global core no task can be placed; the watchdog would have no own core.
      if (!globals.empty()) mWatchdogs.push_back(std::make_unique<NPUWatchdog>(model, mAccImpl, globals, 0));
      break;
    }
    default:
      break;
  }
  return 0;
}

bool NPUTaskScheduler::findEmptyCores(const NPUTask& task, CoreId& out) {
  const std::vector<CoreId>& targets = task.target_cores;
  out = kNoCore;
  switch (task.core_mode) {
    case CoreMode::Single:
      for (int32_t level = 0; level < mNumSlots; ++level) {
        for (const CoreId& core : targets) {
          auto it = mCoreUsage.find(core);
          if (it != mCoreUsage.end() && it->second == level) {
            out = core;
            return true;
          }
        }
      }
      return false;
    case CoreMode::Multi:
    case CoreMode::Global4:
      for (int32_t level = 0; level < mNumSlots; ++level) {
        for (const CoreId& global : targets) {
          if (!isGlobal(global)) continue;
          const bool fits = std::all_of(targets.begin(), targets.end(), [&](const CoreId& core) {
            return core.cluster != global.cluster || usageAtMost(mCoreUsage, core, level);
          });
          if (fits) {
            out = global;
            return true;
          }
        }
      }
      return false;
    case CoreMode::Global:
    case CoreMode::Global8: {
      if (targets.empty()) return true;
      for (int32_t level = 0; level < mNumSlots; ++level) {
        const bool fits = std::all_of(targets.begin(), targets.end(),
                                      [&](const CoreId& core) { return usageAtMost(mCoreUsage, core, level); });
        if (!fits) continue;
        for (const CoreId& core : targets) {
          if (!isGlobal(core)) continue;
          if (isError(out) || static_cast<int32_t>(core.cluster) < static_cast<int32_t>(out.cluster)) out = core;
        }
        return true;
      }
      return false;
    }
    default:
      return true;
  }
}

void NPUTaskScheduler::updateCoreUsage(bool acquire, CoreId core, CoreMode mode, int32_t maxTasks,
                                       std::map<CoreId, int32_t>& usage) {
  const int32_t delta = acquire ? 1 : -1;
  auto apply = [&](int32_t& value) { value = std::max(0, std::min(maxTasks, value + delta)); };
  switch (mode) {
    case CoreMode::Single:
      apply(usage[core]);
      break;
    case CoreMode::Multi:
    case CoreMode::Global4:
      for (auto& [id, value] : usage) {
        if (id.cluster == core.cluster) apply(value);
      }
      break;
    case CoreMode::Global:
    case CoreMode::Global8:
      for (auto& entry : usage) apply(entry.second);
      break;
    default:
      break;
  }
}

void NPUTaskScheduler::acquireCores(const NPUTask& task, CoreId core) {
  updateCoreUsage(true, core, task.core_mode, mNumSlots, mCoreUsage);
}

void NPUTaskScheduler::releaseCores(const NPUTask& task, CoreId core) {
  updateCoreUsage(false, core, task.core_mode, mNumSlots, mCoreUsage);
}

std::map<CoreId, int32_t> NPUTaskScheduler::getCoreUsage() const {
  std::lock_guard<std::mutex> lock(mCoreMutex);
  return mCoreUsage;
}

StatusCode NPUTaskScheduler::waitEmptyCores(NPUTask& task, CoreId& out) {
  std::unique_lock<std::mutex> lock(mCoreMutex);
  // A close wakes this wait through notifyQueueClosed; a finished task through its release.
  mCoreCv.wait(lock, [&] { return !mTaskQueue->isOpen() || findEmptyCores(task, out); });
  // Placed or failed under the core lock: producers may place their own tasks from now on.
  mTaskQueue->settle();
  if (!mTaskQueue->isOpen()) {
    task.result.set_value(false);
    return StatusCode::Model_TaskQueueClosed;
  }
  if (isError(out)) {
    VEKTON_QUIETLY(SPDLOG_ERROR("Failed to find available cores."));
    task.result.set_value(false);
    return StatusCode::Model_NoTargetCores;
  }
  acquireCores(task, out);
  return StatusCode::OK;
}

bool NPUTaskScheduler::submit(NPUTaskQueue& queue, NPUTask& task) {
  CoreId core = kNoCore;
  NPUTaskQueue::Offer offer = NPUTaskQueue::Offer::Queued;
  {
    std::lock_guard<std::mutex> lock(mCoreMutex);
    offer = queue.offer(task, [&](const NPUTask& t) {
      // Tasks that cannot be placed are left to the dispatcher, which fails them.
      if (t.core_mode != mCoreMode || !findEmptyCores(t, core) || isError(core)) return false;
      acquireCores(t, core);
      return true;
    });
  }
  if (offer != NPUTaskQueue::Offer::Kept) return offer == NPUTaskQueue::Offer::Queued;
  runTask(task, core);
  return true;
}

void NPUTaskScheduler::dispatchMain() {
  // mTaken, made with the scheduler, is the one record of every take: a fresh one per loop
  // would make a promise each time, on this thread.
  try {
    for (;;) {
      if (mTaskQueue->pop(mTaken) != 0) return;  // closed and empty, or paused
      CoreId core = kNoCore;
      const StatusCode sc = waitEmptyCores(mTaken, core);
      if (sc == StatusCode::Model_NoTargetCores) {
        // No later task of the model can be placed either: refuse further pushes and fail
        // what is queued, so that no producer waits for ever.
        mTaskQueue->close();
        continue;
      }
      // A closed queue still hands out its tasks; each of them is failed by the core wait
      // until the queue is empty.
      if (sc != StatusCode::OK) continue;
      handOff(mTaken, core);
    }
  } catch (...) {
    // Nothing of the loop can go on: the task taken fails (if it is still held) and so does
    // the model's queue, as after a failed task; what is queued fails now, since this
    // thread no longer takes it.
    const StatusCode status = threadFailureStatus();
    closeAfterFailure(status);
    failTask(mTaken, status);
    quietly([this] { mTaskQueue->failQueued(); });
  }
}

void NPUTaskScheduler::handOff(NPUTask& task, CoreId core) {
  {
    std::unique_lock<std::mutex> lock(mWorkerMutex);
    if (!mWorkersRunning) {
      failTask(task, StatusCode::Model_TaskQueueClosed);
      return;
    }
    try {
      // Built in place: when the hand-off queue cannot grow, the task stays with `task`.
      mScheduledTasks.emplace_back(std::move(task), core);
    } catch (const std::bad_alloc&) {
      lock.unlock();
      // As a task that fails on its core: it stays counted, and the model's queue closes
      // (before the caller learns of the failure).
      closeAfterFailure(StatusCode::BadAlloc);
      failTask(task, StatusCode::BadAlloc);
      return;
    }
  }
  mWorkerCv.notify_one();
}

void NPUTaskScheduler::workerMain(ScheduledTask& task) {
  // Early-latency sleeps on this thread end within a microsecond of their time.
  setThreadTimerSlack(kRuntimeTimerSlackNs);
  try {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mWorkerMutex);
        mWorkerCv.wait(lock, [this] { return !mScheduledTasks.empty() || !mWorkersRunning; });
        if (mScheduledTasks.empty()) return;
        task = std::move(mScheduledTasks.front());
        mScheduledTasks.pop_front();
      }
      runTask(task, task.core_id);
    }
  } catch (...) {
    // This worker cannot go on: the scheduler stops as a failed start stops it. The tasks
    // not yet run fail, the other workers end, and the dispatcher fails what it takes.
    const StatusCode status = threadFailureStatus();
    closeAfterFailure(status);
    failTask(task, status);
    quietly([this] {
      {
        std::lock_guard<std::mutex> lock(mWorkerMutex);
        mWorkersRunning = false;
        for (ScheduledTask& left : mScheduledTasks) failTask(left, StatusCode::Model_TaskQueueClosed);
        mScheduledTasks.clear();
      }
      mWorkerCv.notify_all();
    });
  }
}

void NPUTaskScheduler::closeAfterFailure(StatusCode status) noexcept {
  if (status == StatusCode::BadAlloc) {
    VEKTON_QUIETLY(SPDLOG_ERROR(
        "Out of memory on a thread of the NPU task scheduler. Please dispose of the model and relaunch it"));
  } else {
    VEKTON_QUIETLY(SPDLOG_ERROR(
        "A thread of the NPU task scheduler cannot go on. Please dispose of the model and relaunch it"));
  }
  quietly([this] {
    mTaskQueue->close();
    notifyQueueClosed();
  });
}

void NPUTaskScheduler::runTask(NPUTask& task, CoreId core) {
  NPUWatchdog* watchdog = nullptr;
  if (task.core_mode == mCoreMode) {
    for (const std::unique_ptr<NPUWatchdog>& w : mWatchdogs) {
      if (w->getCoreId() == core) {
        watchdog = w.get();
        break;
      }
    }
  }
  StatusCode sc = StatusCode::Model_NoTargetCores;
  if (watchdog != nullptr) {
    sc = watchdog->execute(task);
  } else {
    // A task whose core mode is not the model's has no placement to run on.
    task.result.set_value(false);
  }
  if (sc == StatusCode::OK) {
    {
      std::lock_guard<std::mutex> lock(mCoreMutex);
      releaseCores(task, core);
    }
    mCoreCv.notify_all();
    return;
  }
  // The failed task stays counted against its cores.
  VEKTON_QUIETLY(SPDLOG_ERROR(
      "A fatal error occurred while executing the NPU task. Please dispose of the model and relaunch it"));
  mTaskQueue->close();
  notifyQueueClosed();
}

}  // namespace norvalis
