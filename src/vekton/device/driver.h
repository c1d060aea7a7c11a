#pragma once

#include <cstdint>
#include <vector>

#include "vekton/status.h"
#include "vekton/types.h"

namespace norvalis {

// The one road from the runtime to an NPU. Device errors never throw: they are logged and
// reported through the result (a status, a byte count or false). The order of the virtual
// operations is fixed; the three reserved slots keep it.
class Driver {
 public:
  virtual ~Driver();

  virtual int getPageSize() = 0;
  // Byte count moved; callers treat anything other than `size` as a failed transfer.
  virtual int64_t writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t size, const void* data,
                                    int handle) = 0;
  virtual int64_t readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t size, void* data,
                                   int handle) = 0;
  // Bytes written (4 on success).
  virtual int writeRegister32(uint64_t address, uint32_t value);
  virtual uint32_t readRegister32(uint64_t address);
  // 1 when the chip was reset and clocked, 0 on failure.
  virtual int resetNPU();
  // 0 and a 4096-byte aligned block, or Driver_FailedToAllocateHostMemory. The block is
  // plain heap memory (posix_memalign) whatever the device: a block lent to an application
  // may outlive its driver, and is then released with `free`.
  virtual int allocateHostMemory(void** out, uint64_t size);
  virtual int freeHostMemory(void* block);
  virtual std::vector<CoreId> getAvailableCores(StatusCode& status) = 0;
  virtual int allocateModelMemory(CoreId core, uint64_t size, int* handle);
  virtual int reservedSlot12();
  virtual int claimCores(const std::vector<CoreId>& cores);
  virtual int unclaimCores(const std::vector<CoreId>& cores);
  virtual int postInfer(const std::vector<CoreId>& cores);
  virtual int postInferCQ(const std::vector<CoreId>& cores, uint32_t value);
  virtual int reservedSlot17();
  virtual int reservedSlot18();
  // Polls the status register until bit 15 (done) is set or the time-out has passed; the
  // register is read at least once.
  virtual bool waitCore(CoreId core, uint64_t timeoutNs, uint64_t statusRegAddr);
  virtual bool isInterruptMode();

  // Transfers that spread DDR data over the four interleaved channel slices when asked to
  // and when `base` lies in the interleaved window; otherwise one direct transfer.
  // `size` on success, 0 on any failure.
  int64_t writeMemoryBufferInterleaved(uint64_t base, uint64_t offset, uint64_t size,
                                       const void* data, bool interleaved, int handle);
  int64_t readMemoryBufferInterleaved(uint64_t base, uint64_t offset, uint64_t size, void* data,
                                      bool interleaved, int handle);
};

// Interleaved DDR layout.
inline constexpr uint64_t kInterleaveWindowBegin = 0x800000000ULL;
inline constexpr uint64_t kInterleaveWindowLast = 0xEFFFFFFFFULL;
inline constexpr uint64_t kInterleaveSliceSize = 0x200000000ULL;
inline constexpr int kInterleaveChannels = 4;
inline constexpr uint32_t kInterleaveGranule = 256;
inline constexpr uint32_t kInterleaveBlock = kInterleaveGranule * kInterleaveChannels;
// Largest interleaved transfer (its granule arithmetic is 32-bit signed).
inline constexpr uint64_t kInterleaveMaxSize = 0x7FFFFFFFULL;

// Gathers the channel's granules of `data` (size bytes) into `staging`, granule of block k at
// k * 1024; returns the bytes of staging to write to the channel's slice.
int interleaveData(char* staging, const void* data, int channel, unsigned size);
// Scatters the channel's granules from `staging` back into `data`.
void deinterleaveData(void* data, const void* staging, int channel, int size);

}  // namespace norvalis
