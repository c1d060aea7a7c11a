/*
 * Supplies the default bodies of Driver's optional operations and an interleaved transfer path
 * built on its two abstract buffer transfers. Most defaults do nothing and report 0, host memory
 * is page-aligned heap memory, and waitCore polls a status register. The interleaved transfers
 * check that a request fits one channel slice, then send channel 0 its bytes directly. Channels 1
 * to 3 go through a staging block, filled by interleaveData or emptied by deinterleaveData, which
 * is freed on every path after allocation.
 */
#include "vekton/device/driver.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "basekit/log.h"
#include "basekit/tracer.h"

namespace norvalis {

namespace {

constexpr uint32_t kDoneFlag = 0x8000;

bool inInterleaveWindow(uint64_t base) {
  // Both window bounds are inclusive.
  return base >= kInterleaveWindowBegin && base <= kInterleaveWindowLast;
}

// The slice offset of an interleaved transfer: the low 32 bits of the base plus the offset.
// The transfer must stay inside one channel slice and within the 32-bit granule arithmetic.
bool sliceOffsetOf(uint64_t base, uint64_t offset, uint64_t size, uint64_t& sliceOffset) {
  // Bounding size first also keeps it below the slice size, so the subtraction below cannot wrap.
  if (size > kInterleaveMaxSize) {
    SPDLOG_ERROR("Interleaved transfer of {} bytes is larger than {} bytes.", size,
                 kInterleaveMaxSize);
    return false;
  }
  const uint64_t low = base & 0xFFFFFFFFULL;
  // Checking offset first and comparing against slice size minus size tests low + offset + size
  // against the slice size without overflow. Example: base 0x800000100, offset 0x200 and size
  // 0x1000 give slice offset 0x300.
  if (offset > kInterleaveSliceSize || low + offset > kInterleaveSliceSize - size) {
    SPDLOG_ERROR("Interleaved transfer of {} bytes at 0x{:x} + 0x{:x} does not fit a channel slice.",
                 size, base, offset);
    return false;
  }
  sliceOffset = low + offset;
  return true;
}

uint64_t sliceBase(int channel) {
  // Each channel's slice starts that many slices into the window: 0x800000000, 0xA00000000,
  // 0xC00000000 and 0xE00000000 for channels 0 to 3.
  return kInterleaveWindowBegin + static_cast<uint64_t>(channel) * kInterleaveSliceSize;
}

}  // namespace

Driver::~Driver() = default;

// Default for a device without registers: the write is dropped and reports 0 bytes, and reads give
// 0.
int Driver::writeRegister32(uint64_t, uint32_t) { return 0; }

uint32_t Driver::readRegister32(uint64_t) { return 0; }

// The default reports a successful reset without touching any device.
int Driver::resetNPU() { return 1; }

int Driver::allocateHostMemory(void** out, uint64_t size) {
  // The nonzero code from posix_memalign is only logged; the caller gets the status code instead.
  const int rc = posix_memalign(out, 4096, size);
  if (rc != 0) {
    SPDLOG_ERROR("'posix_memalign' failed with the code, {}.", rc);
    return static_cast<int>(StatusCode::Driver_FailedToAllocateHostMemory);
  }
  return 0;
}

int Driver::freeHostMemory(void* block) {
  free(block);
  return 0;
}

// Default stubs accept any request and report 0; allocateModelMemory leaves the handle untouched.
int Driver::allocateModelMemory(CoreId, uint64_t, int*) { return 0; }

int Driver::reservedSlot12() { return 0; }

int Driver::claimCores(const std::vector<CoreId>&) { return 0; }

int Driver::unclaimCores(const std::vector<CoreId>&) { return 0; }

int Driver::postInfer(const std::vector<CoreId>&) { return 0; }

int Driver::postInferCQ(const std::vector<CoreId>&, uint32_t) { return 0; }

int Driver::reservedSlot17() { return 0; }

int Driver::reservedSlot18() { return 0; }

bool Driver::waitCore(CoreId, uint64_t timeoutNs, uint64_t statusRegAddr) {
  // The register is read before the clock is checked, so a zero time-out still polls once. The
  // loop spins without sleeping, and with the default readRegister32 it ends only at the time-out.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (readRegister32(statusRegAddr) & kDoneFlag) return true;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    if (static_cast<uint64_t>(elapsed) >= timeoutNs) return false;
  }
}

bool Driver::isInterruptMode() { return false; }

int64_t Driver::writeMemoryBufferInterleaved(uint64_t base, uint64_t offset, uint64_t size,
                                             const void* data, bool interleaved, int handle) {
  // An empty transfer reports 0 before any check or transfer.
  if (size == 0) return 0;
  if (!interleaved || !inInterleaveWindow(base)) {
    // A direct transfer's byte count is passed through as the device reports it.
    return writeMemoryBuffer(base, offset, size, data, handle);
  }
  uint64_t sliceOffset = 0;
  if (!sliceOffsetOf(base, offset, size, sliceOffset)) return 0;
  void* staging = nullptr;
  if (allocateHostMemory(&staging, size) != 0) return 0;

  const auto whole = static_cast<int64_t>(size);
  int64_t result = whole;
  // Channel 0 gets all size bytes unchanged at the slice offset. Channels 1 to 3 each get only
  // their gathered granules, and the first short transfer stops the loop with result 0.
  if (writeMemoryBuffer(sliceBase(0), sliceOffset, size, data, handle) != whole) {
    result = 0;
  } else {
    for (int channel = 1; channel < kInterleaveChannels; ++channel) {
      const int n =
          interleaveData(static_cast<char*>(staging), data, channel, static_cast<unsigned>(size));
      if (writeMemoryBuffer(sliceBase(channel), sliceOffset, static_cast<uint64_t>(n), staging,
                            handle) != n) {
        result = 0;
        break;
      }
    }
  }
  // The staging block is freed on success and failure alike.
  freeHostMemory(staging);
  return result;
}

int64_t Driver::readMemoryBufferInterleaved(uint64_t base, uint64_t offset, uint64_t size,
                                            void* data, bool interleaved, int handle) {
  if (size == 0) return 0;
  if (!interleaved || !inInterleaveWindow(base)) {
    return readMemoryBuffer(base, offset, size, data, handle);
  }
  uint64_t sliceOffset = 0;
  if (!sliceOffsetOf(base, offset, size, sliceOffset)) return 0;
  void* staging = nullptr;
  if (allocateHostMemory(&staging, size) != 0) return 0;

  const auto whole = static_cast<int64_t>(size);
  int64_t result = whole;
  // Channel 0's slice is read straight into data. Each later slice is read whole into staging, and
  // only that channel's granules are copied over data.
  if (readMemoryBuffer(sliceBase(0), sliceOffset, size, data, handle) != whole) {
    result = 0;
  } else {
    for (int channel = 1; channel < kInterleaveChannels; ++channel) {
      if (readMemoryBuffer(sliceBase(channel), sliceOffset, size, staging, handle) != whole) {
        result = 0;
        break;
      }
      deinterleaveData(data, staging, channel, static_cast<int>(size));
    }
  }
  freeHostMemory(staging);
  return result;
}

int interleaveData(char* staging, const void* data, int channel, unsigned size) {
  basekit::ScopedTraceEvent trace(basekit::traceEventTracer, "", "interleave data");
  if (channel < 0 || channel >= kInterleaveChannels || size > kInterleaveMaxSize) {
    SPDLOG_ERROR("Cannot interleave {} bytes for channel {}.", size, channel);
    return 0;
  }
  const auto* src = static_cast<const char*>(data);
  uint64_t filled = 0;
  uint64_t k = 0;
  // A channel's granules start at channel * 256 and repeat every 1024 bytes. Granule k goes to
  // staging offset k * 1024, and bytes between granules are not written. For size 3000 and channel
  // 3, 256 bytes from 768, 256 from 1792 and 184 from 2816 land at 0, 1024 and 2048, so 2232 is
  // returned. When channel * 256 is not below size, nothing is copied and 0 is returned.
  for (uint64_t pos = static_cast<uint64_t>(channel) * kInterleaveGranule; pos < size;
       pos += kInterleaveBlock, ++k) {
    const uint64_t n = std::min<uint64_t>(kInterleaveGranule, size - pos);
    std::memcpy(staging + k * kInterleaveBlock, src + pos, n);
    filled = k * kInterleaveBlock + n;
  }
  // The cast fits because filled never exceeds size, which is bounded by kInterleaveMaxSize.
  return static_cast<int>(filled);
}

void deinterleaveData(void* data, const void* staging, int channel, int size) {
  basekit::ScopedTraceEvent trace(basekit::traceEventTracer, "", "Deinterleave data");
  if (channel < 0 || channel >= kInterleaveChannels || size < 0) {
    SPDLOG_ERROR("Cannot deinterleave {} bytes for channel {}.", size, channel);
    return;
  }
  auto* dst = static_cast<char*>(data);
  const auto* src = static_cast<const char*>(staging);
  const auto total = static_cast<uint64_t>(size);
  uint64_t k = 0;
  // The inverse of interleaveData's loop: staging offset k * 1024 goes back to channel * 256 + k *
  // 1024, with the last granule cut at size.
  for (uint64_t pos = static_cast<uint64_t>(channel) * kInterleaveGranule; pos < total;
       pos += kInterleaveBlock, ++k) {
    const uint64_t n = std::min<uint64_t>(kInterleaveGranule, total - pos);
    std::memcpy(dst + pos, src + k * kInterleaveBlock, n);
  }
}

}  // namespace norvalis
