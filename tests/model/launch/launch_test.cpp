// Launch, dispose and teardown over the real accelerator: what a launch reads and places,
// the programs the executor copies from it, failures at every launch step, and dispose
// racing a task pusher.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "../../../examples/sample_models.h"
#include "model/launch/fixtures.h"
#include "support/log_capture.h"
#include "support/resource_count.h"
#include "vekton/accelerator.h"
#include "vekton/device/sleep_device.h"
#include "support/bounded_wait.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;
using Op = FakeDriver::Op;

// The warning a launch logs when a bundle has both an IMEM INIT and an IMEM INITSTART section;
// bundle 0 of the two-bundle container has both, so each launch of that container logs it once.
const std::string kBothInits = "Either imem init or imem init start should exist; not both. Will prefer initstart.";
// The error a second launch of an already launched model logs; it is compared whole, as the only
// error-level line.
const std::string kAlready =
    "Model has already been launched on the `Accelerator`. Please check the usage of your model object.";

// One section as placed on the device: its target core, its device address and its bytes. Two
// placements are equal only when all three match, so the same bytes on the other core count as a
// different placement.
struct Placement {
  CoreId core;
  uint64_t address;
  std::vector<uint8_t> bytes;
  bool operator==(const Placement& o) const { return core == o.core && address == o.address && bytes == o.bytes; }
};

// Copies each segment's host bytes through bytesOf and keeps the segment order, so comparing the
// vectors also checks the order in which sections were placed.
std::vector<Placement> placementsOf(const std::vector<NPUBinarySegment>& segments) {
  std::vector<Placement> out;
  for (const NPUBinarySegment& s : segments) out.push_back({s.core, s.address, bytesOf(s)});
  return out;
}

// The placement of section `s` on `core`.
Placement on(CoreId core, const SectionLayout& s) { return {core, s.address, sectionImage(s)}; }

// Counts exact matches of `text` among the log lines, so a test can require a line exactly once
// rather than merely present.
size_t count(const std::vector<std::string>& texts, const std::string& text) {
  return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

// Nothing of the model stays with the accelerator, the driver or the pool.
void expectNothingHeld(ModelImpl& model, FakeAccelerator& fa, const std::vector<CoreId>& claimedByOthers = {}) {
  // Used after a dispose or a failed launch: the cores claimed must be exactly `claimedByOthers`,
  // and the accelerator must list neither the model nor its queue. The pool must have no lent or
  // free buffers and no allocator, and every per-bundle list must be empty.
  EXPECT_FALSE(model.isLaunched());
  // Vector equality, so the order of the cores matters; a case that claimed a core itself passes
  // that core here.
  EXPECT_EQ(fa.driver->claimedCores(), claimedByOthers);
  EXPECT_TRUE(fa.acc->getModels().empty());
  EXPECT_EQ(fa.acc->findTaskQueue(&model), nullptr);
  EXPECT_TRUE(model.getMemoryPool().buffersInUse().empty());
  EXPECT_TRUE(model.getMemoryPool().freeBuffers().empty());
  EXPECT_EQ(model.getMemoryPool().allocator(), nullptr);
  EXPECT_TRUE(model.getNPUBinBuffers().empty());
  EXPECT_TRUE(model.getSupplementaryRecords().empty());
  EXPECT_TRUE(model.getRestoreSegments().empty());
  EXPECT_EQ(fa.driver->liveHostBlocks(), 0u);
}

// Writes of `task` to device memory, as (address, bytes), after the task ran.
std::vector<std::pair<uint64_t, std::vector<uint8_t>>> programWrites(FakeAccelerator& fa, ModelImpl& model,
                                                                     NPUTask task) {
  // Clearing first leaves only this task's writes in calls(Op::Write), not the launch's uploads or
  // earlier runs.
  fa.driver->clearCalls();
  // The task's buffers are copied out before the task is moved into the queue, so they can be
  // handed back to the pool after the run.
  std::vector<std::vector<Buffer>> buffers = task.inputs;
  buffers.insert(buffers.end(), task.outputs.begin(), task.outputs.end());
  std::future<bool> f = pushTask(model, std::move(task));
  EXPECT_TRUE(f.valid());
  EXPECT_EQ(awaitTaskResult(f), StatusCode::OK);
  // Gives back what runOf acquired, so the pool's lent count returns to what the launch left.
  model.getMemoryPool().freeHostMemory(buffers);
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> out;
  // Keeps only writes whose base lies in [0x10000, 0x30000), which covers every section address of
  // both bundles (0x10000 to 0x10F00 and 0x20000 to 0x20800); each entry is the absolute address
  // base + offset with its payload.
  for (const FakeDriver::Call& c : fa.driver->calls(Op::Write)) {
    // The program sections; inputs and RMEM words lie elsewhere.
    if (c.base >= 0x10000 && c.base < 0x30000) out.push_back({c.base + c.offset, c.payload});
  }
  return out;
}

// Builds a task for NPU op `op`, with input (true) and output (false) buffers acquired from the
// pool per the op's description; `sc` is checked once, after both acquisitions.
NPUTask runOf(ModelImpl& model, int op) {
  StatusCode sc = StatusCode::OK;
  NPUTask t;
  t.npu_op_idx = op;
  t.inputs = acquireBufferss(model.getMemoryPool(), model.getNPUOpDesc(op), {}, true, sc);
  t.outputs = acquireBufferss(model.getMemoryPool(), model.getNPUOpDesc(op), {}, false, sc);
  EXPECT_EQ(sc, StatusCode::OK);
  return t;
}

// The container designates every section on both Cluster0 cores, but the model targets only
// kC0Core0, so every expected placement is on core 0.
TEST(LaunchTest, TwoBundleLaunchReadsEveryKindAndPlacesItOnTargetCoresOnly) {
  Containers files;
  const std::string path = twoBundleContainer(files);
  FakeAccelerator fa;
  auto model = createModel(path, manualConfig({kC0Core0}));
  ASSERT_TRUE(model);
  // The working directory is taken now so the end of the test can check that destroying the model
  // removes it.
  const std::string workdir = model->getKvfModel().getWorkingDirectory();
  ASSERT_TRUE(std::filesystem::is_directory(workdir));
  const auto& b0 = bundle0Sections();
  const auto& b1 = bundle1Sections();

  // The capture starts right before launch, so only the launch's lines are counted.
  LogCapture log;
  ASSERT_EQ(model->launch(fa.acc.get()), StatusCode::OK);
  EXPECT_TRUE(model->isLaunched());
  EXPECT_EQ(count(log.texts(spdlog::level::warn), kBothInits), 1u);
  EXPECT_EQ(count(log.texts(spdlog::level::info), "Model launched."), 1u);
  EXPECT_EQ(fa.driver->claimedCores(), std::vector<CoreId>{kC0Core0});

  // NPU binary sets: INITSTART preferred for bundle 0, the regular sections for bundle 1.
  const auto& sets = model->getNPUBinBuffers();
  // One binary set per bundle, in bundle order.
  ASSERT_EQ(sets.size(), 2u);
  // Bundle 0 holds both INIT (b0[2]) and INITSTART (b0[3]); only INITSTART enters the set, as the
  // warning says.
  EXPECT_EQ(sets[0].load_mode, NPUBinaryBuffer::ImemInitStart);
  EXPECT_EQ(placementsOf(sets[0].segments), std::vector<Placement>{on(kC0Core0, b0[3])});
  // Bundle 1 has no init section, so its set holds IMEM and DLMEM in listing order; its
  // cache-rearrangement section b1[2] stays out of it.
  EXPECT_EQ(sets[1].load_mode, NPUBinaryBuffer::ProgramSections);
  EXPECT_EQ(placementsOf(sets[1].segments), (std::vector<Placement>{on(kC0Core0, b1[0]), on(kC0Core0, b1[1])}));

  // Loaded section sets: IMEM, INIT and INITSTART, and one group of cache-rearrangement
  // sections per bundle.
  const auto& restore = model->getRestoreSegments();
  // CLMEM (b0[1]) and the rearrangement sections are absent from bundle 0's loaded set; bundle 1's
  // set is its IMEM alone.
  ASSERT_EQ(restore.size(), 2u);
  EXPECT_EQ(placementsOf(restore[0]),
            (std::vector<Placement>{on(kC0Core0, b0[0]), on(kC0Core0, b0[2]), on(kC0Core0, b0[3])}));
  EXPECT_EQ(placementsOf(restore[1]), std::vector<Placement>{on(kC0Core0, b1[0])});
  const auto& groups = model->getSupplementaryRecords();
  ASSERT_EQ(groups.size(), 2u);
  // The eight RMEM word types each rearrangement group carries, in this order; the supplementary
  // task below passes eight rmem_args to match.
  const std::vector<kvf::RmemType> types = {
      kvf::RmemType::CacheTailStart, kvf::RmemType::CacheTailSize, kvf::RmemType::CacheTailMask,
      kvf::RmemType::CacheMoveSrc,   kvf::RmemType::CacheMoveDst,  kvf::RmemType::CacheMoveSize,
      kvf::RmemType::CacheClearStart, kvf::RmemType::CacheClearSize};
  ASSERT_EQ(groups[0].size(), 1u);
  // A group is not in use right after launch.
  EXPECT_FALSE(groups[0][0].in_use);
  EXPECT_EQ(groups[0][0].rmem_types, types);
  EXPECT_EQ(placementsOf(groups[0][0].patch), (std::vector<Placement>{on(kC0Core0, b0[4]), on(kC0Core0, b0[5])}));
  ASSERT_EQ(groups[1].size(), 1u);
  EXPECT_EQ(placementsOf(groups[1][0].patch), std::vector<Placement>{on(kC0Core0, b1[2])});
  // Every section buffer is lent out by the pool: 3 binary-set buffers and 7 loaded ones.
  EXPECT_EQ(model->getMemoryPool().buffersInUse().size(), 10u);

  // The executor copies what launch placed: bundle 1's sections before its run, bundle 0's
  // INITSTART before its run, and a cache-rearrangement group then the IMEM sections back.
  auto writes = programWrites(fa, *model, runOf(*model, 1));
  EXPECT_EQ(writes, (decltype(writes){{b1[0].address, sectionImage(b1[0])}, {b1[1].address, sectionImage(b1[1])}}));
  // Running op 0 after op 1 writes only bundle 0's INITSTART section, not its IMEM or INIT.
  writes = programWrites(fa, *model, runOf(*model, 0));
  EXPECT_EQ(writes, (decltype(writes){{b0[3].address, sectionImage(b0[3])}}));
  // A supplementary task has no op and no buffers; the expected writes are bundle 0's group
  // (b0[4], b0[5]) followed by its loaded set in order.
  NPUTask supplementary;
  supplementary.is_supplementary = true;
  supplementary.rmem_args = std::vector<int32_t>(8, 0);
  writes = programWrites(fa, *model, std::move(supplementary));
  EXPECT_EQ(writes, (decltype(writes){{b0[4].address, sectionImage(b0[4])},
                                      {b0[5].address, sectionImage(b0[5])},
                                      {b0[0].address, sectionImage(b0[0])},
                                      {b0[2].address, sectionImage(b0[2])},
                                      {b0[3].address, sectionImage(b0[3])}}));

  // A second launch is refused and leaves the first intact.
  log.clear();
  // The refusal keeps the claimed core and both binary sets, as the lines after it check.
  EXPECT_EQ(model->launch(fa.acc.get()), StatusCode::Model_AlreadyLaunched);
  EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>{kAlready});
  EXPECT_TRUE(model->isLaunched());
  EXPECT_EQ(fa.driver->claimedCores(), std::vector<CoreId>{kC0Core0});
  EXPECT_EQ(model->getNPUBinBuffers().size(), 2u);

  // Dispose, launch again (the warning again, once), then destroy while launched.
  log.clear();
  // Dispose returns OK and logs its info line once; the model then holds nothing and claims no
  // core.
  EXPECT_EQ(model->dispose(), StatusCode::OK);
  EXPECT_EQ(count(log.texts(spdlog::level::info), "Model disposed."), 1u);
  expectNothingHeld(*model, fa);
  // Under manual mode, dispose keeps the accelerator and the configured target cores, unlike the
  // auto test, where the targets are cleared.
  EXPECT_EQ(model->getAccelerator(), fa.acc.get());
  EXPECT_EQ(model->getTargetCoreIds(), std::vector<CoreId>{kC0Core0});
  log.clear();
  // The relaunch yields the same 2 sets and 10 lent buffers, so nothing from the first launch adds
  // up.
  ASSERT_EQ(model->launch(fa.acc.get()), StatusCode::OK);
  EXPECT_EQ(count(log.texts(spdlog::level::warn), kBothInits), 1u);
  EXPECT_EQ(model->getNPUBinBuffers().size(), 2u);
  EXPECT_EQ(model->getMemoryPool().buffersInUse().size(), 10u);
  // Destroying a launched model disposes it: cores unclaimed, the accelerator's list empty, host
  // blocks freed and the working directory removed.
  model.reset();
  EXPECT_TRUE(fa.driver->claimedCores().empty());
  EXPECT_TRUE(fa.acc->getModels().empty());
  EXPECT_EQ(fa.driver->liveHostBlocks(), 0u);
  EXPECT_FALSE(std::filesystem::exists(workdir));
}

// autoConfig(1) picks one free core at launch, so the target list is empty before launch and again
// after dispose.
TEST(LaunchTest, AutoPolicyTakesFreeCoresAndGivesThemUpAtDispose) {
  Containers files;
  const std::string path = twoBundleContainer(files);
  FakeAccelerator fa;
  auto model = createModel(path, autoConfig(1));
  ASSERT_TRUE(model);
  EXPECT_TRUE(model->getTargetCoreIds().empty());

  ASSERT_EQ(model->launch(fa.acc.get()), StatusCode::OK);
  EXPECT_EQ(model->getTargetCoreIds(), std::vector<CoreId>{kC0Core0});
  EXPECT_TRUE(model->isTarget(kC0Core0));
  EXPECT_FALSE(model->isTarget(kC0Core1));
  ASSERT_EQ(model->dispose(), StatusCode::OK);
  EXPECT_TRUE(model->getTargetCoreIds().empty());
  EXPECT_FALSE(model->isTarget(kC0Core0));
  expectNothingHeld(*model, fa);

  // With core 0 taken the next launch gets core 1, and every placement follows it.
  ASSERT_EQ(fa.driver->claimCores({kC0Core0}), 0);
  ASSERT_EQ(model->launch(fa.acc.get()), StatusCode::OK);
  EXPECT_EQ(model->getTargetCoreIds(), std::vector<CoreId>{kC0Core1});
  for (const NPUBinaryBuffer& set : model->getNPUBinBuffers()) {
    for (const NPUBinarySegment& s : set.segments) EXPECT_EQ(s.core, kC0Core1);
  }
  // The empty check makes sure each loop below has segments to test.
  for (const auto& segments : model->getRestoreSegments()) {
    ASSERT_FALSE(segments.empty());
    for (const NPUBinarySegment& s : segments) EXPECT_EQ(s.core, kC0Core1);
  }
  EXPECT_EQ(model->dispose(), StatusCode::OK);
  // Core 0 is still the test's own claim, so it is passed as claimed by others.
  expectNothingHeld(*model, fa, {kC0Core0});
}

// With both cores, each section is placed on core 0 then core 1 before the next section, following
// the designation order.
TEST(LaunchTest, BothCoresPlaceEverySectionTwiceInDesignationOrder) {
  Containers files;
  FakeAccelerator fa;
  auto model = createModel(twoBundleContainer(files), manualConfig({kC0Core0, kC0Core1}));
  ASSERT_TRUE(model);
  ASSERT_EQ(model->launch(fa.acc.get()), StatusCode::OK);
  const auto& b1 = bundle1Sections();
  EXPECT_EQ(placementsOf(model->getNPUBinBuffers()[1].segments),
            (std::vector<Placement>{on(kC0Core0, b1[0]), on(kC0Core1, b1[0]), on(kC0Core0, b1[1]),
                                    on(kC0Core1, b1[1])}));
  // One host buffer per section, shared by its placements.
  const auto& segs = model->getNPUBinBuffers()[1].segments;
  // Both segments are b1[0] on its two cores; the shared data pointer is why the lent count stays
  // 10, as with one core.
  EXPECT_EQ(segs[0].data, segs[1].data);
  EXPECT_EQ(model->getMemoryPool().buffersInUse().size(), 10u);
}

// This container has only IMEM and IMEM INIT: the binary set is Resident with no segments, it has
// no rearrangement group, and no warning is logged because INITSTART is absent.
TEST(LaunchTest, SingleBundleModelHasOneResidentSetAndOneLoadedSet) {
  Containers files;
  FakeAccelerator fa;
  auto model = createModel(oneBundleContainer(files), manualConfig({kC0Core0}));
  ASSERT_TRUE(model);
  LogCapture log;
  ASSERT_EQ(model->launch(fa.acc.get()), StatusCode::OK);
  ASSERT_EQ(model->getNPUBinBuffers().size(), 1u);
  EXPECT_EQ(model->getNPUBinBuffers()[0].load_mode, NPUBinaryBuffer::Resident);
  EXPECT_TRUE(model->getNPUBinBuffers()[0].segments.empty());
  ASSERT_EQ(model->getRestoreSegments().size(), 1u);
  EXPECT_EQ(model->getRestoreSegments()[0].size(), 2u);  // IMEM and IMEM INIT
  ASSERT_EQ(model->getSupplementaryRecords().size(), 1u);
  EXPECT_TRUE(model->getSupplementaryRecords()[0].empty());
  EXPECT_TRUE(log.texts(spdlog::level::warn).empty());
}

// Dispose on a model never launched returns OK and logs nothing at all.
TEST(LaunchTest, DisposeBeforeLaunchAndTargetCoresUnderManual) {
  Containers files;
  auto model = createModel(oneBundleContainer(files), manualConfig({kC0Core0}));
  ASSERT_TRUE(model);
  LogCapture log;
  EXPECT_EQ(model->dispose(), StatusCode::OK);
  EXPECT_TRUE(log.records().empty());
  // Under manual mode, setTargetCoreIds is refused with an error and the configured targets stay
  // unchanged.
  EXPECT_FALSE(model->setTargetCoreIds({kC0Core1}));
  EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>{"setTargetCoreIds only allows AutoMode"});
  EXPECT_EQ(model->getTargetCoreIds(), std::vector<CoreId>{kC0Core0});

  auto autoModel = createModel(oneBundleContainer(files), autoConfig(2));
  ASSERT_TRUE(autoModel);
  // Under auto mode the list is accepted and kept in the order given.
  EXPECT_TRUE(autoModel->setTargetCoreIds({kC0Core1, kC0Core0}));
  EXPECT_EQ(autoModel->getTargetCoreIds(), (std::vector<CoreId>{kC0Core1, kC0Core0}));
}

// A failure the accelerator reports while detaching is returned; the model is disposed all
// the same and launches again.
TEST(LaunchTest, DisposeReturnsTheAcceleratorsFailure) {
  Containers files;
  FakeAccelerator fa;
  auto model = createModel(twoBundleContainer(files), manualConfig({kC0Core0}));
  ASSERT_TRUE(model);
  ASSERT_EQ(model->launch(fa.acc.get()), StatusCode::OK);
  // The driver's unclaim now returns a failure code; dispose passes that same code on and logs it
  // in its warning line.
  fa.driver->setUnclaimResult(static_cast<int>(StatusCode::Driver_FailedToClaimCores));
  LogCapture log;
  EXPECT_EQ(model->dispose(), StatusCode::Driver_FailedToClaimCores);
  EXPECT_EQ(log.texts(spdlog::level::warn),
            std::vector<std::string>{"Model disposed. (status code: " +
                                     std::to_string(static_cast<int>(StatusCode::Driver_FailedToClaimCores)) + ")"});
  // Even with the failure, everything is released, and after the result is reset a launch
  // succeeds.
  expectNothingHeld(*model, fa);
  fa.driver->setUnclaimResult(0);
  ASSERT_EQ(model->launch(fa.acc.get()), StatusCode::OK);
  EXPECT_EQ(model->dispose(), StatusCode::OK);
}

// A failure at any launch step leaves the accelerator without the model, the cores
// unclaimed and nothing lent from the pool; once the cause is gone a launch succeeds.
TEST(LaunchTest, FailureAtEveryStepLeavesNothingBehind) {
  // `inject` sets up the failure after the model is created, `heal` removes it, `claimedByOthers`
  // is what inject leaves claimed, and `error`, when not empty, must appear within some error
  // line.
  struct Case {
    const char* name;
    std::function<void(FakeAccelerator&, const std::string& path, const ModelImpl&)> inject;
    std::function<void(FakeAccelerator&, const std::string& path)> heal;
    StatusCode expected;
    std::vector<CoreId> claimedByOthers;
    std::string error;  // a line the failure logs
  };
  // The truncated-section case stores the file's bytes here so its heal can write them back; both
  // of its lambdas capture it by reference.
  std::vector<uint8_t> saved;
  // "binary set memory" fails host allocations of 40 bytes, the size of bundle 1's DLMEM section;
  // "rearrange memory" fails those of 8 bytes, the size of bundle 1's rearrangement section;
  // "upload" targets DLMEM's address 0x20400.
  const std::vector<Case> cases = {
      {"claim", [](FakeAccelerator& fa, const std::string&, const ModelImpl&) { fa.driver->setClaimResult(42); },
       [](FakeAccelerator& fa, const std::string&) { fa.driver->setClaimResult(0); }, static_cast<StatusCode>(42),
       {}, ""},
      {"core in use", [](FakeAccelerator& fa, const std::string&, const ModelImpl&) { fa.driver->claimCores({kC0Core1}); },
       [](FakeAccelerator& fa, const std::string&) { fa.driver->unclaimCores({kC0Core1}); },
       StatusCode::Acc_CoreAlreadyInUse, {kC0Core1}, "Core is already in use."},
      {"upload", [](FakeAccelerator& fa, const std::string&, const ModelImpl&) { fa.driver->failTransfer(Op::Write, 0x20400, 3); },
       [](FakeAccelerator&, const std::string&) {}, StatusCode::Driver_FailedToWriteMemoryBuffer, {}, ""},
      {"binary set memory", [](FakeAccelerator& fa, const std::string&, const ModelImpl&) { fa.driver->failHostSize(40); },
       [](FakeAccelerator& fa, const std::string&) { fa.driver->failHostSize(0); },
       StatusCode::Driver_FailedToAllocateHostMemory, {}, ""},
      {"rearrange memory", [](FakeAccelerator& fa, const std::string&, const ModelImpl&) { fa.driver->failHostSize(8); },
       [](FakeAccelerator& fa, const std::string&) { fa.driver->failHostSize(0); },
       StatusCode::Driver_FailedToAllocateHostMemory, {}, ""},
      {"truncated section",
       // The file ends one byte into the last section, which only launch reads.
       [&saved](FakeAccelerator&, const std::string& path, const ModelImpl& model) {
         saved = readFileBytes(path);
         // This is b1[2], bundle 1's 8-byte rearrangement section, the last one in the file; the
         // asserts confirm its kind and that it is stored in the file.
         const kvf::SectionBinary& last = model.getKvfModel().getBundles()[1].getSectionBinaries()[2];
         ASSERT_EQ(last.identifier, SID::IMEM_CACHE_REARRANGE);
         ASSERT_TRUE(last.is_in_kvf_file);
         // Cutting the file at file_offset + size - 1 drops only the section's last byte; the
         // model is already created, so only the launch reads past the cut.
         ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(last.file_offset + last.size - 1)), 0);
       },
       [&saved](FakeAccelerator&, const std::string& path) { writeFileBytes(path, saved); },
       StatusCode::Model_BrokenKVF, {}, "lies beyond the end of"},
  };
  // Each case gets a fresh container, accelerator and model, so no injected state carries over
  // into the next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Containers files;
    const std::string path = twoBundleContainer(files);
    FakeAccelerator fa;
    // Both cores are targeted so that the "core in use" case's claim on kC0Core1 collides with the
    // launch.
    auto model = createModel(path, manualConfig({kC0Core0, kC0Core1}));
    ASSERT_TRUE(model);
    c.inject(fa, path, *model);
    LogCapture log;
    // Snapshots descriptors, threads, the files in the container's directory and the driver's live
    // host blocks; leftOver names any that differ after the launch.
    ResourceCount before({files.dir()});
    before.add("the device's live host blocks", [&] { return static_cast<int64_t>(fa.driver->liveHostBlocks()); });
    EXPECT_EQ(model->launch(fa.acc.get()), c.expected);
    EXPECT_EQ(before.leftOver(), std::vector<std::string>{});  // descriptors, threads, files
    expectNothingHeld(*model, fa, c.claimedByOthers);
    // A failed launch leaves the model with no accelerator attached.
    EXPECT_EQ(model->getAccelerator(), nullptr);
    if (!c.error.empty()) {
      const auto errors = log.texts(spdlog::level::err);
      EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                              [&](const std::string& e) { return e.find(c.error) != std::string::npos; }))
          << ::testing::PrintToString(errors);
    }
    EXPECT_EQ(model->dispose(), StatusCode::OK);

    c.heal(fa, path);
    ASSERT_EQ(model->launch(fa.acc.get()), StatusCode::OK);
    // With both cores, 10 buffers are lent, since the placements of a section share its buffer.
    EXPECT_EQ(model->getMemoryPool().buffersInUse().size(), 10u);
    EXPECT_EQ(model->dispose(), StatusCode::OK);
    expectNothingHeld(*model, fa);
  }
}

TEST(LaunchTest, LaunchWithoutDeviceIsRefused) {
  Containers files;
  auto model = createModel(oneBundleContainer(files), manualConfig({kC0Core0}));
  ASSERT_TRUE(model);
  // A null accelerator is refused, and so is a default-constructed Accelerator facade, whose
  // dispose still returns OK.
  EXPECT_EQ(model->launch(nullptr), StatusCode::Driver_NotInitialized);
  EXPECT_FALSE(model->isLaunched());
  StatusCode sc = StatusCode::OK;
  auto facade = Model::create(oneBundleContainer(files), manualConfig({kC0Core0}), sc);
  ASSERT_EQ(sc, StatusCode::OK);
  Accelerator none;
  EXPECT_EQ(facade->launch(none), StatusCode::Driver_NotInitialized);
  EXPECT_EQ(facade->dispose(), StatusCode::OK);
}

// Dispose while another thread keeps passing the launched test and pushing: every push
// either lands before the queue closes (its task ends with a result) or is refused with
// Model_NotLaunched; none reaches a queue being torn down.
TEST(LaunchTest, DisposeRacingAPusherNeverLosesATask) {
  Containers files;
  FakeAccelerator fa;
  auto model = createModel(twoBundleContainer(files), manualConfig({kC0Core0, kC0Core1}));
  ASSERT_TRUE(model);
  // Five launch and dispose cycles; the pusher's op alternates between 0 and 1 from one round to
  // the next.
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(model->launch(fa.acc.get()), StatusCode::OK);
    std::atomic<int> pushed{0};
    std::atomic<bool> refused{false};
    std::vector<std::future<bool>> results;
    std::thread pusher([&] {
      for (;;) {
        StatusCode sc = StatusCode::OK;
        NPUTask task;
        // The task carries no buffers; pushTask fills in the core mode and the target cores.
        task.npu_op_idx = round % 2;
        std::future<bool> f = pushTask(*model, std::move(task), &sc);
        // Model_NotLaunched ends the loop; any other status than OK fails the expectation.
        // `results` is touched only by the pusher until it is joined.
        if (sc == StatusCode::Model_NotLaunched) break;
        EXPECT_EQ(sc, StatusCode::OK);
        results.push_back(std::move(f));
        pushed.fetch_add(1);
      }
      refused = true;
    });
    // Waits for 20 accepted pushes so that dispose meets a queue with tasks in it.
    testing::bounded("the end of `while (pushed.load() < 20)`", [&] {
      while (pushed.load() < 20) std::this_thread::yield();
    });
    EXPECT_EQ(model->dispose(), StatusCode::OK);
    testing::joinWithin(pusher, "the thread `pusher`");
    EXPECT_TRUE(refused.load());
    // Each accepted task ends with a result: OK if it ran, or Model_NotAlive.
    for (std::future<bool>& f : results) {
      const StatusCode sc = awaitTaskResult(f);
      EXPECT_TRUE(sc == StatusCode::OK || sc == StatusCode::Model_NotAlive);
    }
    expectNothingHeld(*model, fa);
  }
}

// The accelerator's destruction disposes a launched model, which can then launch elsewhere.
TEST(LaunchTest, DestroyedAcceleratorDisposesItsModel) {
  Containers files;
  auto model = createModel(twoBundleContainer(files), manualConfig({kC0Core0}));
  ASSERT_TRUE(model);
  {
    // The accelerator and its driver live only in this block, while the model outlives them.
    FakeAccelerator fa;
    ASSERT_EQ(model->launch(fa.acc.get()), StatusCode::OK);
    // Destroying the accelerator disposes the model: it is no longer launched, has no allocator
    // and no binary sets.
    fa.acc.reset();
    EXPECT_FALSE(model->isLaunched());
    EXPECT_EQ(model->getMemoryPool().allocator(), nullptr);
    EXPECT_TRUE(model->getNPUBinBuffers().empty());
  }
  FakeAccelerator other;
  // The model now claims core 0 on the other driver, and destroying it unclaims that core and
  // frees the host blocks.
  ASSERT_EQ(model->launch(other.acc.get()), StatusCode::OK);
  EXPECT_EQ(other.driver->claimedCores(), std::vector<CoreId>{kC0Core0});
  model.reset();
  EXPECT_TRUE(other.driver->claimedCores().empty());
  EXPECT_EQ(other.driver->liveHostBlocks(), 0u);
}

// A reset cycle that cannot upload the model again detaches it: the model is no longer
// launched, refuses pushes, and launches again without waiting for its old sections.
TEST(LaunchTest, ModelDetachedByTheAcceleratorLaunchesAgain) {
  using namespace std::chrono_literals;
  Containers files;
  FakeAccelerator fa;
  auto model = createModel(twoBundleContainer(files), manualConfig({kC0Core0}));
  ASSERT_TRUE(model);
  // The launch itself still succeeds with this failure set, as the next line requires.
  fa.driver->failTransfer(Op::Write, bundle0Sections()[0].address, -1, 1);  // the reset's upload
  ASSERT_EQ(model->launch(fa.acc.get()), StatusCode::OK);
  // The reset runs apart from this thread; the loop polls for up to 10 s until the model is no
  // longer launched.
  fa.acc->requestReset(0);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (model->isLaunched() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(model->isLaunched());
  EXPECT_TRUE(fa.acc->getModels().empty());
  EXPECT_TRUE(fa.driver->claimedCores().empty());
  StatusCode pushed = StatusCode::OK;
  // A detached model refuses a push with Model_NotLaunched and returns an invalid future.
  EXPECT_FALSE(pushTask(*model, NPUTask{}, &pushed).valid());
  EXPECT_EQ(pushed, StatusCode::Model_NotLaunched);
  EXPECT_EQ(model->dispose(), StatusCode::OK);

  // Far beyond the bound below: a launch that waited for an old buffer would show.
  model->getMemoryPool().setRebindWait(60s);
  // The launch must take under 30 s although any rebind wait is now 60 s.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(model->launch(fa.acc.get()), StatusCode::OK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // The relaunch lends a fresh set of 10 buffers.
  EXPECT_EQ(model->getMemoryPool().buffersInUse().size(), 10u);
  EXPECT_EQ(model->dispose(), StatusCode::OK);
  expectNothingHeld(*model, fa);
}

// End to end over the simulated device: the echo sample returns its input.
TEST(LaunchTest, EchoSampleRunsOverTheSimulatedDevice) {
  KvfTempDir dir;
  std::string error;
  ASSERT_TRUE(samples::writeSampleModels(dir.path(), error)) << error;
  StatusCode sc = StatusCode::OK;
  auto device = SleepDevice::create(50, sc);
  ASSERT_EQ(sc, StatusCode::OK);
  auto acc = AcceleratorImpl::createWithDriver(std::move(device), "Kelta2");
  Accelerator accelerator(std::move(acc));
  // The two target cores lie in different clusters; launching takes both from the available count,
  // and dispose gives them back.
  auto model = Model::create(dir.file("echo.kvf"), manualConfig({kC0Core0, kC1Core0}), sc);
  ASSERT_EQ(sc, StatusCode::OK);
  const size_t free = accelerator.getAvailableCores().size();
  ASSERT_EQ(model->launch(accelerator), StatusCode::OK);
  EXPECT_EQ(accelerator.getAvailableCores().size(), free - 2);

  ModelImpl& impl = *model->getImpl();
  for (int i = 0; i < 4; ++i) {
    NPUTask task = runOf(impl, 0);
    // The pattern k * 3 + i differs in each round, so an output left over from an earlier round
    // would not match.
    for (uint64_t k = 0; k < task.inputs[0][0].size; ++k) task.inputs[0][0].data[k] = static_cast<int8_t>(k * 3 + i);
    const std::vector<Buffer> in = task.inputs[0], out = task.outputs[0];
    std::future<bool> f = pushTask(impl, std::move(task));
    ASSERT_EQ(awaitTaskResult(f), StatusCode::OK);
    ASSERT_EQ(in[0].size, out[0].size);
    EXPECT_EQ(std::memcmp(in[0].data, out[0].data, in[0].size), 0);
    // Each buffer is given back by its data pointer once compared.
    impl.getMemoryPool().freeHostMemory(in[0].data);
    impl.getMemoryPool().freeHostMemory(out[0].data);
  }
  EXPECT_EQ(model->dispose(), StatusCode::OK);
  EXPECT_EQ(accelerator.getAvailableCores().size(), free);
  // The same accelerator takes the model again after dispose.
  EXPECT_EQ(model->launch(accelerator), StatusCode::OK);
}

}  // namespace
}  // namespace norvalis
