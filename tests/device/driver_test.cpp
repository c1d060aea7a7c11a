/*
 * Tests the defaults of the Driver base class through two small subclasses. BareDriver overrides
 * only the pure operations (page size, buffer reads and writes that report the full size, an empty
 * core list), so every other call reaches the base implementation. ScriptedStatusDriver also
 * overrides readRegister32 to feed waitCore a scripted sequence and count its reads. The host
 * memory tests cover alignment and a failing allocation, which the sanitizer options keep from
 * aborting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>

#include "support/log_capture.h"
#include "vekton/device/driver.h"

// Huge allocation requests must fail with a null result under the sanitizers as well.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace norvalis {
namespace {

// Overrides only the pure operations.
class BareDriver : public Driver {
 public:
  int getPageSize() override { return 1; }
  int64_t writeMemoryBuffer(uint64_t, uint64_t, uint64_t size, const void*, int) override {
    return static_cast<int64_t>(size);
  }
  int64_t readMemoryBuffer(uint64_t, uint64_t, uint64_t size, void*, int) override {
    return static_cast<int64_t>(size);
  }
  std::vector<CoreId> getAvailableCores(StatusCode& status) override {
    status = StatusCode::OK;
    return {};
  }
};

// A status register that answers from a script, then repeats its last value.
class ScriptedStatusDriver : public BareDriver {
 public:
  explicit ScriptedStatusDriver(std::deque<uint32_t> script) : mScript(std::move(script)) {}
  // Pops only while more than one value remains, so the last value repeats forever. reads and
  // lastAddress let tests check how often, and where, waitCore polled.
  uint32_t readRegister32(uint64_t address) override {
    ++reads;
    lastAddress = address;
    if (mScript.size() > 1) {
      const uint32_t v = mScript.front();
      mScript.pop_front();
      return v;
    }
    return mScript.front();
  }
  int reads = 0;
  uint64_t lastAddress = 0;

 private:
  std::deque<uint32_t> mScript;
};

TEST(DriverBase, OptionalOperationsAnswerWithTheirDefaults) {
  // resetNPU answers 1 while the other defaults answer 0, and allocateModelMemory leaves the
  // handle untouched.
  BareDriver d;
  const std::vector<CoreId> cores{{Cluster::Cluster0, Core::Core0}};
  EXPECT_EQ(d.resetNPU(), 1);
  EXPECT_FALSE(d.isInterruptMode());
  EXPECT_EQ(d.claimCores(cores), 0);
  EXPECT_EQ(d.unclaimCores(cores), 0);
  EXPECT_EQ(d.postInfer(cores), 0);
  EXPECT_EQ(d.postInferCQ(cores, 5), 0);
  int handle = 42;
  EXPECT_EQ(d.allocateModelMemory(cores[0], 4096, &handle), 0);
  EXPECT_EQ(handle, 42);
  EXPECT_EQ(d.writeRegister32(0x10300000, 1), 0);
  EXPECT_EQ(d.readRegister32(0x10300000), 0u);
  EXPECT_EQ(d.reservedSlot12(), 0);
  EXPECT_EQ(d.reservedSlot17(), 0);
  EXPECT_EQ(d.reservedSlot18(), 0);
}

TEST(DriverBase, WaitCorePollsUntilTheDoneBit) {
  struct Case {
    std::deque<uint32_t> script;
    uint64_t timeoutNs;
    bool done;
    int reads;
  };
  // The last script has bit 15 only in its fourth value, hence four reads; the 10-second limit
  // just bounds the loop.
  const Case kCases[] = {
      {{0x8000}, 0, true, 1},                         // done on the first read
      {{0xFFFFFFFF}, 0, true, 1},                     // other bits besides bit 15 still count
      {{0x7FFF}, 0, false, 1},                        // a time-out of 0 still reads once
      {{0, 0x10, 0x7FFF, 0x18000}, 10000000000, true, 4},  // keeps polling until bit 15
  };
  for (const auto& c : kCases) {
    ScriptedStatusDriver d(c.script);
    // Every read must go to the status address passed to waitCore.
    EXPECT_EQ(d.waitCore({Cluster::Cluster0, Core::Core0}, c.timeoutNs, 0x10300010), c.done);
    EXPECT_EQ(d.reads, c.reads);
    EXPECT_EQ(d.lastAddress, 0x10300010u);
  }
}

TEST(DriverBase, WaitCoreRunsOutItsTimeOut) {
  // 3,000,000 ns is 3 ms, and the call must not give up any earlier.
  BareDriver d;  // the base register always reads 0
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(d.waitCore({Cluster::Cluster0, Core::Core0}, 3000000, 0x10300010));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3));
}

TEST(DriverBase, HostMemoryIsPageAligned) {
  BareDriver d;
  // 5000 is not a multiple of 4096, and 1 MiB is. The memset checks that the whole block is
  // writable. The 4096 alignment is expected even though getPageSize returns 1.
  for (uint64_t size : {1ULL, 5000ULL, 1ULL << 20}) {
    void* block = nullptr;
    ASSERT_EQ(d.allocateHostMemory(&block, size), 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 4096, 0u);
    std::memset(block, 0xA5, size);
    EXPECT_EQ(d.freeHostMemory(block), 0);
  }
}

TEST(DriverBase, FailedHostAllocationLogsItsCode) {
  BareDriver d;
  testing::LogCapture log;
  void* block = nullptr;
  // The call returns 13 while the log quotes posix_memalign's own code.
  EXPECT_EQ(d.allocateHostMemory(&block, UINT64_MAX), 13);
  EXPECT_EQ(log.texts(spdlog::level::err),
            std::vector<std::string>{"'posix_memalign' failed with the code, 12."});
}

}  // namespace
}  // namespace norvalis
