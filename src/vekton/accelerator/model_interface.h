#pragma once

// What the accelerator, the scheduler and the per-core watchdog read of a launched model and
// call on it. The accelerator holds plain pointers to such models and never owns them.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kvf/kvf.h"
#include "vekton/model_config.h"
#include "vekton/status.h"
#include "vekton/types.h"

namespace norvalis {

class AcceleratorImpl;
class NPUOpDesc;

// One segment of an NPU program in host memory and where it goes on the device. A segment
// without data and of non-zero size is that many zero bytes (a dummy section): it holds no
// host memory, and the executor writes zeros.
struct NPUBinarySegment {
  const void* data = nullptr;
  uint64_t size = 0;
  CoreId core;
  uint64_t address = 0;
};

// How the program of one NPU op reaches a core, with its segments.
struct NPUBinaryBuffer {
  enum LoadMode : int32_t { Resident = 0, ProgramSections = 1, ImemInitLoader = 2, ImemInitStart = 3 };
  int32_t load_mode = Resident;
  std::vector<NPUBinarySegment> segments;
};

// A supplementary program of an NPU op: its patch and the RMEM types its arguments fill.
struct SupplementaryRecord {
  std::vector<NPUBinarySegment> patch;
  std::vector<kvf::RmemType> rmem_types;
  // Taken by a cache operation; a launch creates every record clear.
  bool in_use = false;
};

// Learned latencies of a model's NPU ops in nanoseconds (0 = not learned), shared by every
// watchdog of the model. Entries are atomic: each read or update moves a whole value.
class LatencyTable {
 public:
  LatencyTable() = default;
  // `numOps` entries each, taken from the given lists (cut, or padded with 0).
  LatencyTable(const std::vector<uint64_t>& early, const std::vector<uint64_t>& finish, size_t numOps)
      : mSize(numOps), mEarly(new std::atomic<uint64_t>[numOps]), mFinish(new std::atomic<uint64_t>[numOps]) {
    for (size_t i = 0; i < numOps; ++i) {
      mEarly[i].store(i < early.size() ? early[i] : 0, std::memory_order_relaxed);
      mFinish[i].store(i < finish.size() ? finish[i] : 0, std::memory_order_relaxed);
    }
  }
  LatencyTable(LatencyTable&&) noexcept = default;
  LatencyTable& operator=(LatencyTable&&) noexcept = default;

  size_t size() const { return mSize; }
  // 0 for an op outside the table.
  uint64_t early(int op) const { return inRange(op) ? mEarly[static_cast<size_t>(op)].load() : 0; }
  uint64_t finish(int op) const { return inRange(op) ? mFinish[static_cast<size_t>(op)].load() : 0; }
  // False for an op outside the table.
  bool set(int op, uint64_t early, uint64_t finish) {
    if (!inRange(op)) return false;
    mEarly[static_cast<size_t>(op)].store(early);
    mFinish[static_cast<size_t>(op)].store(finish);
    return true;
  }

 private:
  bool inRange(int op) const { return op >= 0 && static_cast<size_t>(op) < mSize; }

  size_t mSize = 0;
  std::unique_ptr<std::atomic<uint64_t>[]> mEarly;
  std::unique_ptr<std::atomic<uint64_t>[]> mFinish;
};

class AttachedModel {
 public:
  virtual ~AttachedModel() = default;

  // The path the model was created from.
  virtual const std::string& getFilePath() const = 0;
  // The loaded container.
  virtual const kvf::Model& getKvfModel() const = 0;
  // The model's copy of its configuration: core allocation policy, number of cores, core mode.
  virtual const ModelConfig& getModelConfig() const = 0;
  // Sorted by cluster then core; under Auto set by the accelerator at launch.
  virtual const std::vector<CoreId>& getTargetCoreIds() const = 0;
  // The accelerator detached the model on its own (a core reset failed): the model is no
  // longer launched and must not use its task queue again. Called with the accelerator's
  // main lock held, so it must not wait for anything that is held across a call into the
  // accelerator.
  virtual void onDetached() = 0;

  // NPU ops, in op order.
  virtual int getNumNPUOps() const = 0;
  // The description of op `index` (0 <= index < getNumNPUOps()).
  virtual const NPUOpDesc& getNPUOpDesc(int index) const = 0;
  // The key-value cache areas of op `index` (0 <= index < getNumNPUOps()).
  virtual const std::vector<kvf::CacheDesignation>& getCacheDesignations(int index) const = 0;

  // Per op, one device offset per I/O slot (one, or two with double buffering). The slot
  // count of the model's placements follows op 0's list (ioSlotCount).
  virtual const std::vector<std::vector<uint64_t>>& getSlotOffsets() const = 0;
  virtual bool isDoubleBuffered() const = 0;
  // Per op, prepared when the model is launched.
  virtual const std::vector<NPUBinaryBuffer>& getNPUBinBuffers() const = 0;
  // Per op, its supplementary records, and the segments written back after such a run.
  virtual const std::vector<std::vector<SupplementaryRecord>>& getSupplementaryRecords() const = 0;
  virtual const std::vector<std::vector<NPUBinarySegment>>& getRestoreSegments() const = 0;

  // The device's memory handle of the model on `core`; a missing entry reads as 0 and is
  // created.
  virtual int getMemoryHandle(CoreId core) = 0;
  virtual void setMemoryHandle(CoreId core, int handle) = 0;

  // Learned latencies of op `op` in nanoseconds, 0 when not learned (a LatencyTable).
  virtual uint64_t getEarlyLatency(int op) const = 0;
  virtual uint64_t getFinishLatency(int op) const = 0;
  virtual bool setLatency(int op, uint64_t early, uint64_t finish) = 0;

  // Under Auto replaces the target cores; under Manual refuses with an error line.
  virtual bool setTargetCoreIds(const std::vector<CoreId>& cores) = 0;
  virtual bool isTarget(CoreId core) const = 0;
  // The model's own dispose of its launch on `accelerator`; OK at once when it is not
  // launched there (never launched, disposed, or launched elsewhere since).
  virtual StatusCode disposeLaunchOn(AcceleratorImpl* accelerator) = 0;

  // An accelerator's hold on a model that it calls outside its main lock. Taken under that
  // lock while the model is attached; a model that is being destroyed waits for every hold
  // to end (awaitUnheld) before it frees anything.
  void hold() {
    std::lock_guard<std::mutex> lock(mHoldMutex);
    ++mHolds;
  }
  void unhold() {
    // Notified under the lock: once the count reaches 0 the model may go at once.
    std::lock_guard<std::mutex> lock(mHoldMutex);
    if (--mHolds == 0) mUnheld.notify_all();
  }

 protected:
  // Waits until no accelerator holds the model. Called by a destructor once the model is
  // attached nowhere, so that no new hold can be taken.
  void awaitUnheld() {
    std::unique_lock<std::mutex> lock(mHoldMutex);
    mUnheld.wait(lock, [this] { return mHolds == 0; });
  }

 private:
  std::mutex mHoldMutex;
  std::condition_variable mUnheld;
  int mHolds = 0;
};

// Most I/O slots a placement has.
inline constexpr int32_t kMaxIoSlots = 2;

// I/O slots of every placement of the model: the number of op 0's slot offsets, at least 1
// and at most kMaxIoSlots.
inline int32_t ioSlotCount(const AttachedModel& model) {
  const auto& offsets = model.getSlotOffsets();
  const size_t n = offsets.empty() ? 1 : offsets.front().size();
  return static_cast<int32_t>(std::clamp<size_t>(n, 1, kMaxIoSlots));
}

}  // namespace norvalis
