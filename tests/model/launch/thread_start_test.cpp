// A launch whose threads cannot all be started (scheduler workers and dispatcher, the
// pipeline's queue threads): BadAlloc with an error line, nothing of the model left on the
// accelerator, model and accelerator destroyed in either order, and a later launch runs.
// Through the public Model and Accelerator, as an application sees it.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../../../examples/sample_models.h"
#include "support/fake_driver.h"
#include "support/kvf_builder.h"
#include "support/log_capture.h"
#include "vekton/accelerator.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/accelerator/npu_task_scheduler.h"
#include "vekton/core/thread_start.h"
#include "vekton/model.h"
#include "vekton/model/model_impl.h"
#include "support/bounded_wait.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;

const std::string kRefusedReason = "thread start refused (test seam): Resource temporarily unavailable";
const std::string kSchedulerLine = "Could not start the threads of the model's NPU task scheduler: " + kRefusedReason;
const std::string kPipelineLine = "Could not start a queue thread of the asynchronous pipeline: " + kRefusedReason;

// The echo sample on two local cores of an accelerator over the fake driver, made as the
// device's creation makes it (reset thread running).
struct EchoOnFakeDevice {
  explicit EchoOnFakeDevice(const std::string& path, bool asyncPipeline) {
    ModelConfig config;
    config.setAsyncPipelineEnabled(asyncPipeline);
    EXPECT_TRUE(config.setSingleCoreMode(cores()));
    StatusCode status = StatusCode::InternalError;
    model = Model::create(path, config, status);
    EXPECT_EQ(status, StatusCode::OK);
    auto d = std::make_unique<FakeDriver>();
    driver = d.get();
    accelerator = std::make_unique<Accelerator>(AcceleratorImpl::createWithDriver(std::move(d), "Kelta2"));
  }
  static std::vector<CoreId> cores() {
    std::vector<CoreId> ids(samples::sampleCores().begin(), samples::sampleCores().begin() + 2);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::vector<CoreId> claimed() const {
    std::vector<CoreId> ids = driver->claimedCores();
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  AcceleratorImpl& acc() const { return *accelerator->getImpl(); }

  FakeDriver* driver = nullptr;
  std::unique_ptr<Accelerator> accelerator;
  std::unique_ptr<Model> model;
};

// One echo inference, synchronous or through the pipeline, returns its input quantised.
void expectEchoRuns(Model& model, bool asyncPipeline) {
  StatusCode status = StatusCode::OK;
  NDArray<float> in({samples::kHeight, samples::kWidth, samples::kChannel}, status);
  ASSERT_EQ(status, StatusCode::OK);
  for (int64_t i = 0; i < in.size(); ++i) in.data()[i] = static_cast<float>(i % 61) / 32.0f - 0.9f;
  std::vector<NDArray<float>> out;
  if (asyncPipeline) {
    Future<float> future = model.inferAsync({in}, status);
    ASSERT_EQ(status, StatusCode::OK);
    out = testing::bounded("the result of `future`", [&] { return future.get(status); });
  } else {
    out = model.infer({in}, status);
  }
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].size(), in.size());
  for (int64_t i = 0; i < in.size(); ++i) ASSERT_FLOAT_EQ(out[0].data()[i], samples::echoExpected(in.data()[i])) << i;
}

// Launches with the `nth` thread start refused; checks the status, the line and that the
// accelerator holds nothing of the model.
void expectRefusedLaunch(EchoOnFakeDevice& e, long nth, bool sticky, long schedulerStarts) {
  StatusCode status = StatusCode::OK;
  {
    ThreadStartFailure fail(nth, sticky);
    LogCapture log;
    status = e.model->launch(*e.accelerator);
    EXPECT_EQ(fail.refused(), 1);
    const std::vector<std::string> errors = log.texts(spdlog::level::err);
    EXPECT_EQ(errors, std::vector<std::string>{nth <= schedulerStarts ? kSchedulerLine : kPipelineLine});
  }
  EXPECT_EQ(status, StatusCode::BadAlloc);
  ModelImpl& impl = *e.model->getImpl();
  EXPECT_FALSE(impl.isLaunched());
  EXPECT_EQ(impl.getAccelerator(), nullptr);
  EXPECT_EQ(impl.getAsyncPipeline(), nullptr);
  EXPECT_TRUE(e.acc().getModels().empty());
  EXPECT_EQ(e.acc().findTaskQueue(&impl), nullptr);
  EXPECT_EQ(e.acc().findScheduler(&impl), nullptr);
  EXPECT_TRUE(e.driver->claimedCores().empty());
  EXPECT_TRUE(impl.getMemoryPool().buffersInUse().empty());
  EXPECT_EQ(impl.getMemoryPool().allocator(), nullptr);
  EXPECT_EQ(e.driver->liveHostBlocks(), 0u);
  EXPECT_EQ(e.model->dispose(), StatusCode::OK);
}

TEST(LaunchThreadStart, ARefusedThreadAtAnyStartFailsTheLaunchWithBadAllocAndLeavesNothing) {
  KvfTempDir dir;
  std::string error;
  ASSERT_TRUE(samples::writeSampleModels(dir.path(), error)) << error;
  const std::string path = dir.file("echo.kvf");
  for (bool asyncPipeline : {true, false}) {
    // The starts of one launch: the scheduler's workers and dispatcher, then the two queue
    // threads of the pipeline.
    long starts = 0;
    long schedulerStarts = 0;
    {
      EchoOnFakeDevice e(path, asyncPipeline);
      const long before = threadStartsSoFar();
      ASSERT_EQ(e.model->launch(*e.accelerator), StatusCode::OK);
      starts = threadStartsSoFar() - before;
      schedulerStarts = static_cast<long>(e.acc().findScheduler(e.model->getImpl())->getNumWorkers()) + 1;
      EXPECT_EQ(starts, schedulerStarts + (asyncPipeline ? 2 : 0));
    }
    for (long nth = 1; nth <= starts; ++nth) {
      for (bool modelFirst : {true, false}) {
        SCOPED_TRACE(::testing::Message() << (asyncPipeline ? "pipeline, " : "") << "start " << nth << " of "
                                          << starts << (modelFirst ? ", model destroyed first" : ""));
        // The failed launch, then the model and the accelerator go, in that order.
        {
          EchoOnFakeDevice e(path, asyncPipeline);
          expectRefusedLaunch(e, nth, !modelFirst, schedulerStarts);
          if (modelFirst) e.model.reset();
          e.accelerator.reset();
          e.model.reset();
        }
        // A later launch of the same model on the same accelerator runs.
        EchoOnFakeDevice e(path, asyncPipeline);
        expectRefusedLaunch(e, nth, modelFirst, schedulerStarts);
        ASSERT_EQ(e.model->launch(*e.accelerator), StatusCode::OK);
        EXPECT_EQ(e.claimed(), EchoOnFakeDevice::cores());
        expectEchoRuns(*e.model, asyncPipeline);
        // Launched, in either order: each side withdraws the model.
        if (modelFirst) e.model.reset();
        e.accelerator.reset();
      }
    }
  }
}

// A second model's refused launch leaves the first one running.
TEST(LaunchThreadStart, ARefusedLaunchLeavesTheOtherModelRunning) {
  KvfTempDir dir;
  std::string error;
  ASSERT_TRUE(samples::writeSampleModels(dir.path(), error)) << error;
  EchoOnFakeDevice e(dir.file("echo.kvf"), true);
  ASSERT_EQ(e.model->launch(*e.accelerator), StatusCode::OK);
  ModelConfig config;
  config.setAsyncPipelineEnabled(true);
  ASSERT_TRUE(config.setSingleCoreMode(
      std::vector<CoreId>(samples::sampleCores().begin() + 2, samples::sampleCores().begin() + 3)));
  StatusCode status = StatusCode::InternalError;
  std::unique_ptr<Model> other = Model::create(dir.file("echo.kvf"), config, status);
  ASSERT_EQ(status, StatusCode::OK);
  for (long nth : {1L, 3L, 4L}) {  // its worker, a queue thread, the last queue thread
    SCOPED_TRACE(nth);
    ThreadStartFailure fail(nth);
    EXPECT_EQ(other->launch(*e.accelerator), StatusCode::BadAlloc);
    EXPECT_EQ(e.acc().getModels(), std::vector<AttachedModel*>{e.model->getImpl()});
    EXPECT_EQ(e.claimed(), EchoOnFakeDevice::cores());
  }
  expectEchoRuns(*e.model, true);
  ASSERT_EQ(other->launch(*e.accelerator), StatusCode::OK);
  expectEchoRuns(*other, true);
  other.reset();
  expectEchoRuns(*e.model, true);
}

}  // namespace
}  // namespace norvalis
