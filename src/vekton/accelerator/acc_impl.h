#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vekton/accelerator/model_interface.h"
#include "vekton/accelerator/npu_task.h"
#include "vekton/device/driver.h"
#include "vekton/status.h"
#include "vekton/types.h"

namespace norvalis {

class HostBlockLedger;
class NPUTaskScheduler;
class AcceleratorImpl;

// What a model keeps of the accelerator it was launched on, shared, so that it outlives the
// accelerator: a call through it finds the accelerator whole or finds it gone, never half
// destroyed. The accelerator severs it as the last step before its members go, once no
// model is attached and its reset thread has ended.
class AcceleratorLink {
 public:
  explicit AcceleratorLink(AcceleratorImpl* accelerator) : mAccelerator(accelerator) {}
  AcceleratorLink(const AcceleratorLink&) = delete;
  AcceleratorLink& operator=(const AcceleratorLink&) = delete;

  // Runs `fn(AcceleratorImpl&)` under the link's lock while the accelerator lives; false,
  // without calling it, once the accelerator is gone. The lock is taken before the
  // accelerator's main lock.
  template <typename F>
  bool withAccelerator(F&& fn) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mAccelerator == nullptr) return false;
    fn(*mAccelerator);
    return true;
  }
  void sever() {
    std::lock_guard<std::mutex> lock(mMutex);
    mAccelerator = nullptr;
  }

 private:
  std::mutex mMutex;
  AcceleratorImpl* mAccelerator;
};

// One opened NPU device: owns the driver, the task queues and schedulers of the attached
// models and the reset thread that recovers the NPU after a core time-out; carries the bulk
// transfers between host and device memory.
//
// Locks: the main lock (recursive) guards the model list and the queue and scheduler maps
// and is taken before a model's queue lock or a scheduler's lock. Scheduler threads never
// take it, so they are joined while it is held. The reset-request queue's lock is never held
// together with the main lock. The transfers and the host-memory forwarders take no lock of
// their own.
class AcceleratorImpl {
 public:
  // Every bulk transfer goes through one staging buffer of this size, in chunks of at most
  // this many bytes.
  static constexpr uint64_t kStagingBufferSize = 0x100000;
  // Device addresses from here on lie in the DDR window; a partial upload skips them.
  static constexpr uint64_t kDdrWindowBegin = 0x800000000ULL;
  // Written with 0 at creation on a "Kelta2".
  static constexpr uint64_t kKelta2SetupRegister = 0x1030206C;
  // Section identifier that is never read from its file.
  static constexpr kvf::SectionIdentifier kCacheRearrangeSection =
      kvf::SectionIdentifier::IMEM_CACHE_REARRANGE;

  // Opens "/dev/kelta<dev_no>", or the simulated device when VEKTON_SIMULATED_DEVICE is set
  // and not "0" (mean run latency VEKTON_SIMULATED_LATENCY_US microseconds, default 1000).
  // Null and Driver_NotInitialized when the device cannot be opened; nothing is logged here.
  // Null and BadAlloc (after an error line) when the reset thread cannot be started or the
  // memory for the accelerator cannot be had; the device is closed again then.
  static std::unique_ptr<AcceleratorImpl> create(int dev_no, StatusCode& sc);
  // The creation path over a given driver and product name: the chip-specific register
  // write, the interleave rule and a running reset thread, as `create` sets them up. Null
  // (with BadAlloc in `sc`) when the reset thread cannot be started.
  static std::unique_ptr<AcceleratorImpl> createWithDriver(std::unique_ptr<Driver> driver,
                                                           const std::string& productName, StatusCode& sc);
  static std::unique_ptr<AcceleratorImpl> createWithDriver(std::unique_ptr<Driver> driver,
                                                           const std::string& productName);

  // Over any driver: interleaving from the hardware description's DDR flag, no register
  // write and no reset thread (reset requests stay queued and are never served).
  explicit AcceleratorImpl(std::unique_ptr<Driver> driver);
  ~AcceleratorImpl();
  AcceleratorImpl(const AcceleratorImpl&) = delete;
  AcceleratorImpl& operator=(const AcceleratorImpl&) = delete;

  // The driver's list, in its order; a failure of the driver is not reported.
  std::vector<CoreId> getAvailableCores() const;
  // Page-aligned host memory from the driver; Driver_FailedToAllocateHostMemory on failure.
  StatusCode allocateHostMemory(void** out, size_t size);
  void freeHostMemory(void* p);
  // Where model pools draw their host memory: it lists what they have out, which stays
  // valid past this accelerator until it comes back.
  const std::shared_ptr<HostBlockLedger>& hostBlockLedger() const { return mHostBlocks; }
  // What a model launched here keeps to reach this accelerator after the launch.
  const std::shared_ptr<AcceleratorLink>& link() const { return mLink; }
  // Queues a request to reset the NPU after a time-out of the core `core_code`
  // (cluster | core); dropped once the accelerator is being destroyed.
  void requestReset(int core_code);

  // Launches the model: chooses and claims its cores (Manual: its target cores, which must
  // all be available; Auto: the first free local cores with a Single configuration in its
  // first bundle, up to five claims), uploads its binaries and registers it with a new task
  // queue and scheduler. Returns the queue, owned here until the model is disposed; null with
  // the reason in `sc` on failure (BadAlloc when a scheduler thread or memory cannot be had),
  // when nothing of the model stays attached and the cores it claimed are released.
  NPUTaskQueue* setModel(AttachedModel* model, StatusCode& sc);
  // Creates the model's scheduler over its queue, which must be registered;
  // Acc_TaskQueueNotFound otherwise, Model_AlreadyLaunched when it has one already, BadAlloc
  // (after an error line, no thread of it left running) when one of its threads cannot be
  // started.
  StatusCode addScheduler(AttachedModel* model);
  // Joins the model's dispatcher (its queue must be closed or paused) and destroys the
  // scheduler; Acc_NoSuchModel when the model has none.
  StatusCode removeScheduler(AttachedModel* model);
  // Detaches the model: closes its queue and fails what is queued, removes its scheduler and
  // queue, forgets it and releases its cores. OK, or the status of the first failure; the
  // model is detached as far as it was attached. The cores of a model that is not attached
  // are not released: they may belong to another launch.
  StatusCode dispose(AttachedModel* model);
  // Detaches a model that is being destroyed, if it is still attached. Taken under the main
  // lock, so a detachment under way on the reset thread (onDetached) has ended on return.
  void forget(AttachedModel* model);
  // Detaches every model, the last attached first, and tells each that it was detached.
  // Allocates nothing, so that it also serves a cycle that ran out of memory.
  void disposeAll();
  // The model's queue, null when it has none.
  NPUTaskQueue* findTaskQueue(AttachedModel* model) const;
  // The model's scheduler, null when it has none. Valid until the scheduler is removed.
  NPUTaskScheduler* findScheduler(AttachedModel* model) const;
  // The attached models, in attachment order.
  std::vector<AttachedModel*> getModels() const;

  // Tells the device the size of the model's memory region on every target core, stores the
  // handles in the model, and writes its section binaries: with `full` the dummy sections
  // (zeros) and every file section, otherwise only file sections below the DDR window.
  StatusCode uploadBinaries(AttachedModel* model, bool full);
  // Zeros the key-value cache areas of NPU op `npu_op_index` on the model's target cores.
  void resetCacheMemory(AttachedModel* model, int npu_op_index);
  // Copies `size` bytes from src + offset to device address npu_addr + offset.
  StatusCode loadToNPU(const void* src, uint64_t npu_addr, uint64_t offset, uint64_t size);
  // Copies `size` bytes from device address npu_addr + offset to dst + offset.
  StatusCode dumpFromNPU(char* dst, uint64_t npu_addr, uint64_t offset, uint64_t size);

  Driver& getDriver() const { return *mDriver; }
  // The interleave argument of every interleaved transfer made through this accelerator.
  bool isInterleaved() const { return mInterleaved; }
  // Claims made by an Auto launch before it gives up.
  static constexpr int kAutoClaimAttempts = 5;

  // The core codes of the reset requests not yet taken by the reset thread, oldest first.
  std::vector<int32_t> getPendingResetRequests() const { return mResetRequests.items(); }
  // Reset cycles begun by the reset thread.
  int32_t getResetCount() const { return mResetCount.load(); }
  bool hasResetThread() const { return mResetThread.joinable(); }

 private:
  // The creation path: interleaving and the register write follow `productName`; the reset
  // thread is started after it, by createWithDriver.
  AcceleratorImpl(std::unique_ptr<Driver> driver, const std::string& productName);

  // The reset thread: takes a request, merges those already waiting into it, counts the
  // cycle and, with models attached, runs the reset cycle under the main lock. Ends when the
  // request queue is closed and empty, or after a failed cycle; memory that runs out in any
  // step of a cycle fails it as a failed step does (every model detached).
  void resetMain();
  // The reset cycle over the attached models, called with the main lock held and at least
  // one model attached: pauses every queue and removes its scheduler, resets the NPU,
  // uploads every model again and restarts the queues with new schedulers. A failed step
  // detaches every model and gives false, which ends the reset thread.
  bool resetModelsLocked(int32_t coreCode);
  // The claim of setModel's first part; OK with the model's cores claimed.
  StatusCode claimManualCores(AttachedModel* model);
  StatusCode claimAutoCores(AttachedModel* model);
  // setModel's registration, under the main lock: lists the model with a new queue and its
  // scheduler. Null with the reason in `sc` (BadAlloc when a thread or memory cannot be
  // had), the model then neither listed nor holding a queue.
  NPUTaskQueue* registerModel(AttachedModel* model, StatusCode& sc);
  // Tells the model that it is detached, then detaches it; called with the main lock held.
  // Allocates nothing and throws nothing; a failure is logged.
  void detachLocked(AttachedModel* model);

  // Writes `size` bytes from the staging buffer (already filled) to `address` in chunks.
  // Fills the buffer from `file` first when one is given. Returns OK, Model_BrokenKVF (short
  // read) or Driver_FailedToWriteMemoryBuffer (short write).
  StatusCode writeSection(void* staging, std::FILE* file, uint64_t address, uint64_t size, int handle);
  // Uploads one file section to one designation.
  StatusCode uploadFileSection(AttachedModel* model, const kvf::SectionBinary& binary,
                               uint64_t address, int handle, void* staging);

  std::unique_ptr<Driver> mDriver;  // destroyed last: closes the device
  std::shared_ptr<HostBlockLedger> mHostBlocks;
  std::shared_ptr<AcceleratorLink> mLink;
  mutable std::recursive_mutex mMutex;
  std::vector<AttachedModel*> mModels;
  std::map<AttachedModel*, std::unique_ptr<NPUTaskQueue>> mTaskQueues;
  // Destroyed before the queues that they run.
  std::map<AttachedModel*, std::unique_ptr<NPUTaskScheduler>> mSchedulers;
  std::thread mResetThread;
  WorkQueue<int32_t> mResetRequests;
  std::atomic<int32_t> mResetCount{0};
  bool mInterleaved = false;
};

// The path of a section binary as the container library made it: the container itself for
// a section kept in the file, otherwise a file that the library extracted into the loaded
// model's working directory. Anything else is refused before it is opened.
bool isExtractedSectionPath(const AttachedModel& model, const kvf::SectionBinary& binary);

}  // namespace norvalis
