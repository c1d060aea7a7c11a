/*
 * FakeDriver stands in for the device driver in memory. Every override takes one mutex, appends a
 * Call to the log, and answers from settings the tests made through the setters. Memory transfers
 * go to a sparse map of 4096-byte pages; fault rules and an optional fault callback can cut a
 * transfer short first. Claims are kept in a list that also filters the available cores. waitCore
 * copies its settings under the lock but runs the wait hook outside it.
 */
#include "support/fake_driver.h"

#include <algorithm>
#include <cstring>

namespace norvalis::testing {

// The default description lists ten cores in cluster-major order: Core0 to Core3 and GlobalCore on
// each of the two clusters.
FakeDriver::FakeDriver() {
  for (Cluster cluster : {Cluster::Cluster0, Cluster::Cluster1}) {
    for (Core core : {Core::Core0, Core::Core1, Core::Core2, Core::Core3, Core::GlobalCore}) {
      mDescribed.push_back({cluster, core});
    }
  }
}

void FakeDriver::setTransferFault(TransferFault fault) {
  std::lock_guard<std::mutex> lock(mMutex);
  mFault = std::move(fault);
}

// `nth` becomes the rule's count of matching transfers to let through. Rules are checked in the
// order they were added.
void FakeDriver::failTransfer(Op op, uint64_t base, int64_t result, int nth) {
  std::lock_guard<std::mutex> lock(mMutex);
  mFailRules.push_back({op, base, result, nth});
}

void FakeDriver::setFailHostAllocation(bool fail) {
  std::lock_guard<std::mutex> lock(mMutex);
  mFailHostAllocation = fail;
}

void FakeDriver::setRecordPayloads(bool record) {
  std::lock_guard<std::mutex> lock(mMutex);
  mRecordPayloads = record;
}

void FakeDriver::setDescribedCores(std::vector<CoreId> cores) {
  std::lock_guard<std::mutex> lock(mMutex);
  mDescribed = std::move(cores);
}

void FakeDriver::setPageSize(int size) {
  std::lock_guard<std::mutex> lock(mMutex);
  mPageSize = size;
}

void FakeDriver::setResetResult(int result) {
  std::lock_guard<std::mutex> lock(mMutex);
  mResetResult = result;
}

void FakeDriver::setClaimResult(int result) {
  std::lock_guard<std::mutex> lock(mMutex);
  mClaimResult = result;
}

void FakeDriver::setUnclaimResult(int result) {
  std::lock_guard<std::mutex> lock(mMutex);
  mUnclaimResult = result;
}

void FakeDriver::setPostResult(int result) {
  std::lock_guard<std::mutex> lock(mMutex);
  mPostResult = result;
}

void FakeDriver::setModelMemoryResult(int result, int handle) {
  std::lock_guard<std::mutex> lock(mMutex);
  mModelMemoryResult = result;
  mModelMemoryHandle = handle;
}

void FakeDriver::setInterruptMode(bool interrupt) {
  std::lock_guard<std::mutex> lock(mMutex);
  mInterruptMode = interrupt;
}

void FakeDriver::setWaitResult(bool done) {
  std::lock_guard<std::mutex> lock(mMutex);
  mWaitResult = done;
}

void FakeDriver::setWaitHook(WaitHook hook) {
  std::lock_guard<std::mutex> lock(mMutex);
  mWaitHook = std::move(hook);
}

// Splits the copy at page boundaries. For example, address 4090 with size 10 copies 6 bytes to
// page 0 at offsets 4090 to 4095, then 4 bytes to page 1 at offset 0. A page is zero-filled on
// first touch, so its unwritten bytes read as 0. The caller must hold mMutex.
void FakeDriver::pokeLocked(uint64_t address, const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size;) {
    const uint64_t a = address + i;
    const size_t n = std::min<size_t>(size - i, kPage - a % kPage);
    auto& page = mPages[a / kPage];
    if (page.empty()) page.assign(kPage, 0);
    std::memcpy(page.data() + a % kPage, data + i, n);
    i += n;
  }
}

// Uses the same page split as pokeLocked, but a missing page is read as zeros and is not created,
// which keeps this method const.
void FakeDriver::peekLocked(uint64_t address, uint8_t* out, size_t size) const {
  for (size_t i = 0; i < size;) {
    const uint64_t a = address + i;
    const size_t n = std::min<size_t>(size - i, kPage - a % kPage);
    auto it = mPages.find(a / kPage);
    if (it == mPages.end()) {
      std::memset(out + i, 0, n);
    } else {
      std::memcpy(out + i, it->second.data() + a % kPage, n);
    }
    i += n;
  }
}

void FakeDriver::poke(uint64_t address, const void* data, size_t size) {
  std::lock_guard<std::mutex> lock(mMutex);
  pokeLocked(address, static_cast<const uint8_t*>(data), size);
}

std::vector<uint8_t> FakeDriver::peek(uint64_t address, size_t size) const {
  std::lock_guard<std::mutex> lock(mMutex);
  std::vector<uint8_t> out(size);
  peekLocked(address, out.data(), size);
  return out;
}

void FakeDriver::setRegister(uint64_t address, uint32_t value) {
  std::lock_guard<std::mutex> lock(mMutex);
  mRegisters[address] = value;
}

// An unset register reads as 0. Unlike readRegister32, this neither consumes scripted values nor
// logs a call.
uint32_t FakeDriver::registerValue(uint64_t address) const {
  std::lock_guard<std::mutex> lock(mMutex);
  auto it = mRegisters.find(address);
  return it == mRegisters.end() ? 0 : it->second;
}

void FakeDriver::scriptRegisterReads(uint64_t address, std::vector<uint32_t> values) {
  std::lock_guard<std::mutex> lock(mMutex);
  // Values are appended to any queue still pending for the address, so repeated scripts extend it
  // rather than replace it.
  auto& q = mRegisterScripts[address];
  q.insert(q.end(), values.begin(), values.end());
}

std::vector<FakeDriver::Call> FakeDriver::calls() const {
  std::lock_guard<std::mutex> lock(mMutex);
  // Returns a copy, so the caller can inspect it while other threads keep calling the driver.
  return mCalls;
}

std::vector<FakeDriver::Call> FakeDriver::calls(Op op) const {
  std::lock_guard<std::mutex> lock(mMutex);
  std::vector<Call> out;
  for (const auto& c : mCalls) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

size_t FakeDriver::count(Op op) const {
  std::lock_guard<std::mutex> lock(mMutex);
  return static_cast<size_t>(
      std::count_if(mCalls.begin(), mCalls.end(), [op](const Call& c) { return c.op == op; }));
}

void FakeDriver::clearCalls() {
  std::lock_guard<std::mutex> lock(mMutex);
  mCalls.clear();
}

size_t FakeDriver::liveHostBlocks() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mLiveBlocks.size();
}

std::vector<CoreId> FakeDriver::claimedCores() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mClaimed;
}

// A matching rule with `remaining` of 0 fires and becomes -1, so it is spent. A rule not yet due
// only counts down and the search goes on. With nth 1, the first matching transfer passes (1 to 0)
// and the second gets the result. The callback is consulted only when no rule fires.
std::optional<int64_t> FakeDriver::faultFor(const Call& call) {
  for (auto& rule : mFailRules) {
    if (rule.op != call.op || rule.base != call.base || rule.remaining < 0) continue;
    if (rule.remaining-- == 0) return rule.result;
  }
  if (mFault) return mFault(call);
  return std::nullopt;
}

int FakeDriver::getPageSize() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mPageSize;
}

int64_t FakeDriver::writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t size,
                                      const void* data, int handle) {
  std::lock_guard<std::mutex> lock(mMutex);
  Call call{Op::Write, base, offset, size, handle, data, {}, {}, 0};
  const auto* src = static_cast<const uint8_t*>(data);
  // Payload bytes are copied only while recording is on and the size is non-zero; `ptr` always
  // keeps the caller's buffer.
  if (mRecordPayloads && size > 0) call.payload.assign(src, src + size);
  // The fault is decided before the Call is moved into the log, because faultFor reads the call.
  const std::optional<int64_t> fault = faultFor(call);
  mCalls.push_back(std::move(call));
  uint64_t n = size;
  // A negative result moves no bytes, and a smaller count moves that many. For example, size 100
  // with fault 40 writes 40 bytes and returns 40. A fault above `size` moves everything but still
  // returns the fault value.
  if (fault) n = *fault < 0 ? 0 : std::min<uint64_t>(size, static_cast<uint64_t>(*fault));
  // Device memory is flat: the target is simply base plus offset, whatever the handle.
  pokeLocked(base + offset, src, n);
  return fault ? *fault : static_cast<int64_t>(size);
}

int64_t FakeDriver::readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t size, void* data,
                                     int handle) {
  std::lock_guard<std::mutex> lock(mMutex);
  Call call{Op::Read, base, offset, size, handle, data, {}, {}, 0};
  const std::optional<int64_t> fault = faultFor(call);
  mCalls.push_back(std::move(call));
  uint64_t n = size;
  // On a short read, only the first n bytes of the caller's buffer are filled; the rest is left as
  // it was.
  if (fault) n = *fault < 0 ? 0 : std::min<uint64_t>(size, static_cast<uint64_t>(*fault));
  peekLocked(base + offset, static_cast<uint8_t*>(data), n);
  return fault ? *fault : static_cast<int64_t>(size);
}

int FakeDriver::writeRegister32(uint64_t address, uint32_t value) {
  std::lock_guard<std::mutex> lock(mMutex);
  // The written value goes into the logged Call, and the write always reports 4 bytes.
  mCalls.push_back({Op::WriteReg, address, 0, 4, 0, nullptr, {}, {}, value});
  mRegisters[address] = value;
  return 4;
}

uint32_t FakeDriver::readRegister32(uint64_t address) {
  std::lock_guard<std::mutex> lock(mMutex);
  uint32_t value;
  // A scripted value is consumed first. With none left, the read falls back to the stored value,
  // or 0. Reads never change the stored value, and the log records the value actually returned.
  auto script = mRegisterScripts.find(address);
  if (script != mRegisterScripts.end() && !script->second.empty()) {
    value = script->second.front();
    script->second.pop_front();
  } else {
    auto it = mRegisters.find(address);
    value = it == mRegisters.end() ? 0 : it->second;
  }
  mCalls.push_back({Op::ReadReg, address, 0, 4, 0, nullptr, {}, {}, value});
  return value;
}

int FakeDriver::resetNPU() {
  std::lock_guard<std::mutex> lock(mMutex);
  mCalls.push_back({Op::Reset, 0, 0, 0, 0, nullptr, {}, {}, 0});
  return mResetResult;
}

int FakeDriver::allocateHostMemory(void** out, uint64_t size) {
  std::lock_guard<std::mutex> lock(mMutex);
  mCalls.push_back({Op::AllocHost, 0, 0, size, 0, nullptr, {}, {}, 0});
  // With the failure flag set, no block is allocated or tracked. Otherwise only a base allocation
  // returning 0 adds the block to the live set and to the logged call.
  if (mFailHostAllocation) return static_cast<int>(StatusCode::Driver_FailedToAllocateHostMemory);
  const int rc = Driver::allocateHostMemory(out, size);
  if (rc == 0) {
    mLiveBlocks.insert(*out);
    mCalls.back().ptr = *out;
  }
  return rc;
}

int FakeDriver::freeHostMemory(void* block) {
  std::lock_guard<std::mutex> lock(mMutex);
  mCalls.push_back({Op::FreeHost, 0, 0, 0, 0, block, {}, {}, 0});
  // The block leaves the live set before the base free. Freeing a block not in the set leaves the
  // count unchanged.
  mLiveBlocks.erase(block);
  return Driver::freeHostMemory(block);
}

std::vector<CoreId> FakeDriver::getAvailableCores(StatusCode& status) {
  std::lock_guard<std::mutex> lock(mMutex);
  mCalls.push_back({Op::AvailableCores, 0, 0, 0, 0, nullptr, {}, {}, 0});
  std::vector<CoreId> out;
  for (const CoreId& id : mDescribed) {
    if (std::find(mClaimed.begin(), mClaimed.end(), id) == mClaimed.end()) out.push_back(id);
  }
  // Always reports OK; the list is the described cores minus the claimed ones, in described order.
  status = StatusCode::OK;
  return out;
}

int FakeDriver::allocateModelMemory(CoreId core, uint64_t size, int* handle) {
  std::lock_guard<std::mutex> lock(mMutex);
  mCalls.push_back({Op::AllocModelMemory, 0, 0, size, 0, nullptr, {}, {core}, 0});
  // The handle is written only through a non-null pointer, and the result does not depend on the
  // core or the size.
  if (handle != nullptr) *handle = mModelMemoryHandle;
  return mModelMemoryResult;
}

int FakeDriver::claimCores(const std::vector<CoreId>& cores) {
  std::lock_guard<std::mutex> lock(mMutex);
  mCalls.push_back({Op::Claim, 0, 0, 0, 0, nullptr, {}, cores, 0});
  // A forced claim result returns before any check and records no claim. Otherwise one
  // already-claimed core rejects the whole request and leaves the claims unchanged.
  if (mClaimResult != 0) return mClaimResult;
  for (const CoreId& id : cores) {
    if (std::find(mClaimed.begin(), mClaimed.end(), id) != mClaimed.end()) {
      return static_cast<int>(StatusCode::Driver_FailedToClaimCores);
    }
  }
  mClaimed.insert(mClaimed.end(), cores.begin(), cores.end());
  return 0;
}

int FakeDriver::unclaimCores(const std::vector<CoreId>& cores) {
  std::lock_guard<std::mutex> lock(mMutex);
  mCalls.push_back({Op::Unclaim, 0, 0, 0, 0, nullptr, {}, cores, 0});
  for (const CoreId& id : cores) {
    // Removes one occurrence of each listed core and ignores cores that are not claimed; the set
    // result is returned regardless.
    auto it = std::find(mClaimed.begin(), mClaimed.end(), id);
    if (it != mClaimed.end()) mClaimed.erase(it);
  }
  return mUnclaimResult;
}

int FakeDriver::postInfer(const std::vector<CoreId>& cores) {
  std::lock_guard<std::mutex> lock(mMutex);
  mCalls.push_back({Op::Post, 0, 0, 0, 0, nullptr, {}, cores, 0});
  return mPostResult;
}

int FakeDriver::postInferCQ(const std::vector<CoreId>& cores, uint32_t value) {
  std::lock_guard<std::mutex> lock(mMutex);
  // Posting changes no state; the CQ value is kept in the Call's value field.
  mCalls.push_back({Op::PostCQ, 0, 0, 0, 0, nullptr, {}, cores, value});
  return mPostResult;
}

bool FakeDriver::waitCore(CoreId core, uint64_t timeoutNs, uint64_t statusRegAddr) {
  WaitHook hook;
  bool result;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // A wait logs the status register address in `base` and the time-out in `value`.
    mCalls.push_back({Op::Wait, statusRegAddr, 0, 0, 0, nullptr, {}, {core}, timeoutNs});
    hook = mWaitHook;
    result = mWaitResult;
  }
  // The hook runs after the lock is released, so it may call back into the driver, for example
  // poke or setRegister, without deadlocking on mMutex.
  return hook ? hook(core, timeoutNs, statusRegAddr) : result;
}

bool FakeDriver::isInterruptMode() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mInterruptMode;
}

}  // namespace norvalis::testing
