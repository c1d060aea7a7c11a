// The public Model and its variant handles: queries against the variants, latency entries,
// moves, and the buffers applications borrow before, during and after a launch.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "model/launch/fixtures.h"
#include "support/log_capture.h"
#include "vekton/accelerator.h"
#include "support/bounded_wait.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;
using namespace std::chrono_literals;

// The exact error line the memory pool logs when it is handed a buffer it does not hold; the
// dispose tests compare captured error texts against copies of it.
const std::string kNotFound = "`buf` not found";

// Creates a model through Model::create. A non-OK status is recorded as a non-fatal failure, and
// the pointer is returned as it is, possibly null, so each caller checks it itself.
std::unique_ptr<Model> createFacade(const std::string& path, const ModelConfig& config) {
  StatusCode sc = StatusCode::InternalError;
  auto model = Model::create(path, config, sc);
  EXPECT_EQ(sc, StatusCode::OK);
  return model;
}

// Members initialise in declaration order. `files` therefore exists before twoBundleContainer
// writes into it, and `fa` exists before `accelerator` takes `fa.acc` from it.
struct FacadeRig {
  Containers files;
  // After `fa.acc` is moved into `accelerator`, tests still reach `fa.driver` to set claim results
  // and to read claimed cores and live host blocks.
  FakeAccelerator fa;
  Accelerator accelerator;
  std::unique_ptr<Model> model;

  // The default config pins the model to kC0Core0. A missing model throws, because a constructor
  // cannot use gtest's ASSERT macros, which need a void return.
  explicit FacadeRig(ModelConfig config = manualConfig({kC0Core0}))
      : accelerator(std::move(fa.acc)), model(createFacade(twoBundleContainer(files), config)) {
    if (!model) throw std::runtime_error("model not created");
  }
  ModelImpl& impl() { return *model->getImpl(); }
  // The pool's count of buffers in use. A launch already lends its own sections, so tests take a
  // baseline right after launching and compare later counts against it.
  size_t lent() { return impl().getMemoryPool().buffersInUse().size(); }
};

// True when every byte of `b` equals `value`. A buffer of size 0 also gives true, since all_of
// over an empty range holds.
bool allBytes(const Buffer& b, int8_t value) {
  return std::all_of(b.data, b.data + b.size, [value](int8_t x) { return x == value; });
}

// Variant 0 answers from the model's own storage. Variant 1 reports its own shapes, {1,2,64} in
// and {2,1,64} out, and its own buffer infos and scales.
TEST(ModelFacadeTest, VariantHandlesAnswerForTheirVariant) {
  FacadeRig rig;
  Model& model = *rig.model;
  ASSERT_EQ(model.getNumModelVariants(), 2);
  EXPECT_EQ(model.getModelInputShape(), (std::vector<std::vector<int64_t>>{{1, 1, 64}}));
  EXPECT_EQ(model.getModelOutputShape(), (std::vector<std::vector<int64_t>>{{1, 1, 64}}));

  StatusCode sc = StatusCode::InternalError;
  auto h0 = model.getModelVariantHandle(0, sc);
  ASSERT_EQ(sc, StatusCode::OK);
  ASSERT_NE(h0, nullptr);
  EXPECT_EQ(h0->getVariantIdx(), 0);
  // These compare addresses, not values, so they check that handle 0 returns references to the
  // model's own vectors rather than to equal copies.
  EXPECT_EQ(&h0->getModelInputShape(), &model.getModelInputShape());
  EXPECT_EQ(&h0->getModelOutputShape(), &model.getModelOutputShape());
  EXPECT_EQ(&h0->getInputBufferInfo(), &model.getInputBufferInfo());
  EXPECT_EQ(&h0->getOutputBufferInfo(), &model.getOutputBufferInfo());

  auto h1 = model.getModelVariantHandle(1, sc);
  ASSERT_EQ(sc, StatusCode::OK);
  EXPECT_EQ(h1->getVariantIdx(), 1);
  EXPECT_EQ(h1->getModelInputShape(), (std::vector<std::vector<int64_t>>{{1, 2, 64}}));
  EXPECT_EQ(h1->getModelOutputShape(), (std::vector<std::vector<int64_t>>{{2, 1, 64}}));
  ASSERT_EQ(h1->getInputBufferInfo().size(), 1u);
  // Variant 1's input is 2 wide and its output 2 high, as its shapes say. The model's own input
  // width stays 1, so asking through the handle changed nothing shared.
  EXPECT_EQ(h1->getInputBufferInfo()[0].width, 2u);
  EXPECT_EQ(h1->getOutputBufferInfo()[0].height, 2u);
  EXPECT_EQ(model.getInputBufferInfo()[0].width, 1u);
  // Scales: variant 1's bundle has its own.
  ASSERT_EQ(model.getInputScale().size(), 1u);
  const float own = model.getInputScale()[0][0];
  EXPECT_EQ(h0->getInputScale()[0][0], own);
  ASSERT_EQ(h1->getInputScale().size(), 1u);
  EXPECT_EQ(h1->getInputScale()[0][0], own * 4);  // a quarter of bundle 0's
  ASSERT_EQ(model.getOutputScale().size(), 1u);
  EXPECT_EQ(h0->getOutputScale().size(), 1u);
  EXPECT_EQ(h1->getOutputScale().size(), 1u);
  // Querying variant 1 has not moved the model's own shape to that variant.
  EXPECT_EQ(model.getModelInputShape(), (std::vector<std::vector<int64_t>>{{1, 1, 64}}));

  // Each index outside 0..1, including INT32_MIN, gives a null handle, Model_InvalidVariantIdx and
  // exactly one error line. `sc` is set to OK before each call, so the test sees the call
  // overwrite it.
  for (int bad : {-1, 2, INT32_MIN}) {
    SCOPED_TRACE(bad);
    sc = StatusCode::OK;
    LogCapture log;
    EXPECT_EQ(model.getModelVariantHandle(bad, sc), nullptr);
    EXPECT_EQ(sc, StatusCode::Model_InvalidVariantIdx);
    EXPECT_EQ(log.texts(spdlog::level::err),
              std::vector<std::string>{"The specified model variant index (" + std::to_string(bad) +
                                       ") is out of range. Please use a value between 0 and 1 (inclusive)."});
  }
  // The model stays usable.
  EXPECT_EQ(model.launch(rig.accelerator), StatusCode::OK);
  // A model that answered bad indexes can still launch and dispose normally.
  EXPECT_EQ(model.dispose(), StatusCode::OK);
}

TEST(ModelFacadeTest, QueriesReadTheConfigurationAndCreation) {
  Containers files;
  ModelConfig config = autoConfig(1);
  // The three policies are set from the raw value 1 only so the getters can be checked to read
  // back exactly what the config held.
  config.schedule_policy = static_cast<SchedulePolicy>(1);
  config.latency_set_policy = static_cast<LatencySetPolicy>(1);
  config.maintenance_policy = static_cast<MaintenancePolicy>(1);
  const std::string path = oneBundleContainer(files);
  auto a = createFacade(path, config);
  ASSERT_TRUE(a);
  auto b = createFacade(path, config);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->getModelPath(), path);
  // Identifiers are positive, and each creation takes the next one: `b`, made right after `a`,
  // gets a's identifier plus one.
  EXPECT_GT(a->getIdentifier(), 0);
  EXPECT_EQ(b->getIdentifier(), a->getIdentifier() + 1);
  EXPECT_EQ(a->getSchedulePolicy(), config.schedule_policy);
  EXPECT_EQ(a->getLatencySetPolicy(), config.latency_set_policy);
  EXPECT_EQ(a->getMaintenancePolicy(), config.maintenance_policy);
  // autoConfig(1) gives single-core mode here.
  EXPECT_EQ(a->getCoreMode(), CoreMode::Single);
  EXPECT_EQ(a->getStatistics(), nullptr);
  EXPECT_TRUE(a->getCacheInfos().empty());
  // Before launch no core is a target. After launch only the claimed core is; neighbours differing
  // in cluster or core are not. Dispose clears it again.
  EXPECT_FALSE(a->isTarget(kC0Core0));

  FakeAccelerator fa;
  Accelerator accelerator(std::move(fa.acc));
  ASSERT_EQ(a->launch(accelerator), StatusCode::OK);
  EXPECT_TRUE(a->isTarget(kC0Core0));
  EXPECT_FALSE(a->isTarget({Cluster::Cluster1, Core::Core0}));
  EXPECT_FALSE(a->isTarget({Cluster::Cluster0, Core::Core1}));
  ASSERT_EQ(a->dispose(), StatusCode::OK);
  EXPECT_FALSE(a->isTarget(kC0Core0));
}

TEST(ModelFacadeTest, CacheInfosFollowTheCacheRecords) {
  Containers files;
  KvfBuilder kb = files.builder();
  // Two batches on the same core at different addresses. The first cache lists both, the second
  // lists only b0, which is why their num_batches are 2 and 1.
  kvf::CacheBatch b0{0, {designation(kC0Core0, 0x40000)}};
  kvf::CacheBatch b1{1, {designation(kC0Core0, 0x48000)}};
  addBundle(kb, {{SID::IMEM, 64, 0x10000, 1}})
      .cache("cache_0", CacheType::Batch, 0x8000, {b0, b1})
      .cache("k/v", CacheType::Default, 16, {b0});
  auto model = createFacade(files.save(kb), manualConfig({kC0Core0}));
  ASSERT_TRUE(model);
  // getCacheInfos gives one entry per cache record, in the order they were added to the bundle.
  const std::vector<CacheInfo> infos = model->getCacheInfos();
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].cache_type, CacheType::Batch);
  EXPECT_EQ(infos[0].name, "cache_0");
  EXPECT_EQ(infos[0].layer_hash, "9893498fcc2591fa");
  EXPECT_EQ(infos[0].size, 0x8000u);
  EXPECT_EQ(infos[0].num_batches, 2u);
  EXPECT_EQ(infos[1].cache_type, CacheType::Default);
  EXPECT_EQ(infos[1].name, "k/v");
  EXPECT_EQ(infos[1].num_batches, 1u);
}

TEST(ModelFacadeTest, LatencyEntriesAreCutToTheBundlesAndRefuseOtherIndexes) {
  Containers files;
  ModelConfig config = manualConfig({kC0Core0});
  // Three early latencies and one finish latency meet two bundles. Indexes 0 and 1 take 500 and
  // 600 and 700 is dropped; finish gives 5 at index 0 and 0 at index 1, which had no entry.
  config.early_latencies = {500, 600, 700};
  config.finish_latencies = {5};
  auto model = createFacade(twoBundleContainer(files), config);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->getLatencyConsumed(0), 500u);
  EXPECT_EQ(model->getLatencyConsumed(1), 600u);
  EXPECT_EQ(model->getLatencyFinished(0), 5u);
  EXPECT_EQ(model->getLatencyFinished(1), 0u);
  for (int bad : {-1, 2, 3, INT32_MAX}) {
    EXPECT_EQ(model->getLatencyConsumed(bad), 0u);
    EXPECT_EQ(model->getLatencyFinished(bad), 0u);
    EXPECT_FALSE(model->getImpl()->setLatency(bad, 1, 2));
  }
  EXPECT_EQ(model->getLatencyConsumed(1), 600u);
  // setLatency(index, consumed, finished) replaces both values of one bundle only; bundle 0 keeps
  // 500.
  EXPECT_TRUE(model->getImpl()->setLatency(1, 9, 10));
  EXPECT_EQ(model->getLatencyConsumed(1), 9u);
  EXPECT_EQ(model->getLatencyFinished(1), 10u);
  EXPECT_EQ(model->getLatencyConsumed(0), 500u);

  // The same config on a one-bundle container keeps only the first early latency: 500 at index 0,
  // and 0 at index 1.
  auto single = createFacade(oneBundleContainer(files), config);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->getLatencyConsumed(0), 500u);
  EXPECT_EQ(single->getLatencyConsumed(1), 0u);
}

// An executor thread records latencies while the application reads them.
TEST(ModelFacadeTest, LatencyWriterBesideAReader) {
  Containers files;
  auto model = createFacade(twoBundleContainer(files), manualConfig({kC0Core0}));
  ASSERT_TRUE(model);
  std::atomic<bool> stop{false};
  // Write v goes to index v % 2 with consumed v and finished 2v. For example, v = 3 writes 3 and 6
  // to index 1. Every finished value written is therefore even.
  std::thread writer([&] {
    for (uint64_t v = 1; !stop.load(); ++v) model->getImpl()->setLatency(static_cast<int>(v % 2), v, v * 2);
  });
  // Waits for the writer's first write to index 1 (v = 1), so later reads of both indexes see
  // written values. bounded fails the test if that never happens.
  testing::bounded("the end of `while (model->getLatencyConsumed(1) == 0)`", [&] {
    while (model->getLatencyConsumed(1) == 0) std::this_thread::yield();
  });
  for (int i = 0; i < 20000; ++i) {
    const uint64_t finish = model->getLatencyFinished(i % 2);
    // Any value a single write left is even. Index 2 is out of range and stays 0 however many
    // writes land.
    EXPECT_EQ(finish % 2, 0u);
    EXPECT_EQ(model->getLatencyConsumed(2), 0u);
  }
  stop = true;
  testing::joinWithin(writer, "the thread `writer`");
  // Once the writer is joined, its last write to index 1 stands. Finished is twice consumed
  // because one setLatency call set both.
  EXPECT_EQ(model->getLatencyFinished(1), 2 * model->getLatencyConsumed(1));
}

TEST(ModelFacadeTest, MovesTransferTheImplementation) {
  Containers files;
  FakeAccelerator fa;
  Accelerator accelerator(std::move(fa.acc));
  auto first = createFacade(twoBundleContainer(files), manualConfig({kC0Core0}));
  ASSERT_TRUE(first);
  ModelImpl* impl = first->getImpl();
  // Move construction takes the implementation pointer and leaves the source's getImpl() null.
  Model moved(std::move(*first));
  EXPECT_EQ(first->getImpl(), nullptr);
  EXPECT_EQ(moved.getImpl(), impl);
  ASSERT_EQ(moved.launch(accelerator), StatusCode::OK);
  // The working directory is read while the first implementation is alive, so the test can check
  // that destroying it removes the directory.
  const std::string workdir = impl->getKvfModel().getWorkingDirectory();

  // Assigning over a launched model takes the new implementation, then destroys the old
  // one, which disposes it.
  auto second = createFacade(oneBundleContainer(files), manualConfig({kC0Core1}));
  ASSERT_TRUE(second);
  ModelImpl* secondImpl = second->getImpl();
  // Move-assigning over the launched model destroys its old implementation. The driver then has no
  // claimed cores and the old working directory is gone. The new launch claims only kC0Core1, the
  // core its own config names.
  moved = std::move(*second);
  EXPECT_EQ(second->getImpl(), nullptr);
  EXPECT_EQ(moved.getImpl(), secondImpl);
  EXPECT_TRUE(fa.driver->claimedCores().empty());
  EXPECT_FALSE(std::filesystem::exists(workdir));
  ASSERT_EQ(moved.launch(accelerator), StatusCode::OK);
  EXPECT_EQ(fa.driver->claimedCores(), std::vector<CoreId>{kC0Core1});

  // A default-made Model holds no implementation, and move-assigning into it takes secondImpl.
  Model empty;
  EXPECT_EQ(empty.getImpl(), nullptr);
  empty = std::move(moved);
  EXPECT_EQ(empty.getImpl(), secondImpl);
}

// Before any launch, each acquire gives an empty vector. Each release returns Model_NotLaunched,
// leaves the caller's vectors as they were, and logs no error.
TEST(ModelFacadeTest, BufferCallsBeforeLaunchGiveNothingAndRefuseRelease) {
  FacadeRig rig;
  Model& model = *rig.model;
  LogCapture log;
  EXPECT_TRUE(model.acquireInputBuffer().empty());
  EXPECT_TRUE(model.acquireOutputBuffer().empty());
  EXPECT_TRUE(model.acquireInputBuffers(2).empty());
  EXPECT_TRUE(model.acquireOutputBuffers(2).empty());
  int8_t bytes[8] = {};
  std::vector<Buffer> one = {{bytes, 8}};
  std::vector<std::vector<Buffer>> lists = {{{bytes, 8}}};
  EXPECT_EQ(model.releaseBuffer(one), StatusCode::Model_NotLaunched);
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(model.releaseBuffers(lists), StatusCode::Model_NotLaunched);
  EXPECT_EQ(lists.size(), 1u);
  EXPECT_TRUE(log.texts(spdlog::level::err).empty());

  // A failed launch leaves the model without an accelerator: still refused.
  rig.fa.driver->setClaimResult(42);
  // A nonzero claim result from the driver makes the launch fail.
  EXPECT_NE(model.launch(rig.accelerator), StatusCode::OK);
  EXPECT_EQ(model.releaseBuffer(one), StatusCode::Model_NotLaunched);
  // With the claim result back at 0, the same model launches on the same accelerator after the
  // failed attempt.
  rig.fa.driver->setClaimResult(0);
  EXPECT_EQ(model.launch(rig.accelerator), StatusCode::OK);
  EXPECT_EQ(model.releaseBuffer(one), StatusCode::OK);  // not the pool's: logged, dropped
  EXPECT_TRUE(one.empty());
}

TEST(ModelFacadeTest, InputBuffersComeBackZeroedOutputBuffersAsTheyWere) {
  FacadeRig rig;
  Model& model = *rig.model;
  ASSERT_EQ(model.launch(rig.accelerator), StatusCode::OK);
  // The pool's in-use count right after launch, which is the baseline for the counts below.
  const size_t sections = rig.lent();

  std::vector<Buffer> in = model.acquireInputBuffer();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].size, 64u);
  EXPECT_TRUE(allBytes(in[0], 0));
  std::memset(in[0].data, 0x5a, in[0].size);
  int8_t* const inAddress = in[0].data;
  ASSERT_EQ(model.releaseBuffer(in), StatusCode::OK);
  EXPECT_TRUE(in.empty());
  in = model.acquireInputBuffer();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].data, inAddress);
  EXPECT_TRUE(allBytes(in[0], 0));

  std::vector<Buffer> out = model.acquireOutputBuffer();
  ASSERT_EQ(out.size(), 1u);
  std::memset(out[0].data, 0x33, out[0].size);
  int8_t* const outAddress = out[0].data;
  ASSERT_EQ(model.releaseBuffer(out), StatusCode::OK);
  out = model.acquireOutputBuffer();
  EXPECT_EQ(out[0].data, outAddress);
  EXPECT_TRUE(allBytes(out[0], 0x33));

  // Counted forms: [tensor][count]; a count of 0 draws nothing.
  auto none = model.acquireInputBuffers(0);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(none[0].empty());
  // The outer vector has one entry per input tensor (one here), and the inner vector holds 3
  // buffers for it.
  auto three = model.acquireInputBuffers(3);
  ASSERT_EQ(three.size(), 1u);
  ASSERT_EQ(three[0].size(), 3u);
  for (const Buffer& b : three[0]) EXPECT_TRUE(allBytes(b, 0));
  auto outs = model.acquireOutputBuffers(2, {{1, 1, 1}});
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].size(), 2u);
  // 2 + 3 + 2 counts `in` and `out` (one each, still held), `three` and `outs`; `none` drew
  // nothing.
  EXPECT_EQ(rig.lent(), sections + 2 + 3 + 2);

  // Refusals lend nothing.
  EXPECT_TRUE(model.acquireInputBuffer({{1, 2}}).empty());
  // A negative count and a negative shape entry are refused too, and the count stays at the
  // baseline plus 7.
  EXPECT_TRUE(model.acquireInputBuffers(-1).empty());
  EXPECT_TRUE(model.acquireOutputBuffers(2, {{-1, 1, 1}}).empty());
  EXPECT_EQ(rig.lent(), sections + 7);

  // The variant's own op: variant 1 takes 2 x 64 input bytes.
  StatusCode sc = StatusCode::OK;
  auto h1 = model.getModelVariantHandle(1, sc);
  // Buffers from variant 1's handle are 128 bytes, twice the model's 64. They go back through the
  // handle's own release calls.
  std::vector<Buffer> wide = h1->acquireInputBuffer();
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(wide[0].size, 128u);
  auto wideOut = h1->acquireOutputBuffers(1);
  EXPECT_EQ(wideOut[0][0].size, 128u);
  EXPECT_EQ(h1->releaseBuffer(wide), StatusCode::OK);
  EXPECT_EQ(h1->releaseBuffers(wideOut), StatusCode::OK);

  // releaseBuffers empties each outer list. After `in` and `out` return, the count is back at the
  // baseline, and after dispose the driver holds no host blocks.
  for (auto* lists : {&three, &outs}) {
    EXPECT_EQ(model.releaseBuffers(*lists), StatusCode::OK);
    EXPECT_TRUE(lists->empty());
  }
  EXPECT_EQ(model.releaseBuffer(in), StatusCode::OK);
  EXPECT_EQ(model.releaseBuffer(out), StatusCode::OK);
  EXPECT_EQ(rig.lent(), sections);
  EXPECT_EQ(model.dispose(), StatusCode::OK);
  EXPECT_EQ(rig.fa.driver->liveHostBlocks(), 0u);
}

// Buffers still held at dispose are forgotten by the pool: releasing them later logs as for
// any buffer the pool does not hold, acquiring gives nothing, and the accelerator frees them
// when it goes before they come back.
TEST(ModelFacadeTest, BuffersHeldAcrossDisposeAndAcceleratorDestruction) {
  FacadeRig rig;
  Model& model = *rig.model;
  ASSERT_EQ(model.launch(rig.accelerator), StatusCode::OK);
  // A short rebind wait keeps the dispose from waiting long for the buffers still lent out.
  rig.impl().getMemoryPool().setRebindWait(20ms);
  std::vector<Buffer> held = model.acquireInputBuffer();
  std::vector<std::vector<Buffer>> heldLists = model.acquireOutputBuffers(2);
  ASSERT_EQ(held.size(), 1u);
  ASSERT_EQ(model.dispose(), StatusCode::OK);
  EXPECT_TRUE(model.acquireInputBuffer().empty());

  // Assigning an empty Accelerator destroys the old one while the buffers are still out. The three
  // "not found" lines are one for `held` plus one for each of the two buffers in heldLists.
  rig.accelerator = Accelerator();
  LogCapture log;
  EXPECT_EQ(model.releaseBuffer(held), StatusCode::OK);
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(model.releaseBuffers(heldLists), StatusCode::OK);
  EXPECT_TRUE(heldLists.empty());
  EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>(3, kNotFound));
}

// Buffers held across a dispose stay the holder's: a release after the dispose, or after a
// later launch, frees them (with the pool's "not found" line and status 0), and those never
// given back outlive the model: nobody frees them under their holder.
TEST(ModelFacadeTest, BuffersHeldAcrossDisposeAreFreedOnceGivenBackAndOutliveTheModel) {
  FacadeRig rig;
  Model& model = *rig.model;
  ASSERT_EQ(model.launch(rig.accelerator), StatusCode::OK);
  rig.impl().getMemoryPool().setRebindWait(20ms);
  // Host blocks alive after launch. The acquires below add 1 + 1 + 2 = 4.
  const size_t base = rig.fa.driver->liveHostBlocks();
  std::vector<Buffer> early = model.acquireInputBuffer();
  std::vector<Buffer> late = model.acquireOutputBuffer();
  std::vector<std::vector<Buffer>> kept = model.acquireInputBuffers(2);
  ASSERT_EQ(rig.fa.driver->liveHostBlocks(), base + 4);
  ASSERT_EQ(model.dispose(), StatusCode::OK);
  // Dispose returns the launch's blocks and leaves exactly the 4 lent ones.
  EXPECT_EQ(rig.fa.driver->liveHostBlocks(), 4u);  // the launch's own buffers are back

  LogCapture log;
  EXPECT_EQ(model.releaseBuffer(early), StatusCode::OK);
  EXPECT_TRUE(early.empty());
  // A release after dispose frees that block, so 3 remain.
  EXPECT_EQ(rig.fa.driver->liveHostBlocks(), 3u);

  ASSERT_EQ(model.launch(rig.accelerator), StatusCode::OK);
  EXPECT_EQ(model.releaseBuffer(late), StatusCode::OK);
  // After relaunch, releasing `late` frees it, leaving the new launch's blocks plus the two in
  // `kept`. Each of the two releases logs one "not found" line.
  EXPECT_EQ(rig.fa.driver->liveHostBlocks(), base + 2);
  EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>(2, kNotFound));
  // The new launch lends as before.
  std::vector<Buffer> fresh = model.acquireInputBuffer();
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(model.releaseBuffer(fresh), StatusCode::OK);

  ASSERT_EQ(model.dispose(), StatusCode::OK);
  // Neither the second dispose nor destroying the model frees the two blocks still in `kept`.
  EXPECT_EQ(rig.fa.driver->liveHostBlocks(), 2u);
  rig.model.reset();
  EXPECT_EQ(rig.fa.driver->liveHostBlocks(), 2u);
  // Their holder, which no model takes them back from now, hands them to the driver itself.
  for (const auto& list : kept) {
    for (const Buffer& b : list) {
      // Writing to each block before freeing it shows the memory is still the holder's after the
      // model is gone.
      std::memset(b.data, 0x5A, b.size);
      rig.fa.driver->freeHostMemory(b.data);
    }
  }
  EXPECT_EQ(rig.fa.driver->liveHostBlocks(), 0u);
}

// Every call of a model that holds nothing answers with Model_NotLaunched or an empty value,
// logs nothing and touches nothing: default-made, moved-from after a launch, and the target
// of a move assignment's source.
void expectHoldsNothing(Model& m, Accelerator& accelerator) {
  // The log is captured across every call below, so the final check sees every error line they
  // produce.
  LogCapture log;
  StatusCode sc = StatusCode::OK;
  EXPECT_EQ(m.getImpl(), nullptr);
  // With no implementation, launch answers Model_NotLaunched rather than any driver status.
  EXPECT_EQ(m.launch(accelerator), StatusCode::Model_NotLaunched);
  EXPECT_EQ(m.dispose(), StatusCode::Model_NotLaunched);
  EXPECT_EQ(m.getNumModelVariants(), 0);
  EXPECT_EQ(m.getModelVariantHandle(0, sc), nullptr);
  EXPECT_EQ(sc, StatusCode::Model_NotLaunched);
  EXPECT_TRUE(m.getModelInputShape().empty());
  EXPECT_TRUE(m.getModelOutputShape().empty());
  EXPECT_TRUE(m.getInputBufferInfo().empty());
  EXPECT_TRUE(m.getOutputBufferInfo().empty());
  EXPECT_TRUE(m.getInputScale().empty());
  EXPECT_TRUE(m.getOutputScale().empty());
  // These are the defaults a model without an implementation reports. For the policies, they
  // differ from the raw value 1 the configuration test reads back.
  EXPECT_EQ(m.getModelPath(), "");
  EXPECT_EQ(m.getIdentifier(), -1);
  EXPECT_EQ(m.getSchedulePolicy(), SchedulePolicy::Undefined);
  EXPECT_EQ(m.getLatencySetPolicy(), LatencySetPolicy::Auto);
  EXPECT_EQ(m.getMaintenancePolicy(), MaintenancePolicy::Undefined);
  EXPECT_EQ(m.getCoreMode(), CoreMode::Error);
  EXPECT_EQ(m.getLatencyConsumed(0), 0u);
  EXPECT_EQ(m.getLatencyFinished(0), 0u);
  EXPECT_EQ(m.getStatistics(), nullptr);
  EXPECT_TRUE(m.getCacheInfos().empty());
  EXPECT_FALSE(m.isTarget(kC0Core0));
  EXPECT_TRUE(m.getTargetCores().empty());

  EXPECT_TRUE(m.acquireInputBuffer().empty());
  EXPECT_TRUE(m.acquireOutputBuffer().empty());
  EXPECT_TRUE(m.acquireInputBuffers(2).empty());
  EXPECT_TRUE(m.acquireOutputBuffers(2).empty());
  int8_t bytes[64] = {};
  std::vector<Buffer> one = {{bytes, 64}};
  std::vector<std::vector<Buffer>> lists = {{{bytes, 64}}};
  EXPECT_EQ(m.releaseBuffer(one), StatusCode::Model_NotLaunched);
  EXPECT_EQ(m.releaseBuffers(lists), StatusCode::Model_NotLaunched);
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(lists.size(), 1u);

  // Buffer inference, speed runs and reposition.
  std::vector<std::vector<float>> floats;
  std::vector<NDArray<float>> arrays;
  float values[64] = {};
  std::vector<float*> pointers = {values};
  EXPECT_EQ(m.inferBuffer(one, one, {}, 0), StatusCode::Model_NotLaunched);
  EXPECT_EQ(m.inferBuffer({}, one, {}, 0), StatusCode::Model_NotLaunched);
  EXPECT_EQ(m.inferBuffer(lists, lists, {}, 0), StatusCode::Model_NotLaunched);
  EXPECT_EQ(m.inferBufferToFloat(one, floats, {}, 0), StatusCode::Model_NotLaunched);
  EXPECT_EQ(m.inferBufferToFloat(one, arrays, {}, 0), StatusCode::Model_NotLaunched);
  EXPECT_EQ(m.inferBufferToFloat(lists, floats, {}, 0), StatusCode::Model_NotLaunched);
  EXPECT_EQ(m.inferBufferToFloat(lists, arrays, {}, 0), StatusCode::Model_NotLaunched);
  EXPECT_EQ(m.inferSpeedrun(0), StatusCode::Model_NotLaunched);
  EXPECT_EQ(m.repositionInputs(pointers, one, {}), StatusCode::Model_NotLaunched);
  EXPECT_EQ(m.repositionInputs(pointers, lists, {}), StatusCode::Model_NotLaunched);
  EXPECT_EQ(m.repositionOutputs(one, pointers, {}), StatusCode::Model_NotLaunched);
  EXPECT_EQ(m.repositionOutputs(one, floats, {}), StatusCode::Model_NotLaunched);
  EXPECT_EQ(m.repositionOutputs(lists, pointers, {}), StatusCode::Model_NotLaunched);
  EXPECT_EQ(m.repositionOutputs(lists, floats, {}), StatusCode::Model_NotLaunched);

  // Inference, asynchronous inference and the cache.
  EXPECT_EQ(m.infer(pointers, floats), StatusCode::Model_NotLaunched);
  EXPECT_TRUE(m.infer({NDArray<float>(values, {1, 1, 64})}, sc).empty());
  EXPECT_EQ(sc, StatusCode::Model_NotLaunched);
  sc = StatusCode::OK;
  // A refused inferAsync returns an invalid future: waitFor(0) is false, and get gives an empty
  // result with Future_NotValid.
  Future<float> future = m.inferAsync({NDArray<float>(values, {1, 1, 64})}, sc);
  EXPECT_EQ(sc, StatusCode::Model_NotLaunched);
  EXPECT_FALSE(future.waitFor(0));
  EXPECT_TRUE(future.get(sc).empty());
  EXPECT_EQ(sc, StatusCode::Future_NotValid);
  m.resetCacheMemory();
  // Without an implementation, moveCacheTail returns 4, the value of its third argument, and sets
  // Model_NotLaunched.
  EXPECT_EQ(m.moveCacheTail(1, 1, 4, sc), 4);
  EXPECT_EQ(sc, StatusCode::Model_NotLaunched);
  std::vector<std::vector<int8_t>> caches;
  EXPECT_EQ(m.dumpCacheMemory(caches), StatusCode::Model_NotLaunched);
  EXPECT_EQ(m.loadCacheMemory(caches), StatusCode::Model_NotLaunched);
  // No call wrote into the caller's bytes.
  EXPECT_EQ(bytes[0], 0);
  // The invalid future's calls are the only ones that log.
  EXPECT_EQ(log.texts(spdlog::level::err),
            std::vector<std::string>{"`Future::get` was called with an invalid future."});
}

TEST(ModelFacadeTest, ModelsThatHoldNothingAnswerWithStatuses) {
  FacadeRig rig;
  {
    SCOPED_TRACE("default-made");
    Model empty;
    expectHoldsNothing(empty, rig.accelerator);
  }
  {
    SCOPED_TRACE("moved from after a launch");
    ASSERT_EQ(rig.model->launch(rig.accelerator), StatusCode::OK);
    // The move source after a launch holds nothing, while `taker` keeps the launched
    // implementation with both variants.
    Model taker(std::move(*rig.model));
    expectHoldsNothing(*rig.model, rig.accelerator);
    EXPECT_EQ(taker.getNumModelVariants(), 2);
    // Move-assigned over: the source holds nothing, the target keeps working.
    Model other;
    other = std::move(taker);
    expectHoldsNothing(taker, rig.accelerator);
    // The assignment target owns the launched implementation, so its dispose succeeds.
    EXPECT_EQ(other.dispose(), StatusCode::OK);
  }
  // An accelerator without a device refuses a model that holds one.
  Accelerator none;
  // A default-made Accelerator lists no cores.
  EXPECT_TRUE(none.getAvailableCores().empty());
  auto model = createFacade(twoBundleContainer(rig.files), manualConfig({kC0Core0}));
  ASSERT_TRUE(model);
  EXPECT_EQ(model->launch(none), StatusCode::Driver_NotInitialized);
  // Moving the rig's accelerator leaves it with no implementation. Launching on it fails like
  // launching on the default-made one, and only the move target accepts the model.
  Accelerator moved(std::move(rig.accelerator));
  EXPECT_EQ(rig.accelerator.getImpl(), nullptr);
  EXPECT_EQ(model->launch(rig.accelerator), StatusCode::Driver_NotInitialized);
  EXPECT_EQ(model->launch(moved), StatusCode::OK);
}

// A handle made by hand for an index that names no variant gives empty lists and statuses.
TEST(ModelFacadeTest, HandleOfAMissingVariantGivesNothing) {
  FacadeRig rig;
  for (int bad : {-1, 2}) {
    SCOPED_TRACE(bad);
    // Building the handle directly with -1 or 2 bypasses getModelVariantHandle's range check, so
    // each call must handle the bad index itself.
    ModelVariantHandle h(bad, rig.impl());
    EXPECT_TRUE(h.getModelInputShape().empty());
    EXPECT_TRUE(h.getModelOutputShape().empty());
    EXPECT_TRUE(h.getInputBufferInfo().empty());
    EXPECT_TRUE(h.getOutputBufferInfo().empty());
    EXPECT_TRUE(h.getInputScale().empty());
    EXPECT_TRUE(h.getOutputScale().empty());
    EXPECT_TRUE(h.acquireInputBuffer().empty());
    EXPECT_TRUE(h.acquireOutputBuffers(1).empty());
    float values[64] = {};
    std::vector<float*> pointers = {values};
    int8_t bytes[64] = {};
    std::vector<Buffer> bufs = {{bytes, 64}};
    // On this never-launched model the answer is the index status, not Model_NotLaunched.
    EXPECT_EQ(h.repositionInputs(pointers, bufs, {}), StatusCode::Model_InvalidVariantIdx);
  }
}

}  // namespace
}  // namespace norvalis
