#pragma once

// A recording, memcpy-backed Driver for tests: sparse device memory, a register file with
// scripted reads, a claimed-core list, settable results and fault injection. Thread-safe.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "vekton/device/driver.h"

namespace norvalis::testing {

class FakeDriver : public Driver {
 public:
  enum class Op {
    Write,
    Read,
    WriteReg,
    ReadReg,
    Reset,
    AllocHost,
    FreeHost,
    AvailableCores,
    AllocModelMemory,
    Claim,
    Unclaim,
    Post,
    PostCQ,
    Wait,
  };

  struct Call {
    Op op;
    uint64_t base = 0;  // transfers: base; registers: address; host memory: size
    uint64_t offset = 0;
    uint64_t size = 0;
    int handle = 0;
    const void* ptr = nullptr;     // the caller's buffer or host block
    std::vector<uint8_t> payload;  // bytes written (Write, with payload recording on)
    std::vector<CoreId> cores;
    uint64_t value = 0;  // register value, CQ value, wait time-out
  };

  // Decides a transfer's result: a count below `size` moves that many bytes, a negative
  // count moves none; nullopt moves everything.
  using TransferFault = std::function<std::optional<int64_t>(const Call&)>;
  using WaitHook = std::function<bool(CoreId, uint64_t timeoutNs, uint64_t statusRegAddr)>;

  FakeDriver();

  // Configuration.
  void setTransferFault(TransferFault fault);
  // The n-th (0-based) transfer of `op` to `base` returns `result`.
  void failTransfer(Op op, uint64_t base, int64_t result, int nth = 0);
  void setFailHostAllocation(bool fail);
  void setRecordPayloads(bool record);
  void setDescribedCores(std::vector<CoreId> cores);
  void setPageSize(int size);
  void setResetResult(int result);
  void setClaimResult(int result);
  void setUnclaimResult(int result);
  void setPostResult(int result);
  void setModelMemoryResult(int result, int handle);
  void setInterruptMode(bool interrupt);
  // Without a hook the wait returns `setWaitResult` (true by default).
  void setWaitResult(bool done);
  void setWaitHook(WaitHook hook);

  // Device memory (unwritten bytes read as 0) and registers.
  void poke(uint64_t address, const void* data, size_t size);
  std::vector<uint8_t> peek(uint64_t address, size_t size) const;
  void setRegister(uint64_t address, uint32_t value);
  uint32_t registerValue(uint64_t address) const;
  // Values returned by the next reads of `address`, before falling back to its value.
  void scriptRegisterReads(uint64_t address, std::vector<uint32_t> values);

  // The log.
  std::vector<Call> calls() const;
  std::vector<Call> calls(Op op) const;
  size_t count(Op op) const;
  void clearCalls();
  // Host blocks allocated and not yet freed.
  size_t liveHostBlocks() const;
  std::vector<CoreId> claimedCores() const;

  // Driver.
  int getPageSize() override;
  int64_t writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t size, const void* data,
                            int handle) override;
  int64_t readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t size, void* data,
                           int handle) override;
  int writeRegister32(uint64_t address, uint32_t value) override;
  uint32_t readRegister32(uint64_t address) override;
  int resetNPU() override;
  int allocateHostMemory(void** out, uint64_t size) override;
  int freeHostMemory(void* block) override;
  std::vector<CoreId> getAvailableCores(StatusCode& status) override;
  int allocateModelMemory(CoreId core, uint64_t size, int* handle) override;
  int claimCores(const std::vector<CoreId>& cores) override;
  int unclaimCores(const std::vector<CoreId>& cores) override;
  int postInfer(const std::vector<CoreId>& cores) override;
  int postInferCQ(const std::vector<CoreId>& cores, uint32_t value) override;
  bool waitCore(CoreId core, uint64_t timeoutNs, uint64_t statusRegAddr) override;
  bool isInterruptMode() override;

 private:
  static constexpr uint64_t kPage = 4096;
  std::optional<int64_t> faultFor(const Call& call);
  void pokeLocked(uint64_t address, const uint8_t* data, size_t size);
  void peekLocked(uint64_t address, uint8_t* out, size_t size) const;

  mutable std::mutex mMutex;
  std::vector<Call> mCalls;
  std::map<uint64_t, std::vector<uint8_t>> mPages;
  std::map<uint64_t, uint32_t> mRegisters;
  std::map<uint64_t, std::deque<uint32_t>> mRegisterScripts;
  std::set<const void*> mLiveBlocks;
  std::vector<CoreId> mDescribed;
  std::vector<CoreId> mClaimed;
  TransferFault mFault;
  struct FailRule {
    Op op;
    uint64_t base;
    int64_t result;
    int remaining;  // matching transfers to let through first
  };
  std::vector<FailRule> mFailRules;
  WaitHook mWaitHook;
  bool mFailHostAllocation = false;
  bool mRecordPayloads = true;
  int mPageSize = 4096;
  int mResetResult = 1;
  int mClaimResult = 0;
  int mUnclaimResult = 0;
  int mPostResult = 0;
  int mModelMemoryResult = 0;
  int mModelMemoryHandle = -1;
  bool mInterruptMode = false;
  bool mWaitResult = true;
};

// A fake driver that sets a flag when it is destroyed (the device closed).
class DestructionFlagDriver : public FakeDriver {
 public:
  explicit DestructionFlagDriver(bool* destroyed) : mDestroyed(destroyed) {}
  ~DestructionFlagDriver() override { *mDestroyed = true; }

 private:
  bool* mDestroyed;
};

}  // namespace norvalis::testing
