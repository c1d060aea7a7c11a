// Runs a model once: opens the accelerator, creates and launches the model, infers one
// input of its own shape and disposes it.
//   app <model.kvf>      (VEKTON_SIMULATED_DEVICE=1: on the simulated device)
#include <cstdio>
#include <memory>
#include <vector>

#include "vekton/accelerator.h"
#include "vekton/model.h"

using norvalis::StatusCode;

int failed(const char* step, StatusCode status) {
  std::fprintf(stderr, "%s failed: %s\n", step, norvalis::toString(status).c_str());
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <model.kvf>\n", argv[0]);
    return 2;
  }
  StatusCode status = StatusCode::OK;
  std::unique_ptr<norvalis::Accelerator> accelerator = norvalis::Accelerator::create(status);
  if (status != StatusCode::OK) return failed("Accelerator::create", status);
  std::unique_ptr<norvalis::Model> model = norvalis::Model::create(argv[1], norvalis::ModelConfig(), status);
  if (status != StatusCode::OK) return failed("Model::create", status);
  if ((status = model->launch(*accelerator)) != StatusCode::OK) return failed("Model::launch", status);

  // One input of the model's first input shape (height, width, channel), channel-last.
  norvalis::NDArray<float> input(model->getModelInputShape().at(0), status);
  if (status != StatusCode::OK) return failed("NDArray", status);
  for (int64_t i = 0; i < input.size(); ++i) input.data()[i] = 0.25f * static_cast<float>(i % 8);
  std::vector<norvalis::NDArray<float>> outputs = model->infer({input}, status);
  if (status != StatusCode::OK) return failed("Model::infer", status);
  std::printf("%zu output(s); the first has %lld values:", outputs.size(), static_cast<long long>(outputs[0].size()));
  for (int64_t i = 0; i < 4 && i < outputs[0].size(); ++i) std::printf(" %g", outputs[0].data()[i]);
  std::printf(" ...\n");

  if ((status = model->dispose()) != StatusCode::OK) return failed("Model::dispose", status);
  return 0;
}
