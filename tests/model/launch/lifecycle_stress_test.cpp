// Launch, dispose and relaunch of one model from several threads, over two simulated
// accelerators, while other threads run every inference family on it: a launch is refused
// whole while another holds the model, and an inference either sees the model not launched
// or runs on one launch from start to end.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "../../../examples/sample_models.h"
#include "support/kvf_builder.h"
#include "support/log_capture.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/device/sleep_device.h"
#include "vekton/model.h"
#include "vekton/model/model_impl.h"
#include "support/bounded_wait.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;
using namespace std::chrono_literals;

const std::vector<int64_t> kShape{1, samples::kHeight, samples::kWidth, samples::kChannel};
constexpr size_t kItem = samples::kHeight * samples::kWidth * samples::kChannel;

std::vector<float> pattern(int seed) {
  std::vector<float> v(kItem);
  for (size_t i = 0; i < kItem; ++i) v[i] = static_cast<float>(static_cast<int>((i * 31 + seed * 7) % 251) - 125) / 50.0f;
  return v;
}

std::vector<float> echoed(const std::vector<float>& in) {
  std::vector<float> out(in.size());
  for (size_t i = 0; i < in.size(); ++i) out[i] = samples::echoExpected(in[i]);
  return out;
}

NDArray<float> array(const std::vector<float>& data) {
  StatusCode status = StatusCode::OK;
  NDArray<float> a(kShape, status);
  std::copy(data.begin(), data.end(), a.data());
  return a;
}

bool holds(const NDArray<float>& a, const std::vector<float>& expected) {
  return static_cast<size_t>(a.size()) == expected.size() && std::equal(expected.begin(), expected.end(), a.data());
}

// The echo sample with its pipeline on two cores, and two accelerators over simulated
// devices of their own.
struct TwoAccelerators {
  TwoAccelerators() {
    std::string error;
    EXPECT_TRUE(samples::writeSampleModels(dir.path(), error)) << error;
    ModelConfig config;
    config.setAsyncPipelineEnabled(true);
    EXPECT_TRUE(config.setSingleCoreMode({samples::sampleCores()[0], samples::sampleCores()[1]}));
    StatusCode status = StatusCode::InternalError;
    model = Model::create(dir.file("echo.kvf"), config, status);
    EXPECT_EQ(status, StatusCode::OK);
    if (!model) throw std::runtime_error("model not created");
    // Buffers an inference holds across a dispose are not waited for.
    impl().getMemoryPool().setRebindWait(0ms);
    for (auto& acc : accs) acc = AcceleratorImpl::createWithDriver(std::make_unique<SleepDevice>(0), "Kelta2");
  }
  ModelImpl& impl() { return *model->getImpl(); }

  KvfTempDir dir;
  std::unique_ptr<AcceleratorImpl> accs[2];
  std::unique_ptr<Model> model;
};

// Threads start together once all of them are running.
struct StartLine {
  explicit StartLine(int n) : count(n) {}
  void arrive() {
    ready.fetch_add(1);
    testing::bounded("the end of `while (ready.load() < count)`", [&] {
      while (ready.load() < count) std::this_thread::yield();
    });
  }
  const int count;
  std::atomic<int> ready{0};
};

// Launches racing on one and on two accelerators: one wins, the others get
// Model_AlreadyLaunched and leave the winner's launch whole; it runs, and its dispose leaves
// nothing behind.
TEST(LifecycleStress, ConcurrentLaunchesAttachTheModelOnce) {
  TwoAccelerators rig;
  const size_t freeCores = rig.accs[0]->getAvailableCores().size();
  const std::vector<float> data = pattern(1);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    constexpr int kThreads = 4;
    StartLine start(kThreads);
    StatusCode results[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive();
        results[t] = rig.impl().launch(rig.accs[(t + round) % 2].get());
      });
    }
    for (auto& th : threads) testing::joinWithin(th, "the thread `th`");
    int winner = -1;
    for (int t = 0; t < kThreads; ++t) {
      if (results[t] == StatusCode::OK) {
        EXPECT_EQ(winner, -1) << "two launches succeeded";
        winner = t;
      } else {
        EXPECT_EQ(results[t], StatusCode::Model_AlreadyLaunched);
      }
    }
    ASSERT_NE(winner, -1);
    AcceleratorImpl* home = rig.accs[(winner + round) % 2].get();
    AcceleratorImpl* other = rig.accs[(winner + round + 1) % 2].get();
    EXPECT_EQ(home->getModels(), std::vector<AttachedModel*>{&rig.impl()});
    EXPECT_TRUE(other->getModels().empty());
    EXPECT_EQ(other->getAvailableCores().size(), freeCores);
    EXPECT_EQ(rig.impl().getAccelerator(), home);
    EXPECT_EQ(rig.impl().getMemoryPool().allocator(), home);

    std::vector<NDArray<float>> out;
    ASSERT_EQ(rig.model->infer({array(data)}, out), StatusCode::OK);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(holds(out[0], echoed(data)));
    EXPECT_EQ(rig.model->dispose(), StatusCode::OK);
    for (auto& acc : rig.accs) {
      EXPECT_TRUE(acc->getModels().empty());
      EXPECT_EQ(acc->getAvailableCores().size(), freeCores);
    }
    EXPECT_TRUE(rig.impl().getMemoryPool().buffersInUse().empty());
    EXPECT_EQ(rig.impl().getMemoryPool().allocator(), nullptr);
  }
}

// Two threads launch (each on its own accelerator) and dispose in turn while three threads
// run the inference families and one borrows buffers. Every call ends in a status: an
// inference is OK with the echoed data or Model_NotLaunched; a job accepted before a
// dispose may answer Model_AsyncPipelineNotAlive (or Model_NotLaunched from the NPU element);
// a buffer lent by one launch and handed to the next is refused as not lent out.
TEST(LifecycleStress, LaunchDisposeAndInferenceFromSeveralThreads) {
  TwoAccelerators rig;
  const size_t freeCores = rig.accs[0]->getAvailableCores().size();
  Model& model = *rig.model;
  constexpr int kRounds = 25;
  std::atomic<int> lifecycleLeft{2};
  std::atomic<int> bad{0}, ran{0};
  // Launched before the threads start; the lifecycle threads wait for a first inference call
  // to end, so some inference meets a launched model whatever the threads' order.
  std::atomic<bool> firstCallDone{false};
  ASSERT_EQ(rig.impl().launch(rig.accs[0].get()), StatusCode::OK);
  auto expectIn = [&](StatusCode s, std::initializer_list<StatusCode> allowed, const char* what) {
    for (StatusCode a : allowed) {
      if (s == a) return;
    }
    ADD_FAILURE() << what << " returned " << static_cast<int>(s);
    bad.fetch_add(1);
  };

  LogCapture quiet;  // the refusals log; none of it is checked here
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      firstCallDone.wait(false);
      for (int r = 0; r < kRounds; ++r) {
        expectIn(rig.impl().launch(rig.accs[t].get()), {StatusCode::OK, StatusCode::Model_AlreadyLaunched}, "launch");
        std::this_thread::yield();
        expectIn(model.dispose(), {StatusCode::OK}, "dispose");
      }
      lifecycleLeft.fetch_sub(1);
    });
  }
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; lifecycleLeft.load() > 0; ++i) {
        const std::vector<float> data = pattern(t * 1000 + i);
        const std::vector<float> expected = echoed(data);
        StatusCode s = StatusCode::OK;
        switch ((i + t) % 4) {
          case 0: {
            std::vector<NDArray<float>> out;
            s = model.infer({array(data)}, out);
            if (s == StatusCode::OK && !(out.size() == 1 && holds(out[0], expected))) bad.fetch_add(1);
            expectIn(s, {StatusCode::OK, StatusCode::Model_NotLaunched}, "infer");
            break;
          }
          case 1: {
            std::vector<std::vector<float>> out;
            std::vector<float*> in{const_cast<float*>(data.data())};
            s = model.infer(in, out, 1);
            if (s == StatusCode::OK && !(out.size() == 1 && out[0] == expected)) bad.fetch_add(1);
            expectIn(s, {StatusCode::OK, StatusCode::Model_NotLaunched}, "infer into vectors");
            break;
          }
          case 2: {
            Future<float> f = model.inferAsync({array(data)}, s);
            expectIn(s, {StatusCode::OK, StatusCode::Model_NotLaunched}, "inferAsync");
            if (s != StatusCode::OK) break;
            StatusCode got = StatusCode::InternalError;
            std::vector<NDArray<float>> out = f.get(got);
            // A job that reaches the NPU element after the dispose closed the model's queue is
            // refused there as not launched.
            expectIn(got, {StatusCode::OK, StatusCode::Model_AsyncPipelineNotAlive, StatusCode::Model_NotLaunched},
                     "future");
            if (got == StatusCode::OK && !(out.size() == 1 && holds(out[0], expected))) bad.fetch_add(1);
            break;
          }
          default:
            s = model.inferSpeedrun(0);
            expectIn(s, {StatusCode::OK, StatusCode::Model_NotLaunched}, "speed run");
            break;
        }
        if (s == StatusCode::OK) ran.fetch_add(1);
        if (!firstCallDone.exchange(true)) firstCallDone.notify_all();
      }
    });
  }
  threads.emplace_back([&] {
    while (lifecycleLeft.load() > 0) {
      const std::vector<float> data = pattern(7);
      std::vector<Buffer> in = model.acquireInputBuffer();
      std::vector<Buffer> out = model.acquireOutputBuffer();
      if (in.size() == 1 && out.size() == 1) {
        expectIn(model.repositionInputs({const_cast<float*>(data.data())}, in, {}), {StatusCode::OK}, "reposition");
        const StatusCode s = model.inferBuffer(in, out, {}, 0);
        expectIn(s, {StatusCode::OK, StatusCode::Model_NotLaunched, StatusCode::Model_ShapeMismatched}, "inferBuffer");
        if (s == StatusCode::OK) {
          std::vector<std::vector<float>> result;
          expectIn(model.repositionOutputs(out, result, {}), {StatusCode::OK}, "reposition outputs");
          if (result.size() != 1 || result[0] != echoed(data)) bad.fetch_add(1);
        }
      }
      expectIn(model.releaseBuffer(in), {StatusCode::OK, StatusCode::Model_NotLaunched}, "release");
      expectIn(model.releaseBuffer(out), {StatusCode::OK, StatusCode::Model_NotLaunched}, "release");
    }
  });
  for (auto& th : threads) testing::joinWithin(th, "the thread `th`");

  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(ran.load(), 0);
  EXPECT_EQ(model.dispose(), StatusCode::OK);
  for (auto& acc : rig.accs) {
    EXPECT_TRUE(acc->getModels().empty());
    EXPECT_EQ(acc->getAvailableCores().size(), freeCores);
  }
  EXPECT_TRUE(rig.impl().getMemoryPool().buffersInUse().empty());
  EXPECT_EQ(rig.impl().getMemoryPool().strandedCount(), 0u);
  // Whole again afterwards.
  ASSERT_EQ(rig.impl().launch(rig.accs[1].get()), StatusCode::OK);
  std::vector<NDArray<float>> out;
  const std::vector<float> data = pattern(3);
  ASSERT_EQ(model.infer({array(data)}, out), StatusCode::OK);
  EXPECT_TRUE(holds(out[0], echoed(data)));
}

// The accelerator destroyed while other threads are inside inference calls of a model launched
// on it: each call ends with a status, and once it is gone every call sees the model not
// launched. The model, a handle, a future and lent buffers taken before stay sound objects,
// and the model is destroyed after its accelerator.
TEST(LifecycleStress, AcceleratorDestroyedDuringInference) {
  KvfTempDir dir;
  std::string error;
  ASSERT_TRUE(samples::writeSampleModels(dir.path(), error)) << error;
  ModelConfig config;
  config.setAsyncPipelineEnabled(true);
  ASSERT_TRUE(config.setSingleCoreMode({samples::sampleCores()[0], samples::sampleCores()[1]}));
  LogCapture quiet;  // the refusals log; none of it is checked here
  for (int round = 0; round < 4; ++round) {
    StatusCode status = StatusCode::InternalError;
    std::unique_ptr<Model> model = Model::create(dir.file("echo.kvf"), config, status);
    ASSERT_EQ(status, StatusCode::OK);
    model->getImpl()->getMemoryPool().setRebindWait(0ms);
    std::unique_ptr<AcceleratorImpl> acc = AcceleratorImpl::createWithDriver(std::make_unique<SleepDevice>(200), "Kelta2");
    ASSERT_EQ(model->getImpl()->launch(acc.get()), StatusCode::OK);
    std::unique_ptr<ModelVariantHandle> handle = model->getModelVariantHandle(0, status);
    ASSERT_EQ(status, StatusCode::OK);
    std::vector<Buffer> lentIn = model->acquireInputBuffer();
    std::vector<Buffer> lentOut = model->acquireOutputBuffer();
    ASSERT_EQ(lentIn.size(), 1u);
    const std::vector<float> data = pattern(round);
    Future<float> pending = model->inferAsync({array(data)}, status);
    ASSERT_EQ(status, StatusCode::OK);

    std::atomic<bool> dropped{false};
    std::atomic<int> calls{0}, bad{0};
    auto expectIn = [&](StatusCode s, std::initializer_list<StatusCode> allowed, const char* what) {
      if (std::find(allowed.begin(), allowed.end(), s) != allowed.end()) return;
      ADD_FAILURE() << what << " returned " << static_cast<int>(s);
      bad.fetch_add(1);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        // Until a call made after the drop has been refused.
        for (int i = 0;; ++i) {
          const bool after = dropped.load();
          const std::vector<float> in = pattern(t * 100 + i);
          StatusCode s = StatusCode::OK;
          if (t == 0) {
            std::vector<NDArray<float>> out;
            s = model->infer({array(in)}, out);
            if (s == StatusCode::OK && !(out.size() == 1 && holds(out[0], echoed(in)))) bad.fetch_add(1);
            expectIn(s, {StatusCode::OK, StatusCode::Model_NotLaunched}, "infer");
          } else if (t == 1) {
            Future<float> f = model->inferAsync({array(in)}, s);
            expectIn(s, {StatusCode::OK, StatusCode::Model_NotLaunched}, "inferAsync");
            if (s == StatusCode::OK) {
              StatusCode got = StatusCode::InternalError;
              f.get(got);
              expectIn(got, {StatusCode::OK, StatusCode::Model_AsyncPipelineNotAlive, StatusCode::Model_NotLaunched},
                       "future");
            }
          } else {
            s = model->inferSpeedrun(0);
            expectIn(s, {StatusCode::OK, StatusCode::Model_NotLaunched}, "speed run");
          }
          calls.fetch_add(1);
          if (after) {
            expectIn(s, {StatusCode::Model_NotLaunched}, "a call after the drop");
            return;
          }
        }
      });
    }
    testing::bounded("the end of `while (calls.load() < 6)`", [&] {
      while (calls.load() < 6) std::this_thread::yield();
    });
    acc.reset();
    dropped = true;
    for (auto& th : threads) testing::joinWithin(th, "the thread `th`");
    EXPECT_EQ(bad.load(), 0);

    EXPECT_FALSE(model->getImpl()->isLaunched());
    std::vector<NDArray<float>> out;
    EXPECT_EQ(model->infer({array(data)}, out), StatusCode::Model_NotLaunched);
    StatusCode got = StatusCode::InternalError;
    testing::bounded("the future taken before the drop", [&] { pending.get(got); });
    EXPECT_TRUE(got == StatusCode::OK || got == StatusCode::Model_AsyncPipelineNotAlive) << static_cast<int>(got);
    EXPECT_EQ(handle->getModelInputShape(), model->getModelInputShape());
    EXPECT_TRUE(handle->acquireInputBuffer().empty());
    EXPECT_EQ(model->inferBuffer(lentIn, lentOut, {}, 0), StatusCode::Model_NotLaunched);
    const StatusCode released = model->releaseBuffer(lentIn);
    EXPECT_TRUE(released == StatusCode::OK || released == StatusCode::Model_NotLaunched);
    model->releaseBuffer(lentOut);
    handle.reset();
    model.reset();
  }
}

}  // namespace
}  // namespace norvalis
