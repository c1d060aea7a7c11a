#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "vekton/device/sleep_device.h"

namespace norvalis {
namespace {

using testing::LogCapture;

constexpr CoreId C0(Core c) { return {Cluster::Cluster0, c}; }
constexpr CoreId C1(Core c) { return {Cluster::Cluster1, c}; }

// A virtual clock: sleeping advances it at once and is recorded.
class FakeClock : public DeviceClock {
 public:
  int64_t nowNs() override {
    std::lock_guard<std::mutex> lock(mMutex);
    return mNow;
  }
  void sleepNs(int64_t ns) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mSleeps.push_back(ns);
    if (ns > 0) mNow += ns;
  }
  std::vector<int64_t> takeSleeps() {
    std::lock_guard<std::mutex> lock(mMutex);
    auto out = std::move(mSleeps);
    mSleeps.clear();
    return out;
  }

 private:
  std::mutex mMutex;
  int64_t mNow = 1000000000;
  std::vector<int64_t> mSleeps;
};

// Every sleep lies within five standard deviations of `meanUs` and is whole microseconds.
void expectDelays(const std::vector<int64_t>& sleeps, size_t count, double meanUs, double sdUs) {
  ASSERT_EQ(sleeps.size(), count);
  for (int64_t ns : sleeps) {
    EXPECT_EQ(ns % 1000, 0);
    EXPECT_GE(ns, (meanUs - 5 * sdUs) * 1000);
    EXPECT_LE(ns, (meanUs + 5 * sdUs) * 1000);
  }
}

TEST(SleepDevice, FactoriesNeverFail) {
  StatusCode status = StatusCode::InternalError;
  EXPECT_TRUE(SleepDevice::create(status));
  EXPECT_EQ(status, StatusCode::OK);
  status = StatusCode::InternalError;
  auto device = SleepDevice::create(0, status);
  ASSERT_TRUE(device);
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_EQ(device->getPageSize(), 0);
  EXPECT_EQ(device->resetNPU(), 1);
  EXPECT_FALSE(device->isInterruptMode());
  int handle = 3;
  EXPECT_EQ(device->allocateModelMemory(C0(Core::Core0), 64, &handle), 0);
  EXPECT_EQ(handle, 3);
}

TEST(SleepDevice, MemoryMatchesEntriesByTheirStartAddress) {
  FakeClock clock;
  SleepDevice device(1000, clock);
  const std::vector<uint8_t> forty(40, 0x40);
  EXPECT_EQ(device.writeMemoryBuffer(0x1000, 0x20, forty.size(), forty.data(), 0), 40);
  expectDelays(clock.takeSleeps(), 1, 100, 10);

  struct Case {
    uint64_t address;
    uint64_t size;
    size_t copied;
  };
  const Case kCases[] = {
      {0x1020, 100, 40},  // 40 of 100 copied, 100 reported
      {0x1020, 16, 16},
      {0x1024, 16, 0},    // inside the entry but not at its start
      {0x9000, 64, 0},    // never written
  };
  for (const auto& c : kCases) {
    std::vector<uint8_t> buf(c.size, 0xEE);
    EXPECT_EQ(device.readMemoryBuffer(c.address, 0, c.size, buf.data(), 0), static_cast<int64_t>(c.size));
    for (size_t i = 0; i < buf.size(); ++i) {
      ASSERT_EQ(buf[i], i < c.copied ? 0x40 : 0xEE) << std::hex << c.address << " byte " << i;
    }
  }
  expectDelays(clock.takeSleeps(), 4, 100, 10);
  // Reads of absent addresses added empty entries.
  EXPECT_EQ(device.memoryEntryCount(), 3u);

  // A write at an existing start address replaces the entry; a read of an empty entry copies nothing.
  const std::vector<uint8_t> eight(8, 0x08);
  device.writeMemoryBuffer(0x1000, 0x20, eight.size(), eight.data(), 0);
  device.writeMemoryBuffer(0x9000, 0, eight.size(), eight.data(), 0);
  std::vector<uint8_t> buf(40, 0xEE);
  device.readMemoryBuffer(0x1020, 0, buf.size(), buf.data(), 0);
  EXPECT_EQ(std::count(buf.begin(), buf.end(), 0x08), 8);
  EXPECT_EQ(std::count(buf.begin(), buf.end(), 0xEE), 32);
  EXPECT_EQ(device.memoryEntryCount(), 3u);
}

TEST(SleepDevice, ClaimsAreExclusiveAndReleasable) {
  SleepDevice device(0);
  LogCapture log;
  EXPECT_EQ(device.claimCores({C0(Core::Core0)}), 0);
  EXPECT_EQ(device.claimCores({C0(Core::Core0)}), 24);
  // A request holding a claimed core claims none of its cores.
  EXPECT_EQ(device.claimCores({C1(Core::Core1), C0(Core::Core0)}), 24);
  EXPECT_EQ(device.claimCores({C1(Core::Core1)}), 0);
  EXPECT_EQ(device.unclaimCores({C0(Core::Core0), C0(Core::Core3)}), 0);
  EXPECT_EQ(device.claimCores({C0(Core::Core0)}), 0);
  EXPECT_TRUE(log.texts().empty());
}

TEST(SleepDevice, AvailableCoresFollowTheHardwareDescription) {
  SleepDevice device(0);
  StatusCode status = StatusCode::InternalError;
  const std::vector<CoreId> all{C0(Core::Core0), C0(Core::Core1), C0(Core::Core2), C0(Core::Core3),
                                C0(Core::GlobalCore), C1(Core::Core0), C1(Core::Core1),
                                C1(Core::Core2), C1(Core::Core3), C1(Core::GlobalCore)};
  EXPECT_EQ(device.getAvailableCores(status), all);
  EXPECT_EQ(status, StatusCode::OK);

  ASSERT_EQ(device.claimCores({C0(Core::Core1), C1(Core::GlobalCore)}), 0);
  std::vector<CoreId> rest = all;
  std::erase(rest, C0(Core::Core1));
  std::erase(rest, C1(Core::GlobalCore));
  EXPECT_EQ(device.getAvailableCores(status), rest);
  device.unclaimCores({C1(Core::GlobalCore), C0(Core::Core1)});
  EXPECT_EQ(device.getAvailableCores(status), all);
}

TEST(SleepDevice, RegisterModel) {
  FakeClock clock;
  SleepDevice device(5000, clock);

  // Idle before any write: reads give 0 after their delay.
  EXPECT_EQ(device.readRegister32(0x10), 0u);
  expectDelays(clock.takeSleeps(), 1, 10, 1);

  // postInfer writes 8, 1, 0; the 0 starts a run that a read waits out.
  EXPECT_EQ(device.postInfer({C0(Core::Core0)}), 0);
  expectDelays(clock.takeSleeps(), 3, 10, 1);
  const int64_t start = clock.nowNs();
  EXPECT_EQ(device.readRegister32(0x10), 0x8000u);
  const int64_t run = clock.nowNs() - start;
  EXPECT_GE(run, 2500000);
  EXPECT_LE(run, 7500000);
  // Done stays done: a later read counts a fresh length from the same start.
  EXPECT_EQ(device.readRegister32(0x10), 0x8000u);

  // Any other value makes the device idle with status 0; 0x10 starts a run like 0.
  struct Case {
    uint32_t value;
    bool timed;
  };
  const Case kCases[] = {{8, false}, {0x10, true}, {0x18, false}, {0, true}, {0xFFFFFFFF, false}};
  for (const auto& c : kCases) {
    EXPECT_EQ(device.writeRegister32(0xDEAD, c.value), 4);
    EXPECT_EQ(device.readRegister32(0x10), c.timed ? 0x8000u : 0u) << c.value;
  }
}

TEST(SleepDevice, ZeroLatencyRunIsDoneOnTheFirstPoll) {
  FakeClock clock;
  SleepDevice device(0, clock);
  device.postInfer({});
  clock.takeSleeps();
  EXPECT_TRUE(device.waitCore(C0(Core::Core0), 0, 0x10));
  expectDelays(clock.takeSleeps(), 1, 10, 1);  // only the register-read delay
}

TEST(SleepDevice, WaitWithoutAPostRunsOutItsTimeOut) {
  FakeClock clock;
  SleepDevice device(0, clock);
  EXPECT_FALSE(device.waitCore(C0(Core::Core0), 0, 0x10));
  EXPECT_FALSE(device.waitCore(C0(Core::Core0), 2000000, 0x10));
  // The command queue does not start a run either.
  EXPECT_EQ(device.postInferCQ({C0(Core::Core0)}, 1), 0);
  EXPECT_FALSE(device.waitCore(C0(Core::Core0), 0, 0x10));
  // After a finished run it leaves the device as it was: still done.
  device.postInfer({});
  EXPECT_TRUE(device.waitCore(C0(Core::Core0), 0, 0x10));
  device.postInferCQ({C0(Core::Core0)}, 1);
  EXPECT_TRUE(device.waitCore(C0(Core::Core0), 0, 0x10));
}

TEST(SleepDevice, ARunTakesAboutItsLatency) {
  SleepDevice device(20000);  // 20 ms, standard deviation 2 ms
  const auto begin = std::chrono::steady_clock::now();
  device.postInfer({C0(Core::Core0)});
  EXPECT_TRUE(device.waitCore(C0(Core::Core0), 2000000000, 0x10));
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(elapsed, std::chrono::milliseconds(12));
  EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
}

// Transfers, register access and claims from eight threads at once.
TEST(SleepDeviceStress, EightThreads) {
  SleepDevice device(50);
  constexpr int kThreads = 8;
  constexpr int kRounds = 150;
  StatusCode status;
  const std::vector<CoreId> cores = device.getAvailableCores(status);
  ASSERT_GE(cores.size(), static_cast<size_t>(kThreads + 1));
  const CoreId shared = cores[kThreads];

  std::atomic<int> holders{0};
  std::atomic<int> sharedClaims{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> out(256), in(256);
      for (int round = 0; round < kRounds; ++round) {
        const uint64_t address = 0x800000000ULL + static_cast<uint64_t>(t) * 0x10000 + (round % 4) * 0x100;
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(t * 31 + round + i);
        if (device.writeMemoryBuffer(address, 0, out.size(), out.data(), 0) != 256) ++failures;
        if (device.readMemoryBuffer(address, 0, in.size(), in.data(), 0) != 256 || in != out) ++failures;

        if (device.claimCores({cores[t]}) != 0) ++failures;
        if (device.claimCores({shared}) == 0) {
          if (holders.fetch_add(1) != 0) ++failures;
          ++sharedClaims;
          holders.fetch_sub(1);
          device.unclaimCores({shared});
        }
        StatusCode s;
        const auto available = device.getAvailableCores(s);
        if (std::find(available.begin(), available.end(), cores[t]) != available.end()) ++failures;
        if (device.unclaimCores({cores[t]}) != 0) ++failures;

        if (round % 5 == 0) {
          device.postInfer({cores[t]});
          device.waitCore(cores[t], 100000000, 0x10);
        } else {
          device.writeRegister32(0x10300008, static_cast<uint32_t>(round));
          device.readRegister32(0x10300008);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(sharedClaims.load(), 0);
  EXPECT_EQ(device.getAvailableCores(status), cores);
  EXPECT_EQ(device.memoryEntryCount(), static_cast<size_t>(kThreads * 4));
}

}  // namespace
}  // namespace norvalis
