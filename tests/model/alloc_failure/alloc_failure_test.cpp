// The runtime's threads when memory runs out under them: the echo sample runs on the
// simulated device while every allocation of a thread other than the test's fails, from the
// first one on, the second one on, and so on until the work no longer allocates. Whatever
// thread meets the failure (the scheduler's dispatcher or a worker, a queue thread of the
// pipeline, the reset thread in any step of its cycle), the process goes on, the caller gets a
// status (BadAlloc for the work the thread held), what the thread served closes, and the model
// is disposed and launched again.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../../examples/sample_models.h"
#include "echo_on_device.h"
#include "failing_new.h"
#include "support/bounded_wait.h"
#include "support/kvf_builder.h"
#include "support/log_capture.h"
#include "vekton/accelerator.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/accelerator/npu_task_scheduler.h"
#include "vekton/core/thread_start.h"
#include "vekton/device/sleep_device.h"
#include "vekton/model.h"
#include "vekton/model/model_impl.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;

enum class Work { SyncBatch, Async, Reset };

const char* nameOf(Work w) {
  switch (w) {
    case Work::SyncBatch:
      return "a batch of four through the scheduler";
    case Work::Async:
      return "one job through the pipeline";
    case Work::Reset:
      return "a reset cycle";
  }
  return "";
}

constexpr int kBatch = 4;

NDArray<float> echoInput(int batch) {
  StatusCode status = StatusCode::OK;
  NDArray<float> in({batch, samples::kHeight, samples::kWidth, samples::kChannel}, status);
  for (int64_t i = 0; i < in.size(); ++i) in.data()[i] = static_cast<float>(i % 61) / 32.0f - 0.9f;
  return in;
}

// Runs the work once and returns the status its caller sees.
StatusCode runWorkUnbounded(Work work, Model& model, Accelerator& acc) {
  StatusCode status = StatusCode::InternalError;
  switch (work) {
    case Work::SyncBatch:
      model.infer({echoInput(kBatch)}, status);
      return status;
    case Work::Async: {
      Future<float> future = model.inferAsync({echoInput(1)}, status);
      if (status != StatusCode::OK) return status;
      future.get(status);
      return status;
    }
    case Work::Reset: {
      // The cycle has begun once it started the new scheduler's threads, or ended once it
      // detached the model; the accelerator's lock, which it holds, then gives its outcome.
      AcceleratorImpl& impl = *acc.getImpl();
      const long starts = threadStartsSoFar() + 1 + static_cast<long>(
          impl.findScheduler(model.getImpl())->getNumWorkers());
      impl.requestReset(0x10001);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (threadStartsSoFar() < starts && !impl.getModels().empty() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return impl.getModels().empty() ? StatusCode::Model_NotLaunched : StatusCode::OK;
    }
  }
  return status;
}

// The same within the bound of a test's wait: a caller left waiting ends the suite, naming
// the work.
StatusCode runWork(Work work, Model& model, Accelerator& acc) {
  return bounded(std::string("the caller's status after ") + nameOf(work),
                 [&] { return runWorkUnbounded(work, model, acc); });
}

// Runs the work with allocations failing after `skip` = 0, 1, 2, ... let through, until the
// work runs without meeting a failure; checks each outcome.
void sweep(const std::string& path, Work work, bool once) {
  ModelConfig config;
  config.setAsyncPipelineEnabled(work == Work::Async);
  ASSERT_TRUE(config.setSingleCoreMode(twoCores()));
  StatusCode status = StatusCode::InternalError;
  std::unique_ptr<Model> model = Model::create(path, config, status);
  ASSERT_EQ(status, StatusCode::OK);

  long failures = 0;
  for (long skip = 0;; ++skip) {
    SCOPED_TRACE(::testing::Message() << nameOf(work) << ", allocations let through: " << skip
                                      << (once ? ", then one fails" : ", then none succeeds"));
    std::unique_ptr<Accelerator> acc = simulatedAccelerator();
    ASSERT_EQ(model->launch(*acc), StatusCode::OK);
    // Steady state: what the first run draws (pool buffers, device memory) is there.
    if (work != Work::Reset) {
      ASSERT_EQ(runWork(work, *model, *acc), StatusCode::OK);
    }

    StatusCode seen = StatusCode::InternalError;
    long failed = 0;
    {
      LogCapture log;
      FailingAllocations fail(skip, once);
      // The caller's answer comes while memory is still out.
      seen = runWork(work, *model, *acc);
      failed = fail.failed();
    }

    if (failed == 0) {
      // The work allocates no more than `skip` times on the runtime's threads.
      EXPECT_EQ(seen, StatusCode::OK);
      EXPECT_EQ(runWork(work, *model, *acc), StatusCode::OK);
      EXPECT_EQ(model->dispose(), StatusCode::OK);
      break;
    }
    ++failures;
    if (work == Work::Reset) {
      // A cycle that failed detached the model (it is told: not launched); one that got
      // through runs it.
      ASSERT_TRUE(seen == StatusCode::OK || seen == StatusCode::Model_NotLaunched) << static_cast<int>(seen);
      EXPECT_EQ(model->getImpl()->isLaunched(), seen == StatusCode::OK);
      model->infer({echoInput(1)}, status);
      EXPECT_EQ(status, seen);
    } else {
      // BadAlloc for the work a thread held; or the task failed on the device, as the
      // simulated device reports memory it cannot keep (a short write).
      const StatusCode taskFailed =
          work == Work::SyncBatch ? StatusCode::Model_NotAlive : StatusCode::Model_AsyncPipelineNotAlive;
      ASSERT_TRUE(seen == StatusCode::OK || seen == StatusCode::BadAlloc || seen == taskFailed)
          << static_cast<int>(seen);
      // Work after the failure: a task that failed closes the model's queue right after its
      // caller has the status, so work started at once may still be taken and then fail
      // (Model_NotAlive, or 56 through the pipeline); a job that failed in the pipeline
      // leaves the pipeline running.
      const std::vector<StatusCode> meanwhile = {StatusCode::OK, StatusCode::Model_NotLaunched,
                                                 StatusCode::Model_NotAlive,
                                                 StatusCode::Model_AsyncPipelineNotAlive};
      StatusCode after = runWork(work, *model, *acc);
      for (int i = 0; i < 100 && after != StatusCode::Model_NotLaunched; ++i) {
        ASSERT_NE(std::find(meanwhile.begin(), meanwhile.end(), after), meanwhile.end()) << static_cast<int>(after);
        if (after == StatusCode::OK && !(work == Work::SyncBatch && seen != StatusCode::OK)) break;
        after = runWork(work, *model, *acc);
      }
      if (seen != StatusCode::OK && work == Work::SyncBatch) {
        // The failed task, or the scheduler's failed thread, closed the model's queue.
        EXPECT_EQ(after, StatusCode::Model_NotLaunched);
      }
    }
    const bool detached = !model->getImpl()->isLaunched();
    EXPECT_EQ(model->dispose(), StatusCode::OK);
    EXPECT_FALSE(model->getImpl()->isLaunched());
    // A model that the accelerator detached keeps its program buffers until it is launched
    // again or destroyed.
    if (!detached) {
      EXPECT_TRUE(model->getImpl()->getMemoryPool().buffersInUse().empty());
    }
    acc.reset();
    ASSERT_LT(skip, 5000) << "the work keeps allocating";
  }
  // The work met failures on the runtime's threads before it ran through.
  EXPECT_GT(failures, 0);
}

TEST(AllocationFailure, NoRuntimeThreadEndsTheProcessAndEveryCallerGetsAStatus) {
  KvfTempDir dir;
  std::string error;
  ASSERT_TRUE(samples::writeSampleModels(dir.path(), error)) << error;
  for (Work work : {Work::SyncBatch, Work::Async, Work::Reset}) {
    for (bool once : {false, true}) {
      SCOPED_TRACE(::testing::Message() << nameOf(work) << (once ? ", one allocation fails" : ""));
      sweep(dir.file("echo.kvf"), work, once);
    }
  }
}

}  // namespace
}  // namespace norvalis
