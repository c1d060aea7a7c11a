// Synchronous callers (whose single tasks run on their own threads when a core is free) beside
// asynchronous jobs on two cores, until the model is disposed under them: every call that
// succeeds returns its own echo, none fails before the dispose, and nothing is left waiting.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "../../examples/sample_models.h"
#include "accelerator/scheduler/gate.h"
#include "support/fake_driver.h"
#include "support/kvf_builder.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/model.h"
#include "vekton/model/model_impl.h"
#include "support/bounded_wait.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;

// Elements run through base + (i mod 97) / 64, so base 1 gives 1.0, 1.015625 and so on, repeating
// every 97 elements. Each thread's distinct base lets isEcho notice a result that belongs to
// another caller.
NDArray<float> input(float base) {
  StatusCode status = StatusCode::OK;
  NDArray<float> a({1, samples::kHeight, samples::kWidth, samples::kChannel}, status);
  for (int64_t i = 0; i < a.size(); ++i) a.data()[i] = base + static_cast<float>(i % 97) / 64.0f;
  return a;
}

// A result passes only as exactly one array of the input's size whose every element equals
// samples::echoExpected of the matching input element, compared exactly rather than within a
// tolerance.
bool isEcho(const std::vector<NDArray<float>>& out, const NDArray<float>& in) {
  if (out.size() != 1 || out[0].size() != in.size()) return false;
  for (int64_t i = 0; i < in.size(); ++i) {
    if (out[0].data()[i] != samples::echoExpected(in.data()[i])) return false;
  }
  return true;
}

TEST(DirectRunStress, CallersAndJobsUntilDispose) {
  KvfTempDir dir;
  std::string error;
  ASSERT_TRUE(samples::writeSampleModels(dir.path(), error)) << error;
  ModelConfig config;
  config.setAsyncPipelineEnabled(true);
  ASSERT_TRUE(config.setSingleCoreMode({samples::sampleCores()[0], samples::sampleCores()[1]}));
  StatusCode status = StatusCode::InternalError;
  std::unique_ptr<Model> model = Model::create(dir.file("echo.kvf"), config, status);
  ASSERT_EQ(status, StatusCode::OK);
  auto fake = std::make_unique<FakeDriver>();
  fake->setRecordPayloads(false);
  FakeDriver* driver = fake.get();
  std::unique_ptr<AcceleratorImpl> acc = AcceleratorImpl::createWithDriver(std::move(fake), "Kelta2");
  ASSERT_EQ(model->getImpl()->launch(acc.get()), StatusCode::OK);

  // The dispose waits until at least 40 synchronous calls and 4 asynchronous jobs have succeeded,
  // so both paths are busy when it lands.
  constexpr int kCallers = 3, kSubmitters = 2, kCallsBeforeDispose = 40;
  std::atomic<int> calls{0}, jobs{0}, wrong{0};
  std::atomic<bool> disposing{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < kCallers; ++c) {
    // c is captured by value because the loop variable changes before the thread reads it.
    threads.emplace_back([&, c] {
      const NDArray<float> in = input(static_cast<float>(c));
      std::vector<NDArray<float>> out;
      for (;;) {
        const StatusCode s = model->infer({in}, out);
        if (s != StatusCode::OK) {
          // Only the dispose ends the calls (with a status that depends on how far a call got).
          if (!disposing.load()) ++wrong;
          return;
        }
        if (!isEcho(out, in)) ++wrong;
        ++calls;
      }
    });
  }
  for (int j = 0; j < kSubmitters; ++j) {
    threads.emplace_back([&, j] {
      const NDArray<float> in = input(static_cast<float>(10 + j));
      for (;;) {
        StatusCode s = StatusCode::InternalError;
        Future<float> f = model->inferAsync({in}, s);
        // A refusal at submission and a failure in the result are judged alike: either one ends
        // the thread, and it counts as wrong only before the dispose.
        if (s != StatusCode::OK) {
          if (!disposing.load()) ++wrong;
          return;
        }
        // The wait on the future goes through testing::bounded rather than a bare get.
        const std::vector<NDArray<float>> out = testing::bounded("the result of `f`", [&] { return f.get(s); });
        if (s != StatusCode::OK) {
          if (!disposing.load()) ++wrong;
          return;
        }
        if (!isEcho(out, in)) ++wrong;
        ++jobs;
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return calls.load() >= kCallsBeforeDispose && jobs.load() >= 4; }));
  driver->clearCalls();
  // This flag is stored before dispose is called, so any failure the dispose causes is not
  // counted, while a failure seen earlier is.
  disposing = true;
  EXPECT_EQ(model->getImpl()->dispose(), StatusCode::OK);
  // Threads leave their loops only on a failed status, so these joins depend on the dispose
  // failing every pending and later call.
  for (std::thread& t : threads) testing::joinWithin(t, "the thread `t`");
  EXPECT_EQ(wrong.load(), 0);
  // The model, launched on acc, is released before the accelerator it holds a raw pointer to.
  model.reset();
  acc.reset();
}

}  // namespace
}  // namespace norvalis
