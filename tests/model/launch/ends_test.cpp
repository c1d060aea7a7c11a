// Models and their accelerator ended from several threads at once: whatever the order, no
// thread reaches a model that another has freed, and an accelerator's end disposes only the
// launches on itself. Run in the sanitizer builds, a use of freed memory is reported.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../../../examples/sample_models.h"
#include "support/bounded_wait.h"
#include "support/kvf_builder.h"
#include "support/log_capture.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/device/sleep_device.h"
#include "vekton/device/syscalls.h"
#include "vekton/model.h"
#include "vekton/model/model_impl.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;
using namespace std::chrono_literals;

constexpr size_t kItem = samples::kHeight * samples::kWidth * samples::kChannel;

// The echo sample, one model per sample core, and accelerators over simulated devices.
struct EchoModels {
  EchoModels() {
    std::string error;
    if (!samples::writeSampleModels(dir.path(), error)) throw std::runtime_error(error);
  }
  std::unique_ptr<Model> model(size_t core) const {
    ModelConfig config;
    if (!config.setSingleCoreMode({samples::sampleCores().at(core)})) throw std::runtime_error("config");
    StatusCode status = StatusCode::InternalError;
    std::unique_ptr<Model> m = Model::create(dir.file("echo.kvf"), config, status);
    if (status != StatusCode::OK || !m) throw std::runtime_error("model not created");
    return m;
  }
  static std::unique_ptr<AcceleratorImpl> accelerator() {
    return AcceleratorImpl::createWithDriver(std::make_unique<SleepDevice>(0), "Kelta2");
  }
  KvfTempDir dir;
};

void waitUntilNotLaunched(Model& model, const char* what) {
  bounded(what, [&] {
    while (model.getImpl()->isLaunched()) std::this_thread::yield();
  });
}

// The echo of a fresh input through `model`, which must be launched.
void expectEchoes(Model& model) {
  StatusCode status = StatusCode::OK;
  NDArray<float> in({1, samples::kHeight, samples::kWidth, samples::kChannel}, status);
  ASSERT_EQ(status, StatusCode::OK);
  for (size_t i = 0; i < kItem; ++i) in.data()[i] = static_cast<float>(static_cast<int>(i % 97) - 48) / 16.0f;
  std::vector<NDArray<float>> out;
  ASSERT_EQ(model.infer({in}, out), StatusCode::OK);
  ASSERT_EQ(out.size(), 1u);
  for (size_t i = 0; i < kItem; ++i) ASSERT_EQ(out[0].data()[i], samples::echoExpected(in.data()[i])) << i;
}

// While the accelerator's end waits in the dispose of its first model (for a buffer that model
// lends out), another thread ends or moves the second model. The accelerator then neither
// reaches the freed model nor disposes the launch made elsewhere.
TEST(EndsAcrossThreads, ALaterModelEndedOrMovedMeanwhileIsLeftAlone) {
  enum class Meanwhile { Destroyed, RelaunchedElsewhere };
  EchoModels files;
  LogCapture quiet;
  for (Meanwhile meanwhile : {Meanwhile::Destroyed, Meanwhile::RelaunchedElsewhere}) {
    SCOPED_TRACE(static_cast<int>(meanwhile));
    std::unique_ptr<AcceleratorImpl> acc = EchoModels::accelerator();
    std::unique_ptr<AcceleratorImpl> other = EchoModels::accelerator();
    std::unique_ptr<Model> first = files.model(0);
    std::unique_ptr<Model> second = files.model(1);
    ASSERT_EQ(first->getImpl()->launch(acc.get()), StatusCode::OK);
    ASSERT_EQ(second->getImpl()->launch(acc.get()), StatusCode::OK);
    // The end waits for this buffer until the test gives it back.
    first->getImpl()->getMemoryPool().setRebindWait(kWaitBound);
    std::vector<Buffer> held = first->acquireInputBuffer();
    ASSERT_EQ(held.size(), 1u);

    std::thread ending([&] { acc.reset(); });
    waitUntilNotLaunched(*first, "the accelerator's end to reach the first model");
    if (meanwhile == Meanwhile::Destroyed) {
      second.reset();
    } else {
      ASSERT_EQ(second->dispose(), StatusCode::OK);
      ASSERT_EQ(second->getImpl()->launch(other.get()), StatusCode::OK);
    }
    ASSERT_EQ(first->releaseBuffer(held), StatusCode::OK);
    joinWithin(ending, "the accelerator's end");

    if (meanwhile == Meanwhile::RelaunchedElsewhere) {
      EXPECT_TRUE(second->getImpl()->isLaunched());
      EXPECT_EQ(other->getModels(), std::vector<AttachedModel*>{second->getImpl()});
      expectEchoes(*second);
    }
    EXPECT_FALSE(first->getImpl()->isLaunched());
  }
}

// A simulated device whose time stands still while the gate is shut: a run (or transfer) that
// reaches it waits there until the test opens it.
class GateClock : public DeviceClock {
 public:
  void sleepNs(int64_t ns) override {
    {
      std::unique_lock<std::mutex> lock(mMutex);
      if (mShut) {
        mEntered = true;
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return !mShut; });
      }
    }
    DeviceClock::sleepNs(ns);
  }
  void shut() {
    std::lock_guard<std::mutex> lock(mMutex);
    mShut = true;
  }
  void open() {
    std::lock_guard<std::mutex> lock(mMutex);
    mShut = false;
    mChanged.notify_all();
  }
  void awaitEntered() {
    bounded("a device call to reach the gate", [this] {
      std::unique_lock<std::mutex> lock(mMutex);
      mChanged.wait(lock, [this] { return mEntered; });
    });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mShut = false;
  bool mEntered = false;
};

// The model is destroyed while its accelerator's end is inside its dispose (joining a worker
// whose run is held at the device): the destruction waits for that dispose instead of
// freeing the model under it. The test gives the destruction a while to end on its own
// before it lets the run go; it must not have ended.
TEST(EndsAcrossThreads, AModelDestroyedDuringItsDisposeByTheAcceleratorWaitsForIt) {
  EchoModels files;
  LogCapture quiet;
  GateClock clock;
  std::unique_ptr<AcceleratorImpl> acc =
      AcceleratorImpl::createWithDriver(std::make_unique<SleepDevice>(100, clock), "Kelta2");
  std::unique_ptr<Model> model = files.model(0);
  ASSERT_EQ(model->getImpl()->launch(acc.get()), StatusCode::OK);

  clock.shut();
  std::thread run([&] { model->inferSpeedrun(0); });  // the work that the dispose waits for
  clock.awaitEntered();
  std::thread ending([&] { acc.reset(); });
  waitUntilNotLaunched(*model, "the accelerator's end to reach the model");

  std::mutex m;
  std::condition_variable cv;
  bool destroyed = false;
  std::thread destroying([&] {
    model.reset();
    std::lock_guard<std::mutex> lock(m);
    destroyed = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    EXPECT_FALSE(cv.wait_for(lock, 200ms, [&] { return destroyed; })) << "the model went during its dispose";
  }
  clock.open();
  joinWithin(run, "the speed run");
  joinWithin(ending, "the accelerator's end");
  joinWithin(destroying, "the model's destruction");
}

// Rounds of an accelerator and two launched models, one of them lending a buffer, all three
// dropped at once by three threads.
TEST(EndsAcrossThreads, AnAcceleratorAndItsModelsDroppedTogether) {
  EchoModels files;
  LogCapture quiet;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    std::unique_ptr<AcceleratorImpl> acc = EchoModels::accelerator();
    std::unique_ptr<Model> models[2] = {files.model(0), files.model(1)};
    for (auto& m : models) ASSERT_EQ(m->getImpl()->launch(acc.get()), StatusCode::OK);
    models[0]->getImpl()->getMemoryPool().setRebindWait(0ms);
    std::vector<Buffer> held = models[0]->acquireInputBuffer();  // given back by nobody

    std::atomic<int> ready{0};
    auto arrive = [&] {
      ready.fetch_add(1);
      while (ready.load() < 3) std::this_thread::yield();
    };
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      arrive();
      acc.reset();
    });
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        arrive();
        // Offset by the round, so that either end comes first.
        for (int k = 0; k < (round + i) % 3; ++k) std::this_thread::yield();
        models[i].reset();
      });
    }
    for (auto& t : threads) joinWithin(t, "a thread that drops an object");
  }
}

}  // namespace
}  // namespace norvalis
