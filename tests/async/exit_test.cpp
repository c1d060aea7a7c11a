// A program that exits while asynchronous jobs are in flight: the pipeline's threads go on
// reading the library's constants while the exit handlers run, so nothing they read may be
// destroyed by them. Each case runs in a child process that ends with std::exit; under the
// sanitizers a read of freed memory makes the child fail.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../../examples/sample_models.h"
#include "support/kvf_builder.h"
#include "vekton/accelerator.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/device/sleep_device.h"
#include "vekton/model.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;

// The echo sample launched on every sample core of a simulated device with its default
// latency, so that submitted jobs are still running when the program exits.
struct Launched {
  explicit Launched(const std::string& dir) {
    std::string error;
    if (!samples::writeSampleModels(dir, error)) std::_Exit(10);
    ModelConfig config;
    config.setAsyncPipelineEnabled(true);
    if (!config.setSingleCoreMode(samples::sampleCores())) std::_Exit(11);
    StatusCode status = StatusCode::InternalError;
    model = Model::create(dir + "/echo.kvf", config, status);
    if (status != StatusCode::OK) std::_Exit(12);
    accelerator = std::make_unique<Accelerator>(std::make_unique<AcceleratorImpl>(std::make_unique<SleepDevice>(0)));
    if (model->launch(*accelerator) != StatusCode::OK) std::_Exit(13);
  }

  // Submits `count` jobs and keeps their futures.
  void submit(int count) {
    const std::vector<int64_t> shape{samples::kHeight, samples::kWidth, samples::kChannel};
    for (int i = 0; i < count; ++i) {
      StatusCode status = StatusCode::OK;
      NDArray<float> input(shape, status);
      for (int64_t k = 0; k < input.size(); ++k) input.data()[k] = static_cast<float>((i + k) % 17) / 8.0f;
      futures.push_back(model->inferAsync({input}, status));
      if (status != StatusCode::OK) std::_Exit(14);
    }
  }

  std::unique_ptr<Accelerator> accelerator;
  std::unique_ptr<Model> model;
  std::vector<Future<float>> futures;
};

TEST(ExitWithJobsInFlight, ExitHandlersDestroyNothingThePipelineReads) {
  KvfTempDir dir;
  const std::string path = dir.path();
  // The program's objects left where they are: on the exiting thread's stack.
  EXPECT_EXIT(
      {
        Launched launched(path);
        launched.submit(20);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // Model, accelerator and futures in statics: their destructors run among the exit handlers.
  EXPECT_EXIT(
      {
        static Launched launched(path);
        launched.submit(200);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norvalis
