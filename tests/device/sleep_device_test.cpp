#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "vekton/device/sleep_device.h"
#include "support/bounded_wait.h"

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

// Bytes 1 to 255 in turn: no zero among them.
std::vector<uint8_t> nonZero(size_t size, unsigned seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(1 + (seed + i) % 255);
  return bytes;
}

std::vector<uint8_t> readBack(SleepDevice& device, uint64_t address, size_t size) {
  std::vector<uint8_t> bytes(size, 0xEE);
  EXPECT_EQ(device.readMemoryBuffer(address, 0, size, bytes.data(), 0), static_cast<int64_t>(size));
  return bytes;
}

// Writes of any length at any alignment, data with zero runs and plain zeros, against a flat
// copy of six pages: every read sees the last byte written at each address, zeros elsewhere.
TEST(SleepDevice, MemoryIsByteAddressedAcrossPages) {
  FakeClock clock;
  SleepDevice device(1000, clock);
  constexpr uint64_t kPage = SleepDevice::kPageBytes;
  constexpr uint64_t kBase = 0x800000000ULL - kPage;  // straddles the DDR window's start
  std::vector<uint8_t> reference(6 * kPage, 0);

  // Never written: zeros, whatever the buffer held, and no host memory.
  EXPECT_EQ(readBack(device, kBase, reference.size()), reference);
  EXPECT_EQ(readBack(device, 0x9000, 100), std::vector<uint8_t>(100, 0));
  EXPECT_EQ(device.memoryBytesHeld(), 0u);

  uint32_t state = 12345;
  auto next = [&](uint32_t bound) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % bound;
  };
  for (int round = 0; round < 400; ++round) {
    const uint64_t at = next(static_cast<uint32_t>(reference.size()));
    const uint64_t size = 1 + next(static_cast<uint32_t>(std::min<uint64_t>(reference.size() - at, 3 * kPage)));
    std::vector<uint8_t> bytes = nonZero(size, static_cast<unsigned>(round));
    switch (round % 4) {
      case 0:  // all zeros
        std::fill(bytes.begin(), bytes.end(), 0);
        break;
      case 1:  // zeros at both ends and a zero run inside
        for (uint64_t i = 0; i < size; ++i) {
          if (i < size / 3 || i >= size - size / 4 || (i > size / 2 && i < size / 2 + 40)) bytes[i] = 0;
        }
        break;
      default:
        break;
    }
    ASSERT_EQ(device.writeMemoryBuffer(kBase, at, size, bytes.data(), 0), static_cast<int64_t>(size));
    std::copy(bytes.begin(), bytes.end(), reference.begin() + static_cast<ptrdiff_t>(at));

    const uint64_t from = next(static_cast<uint32_t>(reference.size()));
    const uint64_t length = 1 + next(static_cast<uint32_t>(reference.size() - from));
    ASSERT_EQ(readBack(device, kBase + from, length),
              std::vector<uint8_t>(reference.begin() + static_cast<ptrdiff_t>(from),
                                   reference.begin() + static_cast<ptrdiff_t>(from + length)))
        << "round " << round;
  }
  EXPECT_EQ(readBack(device, kBase, reference.size()), reference);
  // Only pages with a non-zero byte hold host memory.
  uint64_t pages = 0;
  for (size_t p = 0; p < reference.size(); p += kPage) {
    const auto page = reference.begin() + static_cast<ptrdiff_t>(p);
    pages += std::any_of(page, page + kPage, [](uint8_t b) { return b != 0; }) ? 1 : 0;
  }
  EXPECT_GT(device.memoryBytesHeld(), 0u);
  EXPECT_LE(device.memoryBytesHeld(), pages * kPage);

  // Zeros over all of it free it all.
  const std::vector<uint8_t> zeros(reference.size(), 0);
  device.writeMemoryBuffer(kBase, 0, zeros.size(), zeros.data(), 0);
  EXPECT_EQ(device.memoryBytesHeld(), 0u);
  EXPECT_EQ(readBack(device, kBase, zeros.size()), zeros);
  // One delay per transfer.
  expectDelays(clock.takeSleeps(), 2 + 2 * 400 + 3, 100, 10);
}

// Zeros cost no host memory; data costs its non-zero span; addresses wrap at 2^64.
TEST(SleepDevice, ZerosCostNoHostMemory) {
  SleepDevice device(0);
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  const std::vector<uint8_t> zeros(kMiB, 0);
  for (uint64_t done = 0; done < 64 * kMiB; done += kMiB) {
    ASSERT_EQ(device.writeMemoryBuffer(0x800000000ULL, done, kMiB, zeros.data(), 0), static_cast<int64_t>(kMiB));
  }
  EXPECT_EQ(device.memoryBytesHeld(), 0u);
  EXPECT_EQ(readBack(device, 0x800000000ULL + 3 * kMiB - 7, kMiB), zeros);

  // One non-zero byte amid a megabyte of zeros holds one byte.
  std::vector<uint8_t> lone(kMiB, 0);
  lone[kMiB / 2 + 5] = 0x5A;
  device.writeMemoryBuffer(0x800000000ULL, 0, kMiB, lone.data(), 0);
  EXPECT_EQ(device.memoryBytesHeld(), 1u);
  EXPECT_EQ(readBack(device, 0x800000000ULL, kMiB), lone);
  // Overwritten with zeros, it is gone; so is data under a partial zero write.
  device.writeMemoryBuffer(0x800000000ULL, kMiB / 2, 64, zeros.data(), 0);
  EXPECT_EQ(device.memoryBytesHeld(), 0u);
  const std::vector<uint8_t> data = nonZero(3 * SleepDevice::kPageBytes, 7);
  device.writeMemoryBuffer(0x1000, 0, data.size(), data.data(), 0);
  EXPECT_EQ(device.memoryBytesHeld(), data.size());
  device.writeMemoryBuffer(0x1000, 100, 50, zeros.data(), 0);
  std::vector<uint8_t> expected = data;
  std::fill_n(expected.begin() + 100, 50, 0);
  EXPECT_EQ(readBack(device, 0x1000, data.size()), expected);
  device.writeMemoryBuffer(0x1000, 0, data.size(), zeros.data(), 0);
  EXPECT_EQ(device.memoryBytesHeld(), 0u);

  // A transfer across the top of the address space continues at address 0.
  const std::vector<uint8_t> wrap = nonZero(40, 3);
  EXPECT_EQ(device.writeMemoryBuffer(~uint64_t{0} - 9, 0, wrap.size(), wrap.data(), 0), 40);
  EXPECT_EQ(readBack(device, ~uint64_t{0} - 9, wrap.size()), wrap);
  EXPECT_EQ(readBack(device, 0, 30), std::vector<uint8_t>(wrap.begin() + 10, wrap.end()));
  EXPECT_EQ(device.memoryBytesHeld(), 40u);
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
  for (auto& th : threads) norvalis::testing::joinWithin(th, "a thread writing to the simulated device");
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(sharedClaims.load(), 0);
  EXPECT_EQ(device.getAvailableCores(status), cores);
  // Each thread's four addresses hold what its last four rounds wrote there.
  for (int t = 0; t < kThreads; ++t) {
    for (int round = kRounds - 4; round < kRounds; ++round) {
      const uint64_t address = 0x800000000ULL + static_cast<uint64_t>(t) * 0x10000 + (round % 4) * 0x100;
      std::vector<uint8_t> in(256);
      device.readMemoryBuffer(address, 0, in.size(), in.data(), 0);
      for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(in[i], static_cast<uint8_t>(t * 31 + round + i));
    }
  }
  EXPECT_LE(device.memoryBytesHeld(), static_cast<uint64_t>(kThreads * 4 * 256));
}

}  // namespace
}  // namespace norvalis
