#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "vekton/device/driver.h"
#include "vekton/device/syscalls.h"

namespace norvalis {

// A simulated device: device memory in host memory, one modelled status register, a list of
// claimed cores against the built-in hardware description, and delays drawn from normal
// distributions. One lock guards the state; it is never held across a sleep.
class SleepDevice : public Driver {
 public:
  // Mean run latency 1000 microseconds.
  static std::unique_ptr<SleepDevice> create(StatusCode& status);
  // Mean run latency `latency` microseconds.
  static std::unique_ptr<SleepDevice> create(unsigned latency, StatusCode& status);

  explicit SleepDevice(unsigned latency = 1000);
  SleepDevice(unsigned latency, DeviceClock& clock);
  ~SleepDevice() override;
  SleepDevice(const SleepDevice&) = delete;
  SleepDevice& operator=(const SleepDevice&) = delete;

  int getPageSize() override;
  int64_t writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t size, const void* data,
                            int handle) override;
  int64_t readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t size, void* data,
                           int handle) override;
  int writeRegister32(uint64_t address, uint32_t value) override;
  uint32_t readRegister32(uint64_t address) override;
  std::vector<CoreId> getAvailableCores(StatusCode& status) override;
  int claimCores(const std::vector<CoreId>& cores) override;
  int unclaimCores(const std::vector<CoreId>& cores) override;
  int postInfer(const std::vector<CoreId>& cores) override;

  // Number of entries of the simulated memory (for inspection).
  size_t memoryEntryCount() const;

 private:
  // A normal distribution whose standard deviation may be 0 (then every sample is the mean).
  class Latency {
   public:
    Latency(double mean, double stddev) : mMean(mean), mStddev(stddev) {}
    double operator()(std::mt19937& engine) {
      return mStddev > 0 ? mMean + mStddev * mUnit(engine) : mMean;
    }

   private:
    double mMean;
    double mStddev;
    std::normal_distribution<double> mUnit{0.0, 1.0};
  };

  // Draws one sample under the lock and sleeps it, in whole microseconds, without the lock.
  void delay(Latency& latency);

  std::map<uint64_t, std::vector<uint8_t>> mMemory;
  int32_t mLastRegValue = -1;
  uint32_t mStatusValue = 0;
  std::mt19937 mEngine{5489u};
  Latency mInferLatency;
  Latency mReadLatency{100, 10};
  Latency mWriteLatency{100, 10};
  Latency mRegReadLatency{10, 1};
  Latency mRegWriteLatency{10, 1};
  int64_t mStartTime = 0;
  std::vector<CoreId> mClaimedCores;

  DeviceClock& mClock;
  mutable std::mutex mMutex;
  // Counts register writes, so that a read that waited out a run does not overwrite the state
  // a write made in the meantime.
  uint64_t mRegWriteCount = 0;
};

}  // namespace norvalis
