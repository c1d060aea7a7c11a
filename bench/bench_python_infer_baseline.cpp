// Model::infer (float arrays in, result arrays out) over the sample echo model on the
// simulated device at latency 0: the baseline that bench/bench_python_infer.py sets beside
// the Python binding's Model.infer on the same model.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../examples/sample_models.h"
#include "vekton/accelerator.h"
#include "vekton/model.h"

namespace {

using namespace norvalis;

void BM_ModelInferEcho(benchmark::State& state) {
  setenv("VEKTON_SIMULATED_DEVICE", "1", 1);
  setenv("VEKTON_SIMULATED_LATENCY_US", "0", 1);
  char dirTemplate[] = "/tmp/vekton_infer_bench_XXXXXX";
  const char* dir = mkdtemp(dirTemplate);
  std::string error;
  if (dir == nullptr || !samples::writeSampleModels(dir, error)) {
    state.SkipWithError("cannot write the sample models");
    return;
  }
  StatusCode status = StatusCode::OK;
  auto acc = Accelerator::create(0, status);
  auto model = status == StatusCode::OK ? Model::create(std::string(dir) + "/echo.kvf", status) : nullptr;
  if (model && (status = model->launch(*acc)) == StatusCode::OK) {
    std::vector<float> data(samples::kHeight * samples::kWidth * samples::kChannel, 0.5f);
    const std::vector<NDArray<float>> inputs{
        NDArray<float>(data.data(), {samples::kHeight, samples::kWidth, samples::kChannel})};
    for (auto _ : state) {
      auto outputs = model->infer(inputs, 0u, status);
      benchmark::DoNotOptimize(outputs.data());
    }
    if (status != StatusCode::OK) state.SkipWithError(("infer: " + toString(status)).c_str());
  } else {
    state.SkipWithError(("setup: " + toString(status)).c_str());
  }
  model.reset();
  acc.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_ModelInferEcho)->UseRealTime();
