// Containers that would make the runtime write past a host buffer, fill the host with device
// data, spend its time on maps of refused tensors or convert out-of-range numbers: each is
// refused at creation with Model_BrokenKVF and a message naming what does not fit. Dummy
// sections that fit cost the simulated device no host memory.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "model/containers.h"
#include "description/fixtures.h"
#include "support/log_capture.h"
#include "support/sanitized.h"
#include "vekton/accelerator.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/model.h"
#include "vekton/device/sleep_device.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;

ModelConfig onCore0() {
  ModelConfig c;
  c.setSingleCoreMode(std::vector<CoreId>{kC0Core0});
  return c;
}

struct Case {
  std::string name;
  std::function<void(BundleBuilder&)> edit;
  std::string message;  // a part of the one error line that names the cause
};

// ioBundle on Core0: input "x" (1, 1, 64) at DDR offset 0x1000, output "y" (1, 1, 10) at
// 0x2000, a 64-byte IMEM program at 0, PE sizes 8.
std::string save(Containers& files, const std::function<void(BundleBuilder&)>& edit, const json* description = nullptr) {
  KvfBuilder kb = files.builder();
  if (description != nullptr) kb.metadataFile(msgpack(*description));
  BundleBuilder& b = ioBundle(kb, {singleLayout({kC0Core0})});
  edit(b);
  return files.save(kb);
}

void expectRefused(const std::string& path, const std::string& message, const std::string& name) {
  LogCapture cap;
  StatusCode status = StatusCode::OK;
  EXPECT_EQ(Model::create(path, onCore0(), status), nullptr) << name;
  EXPECT_EQ(status, StatusCode::Model_BrokenKVF) << name;
  const auto errors = cap.texts(spdlog::level::err);
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                          [&](const std::string& e) { return e.find(message) != std::string::npos; }))
      << name << ": " << ::testing::PrintToString(errors);
}

kvf::Input& input(BundleBuilder& b) { return b.get().getInputs()[0]; }
kvf::Output& output(BundleBuilder& b) { return b.get().getOutputs()[0]; }

// What a conversion writes into or reads from its pool buffer must fit that buffer.
TEST(HostileContainer, ConversionsThatOutgrowTheirBuffersAreRefused) {
  Containers files;
  const std::vector<Case> cases = {
      // 2048 elements quantised into a buffer of 64.
      {"NPURepositionInput",
       [](BundleBuilder& b) {
         input(b).reposition_type = kvf::RepositionType::NPUReposition;
         input(b).original_shape = input(b).reshaped_shape = {32, 1, 64};
         input(b).shape = {1, 1, 64};
       },
       "inputs[0] \"x\" moves 2048 elements of 1 bytes, but its buffer holds 64 bytes"},
      {"NPURepositionOutput",
       [](BundleBuilder& b) {
         output(b).reposition_type = kvf::RepositionType::NPUReposition;
         output(b).original_shape = output(b).reshaped_shape = {4, 1, 10};
       },
       "outputs[0] \"y\" moves 40 elements of 1 bytes, but its buffer holds 10 bytes"},
      // Ten channels in one chunk plane of the PE width (64) against an NPU item of 10.
      {"RuntimeSequentialChunks",
       [](BundleBuilder& b) {
         output(b).reposition_type = kvf::RepositionType::RuntimeSequential;
       },
       "outputs[0] \"y\" moves 64 elements of 1 bytes, but its buffer holds 10 bytes"},
  };
  for (const Case& c : cases) expectRefused(save(files, c.edit), c.message, c.name);

  // The same element count in another shape fits, and runs.
  const std::string fits = save(files, [](BundleBuilder& b) {
    input(b).reposition_type = kvf::RepositionType::NPUReposition;
    input(b).original_shape = input(b).reshaped_shape = {32, 1, 64};
    input(b).shape = {1, 32, 64};
  });
  StatusCode status = StatusCode::InternalError;
  auto model = Model::create(fits, onCore0(), status);
  ASSERT_EQ(status, StatusCode::OK);
  DeviceClock clock;
  Accelerator accelerator(std::make_unique<AcceleratorImpl>(std::make_unique<SleepDevice>(0, clock)));
  ASSERT_EQ(model->launch(accelerator), StatusCode::OK);
  std::vector<float> values(32 * 64, 1.0f);
  std::vector<std::vector<float>> outputs;
  EXPECT_EQ(model->infer({values.data()}, outputs), StatusCode::OK);
  EXPECT_EQ(model->dispose(), StatusCode::OK);
}

// Device ranges must lie in the memory of their core: a region of the hardware description up
// to the next one, at most 1000 MiB; DDR offsets within the core's DDR.
TEST(HostileContainer, DeviceRangesOutsideTheirCoreMemoryAreRefused) {
  Containers files;
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  const auto dummy = [](uint64_t size, uint64_t at, bool absolute = false) {
    return [=](BundleBuilder& b) {
      b.dummyBinary(size, kvf::SectionIdentifier::DDR, {designation(kC0Core0, at, CoreMode::Single, absolute)});
    };
  };
  // A designation on a core the device lacks: the checks pass over it and go on to the
  // designations after it. `beside` configures that core too and designates the input, the
  // output and the program on it first, so that the core-mode check lets the bundle through.
  const CoreId foreignCore{static_cast<Cluster>(0x30000), Core::Core0};
  const kvf::SectionDesignation foreign = designation(foreignCore, 0);
  const auto beside = [&](std::function<void(BundleBuilder&)> edit) {
    return [=](BundleBuilder& b) {
      kvf::CoreConfig config = coreConfig(foreignCore);
      config.size_pe_input = config.size_pe_output = 8;
      b.core(config);
      for (auto* targets : {&input(b).targets, &output(b).targets, &b.get().getSectionBinaries()[0].targets})
        targets->insert(targets->begin(), foreign);
      edit(b);
    };
  };
  const std::vector<Case> cases = {
      {"HugeDummySection", dummy(120'000'000'000'000ULL, 0), "of 120000000000000 bytes at 0x0 (DDR offset)"},
      {"DummyPastTheDdr", dummy(1000 * kMiB + 1, 0), "of 1048576001 bytes at 0x0 (DDR offset)"},
      {"DummyEndOverflows", dummy(0x100, ~uint64_t{0} - 0x10), "of 256 bytes at 0xffffffffffffffef"},
      // Ends at 2^32 + 0x100, 0x100 in 32 bits.
      {"DummyEndPast32Bits", dummy(0xFFFFFF00, 0x200), "of 4294967040 bytes at 0x200 (DDR offset)"},
      // IMEM of Core0 at 0x100800000 is followed by CLMEM 1 MiB above.
      {"SectionIntoTheNextRegion", dummy(0x1000, 0x100900000 - 0x800, true), "at 0x1008ff800 on core 0x10001"},
      {"SectionAfterAForeignCore", beside([&](BundleBuilder& b) {
         b.dummyBinary(0x1000, kvf::SectionIdentifier::DDR,
                       {foreign, designation(kC0Core0, 0x100900000 - 0x800, CoreMode::Single, true)});
       }),
       "at 0x1008ff800 on core 0x10001"},
      {"HugeCacheArea",
       [](BundleBuilder& b) {
         b.cache("c", CacheType::Default, 0xFFFFFFFF, {kvf::CacheBatch{0, {designation(kC0Core0, 0x4000)}}});
       },
       "cache area \"c\" of 4294967295 bytes"},
      {"CacheAreaAfterAForeignCore",
       [&](BundleBuilder& b) {
         b.cache("c", CacheType::Default, 0xFFFFFFFF, {kvf::CacheBatch{0, {foreign, designation(kC0Core0, 0x4000)}}});
       },
       "cache area \"c\" of 4294967295 bytes at 0x4000 (DDR offset)"},
      {"InputAtTheDdrEnd", [](BundleBuilder& b) { input(b).targets[0].address = 1000 * kMiB - 32; },
       "input \"x\" of 64 bytes at 0x3e7fffe0 (DDR offset)"},
      {"OutputFarAway", [](BundleBuilder& b) { output(b).targets[0].address = 0x800000000; },
       "output \"y\" of 10 bytes at 0x800000000 (DDR offset)"},
      {"OutputAfterAForeignCore", beside([](BundleBuilder& b) { output(b).targets.back().address = 0x800000000; }),
       "output \"y\" of 10 bytes at 0x800000000 (DDR offset)"},
      // Outside every region a range counts from its own address.
      {"OutsideEveryRegionPast1000MiB", dummy(1000 * kMiB + 1, 0x1000000000, true),
       "of 1048576001 bytes at 0x1000000000 on core 0x10001"},
  };
  for (const Case& c : cases) expectRefused(save(files, c.edit), c.message, c.name);

  // The largest of them that fit (the DDR also holds the 64-byte program at offset 0):
  // nothing is allocated at creation.
  StatusCode status = StatusCode::InternalError;
  EXPECT_NE(Model::create(save(files, dummy(1000 * kMiB - 64, 64)), onCore0(), status), nullptr);
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_NE(Model::create(save(files, dummy(0x800, 0x100900000 - 0x800, true)), onCore0(), status), nullptr);
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_NE(Model::create(save(files, dummy(1000 * kMiB, 0x1000000000, true)), onCore0(), status), nullptr);
  EXPECT_EQ(status, StatusCode::OK);
}

// What one launch writes on a core (sections, dummy sections and cache areas at every
// designation, overlaps counted each time) must fit the memory of that core: 2144 MiB for a
// local core of the built-in description (the spans of its regions), and each region's own
// span. A cache area on no core may be no larger than the largest region (1000 MiB), and all
// of them together no larger than the memory of a core.
TEST(HostileContainer, WhatALaunchWritesMustFitItsCore) {
  Containers files;
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  using Places = std::vector<std::pair<uint64_t, bool>>;  // address, absolute
  const auto dummies = [](uint64_t size, Places places) {
    return [=](BundleBuilder& b) {
      for (const auto& [at, absolute] : places)
        b.dummyBinary(size, kvf::SectionIdentifier::DDR, {designation(kC0Core0, at, CoreMode::Single, absolute)});
    };
  };
  const auto cache = [](uint64_t size, std::vector<std::vector<kvf::SectionDesignation>> batches) {
    return [=](BundleBuilder& b) {
      std::vector<kvf::CacheBatch> list;
      for (size_t i = 0; i < batches.size(); ++i) list.push_back(kvf::CacheBatch{static_cast<uint32_t>(i), batches[i]});
      b.cache("c", CacheType::Default, size, list);
    };
  };
  // Areas "c0", "c1", ... of the given sizes, each with one batch on no core.
  const auto unplaced = [](std::vector<uint64_t> sizes) {
    return [=](BundleBuilder& b) {
      for (size_t i = 0; i < sizes.size(); ++i)
        b.cache("c" + std::to_string(i), CacheType::Default, sizes[i], {kvf::CacheBatch{0, {}}});
    };
  };
  const CoreId foreign{static_cast<Cluster>(0x30000), Core::Core0};
  const std::vector<Case> cases = {
      // 2 x 999 MiB and the program, all in the 1000 MiB of the DDR.
      {"DummiesOverlapInTheDdr", dummies(999 * kMiB, {{0, false}, {1, false}}),
       "a launch writes 2095054912 bytes into the memory at 0x800000000 of core 0x10001, more than the 1048576000 "
       "bytes it holds"},
      // Four areas that each fit outside every region, 1 GiB apart.
      {"DummiesOutsideEveryRegion",
       dummies(1000 * kMiB, {{0x1000000000, true}, {0x1040000000, true}, {0x1080000000, true}, {0x10c0000000, true}}),
       "a launch writes 4194304064 bytes on core 0x10001, more than the 2248146944 bytes of its device memory"},
      // Five of them: 5242880064 bytes, 947912768 in 32 bits.
      {"DummiesPast32BitsOutsideEveryRegion",
       dummies(1000 * kMiB, {{0x1000000000, true},
                             {0x1040000000, true},
                             {0x1080000000, true},
                             {0x10c0000000, true},
                             {0x1100000000, true}}),
       "a launch writes 5242880064 bytes on core 0x10001, more than the 2248146944 bytes of its device memory"},
      // A cache area's five batches outside every region, with the program: past 2^32 as well.
      {"CacheBatchesPast32BitsOutsideEveryRegion",
       cache(1000 * kMiB, {{designation(kC0Core0, 0x1000000000, CoreMode::Single, true)},
                           {designation(kC0Core0, 0x1040000000, CoreMode::Single, true)},
                           {designation(kC0Core0, 0x1080000000, CoreMode::Single, true)},
                           {designation(kC0Core0, 0x10c0000000, CoreMode::Single, true)},
                           {designation(kC0Core0, 0x1100000000, CoreMode::Single, true)}}),
       "a launch writes 5242880064 bytes on core 0x10001, more than the 2248146944 bytes of its device memory"},
      // Absolute and relative addresses of the DDR are one region.
      {"DdrByBothAddresses", dummies(600 * kMiB, {{0x800000000, true}, {0x10000000, false}}),
       "a launch writes 1258291264 bytes into the memory at 0x800000000 of core 0x10001"},
      // A cache area is written at every designation of every batch.
      {"CacheBatchesOverlap",
       cache(600 * kMiB, {{designation(kC0Core0, 0x4000)}, {designation(kC0Core0, 0x4000)}}),
       "a launch writes 1258291264 bytes into the memory at 0x800000000 of core 0x10001"},
      {"CacheAreaOnNoCore", cache(0x60000000, {{}}),
       "cache area \"c\" of 1610612736 bytes lies on no core of the device and is larger than the 1048576000 bytes"},
      {"CacheAreaOnAForeignCore", cache(0xC0000000, {{designation(foreign, 0x4000)}}),
       "cache area \"c\" of 3221225472 bytes lies on no core of the device"},
      // Areas on no core are dumped and loaded in full: together they must fit one core.
      {"CacheAreasOnNoCoreTogether", unplaced({1000 * kMiB, 1000 * kMiB, 1000 * kMiB}),
       "3 cache areas of 3145728000 bytes together lie on no core of the device and are larger than the 2248146944 "
       "bytes of the memory of any core."},
      // Five of them: 5242880000 bytes, 947912704 in 32 bits.
      {"CacheAreasOnNoCorePast32Bits", unplaced({1000 * kMiB, 1000 * kMiB, 1000 * kMiB, 1000 * kMiB, 1000 * kMiB}),
       "5 cache areas of 5242880000 bytes together lie on no core of the device and are larger than the 2248146944 "
       "bytes of the memory of any core."},
      {"CacheAreasOnNoCoreOneByteOver", unplaced({1000 * kMiB, 1000 * kMiB, 144 * kMiB + 1}),
       "3 cache areas of 2248146945 bytes together lie on no core"},
      // An area on the core, passed over, before those on no core.
      {"CacheAreasOnNoCoreAfterAPlacedOne",
       [&](BundleBuilder& b) {
         cache(900 * kMiB, {{designation(kC0Core0, 0x4000)}})(b);
         unplaced({1000 * kMiB, 1000 * kMiB, 1000 * kMiB})(b);
       },
       "3 cache areas of 3145728000 bytes together lie on no core"},
  };
  for (const Case& c : cases) expectRefused(save(files, c.edit), c.message, c.name);

  // What fits: the DDR full to its last byte beside a region filled outside the DDR, two
  // batches of a cache area side by side, an area of the largest region on no core, areas on
  // no core that fill one core's memory exactly, and such areas beside one on the core.
  const std::vector<std::function<void(BundleBuilder&)>> fitting = {
      dummies(500 * kMiB - 32, {{64, false}, {500 * kMiB + 32, false}, {0x109000000, true}}),
      cache(400 * kMiB, {{designation(kC0Core0, 0x4000)}, {designation(kC0Core0, 0x4000 + 400 * kMiB)}}),
      cache(1000 * kMiB, {{}}),
      unplaced({1000 * kMiB, 1000 * kMiB, 144 * kMiB}),
      [&](BundleBuilder& b) {
        unplaced({1000 * kMiB, 1000 * kMiB})(b);
        cache(900 * kMiB, {{designation(kC0Core0, 0x4000)}})(b);
      },
  };
  for (size_t i = 0; i < fitting.size(); ++i) {
    StatusCode status = StatusCode::InternalError;
    EXPECT_NE(Model::create(save(files, fitting[i]), onCore0(), status), nullptr) << i;
    EXPECT_EQ(status, StatusCode::OK) << i;
  }
}

// Time does not pass on the simulated device: its transfers cost no sleeps.
class NoSleepClock : public DeviceClock {
 public:
  void sleepNs(int64_t) override {}
};

// Creates, launches, runs and disposes the model at `path` on four cores of a simulated
// device; 0, or the step that failed. `held` is the host memory the device holds after the run.
int launchAndRun(const std::string& path, uint64_t& held) {
  ModelConfig config;
  config.setSingleCoreMode(localCores(Cluster::Cluster0));
  StatusCode status = StatusCode::InternalError;
  auto model = Model::create(path, config, status);
  if (status != StatusCode::OK) return 1;
  NoSleepClock clock;
  auto device = std::make_unique<SleepDevice>(0, clock);
  SleepDevice* simulated = device.get();
  Accelerator accelerator(std::make_unique<AcceleratorImpl>(std::move(device)));
  if (model->launch(accelerator) != StatusCode::OK) return 2;
  std::vector<float> values(64, 1.0f);
  std::vector<std::vector<float>> outputs;
  if (model->infer({values.data()}, outputs) != StatusCode::OK) return 3;
  held = simulated->memoryBytesHeld();
  if (model->dispose() != StatusCode::OK) return 4;
  return 0;
}

// launchAndRun in a process whose address space is limited to `bytes`.
int launchAndRunWithin(uint64_t bytes, const std::string& path) {
  const rlimit limit{bytes, bytes};
  if (setrlimit(RLIMIT_AS, &limit) != 0) return 9;
  uint64_t held = 0;
  return launchAndRun(path, held);
}

// Dummy sections are zeros: a launch on the simulated device keeps none of their bytes, as
// device memory or as program segments kept to restore the code memory. Two of 1000 MiB on
// each of four cores (8000 MiB of zeros) launch and run holding what the file carries, also
// in a process whose address space is limited to 2 GiB.
TEST(HostileContainer, DummySectionsCostTheSimulatedDeviceNoHostMemory) {
  Containers files;
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  KvfBuilder kb = files.builder();
  BundleBuilder& b = ioBundle(kb, {singleLayout(localCores(Cluster::Cluster0))});
  for (const auto& [id, at] : {std::pair{kvf::SectionIdentifier::IMEM, 0x1000000000ULL},
                               std::pair{kvf::SectionIdentifier::IMEM_INIT, 0x1040000000ULL}}) {
    std::vector<kvf::SectionDesignation> targets;
    for (CoreId core : localCores(Cluster::Cluster0)) targets.push_back(designation(core, at, CoreMode::Single, true));
    b.dummyBinary(1000 * kMiB, id, targets);
  }
  const std::string path = files.save(kb);

  uint64_t held = ~uint64_t{0};
  ASSERT_EQ(launchAndRun(path, held), 0);
  EXPECT_LT(held, 64 * 1024u);

  // The sanitizers reserve terabytes of address space: no limit of it can hold them.
  if (kSanitized) return;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(launchAndRunWithin(2048 * kMiB, path)), ::testing::ExitedWithCode(0), "");
}

// A tensor declared far larger than its NPU item is refused before any index map of its size
// is built (a map of this one would take gigabytes).
TEST(HostileContainer, HugeTensorIsRefusedBeforeItsMap) {
  Containers files;
  expectRefused(save(files, [](BundleBuilder& b) { input(b).original_shape = input(b).reshaped_shape = {1, 6908265, 64}; }),
                "inputs[0]: element 442128959 of the item goes to NPU position", "HugeInput");
}

// Numbers of the model description outside the range of their integer type.
TEST(HostileContainer, OutOfRangeDescriptionNumbersAreRefused) {
  Containers files;
  const json layer = layerRecord("n0", "DeepLearning", {"x"}, {"y"}, false, {{"bundleIndex", 0}});
  for (const json& shape : {json{1, 3.4e38, 1, 64}, json{1, 1, 18446744073709551615ULL, 64}}) {
    const json doc = document({"x"}, {"y"}, {{"x", shape}, {"y", {1, 1, 1, 10}}}, {layer});
    expectRefused(save(files, [](BundleBuilder&) {}, &doc), "The model description of variant 0 is malformed",
                  shape.dump());
  }
}

}  // namespace
}  // namespace norvalis
