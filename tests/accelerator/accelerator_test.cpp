// Accelerator lifecycle: creation on a device number or over a driver, the chip-specific
// set-up, moves, destruction order, the host-memory forwarders and the reset-request queue.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "chipdb/chip_db.h"
#include "support/fake_driver.h"
#include "support/log_capture.h"
#include "support/resource_count.h"
#include "support/scoped_env.h"
#include "vekton/accelerator.h"
#include "vekton/accelerator/acc_impl.h"

namespace norvalis {
namespace {

using testing::DestructionFlagDriver;
using testing::FakeDriver;
using testing::LogCapture;
using testing::ScopedEnv;
using namespace std::chrono_literals;



// A driver whose core listing fails part-way.
class FailingListDriver : public FakeDriver {
 public:
  // Returns a partial core list together with a failure status. The test checks that the
  // accelerator passes the list through.
  std::vector<CoreId> getAvailableCores(StatusCode& status) override {
    status = StatusCode::Model_NoTargetCores;
    return {{Cluster::Cluster1, Core::Core3}, {Cluster::Cluster0, Core::GlobalCore}};
  }
};

// Polls every 5 ms, up to 1000 times (about 5 s), then makes one last check. It is used where a
// reset thread acts asynchronously.
bool waitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// Counts the exact occurrences of one message among the captured lines.
size_t countText(const std::vector<std::string>& texts, const std::string& text) {
  return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

// Runs all three create overloads with the simulated-device variable unset. Each must return null,
// leave no descriptor or thread behind, set Driver_NotInitialized and log exactly the expected
// error lines, in order.
TEST(AcceleratorCreateTest, WithoutADeviceGivesNullStatusOneAndOneLine) {
  ScopedEnv sim("VEKTON_SIMULATED_DEVICE", nullptr);
  for (int overload = 0; overload < 3; ++overload) {
    SCOPED_TRACE(overload);
    LogCapture log;
    const testing::ResourceCount before;
    StatusCode sc = StatusCode::OK;
    // Overload 0 opens device 0. Overloads 1 and 2 ask for device 3, which is why the expected
    // node number changes.
    std::unique_ptr<Accelerator> acc = overload == 0   ? Accelerator::create(sc)
                                       : overload == 1 ? Accelerator::create(3, sc)
                                                       : Accelerator::create(3, true, sc);
    EXPECT_EQ(acc, nullptr);
    EXPECT_EQ(before.leftOver(), std::vector<std::string>{});  // no descriptor, no thread
    EXPECT_EQ(sc, StatusCode::Driver_NotInitialized);
    // The device's line, its path and the system's reason, the way to the simulated device,
    // then the accelerator's own line.
    const std::string node = overload == 0 ? "0" : "3";
    EXPECT_EQ(log.texts(spdlog::level::err),
              (std::vector<std::string>{"Failed to open device file (dev_no: " + node + ")",
                                        "Cannot open /dev/kelta" + node + ": No such file or directory",
                                        "Without the chip, set VEKTON_SIMULATED_DEVICE=1 to run on the simulated "
                                        "device.",
                                        "Accelerator not created."}));
    // The closing line appears exactly once across all log levels, not only at the error level.
    EXPECT_EQ(countText(log.texts(), "Accelerator not created."), 1u);
    // Only the three-argument overload, the one with verbose, logs the deprecation warning.
    if (overload == 2) {
      EXPECT_EQ(log.texts(spdlog::level::warn),
                std::vector<std::string>{
                    "Deprecated: `Accelerator::create(int dev_no, bool verbose, StatusCode& sc)`. Use "
                    "`Accelerator::create(int dev_no, StatusCode& sc)` instead."});
    }
  }
  // "0" does not select the simulated device.
  ScopedEnv off("VEKTON_SIMULATED_DEVICE", "0");
  StatusCode sc = StatusCode::OK;
  EXPECT_EQ(Accelerator::create(sc), nullptr);
  EXPECT_EQ(sc, StatusCode::Driver_NotInitialized);
}

TEST(AcceleratorCreateTest, SimulatedDeviceGivesAWorkingAccelerator) {
  ScopedEnv sim("VEKTON_SIMULATED_DEVICE", "1");
  ScopedEnv latency("VEKTON_SIMULATED_LATENCY_US", "5");
  LogCapture log;
  // sc starts at a non-OK value, so the test sees create overwrite it.
  StatusCode sc = StatusCode::InternalError;
  std::unique_ptr<Accelerator> acc = Accelerator::create(sc);
  ASSERT_NE(acc, nullptr);
  EXPECT_EQ(sc, StatusCode::OK);
  EXPECT_TRUE(log.texts(spdlog::level::err).empty());
  // One line says the results are not the chip's.
  EXPECT_EQ(log.texts(spdlog::level::info),
            std::vector<std::string>{"VEKTON_SIMULATED_DEVICE is set: using the simulated device (SleepDevice, mean "
                                     "run latency 5 us) in place of /dev/kelta0; it does not run NPU programs."});

  // Every core of the chip's description, in its order.
  std::vector<CoreId> described;
  // Builds the expected core list from Platform's clusters and cores, in their order.
  Platform platform;
  for (auto cluster : platform.getClusters()) {
    for (auto core : platform.getCluster(cluster).getCores()) {
      described.push_back({static_cast<Cluster>(static_cast<uint32_t>(cluster)),
                           static_cast<Core>(static_cast<uint32_t>(core))});
    }
  }
  ASSERT_EQ(described.size(), 10u);
  EXPECT_EQ(acc->getAvailableCores(), described);

  AcceleratorImpl* impl = acc->getImpl();
  ASSERT_NE(impl, nullptr);
  EXPECT_TRUE(impl->hasResetThread());
  EXPECT_FALSE(impl->isInterleaved());  // the built-in chip is a "Kelta2"

  // Host memory and a transfer round trip through the simulated device memory.
  void* block = nullptr;
  ASSERT_EQ(impl->allocateHostMemory(&block, 3 << 20), StatusCode::OK);
  // Host memory from the simulated device is 4096-byte aligned.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 4096, 0u);
  char* bytes = static_cast<char*>(block);
  // i * 7 truncated to char gives a pattern that varies across the block, so a transfer with
  // misplaced data would fail the comparison.
  for (int i = 0; i < (3 << 20); ++i) bytes[i] = static_cast<char>(i * 7);
  std::vector<char> back(3 << 20);
  EXPECT_EQ(impl->loadToNPU(bytes, 0x2000, 0, 3 << 20), StatusCode::OK);
  EXPECT_EQ(impl->dumpFromNPU(back.data(), 0x2000, 0, 3 << 20), StatusCode::OK);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), bytes));
  impl->freeHostMemory(block);

  // A reset request with no model attached is counted and resets nothing.
  impl->requestReset(0x10003);
  // Reset requests are served by the reset thread, so the count is polled rather than read at
  // once.
  EXPECT_TRUE(waitUntil([&] { return impl->getResetCount() == 1; }));
}

TEST(AcceleratorCreateTest, BadSimulatedLatencyFallsBackToTheDefault) {
  // Any value other than "0" selects the simulated device, "yes" included. A latency of -3 is
  // refused with a warning, and the default of 1000 us is used. The info line names device 2.
  ScopedEnv sim("VEKTON_SIMULATED_DEVICE", "yes");
  ScopedEnv latency("VEKTON_SIMULATED_LATENCY_US", "-3");
  LogCapture log;
  StatusCode sc = StatusCode::InternalError;
  EXPECT_NE(Accelerator::create(2, sc), nullptr);
  EXPECT_EQ(sc, StatusCode::OK);
  EXPECT_EQ(log.texts(spdlog::level::warn),
            std::vector<std::string>{
                "VEKTON_SIMULATED_LATENCY_US \"-3\" is not a number of microseconds; using 1000."});
  EXPECT_EQ(log.texts(spdlog::level::info),
            std::vector<std::string>{"VEKTON_SIMULATED_DEVICE is set: using the simulated device (SleepDevice, mean "
                                     "run latency 1000 us) in place of /dev/kelta2; it does not run NPU programs."});
}

// The creation path's chip-specific set-up follows the product name.
TEST(AcceleratorImplTest, ProductNameDecidesRegisterWriteAndInterleaving) {
  struct Case {
    const char* product;
    bool writesRegister;
    bool interleaved;
  } cases[] = {{"Kelta2", true, false}, {"Kelta1", false, true}, {"kelta2", false, true}, {"", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    auto driver = std::make_unique<FakeDriver>();
    FakeDriver* fake = driver.get();
    auto acc = AcceleratorImpl::createWithDriver(std::move(driver), c.product);
    // createWithDriver starts the reset thread for every product name.
    EXPECT_TRUE(acc->hasResetThread());
    EXPECT_EQ(acc->isInterleaved(), c.interleaved);
    const auto writes = fake->calls(FakeDriver::Op::WriteReg);
    if (c.writesRegister) {
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(writes[0].base, 0x1030206Cu);
      EXPECT_EQ(writes[0].value, 0u);
    } else {
      EXPECT_TRUE(writes.empty());
    }
  }
}

TEST(AcceleratorImplTest, OverADriverNothingIsWrittenAndNoResetThreadRuns) {
  auto driver = std::make_unique<FakeDriver>();
  FakeDriver* fake = driver.get();
  {
    // Built directly over a driver, the accelerator starts no reset thread, writes no register and
    // takes its interleaving from the global platform.
    AcceleratorImpl acc(std::move(driver));
    EXPECT_FALSE(acc.hasResetThread());
    EXPECT_EQ(acc.isInterleaved(), chipdb::globalPlatform().isDdrInterleaved());
    EXPECT_EQ(fake->count(FakeDriver::Op::WriteReg), 0u);
    // Requests stay queued and are never served; destruction does not wait for a thread.
    acc.requestReset(0x10001);
    // The sleep gives a reset thread time to act if one existed, so a count of 0 shows that none
    // serves the queue.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(acc.getResetCount(), 0);
  }
}

TEST(AcceleratorImplTest, ResetThreadServesRequestsAndEndsWithTheAccelerator) {
  auto driver = std::make_unique<FakeDriver>();
  FakeDriver* fake = driver.get();
  auto acc = AcceleratorImpl::createWithDriver(std::move(driver), "Kelta2");
  acc->requestReset(0x10001);
  ASSERT_TRUE(waitUntil([&] { return acc->getResetCount() == 1; }));
  // Without attached models the device is not reset.
  EXPECT_EQ(fake->count(FakeDriver::Op::Reset), 0u);
  // Requests queued while the thread works are merged or served one by one, never lost
  // beyond merging: the count grows by at least one and at most by the number of requests.
  for (int i = 0; i < 3; ++i) acc->requestReset(0x20001 + i);
  ASSERT_TRUE(waitUntil([&] { return acc->getResetCount() >= 2; }));
  std::this_thread::sleep_for(20ms);
  // The upper bound of 4 is the first request plus the three new ones, counted when none are
  // merged.
  EXPECT_LE(acc->getResetCount(), 4);
  // Destroying the accelerator while the thread waits ends it.
  const auto start = std::chrono::steady_clock::now();
  acc.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // a thread left waiting would hang
}

TEST(AcceleratorImplTest, DriverIsDestroyedWithTheAccelerator) {
  bool destroyed = false;
  // The accelerator owns the driver, so the flag flips only when the accelerator is destroyed.
  auto acc = AcceleratorImpl::createWithDriver(std::make_unique<DestructionFlagDriver>(&destroyed), "Kelta2");
  EXPECT_FALSE(destroyed);
  acc.reset();
  EXPECT_TRUE(destroyed);
}

TEST(AcceleratorImplTest, AvailableCoresPassTheDriversListEvenOnFailure) {
  auto driver = std::make_unique<FakeDriver>();
  // Claiming Cluster0 Core1 leaves 9 of the 10 cores, in the original order with Core1 skipped.
  driver->claimCores({{Cluster::Cluster0, Core::Core1}});
  AcceleratorImpl acc(std::move(driver));
  const auto cores = acc.getAvailableCores();
  ASSERT_EQ(cores.size(), 9u);
  EXPECT_EQ(cores[0], (CoreId{Cluster::Cluster0, Core::Core0}));
  EXPECT_EQ(cores[1], (CoreId{Cluster::Cluster0, Core::Core2}));

  AcceleratorImpl failing(std::make_unique<FailingListDriver>());
  // The list comes back as the driver gave it, even though the driver reported a failure status.
  EXPECT_EQ(failing.getAvailableCores(),
            (std::vector<CoreId>{{Cluster::Cluster1, Core::Core3}, {Cluster::Cluster0, Core::GlobalCore}}));
}

TEST(AcceleratorImplTest, HostMemoryForwardsToTheDriver) {
  auto driver = std::make_unique<FakeDriver>();
  FakeDriver* fake = driver.get();
  AcceleratorImpl acc(std::move(driver));
  void* block = nullptr;
  ASSERT_EQ(acc.allocateHostMemory(&block, 100), StatusCode::OK);
  EXPECT_EQ(fake->liveHostBlocks(), 1u);
  acc.freeHostMemory(block);
  EXPECT_EQ(fake->liveHostBlocks(), 0u);
  // An allocation failure in the driver surfaces as its own status code.
  fake->setFailHostAllocation(true);
  EXPECT_EQ(acc.allocateHostMemory(&block, 100), StatusCode::Driver_FailedToAllocateHostMemory);
}

TEST(AcceleratorTest, MovesTransferTheDeviceAndMoveAssignmentDestroysTheOldOne) {
  bool firstGone = false, secondGone = false;
  Accelerator a(AcceleratorImpl::createWithDriver(std::make_unique<DestructionFlagDriver>(&firstGone), "Kelta2"));
  AcceleratorImpl* firstImpl = a.getImpl();
  Accelerator b(std::move(a));
  // The moved-from handle holds no device and reports no cores.
  EXPECT_EQ(a.getImpl(), nullptr);
  EXPECT_TRUE(a.getAvailableCores().empty());
  EXPECT_EQ(b.getImpl(), firstImpl);
  EXPECT_EQ(b.getAvailableCores().size(), 10u);

  Accelerator c(std::make_unique<AcceleratorImpl>(std::make_unique<DestructionFlagDriver>(&secondGone)));
  AcceleratorImpl* secondImpl = c.getImpl();
  // Move assignment destroys b's previous device immediately and keeps c's.
  b = std::move(c);
  EXPECT_TRUE(firstGone);
  EXPECT_FALSE(secondGone);
  EXPECT_EQ(b.getImpl(), secondImpl);
  { Accelerator moved(std::move(a)); }  // a moved-from handle destroys nothing
  // The second device is still alive, because b now owns it.
  EXPECT_FALSE(secondGone);
}

TEST(AcceleratorTest, DefaultHandleHasNoDevice) {
  // A default-constructed handle has no device and reports an empty core list.
  Accelerator none;
  EXPECT_EQ(none.getImpl(), nullptr);
  EXPECT_TRUE(none.getAvailableCores().empty());
}

}  // namespace
}  // namespace norvalis
