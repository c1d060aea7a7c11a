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
//
// Device memory is byte-addressed and sparse: a read sees the bytes last written at each
// address, wherever the writes began, and zeros where nothing but zeros was written. Only pages
// that hold a non-zero byte take host memory, and of such a page only the span from its first
// to its last non-zero byte, so zeros (dummy sections, cleared cache areas) cost nothing.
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

  // Bytes of host memory that hold device memory (for inspection).
  uint64_t memoryBytesHeld() const;

  static constexpr uint64_t kPageBytes = 4096;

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

  // A page of device memory with a non-zero byte: `bytes` holds its bytes [lo, hi); the rest
  // of the page is zero.
  struct Page {
    uint32_t lo = 0;
    uint32_t hi = 0;
    std::unique_ptr<uint8_t[]> bytes;
  };
  using Pages = std::map<uint64_t, Page>;

  // Draws one sample under the lock and sleeps it, in whole microseconds, without the lock.
  void delay(Latency& latency);

  // Device memory transfers under the lock; addresses wrap at 2^64.
  void store(uint64_t address, const uint8_t* src, uint64_t size);
  void load(uint64_t address, uint8_t* dst, uint64_t size) const;
  // Writes `len` bytes at `offset` of the page at `it`; returns the iterator past it.
  Pages::iterator storeInPage(Pages::iterator it, uint32_t offset, const uint8_t* src, uint32_t len);
  // Keeps the non-zero span of `len` bytes at `offset` of absent page `number`, before `next`.
  void storeInNewPage(Pages::iterator next, uint64_t number, uint32_t offset, const uint8_t* src, uint32_t len);

  // By page number (address / kPageBytes).
  Pages mPages;
  uint64_t mBytesHeld = 0;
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
