/*
 * Simulates a device driver in host memory. Memory writes and reads first sleep in delay, then
 * take the one mutex while store and load use forEachPiece to split the range into page pieces;
 * mPages keeps only each page's non-zero span. A register write records the value and, if isTimed
 * accepts it, the start time. A read of a timed value waits until a sampled inference latency
 * after that start, then reports kDoneFlag. Every sample comes from the shared mEngine under the
 * lock, and every sleep happens outside it.
 */
#include "vekton/device/sleep_device.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "basekit/log.h"
#include "basekit/tracer.h"
#include "chipdb/chip_db.h"
#include "vekton/core/thread_start.h"

namespace norvalis {

namespace {

// What readRegister32 returns once a timed run's deadline has passed.
constexpr uint32_t kDoneFlag = 0x8000;
// writeRegister32 ignores the address, so postInfer can pass any value here.
constexpr uint64_t kDummyRegister = 0xDEADC0DE;

// Idle while the last value has a bit other than bit 4 set; timed otherwise.
bool isTimed(int32_t lastValue) { return (static_cast<uint32_t>(lastValue) & ~0x10u) == 0; }

// Truncates toward zero before scaling: 2.7 us gives 2000 ns, and a negative sample gives at most
// 0, which delay skips.
int64_t wholeMicrosecondsNs(double us) { return static_cast<int64_t>(us) * 1000; }

// Reads 8 bytes at any alignment through memcpy.
uint64_t word(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof(w));
  return w;
}

// Whether the 64 bytes at `p` are all zero.
[[gnu::always_inline]] inline bool zero64(const uint8_t* p) {
  // ORs all eight words and tests once, so a single 1 at byte 63 makes the result non-zero.
  return ((word(p) | word(p + 8)) | (word(p + 16) | word(p + 24)) | (word(p + 32) | word(p + 40)) |
          (word(p + 48) | word(p + 56))) == 0;
}

// The first and last non-zero byte of `n` bytes; false when all are zero. Scans 64 bytes at a
// time from each end.
bool nonZeroSpan(const uint8_t* p, uint32_t n, uint32_t& first, uint32_t& last) {
  // For 200 bytes that are non-zero only at 70 and 130, the block loop stops at 64 and the byte
  // loop at 70. From the back, j drops to 136, then to 131, so last is 130.
  uint32_t i = 0;
  while (n - i >= 64 && zero64(p + i)) i += 64;
  while (i < n && p[i] == 0) ++i;
  // All zero, so first and last are left as the caller set them.
  if (i == n) return false;
  uint32_t j = n;
  while (j - i >= 64 && zero64(p + j - 64)) j -= 64;
  while (p[j - 1] == 0) --j;
  first = i;
  last = j - 1;
  return true;
}

// Calls piece(it, number, offset, len) for each part of [address, address + size) that lies
// in one page, in address order (wrapping at 2^64): page `number`, `len` bytes from `offset`;
// `it` is the first page held at or after `number`, and piece returns the first one after it.
template <typename Pages, typename Piece>
void forEachPiece(Pages& pages, uint64_t address, uint64_t size, Piece&& piece) {
  constexpr uint64_t kPage = SleepDevice::kPageBytes;
  // Looked up once; after that piece advances it, which works because pieces come in rising page
  // order.
  auto it = pages.lower_bound(address / kPage);
  while (size > 0) {
    const uint64_t number = address / kPage;
    const auto offset = static_cast<uint32_t>(address % kPage);
    // Address 4090 with size 10 gives page 0, offset 4090, len 6, then page 1, offset 0, len 4.
    const auto len = static_cast<uint32_t>(std::min<uint64_t>(size, kPage - offset));
    // The iterator left over from the top pages no longer applies after the address wraps to 0, so
    // the scan restarts at the lowest page.
    if (number == 0) it = pages.begin();  // wrapped past the last page
    it = piece(it, number, offset, len);
    size -= len;
    address += len;
  }
}

}  // namespace

std::unique_ptr<SleepDevice> SleepDevice::create(StatusCode& status) { return create(1000, status); }

// status is always set to OK.
std::unique_ptr<SleepDevice> SleepDevice::create(unsigned latency, StatusCode& status) {
  status = StatusCode::OK;
  return std::make_unique<SleepDevice>(latency);
}

SleepDevice::SleepDevice(unsigned latency) : SleepDevice(latency, steadyDeviceClock()) {}

// The run latency's spread is a tenth of its mean: 1000 us gives a standard deviation of 100 us.
SleepDevice::SleepDevice(unsigned latency, DeviceClock& clock)
    : mInferLatency(static_cast<double>(latency), static_cast<double>(latency) / 10.0),
      mClock(clock) {}

SleepDevice::~SleepDevice() = default;

void SleepDevice::delay(Latency& latency) {
  int64_t ns;
  {
    // Only the sample is taken under the lock, because every Latency draws from the shared
    // mEngine; the sleep runs unlocked so other calls can proceed.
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
  try {
    std::lock_guard<std::mutex> lock(mMutex);
    store(base + offset, static_cast<const uint8_t*>(data), size);
  } catch (const std::bad_alloc&) {
    VEKTON_QUIETLY(SPDLOG_ERROR("Failed to keep {} bytes of simulated device memory @ 0x{:x}", size, base + offset));
    return 0;
  }
  // Reports the full size, including bytes that were zero and take no host memory.
  return static_cast<int64_t>(size);
}

int64_t SleepDevice::readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t size, void* data,
                                      int) {
  basekit::ScopedTraceEvent trace(basekit::traceEventTracer, "", "read device");
  delay(mReadLatency);
  std::lock_guard<std::mutex> lock(mMutex);
  // Fills every byte of data, with zeros wherever no page holds the address.
  load(base + offset, static_cast<uint8_t*>(data), size);
  return static_cast<int64_t>(size);
}

void SleepDevice::store(uint64_t address, const uint8_t* src, uint64_t size) {
  forEachPiece(mPages, address, size, [&](Pages::iterator it, uint64_t number, uint32_t offset, uint32_t len) {
    // The page exists only when the key matches. Otherwise `it` is the next page above, and
    // storeInNewPage uses it as the insertion hint.
    if (it != mPages.end() && it->first == number) it = storeInPage(it, offset, src, len);
    else storeInNewPage(it, number, offset, src, len);
    src += len;
    // After an insert, `it` is already the first page above this one.
    return it;
  });
}

SleepDevice::Pages::iterator SleepDevice::storeInPage(Pages::iterator it, uint32_t offset, const uint8_t* src,
                                                      uint32_t len) {
  Page& page = it->second;
  const uint32_t end = offset + len;
  // Fast path: the write lies inside the stored span without covering all of it, so its bytes,
  // zeros included, are copied in place.
  const bool covers = offset <= page.lo && end >= page.hi;
  if (!covers && offset >= page.lo && end <= page.hi) {
    std::memcpy(page.bytes.get() + (offset - page.lo), src, len);
    return std::next(it);
  }
  // Only zeros over all that the page holds free it.
  uint32_t first = 0;
  uint32_t last = 0;
  if (!nonZeroSpan(src, len, first, last)) {
    if (covers) {
      mBytesHeld -= page.hi - page.lo;
      return mPages.erase(it);
    }
    // Zeros over part of the span: clear only the overlap, since the rest of the page already
    // reads zero.
    const uint32_t from = std::max(offset, page.lo);
    const uint32_t to = std::min(end, page.hi);
    if (from < to) std::memset(page.bytes.get() + (from - page.lo), 0, to - from);
    return std::next(it);
  }
  // With span [100, 200) and a 100-byte non-zero write at offset 150, lo stays 100 and hi becomes
  // 250. The span only grows here, and zeros of the write outside it are not kept.
  const uint32_t lo = std::min(page.lo, offset + first);
  const uint32_t hi = std::max(page.hi, offset + last + 1);
  if (lo != page.lo || hi != page.hi) {
    auto grown = std::make_unique_for_overwrite<uint8_t[]>(hi - lo);
    // Zeroed because any gap between the old span and the new bytes must read as zero, e.g. span
    // [100, 200) with new bytes at 300.
    std::memset(grown.get(), 0, hi - lo);
    std::memcpy(grown.get() + (page.lo - lo), page.bytes.get(), page.hi - page.lo);
    // Keeps mBytesHeld equal to the sum of all span sizes.
    mBytesHeld += (hi - lo) - (page.hi - page.lo);
    page = Page{lo, hi, std::move(grown)};
  }
  // Any bytes of the write before lo or past hi are zeros, so only [from, to) is copied; in the
  // example above, 100 bytes land at index 50.
  const uint32_t from = std::max(offset, lo);
  const uint32_t to = std::min(end, hi);
  std::memcpy(page.bytes.get() + (from - lo), src + (from - offset), to - from);
  return std::next(it);
}

void SleepDevice::storeInNewPage(Pages::iterator next, uint64_t number, uint32_t offset, const uint8_t* src,
                                 uint32_t len) {
  uint32_t first = 0;
  uint32_t last = 0;
  // An all-zero write keeps nothing, since absent pages already read as zero.
  if (!nonZeroSpan(src, len, first, last)) return;
  const uint32_t size = last + 1 - first;
  auto bytes = std::make_unique_for_overwrite<uint8_t[]>(size);
  std::memcpy(bytes.get(), src + first, size);
  // `next` is the first page above `number`, which makes it the exact hint for this insert.
  mPages.emplace_hint(next, number, Page{offset + first, offset + last + 1, std::move(bytes)});
  mBytesHeld += size;
}

void SleepDevice::load(uint64_t address, uint8_t* dst, uint64_t size) const {
  forEachPiece(mPages, address, size, [&](Pages::const_iterator it, uint64_t number, uint32_t offset, uint32_t len) {
    if (it != mPages.end() && it->first == number) {
      const Page& page = it->second;
      const uint32_t end = offset + len;
      // With span [100, 200) and a piece at offset 150 of len 100, from is 150 and to is 200, so
      // 50 bytes come from the page and 50 are zeroed. A span wholly below the piece gives from =
      // to = offset, and all bytes are zeroed.
      const uint32_t from = std::clamp(page.lo, offset, end);
      const uint32_t to = std::clamp(page.hi, from, end);
      std::memset(dst, 0, from - offset);
      if (from < to) std::memcpy(dst + (from - offset), page.bytes.get() + (from - page.lo), to - from);
      std::memset(dst + (to - offset), 0, end - to);
      // Page consumed; the next piece lies on a higher page number.
      ++it;
    } else {
      std::memset(dst, 0, len);
    }
    dst += len;
    return it;
  });
}

int SleepDevice::writeRegister32(uint64_t, uint32_t value) {
  delay(mRegWriteLatency);
  std::lock_guard<std::mutex> lock(mMutex);
  mLastRegValue = static_cast<int32_t>(value);
  // Any write clears the reported status.
  mStatusValue = 0;
  ++mRegWriteCount;
  // Only 0 and 0x10 are timed, so postInfer's final 0 restarts the run clock while the initial -1
  // and the values 8 and 1 do not.
  if (isTimed(mLastRegValue)) mStartTime = mClock.nowNs();
  return 4;
}

uint32_t SleepDevice::readRegister32(uint64_t) {
  delay(mRegReadLatency);
  int64_t deadline;
  uint64_t writesSeen;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Untimed values report without waiting; right after construction that returns 0.
    if (!isTimed(mLastRegValue)) return mStatusValue;
    // Each read draws a fresh sample, so two reads of one run can see different deadlines.
    deadline = mStartTime + wholeMicrosecondsNs(mInferLatency(mEngine));
    writesSeen = mRegWriteCount;
  }
  // Loops until the clock itself shows the deadline reached, with the lock released so that writes
  // can proceed meanwhile.
  for (int64_t now = mClock.nowNs(); now < deadline; now = mClock.nowNs()) {
    mClock.sleepNs(deadline - now);
  }
  std::lock_guard<std::mutex> lock(mMutex);
  // A register write during the wait has already moved the device on; this read still
  // reports the run it waited for.
  if (mRegWriteCount == writesSeen) {
    // Sets the register to 0, which isTimed still accepts, so a later read measures again from the
    // same mStartTime with a new sample.
    mLastRegValue = 0;
    mStatusValue = kDoneFlag;
  }
  return kDoneFlag;
}

std::vector<CoreId> SleepDevice::getAvailableCores(StatusCode& status) {
  std::vector<CoreId> described;
  {
    // The platform description is read without the lock; only filtering against claimed cores
    // needs it.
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
    // All or nothing: one core that is already claimed rejects the whole list, and none of it is
    // claimed.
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
    // Removes one occurrence per listed core and skips cores that are not claimed.
    if (it != mClaimedCores.end()) mClaimedCores.erase(it);
  }
  return 0;
}

int SleepDevice::postInfer(const std::vector<CoreId>&) {
  // The writes of 8 and 1 are untimed; the final 0 starts the run that readRegister32 then waits
  // for, and each write adds its own register delay.
  for (uint32_t value : {8u, 1u, 0u}) writeRegister32(kDummyRegister, value);
  return 0;
}

uint64_t SleepDevice::memoryBytesHeld() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mBytesHeld;
}

}  // namespace norvalis
