// An application built against an installed vekton (public headers and libvekton.so only)
// that walks the public path on the simulated device with the echo sample model, whose
// output is its input quantised to int8 with scale 1/32: objects that hold nothing, the model
// summary, the accelerator, model creation with a ModelConfig, launch, inference over a view
// and over an owning array, int8 inference, asynchronous inference, a variant handle with
// buffer inference, borrowed buffers, moves and dispose. Any failing check ends it with the
// check's description and exit status 1.
//   consumer <echo.kvf>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vekton/accelerator.h"
#include "vekton/future.h"
#include "vekton/model.h"
#include "vekton/model_config.h"
#include "vekton/model_variant_handle.h"
#include "vekton/status.h"
#include "vekton/types.h"
#include "vekton/version.h"

namespace {

using norvalis::Accelerator;
using norvalis::Buffer;
using norvalis::Future;
using norvalis::Model;
using norvalis::ModelConfig;
using norvalis::NDArray;
using norvalis::StatusCode;

// The echo model quantises to int8 with this scale, so every output is a whole multiple of 1/32.
constexpr float kScale = 1.0f / 32.0f;
const std::vector<int64_t> kShape = {4, 8, 64};
// 4 * 8 * 64 = 2048 values, the element count of kShape.
constexpr int64_t kCount = 4 * 8 * 64;

// Counted rather than aborting, so one run reports every failing check; main turns a non-zero
// count into exit status 1.
int failures = 0;

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "consumer: FAILED: %s\n", what.c_str());
    ++failures;
  }
}

void checkStatus(StatusCode got, StatusCode want, const std::string& what) {
  // The message names both the status received and the one expected, e.g. "Model::launch gave
  // Model_NotLaunched, expected OK".
  check(got == want, what + " gave " + norvalis::toString(got) + ", expected " + norvalis::toString(want));
}

float echo(float x) {
  // Rounds x*32 half up with floor(+0.5), then clamps to the int8 range [-128, 127]. For example,
  // 0.02 gives 0.64 + 0.5, which floors to 1 and returns 0.03125; 5.0 gives 160, which clamps to
  // 127 and returns 3.96875.
  const float q = std::fmin(std::fmax(std::floor(x / kScale + 0.5f), -128.0f), 127.0f);
  return q * kScale;
}

float valueAt(int64_t i, int k) {
  // The amplitude 3.9 keeps every value inside the unclamped range (3.9 * 32 = 124.8). The k term
  // shifts the phase, so each input set differs.
  return 3.9f * std::sin(0.37f * static_cast<float>(i) + 0.5f * static_cast<float>(k));
}

// Whether `out` is the echo of `in` (`count` values each).
bool echoes(const float* in, const float* out, int64_t count) {
  // A missing buffer counts as a mismatch rather than being dereferenced.
  if (in == nullptr || out == nullptr) return false;
  for (int64_t i = 0; i < count; ++i) {
    // A 1e-6 tolerance absorbs float rounding while still catching a single quantisation step of
    // 1/32.
    if (std::fabs(out[i] - echo(in[i])) > 1e-6f) return false;
  }
  return true;
}

bool echoes(const float* in, const std::vector<NDArray<float>>& outs) {
  // Requires exactly one output tensor with the model's shape and 2048 values before any value is
  // compared.
  return outs.size() == 1 && outs[0].size() == kCount && outs[0].shape() == kShape &&
         echoes(in, outs[0].data(), kCount);
}

// Every call of a model that holds nothing answers with a status or an empty value.
void expectHoldsNothing(Model& m, Accelerator& accelerator, const std::string& which) {
  StatusCode sc = StatusCode::OK;
  // 2048 zeroed floats, enough for one input of kShape; their contents do not matter because every
  // call must refuse.
  float values[kCount] = {};
  std::vector<std::vector<float>> floats;
  checkStatus(m.launch(accelerator), StatusCode::Model_NotLaunched, which + " launch");
  check(m.infer({NDArray<float>(values, kShape)}, sc).empty(), which + " infer gives no outputs");
  checkStatus(sc, StatusCode::Model_NotLaunched, which + " infer");
  checkStatus(m.infer(std::vector<float*>{values}, floats), StatusCode::Model_NotLaunched, which + " infer(float*)");
  Future<float> future = m.inferAsync({NDArray<float>(values, kShape)}, sc);
  checkStatus(sc, StatusCode::Model_NotLaunched, which + " inferAsync");
  // waitFor on an invalid future returns false at once.
  check(!future.waitFor(0), which + " inferAsync gives an invalid future");
  check(m.getNumModelVariants() == 0 && m.getModelInputShape().empty() && m.getOutputBufferInfo().empty() &&
            m.getInputScale().empty() && m.getModelPath().empty() && m.getIdentifier() == -1 &&
            m.getTargetCores().empty() && m.getCacheInfos().empty(),
        which + " queries give empty values");
  check(m.getModelVariantHandle(0, sc) == nullptr, which + " has no variant handle");
  checkStatus(sc, StatusCode::Model_NotLaunched, which + " getModelVariantHandle");
  check(m.acquireInputBuffer().empty() && m.acquireOutputBuffers(2).empty(), which + " lends no buffers");
  std::vector<Buffer> none;
  // Even an empty buffer list is refused with Model_NotLaunched rather than accepted as a no-op.
  checkStatus(m.releaseBuffer(none), StatusCode::Model_NotLaunched, which + " releaseBuffer");
  checkStatus(m.inferSpeedrun(0), StatusCode::Model_NotLaunched, which + " inferSpeedrun");
  checkStatus(m.dispose(), StatusCode::Model_NotLaunched, which + " dispose");
}

void emptyObjects() {
  Accelerator noDevice;
  check(noDevice.getAvailableCores().empty() && noDevice.getImpl() == nullptr, "an empty accelerator has no cores");
  Model empty;
  expectHoldsNothing(empty, noDevice, "an empty model:");
  Future<float> ff;
  Future<int8_t> fi;
  StatusCode fs = StatusCode::OK, is = StatusCode::OK;
  check(!ff.waitFor(0) && ff.get(fs).empty() && !fi.waitFor(0) && fi.get(is).empty(), "empty futures give nothing");
  checkStatus(fs, StatusCode::Future_NotValid, "an empty Future<float>::get");
  checkStatus(is, StatusCode::Future_NotValid, "an empty Future<int8_t>::get");
  // Owning arrays: a refused size gives BadAlloc and no storage.
  StatusCode as = StatusCode::OK;
  // A negative extent must be refused with BadAlloc, leaving no data, size or owner.
  NDArray<float> refused({-1, 2}, as);
  checkStatus(as, StatusCode::BadAlloc, "NDArray of a negative extent");
  check(refused.data() == nullptr && refused.size() == 0 && refused.owner() == nullptr, "a refused NDArray is empty");
}

void run(const std::string& path) {
  emptyObjects();

  const std::string summary = norvalis::getModelSummary(path);
  check(summary.find("Model Variant #0") != std::string::npos, "getModelSummary describes variant 0");
  // A path that does not exist yields an empty summary rather than an error status.
  check(norvalis::getModelSummary(path + ".missing").empty(), "getModelSummary of a missing file is empty");

  StatusCode status = StatusCode::InternalError;
  std::unique_ptr<Accelerator> accelerator = Accelerator::create(status);
  checkStatus(status, StatusCode::OK, "Accelerator::create");
  // The status check above has already recorded the failure; nothing after this can run without a
  // device.
  if (accelerator == nullptr) return;
  check(!accelerator->getAvailableCores().empty(), "the accelerator lists cores");

  ModelConfig config;
  check(config.setSingleCoreMode(2), "ModelConfig::setSingleCoreMode(2)");
  config.setAsyncPipelineEnabled(true);
  std::unique_ptr<Model> model = Model::create(path, config, status);
  checkStatus(status, StatusCode::OK, "Model::create");
  if (model == nullptr) return;
  checkStatus(model->launch(*accelerator), StatusCode::OK, "Model::launch");
  // Launching an already launched model is refused with Model_AlreadyLaunched.
  checkStatus(model->launch(*accelerator), StatusCode::Model_AlreadyLaunched, "a second Model::launch");
  check(model->getTargetCores().size() == 2, "the model runs on two cores");
  check(model->getModelInputShape() == std::vector<std::vector<int64_t>>{kShape}, "the model's input shape");

  // A view over the application's memory, and an owning array.
  std::vector<float> data(kCount);
  for (int64_t i = 0; i < kCount; ++i) data[static_cast<size_t>(i)] = valueAt(i, 0);
  const NDArray<float> view(data.data(), kShape);
  check(view.data() == data.data() && view.size() == kCount && view.owner() == nullptr, "a view owns nothing");
  std::vector<NDArray<float>> outputs = model->infer({view}, status);
  checkStatus(status, StatusCode::OK, "Model::infer over a view");
  check(echoes(data.data(), outputs), "infer over a view echoes the input");

  NDArray<float> owned(kShape, status);
  checkStatus(status, StatusCode::OK, "an owning NDArray");
  check(owned.owner() != nullptr && owned.size() == kCount && owned.shape() == kShape, "an owning array owns");
  for (int64_t i = 0; i < kCount; ++i) owned.data()[i] = valueAt(i, 1);
  std::vector<NDArray<float>> owning;
  checkStatus(model->infer({owned}, owning), StatusCode::OK, "Model::infer over an owning array");
  check(echoes(owned.data(), owning), "infer over an owning array echoes the input");

  // int8 data passes through unchanged; as floats it comes back scaled.
  NDArray<int8_t> bytes(kShape, status);
  // i % 256 - 128 cycles through every int8 value from -128 to 127.
  for (int64_t i = 0; i < kCount; ++i) bytes.data()[i] = static_cast<int8_t>(i % 256 - 128);
  std::vector<NDArray<int8_t>> raw = model->infer({bytes}, status);
  checkStatus(status, StatusCode::OK, "Model::infer over int8 data");
  bool same = raw.size() == 1 && raw[0].size() == kCount;
  // The loop stops at the first differing byte.
  for (int64_t i = 0; same && i < kCount; ++i) same = raw[0].data()[i] == bytes.data()[i];
  check(same, "int8 inference gives the input bytes back");
  std::vector<NDArray<float>> scaled = model->inferToFloat({bytes}, status);
  checkStatus(status, StatusCode::OK, "Model::inferToFloat");
  // bytes[1] is -127, so the expected float is -127/32 = -3.96875, which is exact in float.
  check(scaled.size() == 1 && scaled[0].size() == kCount && scaled[0].data()[1] == bytes.data()[1] * kScale,
        "inferToFloat scales the bytes");

  // Asynchronous inference: futures are moved, waited on and collected once.
  Future<float> first = model->inferAsync({view}, status);
  checkStatus(status, StatusCode::OK, "Model::inferAsync");
  Future<float> future(std::move(first));
  Future<int8_t> bytesFuture;
  // Move assignment into a default-constructed future must make it valid.
  bytesFuture = model->inferAsync({bytes}, status);
  checkStatus(status, StatusCode::OK, "Model::inferAsync over int8 data");
  bool done = false;
  // Polls with at most 600 calls of waitFor(100) before the job is counted as unfinished.
  for (int i = 0; i < 600 && !done; ++i) done = future.waitFor(100);
  check(done, "Future::waitFor sees the job finish");
  check(!first.waitFor(0), "a moved-from future is not valid");
  std::vector<NDArray<float>> later = future.get(status);
  checkStatus(status, StatusCode::OK, "Future::get");
  check(echoes(data.data(), later), "the asynchronous outputs echo the input");
  // Results can be collected only once; a second get reports Future_NotValid.
  future.get(status);
  checkStatus(status, StatusCode::Future_NotValid, "a second Future::get");
  std::vector<NDArray<int8_t>> laterBytes = bytesFuture.get(status);
  checkStatus(status, StatusCode::OK, "Future<int8_t>::get");
  // bytes[5] is -123; int8 results come back unchanged.
  check(laterBytes.size() == 1 && laterBytes[0].size() == kCount && laterBytes[0].data()[5] == bytes.data()[5],
        "the asynchronous int8 outputs are the input bytes");

  // A variant handle: its queries, buffers and buffer inference.
  check(model->getNumModelVariants() == 1, "one model variant");
  std::unique_ptr<norvalis::ModelVariantHandle> handle = model->getModelVariantHandle(0, status);
  checkStatus(status, StatusCode::OK, "Model::getModelVariantHandle(0)");
  // The model has one variant, so index 1 is out of range and yields Model_InvalidVariantIdx.
  check(model->getModelVariantHandle(1, status) == nullptr, "no handle for variant 1");
  checkStatus(status, StatusCode::Model_InvalidVariantIdx, "Model::getModelVariantHandle(1)");
  if (handle != nullptr) {
    check(handle->getVariantIdx() == 0 && handle->getModelInputShape() == model->getModelInputShape() &&
              handle->getInputBufferInfo().size() == 1 && handle->getOutputScale().size() == 1,
          "the handle answers for variant 0");
    std::vector<Buffer> in = handle->acquireInputBuffer();
    std::vector<Buffer> out = handle->acquireOutputBuffer();
    check(in.size() == 1 && out.size() == 1 && in[0].data != nullptr, "the handle lends one buffer per tensor");
    std::vector<float*> pointers = {data.data()};
    // Places the application's floats into the lent input buffers; inferBuffer then runs on those
    // buffers, and repositionOutputs copies the results into back.
    checkStatus(handle->repositionInputs(pointers, in, {}), StatusCode::OK, "ModelVariantHandle::repositionInputs");
    checkStatus(model->inferBuffer(in, out, {}, 0), StatusCode::OK, "Model::inferBuffer");
    // Sized ahead with one vector per output tensor.
    std::vector<std::vector<float>> back(1);
    checkStatus(handle->repositionOutputs(out, back, {}), StatusCode::OK, "ModelVariantHandle::repositionOutputs");
    check(back.size() == 1 && back[0].size() == static_cast<size_t>(kCount) &&
              echoes(data.data(), back[0].data(), kCount),
          "buffer inference echoes the input");
    checkStatus(handle->releaseBuffer(in), StatusCode::OK, "ModelVariantHandle::releaseBuffer");
    checkStatus(model->releaseBuffer(out), StatusCode::OK, "Model::releaseBuffer");
    // Releasing through either the handle or the model empties the caller's list.
    check(in.empty() && out.empty(), "released buffer lists are emptied");
  }
  std::vector<std::vector<Buffer>> lists = model->acquireInputBuffers(3);
  // One list per input tensor, each holding the three requested buffers.
  check(lists.size() == 1 && lists[0].size() == 3, "acquireInputBuffers(3) lends three buffers per tensor");
  checkStatus(model->releaseBuffers(lists), StatusCode::OK, "Model::releaseBuffers");

  // Moves: the source holds nothing, the target goes on.
  Model taken(std::move(*model));
  // After the move, the source model must answer every call exactly as an empty model does.
  expectHoldsNothing(*model, *accelerator, "a moved-from model:");
  Accelerator device(std::move(*accelerator));
  check(accelerator->getAvailableCores().empty(), "a moved-from accelerator has no cores");
  outputs = taken.infer({view}, status);
  checkStatus(status, StatusCode::OK, "Model::infer after the moves");
  check(echoes(data.data(), outputs), "the moved model still echoes");
  checkStatus(taken.dispose(), StatusCode::OK, "Model::dispose");
  // A second dispose of a launched model is accepted, unlike dispose on a model that was never
  // launched.
  checkStatus(taken.dispose(), StatusCode::OK, "a second Model::dispose");
  taken.infer({view}, status);
  // After dispose, inference is refused as not launched.
  checkStatus(status, StatusCode::Model_NotLaunched, "Model::infer after dispose");
}

}  // namespace

int main(int argc, char** argv) {
  // Exit status 2 marks a usage error, distinct from 1 for failed checks.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <echo.kvf>\n", argv[0]);
    return 2;
  }
  run(argv[1]);
  if (failures != 0) return 1;
  std::printf("consumer: %s %s, every check passed\n", norvalis::getVektonVendor().c_str(),
              norvalis::getVektonVersion().c_str());
  return 0;
}
