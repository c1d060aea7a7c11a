#include "vekton/device/sleep_device.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "basekit/log.h"
#include "basekit/tracer.h"
#include "chipdb/chip_db.h"

namespace norvalis {

namespace {

constexpr uint32_t kDoneFlag = 0x8000;
constexpr uint64_t kDummyRegister = 0xDEADC0DE;

// Idle while the last value has a bit other than bit 4 set; timed otherwise.
bool isTimed(int32_t lastValue) { return (static_cast<uint32_t>(lastValue) & ~0x10u) == 0; }

int64_t wholeMicrosecondsNs(double us) { return static_cast<int64_t>(us) * 1000; }

}  // namespace

std::unique_ptr<SleepDevice> SleepDevice::create(StatusCode& status) { return create(1000, status); }

std::unique_ptr<SleepDevice> SleepDevice::create(unsigned latency, StatusCode& status) {
  status = StatusCode::OK;
  return std::make_unique<SleepDevice>(latency);
}

SleepDevice::SleepDevice(unsigned latency) : SleepDevice(latency, steadyDeviceClock()) {}

SleepDevice::SleepDevice(unsigned latency, DeviceClock& clock)
    : mInferLatency(static_cast<double>(latency), static_cast<double>(latency) / 10.0),
      mClock(clock) {}

SleepDevice::~SleepDevice() = default;

void SleepDevice::delay(Latency& latency) {
  int64_t ns;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    ns = wholeMicrosecondsNs(latency(mEngine));
  }
  if (ns > 0) mClock.sleepNs(ns);
}

int SleepDevice::getPageSize() { return 0; }

int64_t SleepDevice::writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t size,
                                       const void* data, int) {
  basekit::ScopedTraceEvent trace(basekit::traceEventTracer, "", "write device");
  delay(mWriteLatency);
  std::vector<uint8_t> bytes;
  try {
    const auto* src = static_cast<const uint8_t*>(data);
    bytes.assign(src, src + size);
  } catch (const std::exception&) {
    SPDLOG_ERROR("Failed to keep {} bytes of simulated device memory @ 0x{:x}", size, base + offset);
    return 0;
  }
  std::lock_guard<std::mutex> lock(mMutex);
  mMemory[base + offset] = std::move(bytes);
  return static_cast<int64_t>(size);
}

int64_t SleepDevice::readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t size, void* data,
                                      int) {
  basekit::ScopedTraceEvent trace(basekit::traceEventTracer, "", "read device");
  delay(mReadLatency);
  std::lock_guard<std::mutex> lock(mMutex);
  const std::vector<uint8_t>& stored = mMemory[base + offset];
  const size_t n = static_cast<size_t>(std::min<uint64_t>(size, stored.size()));
  if (n > 0) std::memcpy(data, stored.data(), n);
  return static_cast<int64_t>(size);
}

int SleepDevice::writeRegister32(uint64_t, uint32_t value) {
  delay(mRegWriteLatency);
  std::lock_guard<std::mutex> lock(mMutex);
  mLastRegValue = static_cast<int32_t>(value);
  mStatusValue = 0;
  ++mRegWriteCount;
  if (isTimed(mLastRegValue)) mStartTime = mClock.nowNs();
  return 4;
}

uint32_t SleepDevice::readRegister32(uint64_t) {
  delay(mRegReadLatency);
  int64_t deadline;
  uint64_t writesSeen;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!isTimed(mLastRegValue)) return mStatusValue;
    deadline = mStartTime + wholeMicrosecondsNs(mInferLatency(mEngine));
    writesSeen = mRegWriteCount;
  }
  for (int64_t now = mClock.nowNs(); now < deadline; now = mClock.nowNs()) {
    mClock.sleepNs(deadline - now);
  }
  std::lock_guard<std::mutex> lock(mMutex);
  // A register write during the wait has already moved the device on; this read still
  // reports the run it waited for.
  if (mRegWriteCount == writesSeen) {
    mLastRegValue = 0;
    mStatusValue = kDoneFlag;
  }
  return kDoneFlag;
}

std::vector<CoreId> SleepDevice::getAvailableCores(StatusCode& status) {
  std::vector<CoreId> described;
  {
    Platform platform;
    for (auto cluster : platform.getClusters()) {
      for (auto core : platform.getCluster(cluster).getCores()) {
        described.push_back({static_cast<Cluster>(static_cast<uint32_t>(cluster)),
                             static_cast<Core>(static_cast<uint32_t>(core))});
      }
    }
  }
  std::vector<CoreId> available;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const CoreId& id : described) {
      if (std::find(mClaimedCores.begin(), mClaimedCores.end(), id) == mClaimedCores.end()) {
        available.push_back(id);
      }
    }
  }
  status = StatusCode::OK;
  return available;
}

int SleepDevice::claimCores(const std::vector<CoreId>& cores) {
  std::lock_guard<std::mutex> lock(mMutex);
  for (const CoreId& id : cores) {
    if (std::find(mClaimedCores.begin(), mClaimedCores.end(), id) != mClaimedCores.end()) {
      return static_cast<int>(StatusCode::Driver_FailedToClaimCores);
    }
  }
  mClaimedCores.insert(mClaimedCores.end(), cores.begin(), cores.end());
  return 0;
}

int SleepDevice::unclaimCores(const std::vector<CoreId>& cores) {
  std::lock_guard<std::mutex> lock(mMutex);
  for (const CoreId& id : cores) {
    auto it = std::find(mClaimedCores.begin(), mClaimedCores.end(), id);
    if (it != mClaimedCores.end()) mClaimedCores.erase(it);
  }
  return 0;
}

int SleepDevice::postInfer(const std::vector<CoreId>&) {
  for (uint32_t value : {8u, 1u, 0u}) writeRegister32(kDummyRegister, value);
  return 0;
}

size_t SleepDevice::memoryEntryCount() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mMemory.size();
}

}  // namespace norvalis
