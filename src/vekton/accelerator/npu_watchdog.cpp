/*
 * Runs the NPU tasks of one placement. Each watchdog holds the core tasks built for its cores, a
 * bitmask of I/O slots and a run lock. execute takes a free slot and, for every step of a task,
 * writes the inputs into device memory at the slot's offset, runs the op through infer and reads
 * the outputs back, with an optional dump of device memory between the run and the read. Several
 * callers may hold different slots at once, but mRunMutex lets only one infer at a time load
 * programs, write RMEM words and start and wait for the cores. A core that times out makes infer
 * ask the accelerator for a reset, and any status other than OK goes to failTask.
 */
#include "vekton/accelerator/npu_watchdog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <new>
#include <span>

#include "basekit/log.h"
#include "basekit/tracer.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/core/thread_start.h"
#include "vekton/device/driver.h"

namespace norvalis {

namespace {

using basekit::ScopedTraceEvent;
using basekit::traceEventTracer;

// A numeric code for log lines and the reset request, made by joining the cluster and core values
// with bitwise OR.
uint32_t coreCode(CoreId id) { return static_cast<uint32_t>(id.cluster) | static_cast<uint32_t>(id.core); }

bool contains(const std::vector<CoreId>& cores, CoreId core) {
  return std::find(cores.begin(), cores.end(), core) != cores.end();
}

bool isBackward(kvf::InferenceScenario scenario) {
  return scenario == kvf::InferenceScenario::BackwardRNN || scenario == kvf::InferenceScenario::BackwardLSTM;
}

// Elapsed steady-clock time; a clock that went back counts as no time.
uint64_t elapsedNs(int64_t from, int64_t to) { return to > from ? static_cast<uint64_t>(to - from) : 0; }

// Whether a transfer's byte count covers `size`.
bool moved(int64_t count, uint64_t size) { return count >= 0 && static_cast<uint64_t>(count) >= size; }

// 90 % of the time in whole 100 ns units.
uint64_t learnedLatency(uint64_t elapsed) { return elapsed / 100 * 90; }

// The lower of the stored and the measured latency; a stored 0 is not learned yet.
uint64_t lowered(uint64_t stored, uint64_t measured) { return stored == 0 || stored > measured ? measured : stored; }

// A host block from the device's host memory, returned when the object ends.
class HostBlock {
 public:
  // When the allocation fails, data() stays null; each caller checks it and returns or logs its
  // own error instead of touching the block.
  HostBlock(AcceleratorImpl& acc, uint64_t size) : mAcc(acc) {
    if (mAcc.allocateHostMemory(&mData, size) != StatusCode::OK) mData = nullptr;
  }
  ~HostBlock() {
    if (mData != nullptr) mAcc.freeHostMemory(mData);
  }
  HostBlock(const HostBlock&) = delete;
  HostBlock& operator=(const HostBlock&) = delete;

  char* data() const { return static_cast<char*>(mData); }

 private:
  AcceleratorImpl& mAcc;
  void* mData = nullptr;
};

// Writes the dump file, readable and writable by its owner only; the messages are those of
// the library's file writer.
void writeDumpFile(const std::string& path, const void* data, size_t size) {
  // O_TRUNC drops any earlier dump at the same path, and O_CLOEXEC keeps the descriptor out of
  // processes started later.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    SPDLOG_ERROR("Failed to open file \"{}\": {}", path, std::strerror(errno));
    return;
  }
  // An existing file keeps its mode under O_CREAT; the dump holds device memory in clear.
  (void)::fchmod(fd, 0600);
  size_t written = 0;
  const char* p = static_cast<const char*>(data);
  // write may store fewer bytes than asked, so the loop resumes at the offset reached; an
  // interrupted call is retried, while any other error or a zero count stops the loop and the
  // short total is logged below.
  while (written < size) {
    const ssize_t n = ::write(fd, p + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  ::close(fd);
  if (written != size) SPDLOG_ERROR("Failed to write binary fully, {} != {}", written, size);
}

}  // namespace

// Builds what a run needs once: the core tasks per op, the dump setting, the start mode and the
// RMEM staging word. Build failures are recorded rather than thrown and come back as a status when
// a task runs.
NPUWatchdog::NPUWatchdog(AttachedModel* model, AcceleratorImpl* accelerator, const std::vector<CoreId>& cores,
                         int32_t index, DeviceClock& clock, SysCalls& sys)
    : mModel(model),
      mAccImpl(accelerator),
      mDriver(&accelerator->getDriver()),
      mClock(clock),
      mSys(sys),
      mCoreMode(model->getModelConfig().getCoreMode()),
      mCores(cores),
      mNumSlots(ioSlotCount(*model)),
      mInterleaved(accelerator->isInterleaved()) {
  // A placement index outside the core list leaves mCoreId unset and records Model_NoTargetCores,
  // which coreTaskOf then returns for every op, so each task on this watchdog fails instead of
  // running.
  if (index >= 0 && static_cast<size_t>(index) < mCores.size()) {
    mCoreId = mCores[static_cast<size_t>(index)];
  } else {
    SPDLOG_ERROR("No core {} in a placement of {} cores", index, mCores.size());
    mInitStatus = StatusCode::Model_NoTargetCores;
  }

  // A negative op count is treated as none. Each op gets one core task and one build status; an op
  // whose build failed keeps that status, and coreTaskOf returns the status instead of the task.
  const int numOps = std::max(mModel->getNumNPUOps(), 0);
  mCoreTasks.resize(static_cast<size_t>(numOps));
  mCoreTaskStatus.assign(static_cast<size_t>(numOps), StatusCode::OK);
  if (mInitStatus == StatusCode::OK) {
    const auto& targets = mModel->getTargetCoreIds();
    for (int op = 0; op < numOps; ++op) {
      StatusCode st = StatusCode::OK;
      mCoreTasks[static_cast<size_t>(op)] =
          mModel->getNPUOpDesc(op).buildCoreTask(mCoreMode, mCores, targets, mCoreId, st);
      mCoreTaskStatus[static_cast<size_t>(op)] = st;
    }
  }

  // The dump stays off when the variable is unset, empty or "0"; any other text goes to
  // parseDumpSetting, which leaves the dump off when the text is malformed.
  const char* dump = mSys.getenv(kDumpEnv);
  if (dump != nullptr && dump[0] != '\0' && std::strcmp(dump, "0") != 0) parseDumpSetting(dump, mDump);

  // The start mode comes from op 0 alone: when this core's RMEM list for that op has a
  // FramebufferCommandQueueFlag entry, infer passes the slot's offset when it starts a run,
  // provided there is more than one slot.
  if (numOps > 0) {
    const auto& rmem = mModel->getNPUOpDesc(0).mRmemAddresses;
    auto it = rmem.find(mCoreId);
    if (it != rmem.end()) {
      mUseCommandQueue = std::any_of(it->second.begin(), it->second.end(), [](const RmemAddress& a) {
        return a.type == kvf::RmemType::FramebufferCommandQueueFlag;
      });
    }
  }

  // A four-byte host word stages every RMEM write. When it cannot be allocated, initRmem fails
  // each run with Driver_FailedToAllocateHostMemory.
  if (mAccImpl->allocateHostMemory(&mRmemWord, 4) != StatusCode::OK) {
    mRmemWord = nullptr;
    SPDLOG_ERROR("Failed to allocate host memory of size, {}", 4);
  }
}

NPUWatchdog::~NPUWatchdog() {
  if (mRmemWord != nullptr) mAccImpl->freeHostMemory(mRmemWord);
}

// Blocks until one of the mNumSlots low bits of mSlots is clear, then takes the lowest clear bit.
// Example: with three slots the mask is 0b111, so mSlots 0b101 gives slot 1 and becomes 0b111, and
// the next caller waits for a release.
int32_t NPUWatchdog::acquireSlot() {
  std::unique_lock<std::mutex> lock(mSlotMutex);
  const uint32_t all = (1u << mNumSlots) - 1;
  mSlotCv.wait(lock, [&] { return (mSlots & all) != all; });
  int32_t slot = 0;
  while (mSlots & (1u << slot)) ++slot;
  mSlots |= 1u << slot;
  return slot;
}

void NPUWatchdog::releaseSlot(int32_t slot) {
  {
    std::lock_guard<std::mutex> lock(mSlotMutex);
    mSlots &= ~(1u << slot);
  }
  // The lock is released before notifying; one waiter is enough because only one bit was freed.
  mSlotCv.notify_one();
}

// The slot is held for every step of the task, so the device regions at that slot's offset stay
// this task's until the last step's outputs have been read.
StatusCode NPUWatchdog::execute(NPUTask& task) {
  int32_t slot = -1;
  StatusCode status = StatusCode::OK;
  try {
    slot = acquireSlot();
    // Each step writes the inputs, runs, optionally dumps, then reads the outputs. The first stage
    // that fails ends the loop with its status, and a num_steps of 0 or less runs nothing and
    // reports success.
    for (int32_t step = 0; step < task.num_steps && status == StatusCode::OK; ++step) {
      status = dispatchInput(task, step, slot);
      if (status != StatusCode::OK) break;
      status = infer(task, slot);
      if (status != StatusCode::OK) break;
      if (mDump.enabled) {
        dumpDDRBin(mDump.interleaved, mDump.delayMs,
                   mDump.dir + "bundle_" + std::to_string(task.npu_op_idx) + "_" + std::to_string(step) + ".bin");
      }
      status = retrieveOutput(task, step, slot);
    }
  } catch (const std::exception& e) {
    // Memory (the device's host copy, a staging list, a file name) that cannot be had
    // fails the task; the slot goes back and the waiting caller gets BadAlloc.
    status = threadFailureStatus(e);
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
      VEKTON_QUIETLY(SPDLOG_ERROR("Out of memory while running NPU op {}", task.npu_op_idx));
    } else {
      VEKTON_QUIETLY(SPDLOG_ERROR("Could not run NPU op {}: {}", task.npu_op_idx, e.what()));
    }
  } catch (...) {
    status = StatusCode::InternalError;
  }
  // The slot goes back into the mask before the promise is fulfilled or failed, so it is already
  // free when a waiter on the result wakes.
  if (slot >= 0) releaseSlot(slot);
  if (status == StatusCode::OK) {
    try {
      task.result.set_value(true);
    } catch (...) {
      // A task without a promise state (moved from) or with its result already set.
    }
  } else {
    failTask(task, status);
  }
  return status;
}

// The init failure is checked before the op index, so a watchdog without its core reports
// Model_NoTargetCores for every op.
const CoreTask* NPUWatchdog::coreTaskOf(int32_t op, StatusCode& status) const {
  if (mInitStatus != StatusCode::OK) {
    status = mInitStatus;
    return nullptr;
  }
  if (op < 0 || static_cast<size_t>(op) >= mCoreTasks.size()) {
    SPDLOG_ERROR("Invalid NPU op index {} ({} ops)", op, mCoreTasks.size());
    status = StatusCode::Model_BrokenKVF;
    return nullptr;
  }
  status = mCoreTaskStatus[static_cast<size_t>(op)];
  return status == StatusCode::OK ? &mCoreTasks[static_cast<size_t>(op)] : nullptr;
}

// Offsets are kept per op and per I/O slot in the model; an op or slot outside those lists is
// reported as a broken model file.
StatusCode NPUWatchdog::slotOffsetOf(int32_t op, int32_t slot, uint64_t& offset) const {
  const auto& offsets = mModel->getSlotOffsets();
  if (op < 0 || static_cast<size_t>(op) >= offsets.size() || slot < 0 ||
      static_cast<size_t>(slot) >= offsets[static_cast<size_t>(op)].size()) {
    SPDLOG_ERROR("NPU op {} has no offset for I/O slot {}", op, slot);
    return StatusCode::Model_BrokenKVF;
  }
  offset = offsets[static_cast<size_t>(op)][static_cast<size_t>(slot)];
  return StatusCode::OK;
}

namespace {

// The device address of buffer `i` of record `e`, checked against the address lists.
bool addressOf(const std::vector<std::vector<uint64_t>>& lists, size_t e, size_t i, const char* what,
               uint64_t& address) {
  if (e >= lists.size() || i >= lists[e].size()) {
    SPDLOG_ERROR("No device address for buffer {} of {} {}", i, what, e);
    return false;
  }
  address = lists[e][i];
  return true;
}

}  // namespace

// Gathers what one step of one op needs: the core task, the slot's base offset, the op descriptor,
// the step count (at least 1) and the chunk position. Backward scenarios take the chunks from the
// end: with 4 steps, step 0 uses position 3 and step 3 uses position 0.
StatusCode NPUWatchdog::planStep(const NPUTask& task, int32_t step, int32_t slot, StepPlan& plan) const {
  StatusCode status = StatusCode::OK;
  if ((plan.coreTask = coreTaskOf(task.npu_op_idx, status)) == nullptr) return status;
  if ((status = slotOffsetOf(task.npu_op_idx, slot, plan.slotOffset)) != StatusCode::OK) return status;
  plan.desc = &mModel->getNPUOpDesc(task.npu_op_idx);
  plan.steps = static_cast<uint64_t>(std::max(task.num_steps, 1));
  plan.pos = isBackward(plan.desc->mBundle->getInferenceScenario()) ? plan.steps - 1 - static_cast<uint64_t>(step)
                                                                    : static_cast<uint64_t>(step);
  plan.handle = mModel->getMemoryHandle(mCoreId);
  return StatusCode::OK;
}

StatusCode NPUWatchdog::dispatchInput(NPUTask& task, int32_t step, int32_t slot) {
  // Supplementary tasks write no inputs here; infer writes their program patch and RMEM arguments.
  if (task.is_supplementary) return StatusCode::OK;
  ScopedTraceEvent trace(traceEventTracer, "copy to npu");

  StepPlan plan;
  if (const StatusCode status = planStep(task, step, slot, plan); status != StatusCode::OK) return status;
  const auto& records = plan.desc->mBundle->getInputs();
  const bool interleaved = mInterleaved && plan.desc->mInputInterleaved;
  const uint64_t pos = plan.pos, steps = plan.steps;

  for (size_t e = 0; e < task.inputs.size(); ++e) {
    if (e >= records.size()) {
      SPDLOG_ERROR("The NPU op has {} inputs, the task {}", records.size(), task.inputs.size());
      return StatusCode::Model_BrokenKVF;
    }
    const kvf::IoType type = records[e].io_type;
    for (size_t i = 0; i < task.inputs[e].size(); ++i) {
      const Buffer& buffer = task.inputs[e][i];
      const void* data = buffer.data;
      uint64_t size = buffer.size;
      std::optional<HostBlock> block;
      switch (type) {
        case kvf::IoType::Normal:
          // Each step gets one equal chunk of the buffer. Example: 4096 bytes over 4 steps gives
          // 1024 bytes per chunk; position 2 first copies bytes 2048 to 3071 into a host block,
          // while position 0 is written straight from the start of the buffer. A remainder left by
          // an uneven split is never sent.
          size = buffer.size / steps;
          if (pos > 0) {
            block.emplace(*mAccImpl, size);
            if (block->data() == nullptr) return StatusCode::Driver_FailedToAllocateHostMemory;
            std::memcpy(block->data(), buffer.data + pos * size, size);
            data = block->data();
          }
          break;
        case kvf::IoType::Cell:
        case kvf::IoType::Hidden:
          // Cell and hidden state are written once, at step 0; for later steps retrieveOutput
          // writes the previous step's output to the input address of the same record.
          if (step != 0) continue;
          break;
        // A sequential input is sent whole at every step.
        case kvf::IoType::SequentialNormal:
          break;
        // Data already in device memory is not copied.
        case kvf::IoType::InNPU:
          continue;
        default:
          SPDLOG_ERROR("Invalid IOType {}", static_cast<int>(type));
          return StatusCode::Model_BrokenKVF;
      }
      uint64_t address = 0;
      if (!addressOf(plan.coreTask->inputAddresses, e, i, "input", address)) return StatusCode::Model_BrokenKVF;
      // The target is the core task's input address plus the slot's base offset, so tasks in
      // different slots do not overwrite each other's inputs.
      const int64_t written =
          mDriver->writeMemoryBufferInterleaved(plan.slotOffset + address, 0, size, data, interleaved, plan.handle);
      if (!moved(written, size)) return StatusCode::Driver_FailedToWriteMemoryBuffer;
    }
  }
  return StatusCode::OK;
}

StatusCode NPUWatchdog::retrieveOutput(NPUTask& task, int32_t step, int32_t slot) {
  // The trace event starts before the supplementary check, so a supplementary task still records
  // an empty copy from the device.
  ScopedTraceEvent trace(traceEventTracer, "copy from npu");
  if (task.is_supplementary) return StatusCode::OK;

  StepPlan plan;
  if (const StatusCode status = planStep(task, step, slot, plan); status != StatusCode::OK) return status;
  const auto& records = plan.desc->mBundle->getOutputs();
  const bool interleaved = mInterleaved && plan.desc->mOutputInterleaved;
  const uint64_t pos = plan.pos, steps = plan.steps;
  // Decides whether cell and hidden state are written back: with num_steps 3, steps 0 and 1 write
  // back and step 2 does not.
  const bool lastStep = step >= task.num_steps - 1;

  for (size_t e = 0; e < task.outputs.size(); ++e) {
    if (e >= records.size()) {
      SPDLOG_ERROR("The NPU op has {} outputs, the task {}", records.size(), task.outputs.size());
      return StatusCode::Model_BrokenKVF;
    }
    const kvf::IoType type = records[e].io_type;
    for (size_t i = 0; i < task.outputs[e].size(); ++i) {
      const Buffer& buffer = task.outputs[e][i];
      uint64_t size = buffer.size;
      void* target = buffer.data;
      std::optional<HostBlock> block;
      bool writeBack = false;
      switch (type) {
        case kvf::IoType::Normal:
        case kvf::IoType::SequentialNormal:
          break;
        case kvf::IoType::Cell:
        case kvf::IoType::Hidden:
          // Except after the last step, the state just read is written back to the record's input
          // address, ready for the next step.
          writeBack = !lastStep;
          break;
        case kvf::IoType::TotalHidden:
          // Each step's output fills its own chunk of the buffer. Example: 3072 bytes over 3 steps
          // gives 1024 bytes; at position 2 the chunk is read into a host block and copied to
          // offset 2048, while at position 0 it is read straight into the start of the buffer.
          size = buffer.size / steps;
          if (pos > 0) {
            block.emplace(*mAccImpl, size);
            if (block->data() == nullptr) return StatusCode::Driver_FailedToAllocateHostMemory;
            target = block->data();
          }
          break;
        case kvf::IoType::InNPU:
          continue;
        default:
          SPDLOG_ERROR("Invalid IOType {}", static_cast<int>(type));
          return StatusCode::Model_BrokenKVF;
      }
      uint64_t address = 0;
      if (!addressOf(plan.coreTask->outputAddresses, e, i, "output", address)) return StatusCode::Model_BrokenKVF;
      const int64_t got =
          mDriver->readMemoryBufferInterleaved(plan.slotOffset + address, 0, size, target, interleaved, plan.handle);
      if (!moved(got, size)) return StatusCode::Driver_FailedToReadMemoryBuffer;
      // The chunk read into the host block is copied to its place in the caller's buffer; the
      // block is freed at the end of the iteration.
      if (block) std::memcpy(buffer.data + pos * size, block->data(), size);
      if (writeBack) {
        uint64_t inputAddress = 0;
        if (!addressOf(plan.coreTask->inputAddresses, e, i, "input", inputAddress)) return StatusCode::Model_BrokenKVF;
        const int64_t written =
            mDriver->writeMemoryBufferInterleaved(inputAddress, 0, size, buffer.data, interleaved, plan.handle);
        if (!moved(written, size)) {
          return StatusCode::Driver_FailedToWriteMemoryBuffer;
        }
      }
    }
  }
  return StatusCode::OK;
}

// Writes program segments to device memory: with `only`, just the segments of that core, otherwise
// those of any core in this placement. A segment with no data but a nonzero size is cleared to
// zeros instead.
StatusCode NPUWatchdog::writeSegments(const std::vector<NPUBinarySegment>& segments, int handle,
                                      const CoreId* only) {
  for (const NPUBinarySegment& seg : segments) {
    if (only != nullptr ? seg.core != *only : !contains(mCores, seg.core)) continue;
    if (seg.data == nullptr && seg.size > 0) {
      const StatusCode status = writeZeros(seg.address, seg.size, handle);
      if (status != StatusCode::OK) return status;
      continue;
    }
    const int64_t written = mDriver->writeMemoryBufferInterleaved(seg.address, 0, seg.size, seg.data, mInterleaved, handle);
    if (!moved(written, seg.size)) return StatusCode::Driver_FailedToWriteMemoryBuffer;
  }
  return StatusCode::OK;
}

StatusCode NPUWatchdog::writeZeros(uint64_t address, uint64_t size, int handle) {
  // The zeros come from one host buffer no larger than the staging size, reused for every chunk.
  // Example: clearing 2.5 times the staging size writes two full chunks, then half a chunk, each
  // at offset `done` from the same address.
  const uint64_t chunk = std::min(AcceleratorImpl::kStagingBufferSize, size);
  void* zeros = nullptr;
  const StatusCode allocated = mAccImpl->allocateHostMemory(&zeros, chunk);
  if (allocated != StatusCode::OK) return allocated;
  std::memset(zeros, 0, chunk);
  StatusCode status = StatusCode::OK;
  for (uint64_t done = 0; done < size; done += chunk) {
    const uint64_t len = std::min(chunk, size - done);
    if (!moved(mDriver->writeMemoryBufferInterleaved(address, done, len, zeros, mInterleaved, handle), len)) {
      status = StatusCode::Driver_FailedToWriteMemoryBuffer;
      break;
    }
  }
  // The zero buffer is freed on success and on failure.
  mAccImpl->freeHostMemory(zeros);
  return status;
}

// Supplementary records are kept per op; the task's op index and supplementary index pick one, and
// an index out of range gives null, which callers turn into Model_InvalidSupplementary.
const SupplementaryRecord* NPUWatchdog::supplementaryOf(const NPUTask& task) const {
  const auto& records = mModel->getSupplementaryRecords();
  const int32_t op = task.npu_op_idx;
  const int32_t idx = task.supplementary_idx;
  if (op < 0 || static_cast<size_t>(op) >= records.size() || idx < 0 ||
      static_cast<size_t>(idx) >= records[static_cast<size_t>(op)].size()) {
    SPDLOG_ERROR("NPU op {} has no supplementary record {}", op, idx);
    return nullptr;
  }
  return &records[static_cast<size_t>(op)][static_cast<size_t>(idx)];
}

// A supplementary run overwrites the op's program with the record's patch segments; after the run,
// infer writes the restore segments back.
StatusCode NPUWatchdog::copyNPUBinary(NPUTask& task) {
  const SupplementaryRecord* record = supplementaryOf(task);
  if (record == nullptr) return StatusCode::Model_InvalidSupplementary;
  return writeSegments(record->patch, mModel->getMemoryHandle(mCoreId));
}

// All RMEM writes share mRmemWord; calls made from infer hold mRunMutex, so two runs never fill
// the word at once.
StatusCode NPUWatchdog::writeRmemWord(uint64_t address, uint32_t word, int handle) {
  std::memcpy(mRmemWord, &word, sizeof(word));
  const int64_t written = mDriver->writeMemoryBufferInterleaved(address, 0, 4, mRmemWord, mInterleaved, handle);
  // Only a full four-byte write counts; a short or negative count fails.
  if (written != 4) {
    SPDLOG_ERROR("Failed to write RMEM: (nwritten={}) != {}", written, 4);
    return StatusCode::Driver_FailedToWriteMemoryBuffer;
  }
  return StatusCode::OK;
}

// Fills the RMEM words of every core in the placement. A supplementary task writes only the types
// its record lists; a normal task writes each entry according to its type, taking values from the
// sequence-length info by the entry's position in the core's list.
StatusCode NPUWatchdog::initRmem(NPUTask& task, int32_t slot) {
  ScopedTraceEvent trace(traceEventTracer, "init rmem");
  StatusCode status = StatusCode::OK;
  if (coreTaskOf(task.npu_op_idx, status) == nullptr) return status;
  if (mRmemWord == nullptr) return StatusCode::Driver_FailedToAllocateHostMemory;
  const SupplementaryRecord* record = nullptr;
  if (task.is_supplementary && (record = supplementaryOf(task)) == nullptr) {
    return StatusCode::Model_InvalidSupplementary;
  }

  const NPUOpDesc& desc = mModel->getNPUOpDesc(task.npu_op_idx);
  const int handle = mModel->getMemoryHandle(mCoreId);
  const auto& values = task.seq_len_info.rmemValues;
  auto listOf = [&](CoreId core) -> std::span<const RmemAddress> {
    auto it = desc.mRmemAddresses.find(core);
    if (it == desc.mRmemAddresses.end()) return {};
    return it->second;
  };
  // The activation offset is skipped when the last recorded normal run on this watchdog used the
  // same slot and op, because those words already hold that offset.
  const bool sameActivation = slot == mLastActivationSlot && task.npu_op_idx == mLastActivationOp;
  bool activationWritten = false;

  for (CoreId core : mCores) {
    const auto& entries = listOf(core);
    for (size_t j = 0; j < entries.size(); ++j) {
      const RmemAddress& entry = entries[j];
      const auto typeValue = static_cast<uint32_t>(entry.type);
      if (record != nullptr) {
        // Types the record does not name are left as they are. Example: a record listing types A
        // then B writes rmem_args[0] to A's address and rmem_args[1] to B's.
        auto k = std::find(record->rmem_types.begin(), record->rmem_types.end(), entry.type);
        if (k == record->rmem_types.end()) continue;
        const auto pos = static_cast<size_t>(k - record->rmem_types.begin());
        if (pos >= task.rmem_args.size()) {
          SPDLOG_ERROR("Failed to write RMEM: no argument {} for RmemType 0x{:x} ({} arguments)", pos, typeValue,
                       task.rmem_args.size());
          return StatusCode::Model_InvalidRmemType;
        }
        // Noted so that the remembered activation slot is cleared at the end, which makes the next
        // normal run write its own offset again.
        if (entry.type == kvf::RmemType::DramActivationOffset) activationWritten = true;
        if ((status = writeRmemWord(entry.address, static_cast<uint32_t>(task.rmem_args[pos]), handle)) !=
            StatusCode::OK) {
          return status;
        }
        continue;
      }
      switch (entry.type) {
        case kvf::RmemType::SequenceLength:
        case kvf::RmemType::CacheSize:
        case kvf::RmemType::CacheWindowSize:
          // Values line up with the core's RMEM list: rmemValues[j] belongs to entry j, whatever
          // that entry's type.
          if (j >= values.size()) {
            SPDLOG_ERROR("Failed to write RMEM: no value at position {} for RmemType 0x{:x} ({} values)", j,
                         typeValue, values.size());
            return StatusCode::Model_InvalidRmemType;
          }
          if ((status = writeRmemWord(entry.address, static_cast<uint32_t>(values[j]), handle)) != StatusCode::OK) {
            return status;
          }
          break;
        case kvf::RmemType::DramActivationOffset: {
          if (sameActivation) break;
          uint64_t offset = 0;
          if ((status = slotOffsetOf(task.npu_op_idx, slot, offset)) != StatusCode::OK) return status;
          const auto word = static_cast<uint32_t>(offset);
          if (core.core != Core::GlobalCore) {
            if ((status = writeRmemWord(entry.address, word, handle)) != StatusCode::OK) return status;
            break;
          }
          // The offset of a global core goes to every target core of its cluster.
          for (CoreId target : mModel->getTargetCoreIds()) {
            if (target.cluster != core.cluster) continue;
            const auto& own = listOf(target);
            // Each target core of the cluster must list its activation entry at the same position
            // j as the global core, otherwise the model is reported as broken.
            if (j >= own.size()) {
              SPDLOG_ERROR("[0x{:x}] No RMEM address at position {} ({} addresses)", coreCode(target), j,
                           own.size());
              return StatusCode::Model_BrokenKVF;
            }
            if ((status = writeRmemWord(own[j].address, word, handle)) != StatusCode::OK) return status;
          }
          break;
        }
        // A normal task writes none of these types; only a supplementary record that lists them
        // sets them.
        case kvf::RmemType::CacheTailStart:
        case kvf::RmemType::CacheTailSize:
        case kvf::RmemType::CacheTailMask:
        case kvf::RmemType::CacheMoveSrc:
        case kvf::RmemType::CacheMoveDst:
        case kvf::RmemType::CacheMoveSize:
        case kvf::RmemType::CacheClearStart:
        case kvf::RmemType::CacheClearSize:
        case kvf::RmemType::FramebufferCommandQueueFlag:
          break;
        default:
          SPDLOG_ERROR("Failed to write RMEM: Invalid RmemType, 0x{:x}", typeValue);
          return StatusCode::Model_InvalidRmemType;
      }
    }
  }
  // A normal run remembers its slot and op for the skip above. A supplementary run that rewrote
  // the activation offset clears what was remembered; one that did not leaves it unchanged.
  if (record == nullptr) {
    mLastActivationSlot = slot;
    mLastActivationOp = task.npu_op_idx;
  } else if (activationWritten) {
    mLastActivationSlot = -1;
    mLastActivationOp = -1;
  }
  return StatusCode::OK;
}

void NPUWatchdog::sleepNs(uint64_t ns) {
  // The clock's sleep resumes after interruptions; it takes a signed count.
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // A wait longer than the signed range is capped instead of wrapping to a negative count.
  mClock.sleepNs(static_cast<int64_t>(std::min(ns, kMax)));
}

void NPUWatchdog::sleepEarly(uint64_t ns) {
  // A sleep ends up to the thread's timer slack late (50 us by default; the runtime's own
  // threads use 1 us). Shortened by the slack, it never ends after the expected completion;
  // one no longer than the slack is skipped and the poll that follows waits instead.
  const int64_t slack = std::max<int64_t>(mClock.timerSlackNs(), 0);
  // Example: with a slack of 50,000 ns, an expected 300,000 ns sleeps 250,000 ns, while an
  // expected 40,000 ns does not sleep at all.
  if (ns > static_cast<uint64_t>(slack)) sleepNs(ns - static_cast<uint64_t>(slack));
}

// Only the first core that timed out is named in the reset request. When the sleep-on-timeout
// variable is set, the thread first sleeps a fixed time before any reset is requested.
StatusCode NPUWatchdog::handleTimeout(CoreId firstTimedOut) {
  if (mSys.getenv(kSleepOnTimeoutEnv) != nullptr) sleepNs(kSleepOnTimeoutNs);
  mAccImpl->requestReset(static_cast<int>(coreCode(firstTimedOut)));
  return StatusCode::Acc_NPUTimeout;
}

StatusCode NPUWatchdog::infer(NPUTask& task, int32_t slot) {
  // One run at a time per watchdog: slots let several tasks stage data, but the cores, the record
  // of the last loaded op and the RMEM staging word are shared.
  std::lock_guard<std::mutex> lock(mRunMutex);
  const int32_t op = task.npu_op_idx;
  StatusCode status = StatusCode::OK;
  const CoreTask* coreTask = coreTaskOf(op, status);
  if (coreTask == nullptr) return status;
  uint64_t slotOffset = 0;
  if ((status = slotOffsetOf(op, slot, slotOffset)) != StatusCode::OK) return status;
  const auto& binBuffers = mModel->getNPUBinBuffers();
  // coreTaskOf has already checked op against the core tasks; this checks it against the separate
  // program list.
  if (static_cast<size_t>(op) >= binBuffers.size()) {
    SPDLOG_ERROR("NPU op {} has no program ({} programs)", op, binBuffers.size());
    return StatusCode::Model_BrokenKVF;
  }
  const NPUBinaryBuffer& bin = binBuffers[static_cast<size_t>(op)];
  const int handle = mModel->getMemoryHandle(mCoreId);

  // 1. The program.
  if (task.is_supplementary) {
    ScopedTraceEvent trace(traceEventTracer, "copy npu binary");
    if ((status = copyNPUBinary(task)) != StatusCode::OK) return status;
  } else if (bin.load_mode != NPUBinaryBuffer::Resident && !(op == mLastNPUOpIdx && handle == mLoadedHandle)) {
    switch (bin.load_mode) {
      case NPUBinaryBuffer::ImemInitLoader: {
        ScopedTraceEvent trace(traceEventTracer, "init imem");
        // Only the first segment meant for a core of this placement is written. The cores are then
        // started to run it, and each is waited for with the default time-out before the task's
        // own run begins.
        auto seg = std::find_if(bin.segments.begin(), bin.segments.end(),
                                [&](const NPUBinarySegment& s) { return contains(mCores, s.core); });
        if (seg == bin.segments.end()) {
          SPDLOG_ERROR("No IMEM_INIT found");
          return StatusCode::Acc_NoIMemInitFound;
        }
        if ((status = writeSegments({*seg}, handle)) != StatusCode::OK) return status;
        mDriver->postInfer(mCores);
        std::optional<CoreId> timedOut;
        for (size_t c = 0; c < mCores.size(); ++c) {
          if (!mDriver->waitCore(mCores[c], kDefaultTimeoutNs, coreTask->statusRegisters[c])) {
            SPDLOG_ERROR("[{:x}] Timeout occurred while init imem...", coreCode(mCores[c]));
            // Every core is still waited for, so all time-outs are logged; the first one is the
            // core named in the reset request.
            if (!timedOut) timedOut = mCores[c];
          }
        }
        if (timedOut) return handleTimeout(*timedOut);
        break;
      }
      case NPUBinaryBuffer::ProgramSections:
      // Every segment meant for a core of this placement is written.
      case NPUBinaryBuffer::ImemInitStart: {
        ScopedTraceEvent trace(traceEventTracer, "copy npu binary");
        if ((status = writeSegments(bin.segments, handle)) != StatusCode::OK) return status;
        break;
      }
      default:
        SPDLOG_ERROR("Invalid NPU program load mode {}", bin.load_mode);
        return StatusCode::Model_BrokenKVF;
    }
  }
  // 2.
  mLastNPUOpIdx = op;

  // 3. The RMEM words.
  if ((status = initRmem(task, slot)) != StatusCode::OK) return status;

  // 4. Start the cores.
  traceEventTracer.addEvent("", "run npu", 'B');
  // With several I/O slots and a command-queue flag in the RMEM layout, the start carries the
  // slot's offset truncated to 32 bits; otherwise the cores are started without it.
  if (mNumSlots > 1 && mUseCommandQueue) {
    mDriver->postInferCQ(mCores, static_cast<uint32_t>(slotOffset));
  } else {
    mDriver->postInfer(mCores);
  }

  // 5. The time-out.
  const uint64_t learnedFinish = mModel->getFinishLatency(op);
  // Once a finish latency is learned, the time-out is ten times it, saturating instead of
  // overflowing and never below kMinTimeoutNs; before that it is kDefaultTimeoutNs. Example: a
  // learned 2,000,000 ns gives 20,000,000 ns unless the minimum is higher.
  uint64_t timeout = kDefaultTimeoutNs;
  if (learnedFinish > 0) {
    timeout = learnedFinish > std::numeric_limits<uint64_t>::max() / 10 ? std::numeric_limits<uint64_t>::max()
                                                                         : learnedFinish * 10;
    timeout = std::max(timeout, kMinTimeoutNs);
  }
  const int64_t t0 = mClock.nowNs();

  // 6. In polling mode, sleep until the run is expected to be nearly done.
  const bool interrupt = mDriver->isInterruptMode();
  if (!interrupt) {
    // In polling mode the learned early latency lets the thread sleep through most of the run
    // before waiting; in interrupt mode it never sleeps here.
    const uint64_t early = mModel->getEarlyLatency(op);
    if (early > 0) sleepEarly(early);
  }

  // 7. Wait for every core.
  traceEventTracer.addEvent("", "wait core", 'B');
  std::optional<CoreId> timedOut;
  for (size_t c = 0; c < mCores.size(); ++c) {
    if (!mDriver->waitCore(mCores[c], timeout, coreTask->statusRegisters[c])) {
      SPDLOG_ERROR("[{:x}] Timeout occurred", coreCode(mCores[c]));
      if (!timedOut) timedOut = mCores[c];
    }
  }
  const int64_t t1 = mClock.nowNs();
  traceEventTracer.addEvent("", "wait core", 'E');
  traceEventTracer.addEvent("", "run npu", 'E');

  // 8, 9. Learn, or report the time-out.
  if (timedOut) return handleTimeout(*timedOut);
  const int64_t t2 = mClock.nowNs();
  // Latencies are learned only in polling mode and from normal runs, and they only go down.
  // Example: a run measured at 1,234,567 ns gives 12,345 whole units times 90, so 1,111,050 ns,
  // stored only if nothing is stored yet or the stored value is higher. Early uses t0 to t1;
  // finish uses t0 to t2, a later clock reading.
  if (!interrupt && !task.is_supplementary) {
    const uint64_t early = lowered(mModel->getEarlyLatency(op), learnedLatency(elapsedNs(t0, t1)));
    const uint64_t finish = lowered(mModel->getFinishLatency(op), learnedLatency(elapsedNs(t0, t2)));
    mModel->setLatency(op, early, finish);
  }

  // 10. Put the normal program back after a supplementary run.
  if (task.is_supplementary) {
    ScopedTraceEvent trace(traceEventTracer, "copy npu binary");
    const auto& restore = mModel->getRestoreSegments();
    // Restore segments are kept per op. Each core has its segments written separately, and an op
    // beyond the restore list writes nothing.
    if (static_cast<size_t>(op) < restore.size()) {
      for (CoreId core : mCores) {
        if ((status = writeSegments(restore[static_cast<size_t>(op)], handle, &core)) != StatusCode::OK) {
          SPDLOG_ERROR("Failed to re-upload IMEM");
          return status;
        }
      }
    }
  }
  return StatusCode::OK;
}

// Expects at least three characters: the first selects interleaved reading when it is 'O', the
// second is not read, the text from the third up to the first ';' is the delay in milliseconds,
// and the rest is the directory. Example: "xy250;dumps" turns the dump on without interleaving,
// with a 250 ms delay and directory "dumps/".
bool NPUWatchdog::parseDumpSetting(const char* value, DDRDumpSetting& out) {
  out = DDRDumpSetting{};
  if (value == nullptr) return true;
  const std::string text(value);
  if (text.empty() || text == "0") return true;
  auto invalid = [&](const char* why) {
    SPDLOG_ERROR("Invalid {} \"{}\": {}; the device memory dump is off", kDumpEnv, text, why);
    return false;
  };
  if (text.size() < 3) return invalid("shorter than three characters");
  const size_t semi = text.find(';', 2);
  if (semi == std::string::npos) return invalid("no ';' after the delay");
  const std::string delay = text.substr(2, semi - 2);
  if (delay.size() > kMaxDumpDelayChars) return invalid("delay text too long");
  std::string dir = text.substr(semi + 1);
  if (dir.empty()) return invalid("no directory");

  // A decimal integer after optional blanks and a sign; no digits read as 0.
  size_t p = 0;
  while (p < delay.size() && std::isspace(static_cast<unsigned char>(delay[p]))) ++p;
  bool negative = false;
  if (p < delay.size() && (delay[p] == '+' || delay[p] == '-')) negative = delay[p++] == '-';
  // Parsing stops at the first non-digit, so "12ms" reads as 12 and "ms" as 0. A value above the
  // int32 maximum is refused before it can overflow; a negative delay is kept, and dumpDDRBin
  // sleeps only for a positive one.
  int64_t ms = 0;
  for (; p < delay.size() && delay[p] >= '0' && delay[p] <= '9'; ++p) {
    ms = ms * 10 + (delay[p] - '0');
    if (ms > std::numeric_limits<int32_t>::max()) return invalid("delay out of range");
  }
  if (negative) ms = -ms;

  // The trailing slash lets execute append the file name directly.
  if (dir.back() != '/') dir += '/';
  out.enabled = true;
  out.interleaved = text[0] == 'O';
  out.delayMs = static_cast<int32_t>(ms);
  out.dir = std::move(dir);
  return true;
}

// Dumps the device memory span the model uses for this placement: from the lowest input target
// address to the highest end of a section binary. Only designations for the first core of the
// placement count, or any core of its cluster in Multi mode.
void NPUWatchdog::dumpDDRBin(bool interleaved, int32_t delayMs, const std::string& path) {
  if (delayMs > 0) sleepNs(static_cast<uint64_t>(delayMs) * 1'000'000ULL);
  if (mCores.empty()) return;
  const CoreId ref = mCores.front();
  const bool multi = mCoreMode == CoreMode::Multi;
  auto matches = [&](const kvf::SectionDesignation& d) {
    const CoreId c = d.designatedCore();
    return c.cluster == ref.cluster && (multi || c.core == ref.core);
  };

  // base starts at the largest value, and haveBase separates a found address from that starting
  // value.
  uint64_t base = ~uint64_t{0};
  bool haveBase = false;
  uint64_t end = 0;
  for (const kvf::Bundle& bundle : mModel->getKvfModel().getBundles()) {
    for (const kvf::Input& input : bundle.getInputs()) {
      for (const auto& d : input.targets) {
        if (matches(d) && d.address <= base) {
          base = d.address;
          haveBase = true;
        }
      }
    }
    for (const kvf::SectionBinary& binary : bundle.getSectionBinaries()) {
      auto d = std::find_if(binary.targets.begin(), binary.targets.end(), matches);
      // Only the first matching target of each section binary counts toward the end of the span.
      if (d != binary.targets.end()) end = std::max(end, d->address + binary.size);
    }
  }
  if (!haveBase || end == 0) {
    SPDLOG_ERROR("dumpDDRBin: Failed to get base_addr or end_addr, (0x{:x}, 0x{:x})", base, end);
    return;
  }
  const uint64_t size = end - base;
  // kMaxDumpSize bounds the host block; a larger span is logged and not dumped.
  if (size > kMaxDumpSize) {
    SPDLOG_ERROR("dumpDDRBin: dump size is too big, {}", size);
    return;
  }
  HostBlock block(*mAccImpl, size);
  if (block.data() == nullptr) {
    SPDLOG_ERROR("Failed to allocate host memory of size, {}", size);
    return;
  }
  const int64_t got = mDriver->readMemoryBufferInterleaved(base, 0, size, block.data(), interleaved,
                                                           mModel->getMemoryHandle(mCoreId));
  if (got < 0 || static_cast<uint64_t>(got) != size) {
    // The block would hold stale host memory: no file.
    SPDLOG_ERROR("dumpDDRBin: Failed to read device memory, {} != {}", got, size);
    return;
  }
  writeDumpFile(path, block.data(), size);
}

}  // namespace norvalis
