#pragma once

// Runs the NPU tasks of one model on one core placement: a local core (Single), the global
// core of one cluster (Multi, Global4) or every global core of the model (Global, Global8).
// Each task takes one of the placement's I/O slots (separate device areas for inputs and
// outputs, so that the transfers of one task overlap the run of another); per step its inputs
// are written, the NPU is run under the run lock with learned time-outs, device memory is
// optionally dumped, and the outputs are read back.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vekton/accelerator/model_interface.h"
#include "vekton/accelerator/npu_task.h"
#include "vekton/description/npu_op_desc.h"
#include "vekton/device/syscalls.h"
#include "vekton/status.h"
#include "vekton/types.h"

namespace norvalis {

class AcceleratorImpl;
class Driver;

// The device-memory dump switch VEKTON_DEV_DUMP_DDR_BIN, e.g. "O:500;/tmp/dump": mode
// character ('O' reads interleaved), one separator that is not examined, the delay in
// milliseconds up to the first ';', then the directory.
struct DDRDumpSetting {
  bool enabled = false;
  bool interleaved = false;
  int32_t delayMs = 0;
  std::string dir;  // ends in '/' when enabled
};

class NPUWatchdog {
 public:
  // Environment variables read by the watchdog.
  static constexpr const char* kDumpEnv = "VEKTON_DEV_DUMP_DDR_BIN";
  static constexpr const char* kSleepOnTimeoutEnv = "VEKTON_DEV_SLEEP_ON_TIMEOUT";
  // Time-out of a run whose op has no learned latency, and of the IMEM loader run.
  static constexpr uint64_t kDefaultTimeoutNs = 10'000'000'000ULL;
  // Lowest time-out derived from a learned latency.
  static constexpr uint64_t kMinTimeoutNs = 1'000'000'000ULL;
  // Sleep before the reset request when VEKTON_DEV_SLEEP_ON_TIMEOUT is set (ten days).
  static constexpr uint64_t kSleepOnTimeoutNs = 864000ULL * 1'000'000'000ULL;
  // Largest dump; one byte under 1000 MiB.
  static constexpr uint64_t kMaxDumpSize = 0x3e7fffff;
  // Longest delay text of the dump setting.
  static constexpr size_t kMaxDumpDelayChars = 31;

  // `cores` is the placement, `index` picks the watchdog's own core among them (0 from the
  // scheduler). The clock gives steady-clock time and the sleeps; `sys` the environment.
  // Both must outlive the watchdog. A failure to build an op's addresses or to allocate the
  // RMEM staging word is logged here and fails every task that needs it.
  NPUWatchdog(AttachedModel* model, AcceleratorImpl* accelerator, const std::vector<CoreId>& cores,
              int32_t index, DeviceClock& clock = steadyDeviceClock(), SysCalls& sys = libcSysCalls());
  // Only after every worker that could use the watchdog has been joined.
  ~NPUWatchdog();
  NPUWatchdog(const NPUWatchdog&) = delete;
  NPUWatchdog& operator=(const NPUWatchdog&) = delete;

  // Runs every step of the task in one I/O slot (waiting for a free one), sets the task's
  // result exactly once and returns OK or the status of the failing step. Safe to call from
  // several threads, at most getNumSlots() of them running at once.
  StatusCode execute(NPUTask& task);

  // The transfers of one step in slot `slot`.
  StatusCode dispatchInput(NPUTask& task, int32_t step, int32_t slot);
  StatusCode retrieveOutput(NPUTask& task, int32_t step, int32_t slot);
  // One NPU run of the task's op in slot `slot`, under the run lock: OK,
  // Driver_FailedToWriteMemoryBuffer, Acc_NPUTimeout, Acc_NoIMemInitFound,
  // Model_InvalidRmemType, or Model_BrokenKVF / Model_InvalidSupplementary for records that
  // do not fit the task.
  StatusCode infer(NPUTask& task, int32_t slot);
  // Writes the RMEM words of the task's op on every core of the placement.
  StatusCode initRmem(NPUTask& task, int32_t slot);
  // Writes the supplementary patch of the task.
  StatusCode copyNPUBinary(NPUTask& task);
  // Writes the placement's device area to `path` after `delayMs`; failures are only logged.
  void dumpDDRBin(bool interleaved, int32_t delayMs, const std::string& path);

  // Parses a dump setting value; false (after an error line) for a value that does not
  // follow the syntax, leaving `out` disabled. A value that is empty or "0" is valid and off.
  static bool parseDumpSetting(const char* value, DDRDumpSetting& out);

  // The placement and the watchdog's own core.
  const std::vector<CoreId>& getCores() const { return mCores; }
  CoreId getCoreId() const { return mCoreId; }
  // I/O slots of the placement (1 or 2).
  int32_t getNumSlots() const { return mNumSlots; }
  // The command-queue post is used when the placement has two slots and this is set.
  bool usesCommandQueue() const { return mUseCommandQueue; }
  const DDRDumpSetting& getDumpSetting() const { return mDump; }

 private:
  // Takes the lowest free slot, waiting while all are taken; releases it.
  int32_t acquireSlot();
  void releaseSlot(int32_t slot);
  // The op's addresses on this placement, or null (with `status`) when the op index is out
  // of range or its addresses could not be built.
  const CoreTask* coreTaskOf(int32_t op, StatusCode& status) const;
  // What the transfers of one step need: the op's addresses and description, the slot's
  // offset, the slice position of the step and the memory handle.
  struct StepPlan {
    const CoreTask* coreTask = nullptr;
    const NPUOpDesc* desc = nullptr;
    uint64_t slotOffset = 0;
    uint64_t steps = 1;
    uint64_t pos = 0;
    int handle = 0;
  };
  StatusCode planStep(const NPUTask& task, int32_t step, int32_t slot, StepPlan& plan) const;
  // The op's device offset of slot `slot`; Model_BrokenKVF when the list has no such slot.
  StatusCode slotOffsetOf(int32_t op, int32_t slot, uint64_t& offset) const;
  // The task's supplementary record, or null after an error line.
  const SupplementaryRecord* supplementaryOf(const NPUTask& task) const;
  // One 4-byte RMEM word.
  StatusCode writeRmemWord(uint64_t address, uint32_t word, int handle);
  // Writes the segments that target a core of the placement (or only `only`), in list order.
  StatusCode writeSegments(const std::vector<NPUBinarySegment>& segments, int handle, const CoreId* only = nullptr);
  // Writes `size` zero bytes, chunk by chunk from a cleared host buffer of at most the staging
  // buffer's size.
  StatusCode writeZeros(uint64_t address, uint64_t size, int handle);
  // The time-out path: the optional debugging sleep, one reset request, Acc_NPUTimeout.
  StatusCode handleTimeout(CoreId firstTimedOut);
  // The sleep of the dump delay, the early latency and the debugging switch.
  void sleepNs(uint64_t ns);
  // The early-latency sleep, ending no later than `ns` from now.
  void sleepEarly(uint64_t ns);

  AttachedModel* mModel;
  AcceleratorImpl* mAccImpl;
  Driver* mDriver;
  DeviceClock& mClock;
  SysCalls& mSys;
  CoreMode mCoreMode;
  std::vector<CoreId> mCores;
  CoreId mCoreId;
  std::vector<CoreTask> mCoreTasks;
  std::vector<StatusCode> mCoreTaskStatus;  // per op, OK when its CoreTask is complete
  StatusCode mInitStatus = StatusCode::OK;  // a placement without the own core fails every task

  std::mutex mRunMutex;
  // The slot and op whose activation offset the RMEM words hold; guarded by mRunMutex.
  int32_t mLastActivationSlot = -1;
  int32_t mLastActivationOp = -1;
  int32_t mLastNPUOpIdx = -1;        // guarded by mRunMutex
  int32_t mLoadedHandle = -1;

  std::mutex mSlotMutex;
  std::condition_variable mSlotCv;
  uint32_t mSlots = 0;  // bit s set while slot s is in use; guarded by mSlotMutex
  int32_t mNumSlots = 1;

  bool mUseCommandQueue = false;
  bool mInterleaved = false;
  DDRDumpSetting mDump;
  void* mRmemWord = nullptr;  // 4-byte host staging word, guarded by mRunMutex
};

}  // namespace norvalis
