// The caller's side when memory runs out: inside each public call, the calling thread's
// allocations fail from the first one on, the second one on, and so on until the call no
// longer allocates, both "from that one on" and "that one alone". Every call answers with a
// status (BadAlloc where memory was the cause, or the status it gives anyway when the failure
// did not matter), throws nothing and ends nothing; it leaves no pool buffer in use and no
// working directory of its own, and afterwards the model infers correctly. The echo sample
// runs on the simulated device; the runtime's own threads allocate freely.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../../examples/sample_models.h"
#include "echo_on_device.h"
#include "failing_new.h"
#include "support/bounded_wait.h"
#include "support/kvf_builder.h"
#include "support/log_capture.h"
#include "support/made_directories.h"
#include "support/scoped_env.h"
#include "vekton/accelerator.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/device/sleep_device.h"
#include "vekton/model.h"
#include "vekton/model/model_impl.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;
using Shapes = std::vector<std::vector<int64_t>>;

constexpr int64_t kElements = int64_t{samples::kHeight} * samples::kWidth * samples::kChannel;
const Shapes kHWC = {{1, samples::kHeight, samples::kWidth, samples::kChannel}};
const Shapes kCHW = {{1, samples::kChannel, samples::kHeight, samples::kWidth}};
constexpr StatusCode kUnset = StatusCode::InternalError;
// A call that never stops allocating is a fault of its own; creation has the most points.
constexpr long kMaxPoints = 20000;

float echoValue(int64_t i) { return static_cast<float>(i % 61) / 32.0f - 0.9f; }

// The echo's result for echoValue(i): the value quantised to the input's scale.
float echoed(int64_t i) {
  const float q = std::floor(echoValue(i) * 32.0f + 0.5f);
  return std::clamp(q, -128.0f, 127.0f) / 32.0f;
}

NDArray<float> floatArray(const std::vector<int64_t>& shape) {
  StatusCode status = StatusCode::OK;
  NDArray<float> a(shape, status);
  for (int64_t i = 0; i < a.size(); ++i) a.data()[i] = echoValue(i);
  return a;
}

NDArray<int8_t> int8Array(const std::vector<int64_t>& shape) {
  StatusCode status = StatusCode::OK;
  NDArray<int8_t> a(shape, status);
  for (int64_t i = 0; i < a.size(); ++i) a.data()[i] = static_cast<int8_t>(i % 97 - 48);
  return a;
}

ModelConfig echoConfig() {
  ModelConfig config;
  config.setAsyncPipelineEnabled(true);
  EXPECT_TRUE(config.setSingleCoreMode(twoCores()));
  return config;
}

// The model answers a float inference with the echo of its input.
void expectEchoInfers(Model& model) {
  StatusCode status = StatusCode::InternalError;
  const std::vector<NDArray<float>> out = model.infer({floatArray(kHWC.front())}, status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].size(), kElements);
  for (int64_t i = 0; i < kElements; ++i) ASSERT_EQ(out[0].data()[i], echoed(i)) << "element " << i;
}

// The sizes of the buffers a pool lends: a relaunch lends its program buffers anew.
std::multiset<uint64_t> lentSizes(const Model& model) {
  std::multiset<uint64_t> sizes;
  for (const auto& [buf, size] : model.getImpl()->getMemoryPool().buffersInUse()) sizes.insert(size);
  return sizes;
}

// The pool lends what it lent before the call: a job that the call started or left
// returns its buffers on the pipeline's threads, within the bound.
void expectPoolSettles(const Model& model, const std::multiset<uint64_t>& before) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (lentSizes(model) != before && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(lentSizes(model), before);
}

// What the calls of one family work on. The inputs, outputs and pool buffers are made
// before allocations fail; what a call gives back is kept here and dropped after.
struct Ctx {
  std::string path;
  ModelConfig config = echoConfig();
  Model* model = nullptr;
  Accelerator* acc = nullptr;
  std::unique_ptr<ModelVariantHandle> handle;

  std::vector<float> floats = std::vector<float>(kElements);
  std::vector<int8_t> bytes = std::vector<int8_t>(kElements);
  std::vector<float> floatOut = std::vector<float>(kElements);
  std::vector<NDArray<float>> floatArrays, floatArraysCHW, floatOutputs;
  std::vector<NDArray<int8_t>> int8Arrays, int8ArraysCHW, int8Outputs;
  std::vector<NDArray<float>> floatFromInt8;
  std::vector<std::vector<float>> floatVectors;
  std::vector<std::vector<int8_t>> int8Vectors;

  std::vector<Buffer> in, out;                 // one per tensor, filled by repositionInputs
  std::vector<std::vector<Buffer>> ins, outs;  // the same, [tensor][item]
  std::vector<Buffer> acquired;
  std::vector<std::vector<Buffer>> acquiredLists;

  std::optional<Future<float>> futureF;
  std::optional<Future<int8_t>> future8;
  std::vector<std::vector<int8_t>> caches;

  std::unique_ptr<Model> created;
  std::unique_ptr<Accelerator> createdAcc;
  std::optional<MadeDirectories> made;

  // The pointer lists of the pointer forms, over the data above.
  std::vector<float*> floatPtrs = {floats.data()};
  std::vector<int8_t*> bytePtrs = {bytes.data()};
  std::vector<float*> outPtrs = {floatOut.data()};
  std::vector<bool> mask = {true, false};
};

struct Call {
  const char* name;
  std::function<StatusCode(Ctx&)> run;      // the call, while allocations fail
  std::function<void(Ctx&)> before = {};    // before each attempt, allocating freely
  std::function<void(Ctx&)> after = {};     // after each attempt, allocating freely
  const char* edge = nullptr;               // the name its edge lines give, where checked
};

// Collects a future a call left: its job ran, or the call refused it (an invalid future).
template <typename T>
void collect(std::optional<Future<T>>& future) {
  if (!future) return;
  LogCapture quiet;
  StatusCode status = StatusCode::InternalError;
  future->get(status);
  EXPECT_TRUE(status == StatusCode::OK || status == StatusCode::Future_NotValid) << static_cast<int>(status);
  future.reset();
}

void collectFutures(Ctx& c) {
  collect(c.futureF);
  collect(c.future8);
}

// The allocation points of a call and the statuses it gave when one failed.
struct Tally {
  long points = -1;
  std::set<int> statuses;
  long exceptions = 0;
  long edgeLines = 0;  // error lines of failures that reached the API's edge
};

std::string describe(const Tally& t) {
  std::ostringstream s;
  s << "points " << t.points << ", statuses {";
  const char* sep = "";
  for (int v : t.statuses) s << sep << v, sep = ", ";
  s << "}";
  if (t.exceptions > 0) s << ", exceptions " << t.exceptions;
  s << ", edge lines " << t.edgeLines;
  return s.str();
}

// Runs the call with the caller's allocations failing after n = 0, 1, ... let through, until
// it runs without meeting a failure.
Tally sweep(const Call& call, Ctx& c, bool once) {
  // The answer of a call that meets no failure; the first run also draws what later runs
  // find ready (pool buffers, device memory).
  if (call.before) call.before(c);
  const StatusCode baseline = call.run(c);
  if (call.after) call.after(c);

  Tally tally;
  for (long n = 0; n < kMaxPoints; ++n) {
    SCOPED_TRACE(::testing::Message() << call.name << ", allocations let through: " << n
                                      << (once ? ", then one fails" : ", then none succeeds"));
    const std::multiset<uint64_t> inUse = lentSizes(*c.model);
    if (call.before) call.before(c);
    StatusCode seen = StatusCode::InternalError;
    long failed = 0;
    bool threw = false;
    std::vector<std::string> errors;
    {
      LogCapture log;
      // The bound's record is made before the caller's allocations fail.
      bounded(std::string("the status of ") + call.name, [&] {
        FailingAllocations fail(n, once, Failing::CallerThread);
        try {
          seen = call.run(c);
        } catch (...) {
          threw = true;
        }
        failed = fail.failed();
      });
      errors = log.texts(spdlog::level::err);
    }
    // A failure that reached the edge is named there (the line is lost while memory stays out).
    for (const std::string& e : errors) {
      if (e.find(" failed: out of memory") == std::string::npos) continue;
      ++tally.edgeLines;
      if (call.edge != nullptr) {
        EXPECT_EQ(e.rfind(std::string(call.edge) + " failed: out of memory (", 0), 0u) << e;
      }
    }
    if (call.after) call.after(c);
    if (threw) {
      ++tally.exceptions;
      ADD_FAILURE() << "an exception left the call";
    }
    if (failed == 0) {
      EXPECT_EQ(seen, baseline);
      tally.points = n;
      return tally;
    }
    if (!threw) tally.statuses.insert(static_cast<int>(seen));
    EXPECT_TRUE(seen == StatusCode::BadAlloc || seen == baseline) << static_cast<int>(seen);
    expectPoolSettles(*c.model, inUse);
    expectEchoInfers(*c.model);
    if (::testing::Test::HasFatalFailure()) return tally;
  }
  ADD_FAILURE() << call.name << " keeps allocating";
  return tally;
}

// A launched echo model with its pool buffers, for a family of calls.
class CallerAllocFailure : public SampleModelsTest {
 protected:
  void SetUp() override {
    StatusCode status = StatusCode::InternalError;
    mModel = Model::create(sDir->file("echo.kvf"), echoConfig(), status);
    ASSERT_EQ(status, StatusCode::OK);
    mAcc = simulatedAccelerator();
    ASSERT_EQ(mModel->launch(*mAcc), StatusCode::OK);
    mProgramBuffers = mModel->getImpl()->getMemoryPool().buffersInUse().size();
    c.path = sDir->file("echo.kvf");
    c.model = mModel.get();
    c.acc = mAcc.get();
    c.handle = mModel->getModelVariantHandle(0, status);
    ASSERT_EQ(status, StatusCode::OK);
    for (int64_t i = 0; i < kElements; ++i) c.floats[static_cast<size_t>(i)] = echoValue(i);
    const NDArray<int8_t> bytes = int8Array(kHWC.front());
    std::copy(bytes.data(), bytes.data() + kElements, c.bytes.begin());
    c.floatArrays = {floatArray(kHWC.front())};
    c.floatArraysCHW = {floatArray(kCHW.front())};
    c.int8Arrays = {int8Array(kHWC.front())};
    c.int8ArraysCHW = {int8Array(kCHW.front())};
    c.in = mModel->acquireInputBuffer();
    c.out = mModel->acquireOutputBuffer();
    c.ins = mModel->acquireInputBuffers(1);
    c.outs = mModel->acquireOutputBuffers(1);
    ASSERT_EQ(mModel->repositionInputs(c.floatPtrs, c.in, {}), StatusCode::OK);
    ASSERT_EQ(mModel->repositionInputs(c.floatPtrs, c.ins, {}), StatusCode::OK);
  }

  void TearDown() override {
    collectFutures(c);
    c.handle.reset();
    if (mModel->getImpl()->isLaunched()) {
      releaseContextBuffers();
      // The model's program buffers stay until dispose.
      EXPECT_EQ(mModel->getImpl()->getMemoryPool().buffersInUse().size(), mProgramBuffers);
      EXPECT_EQ(mModel->dispose(), StatusCode::OK);
    }
  }

  // The pool buffers of the buffer calls go back (a dispose would wait for them).
  void releaseContextBuffers() {
    EXPECT_EQ(mModel->releaseBuffer(c.in), StatusCode::OK);
    EXPECT_EQ(mModel->releaseBuffer(c.out), StatusCode::OK);
    EXPECT_EQ(mModel->releaseBuffers(c.ins), StatusCode::OK);
    EXPECT_EQ(mModel->releaseBuffers(c.outs), StatusCode::OK);
  }

  // Sweeps every call both ways and records what each showed (the test's XML report
  // carries the figures).
  void sweepAll(const std::vector<Call>& calls) {
    for (const Call& call : calls) {
      for (bool once : {false, true}) {
        const Tally t = sweep(call, c, once);
        RecordProperty(std::string(call.name) + (once ? " (one fails)" : " (from then on)"), describe(t));
        if (HasFatalFailure()) return;
      }
    }
  }

  std::unique_ptr<Model> mModel;
  std::unique_ptr<Accelerator> mAcc;
  size_t mProgramBuffers = 0;
  Ctx c;
};

// The overloads of synchronous inference, each with the data its form takes.
TEST_F(CallerAllocFailure, EveryInferForm) {
  // Value forms keep their outputs in the context so that nothing is freed under failure.
  const std::vector<Call> calls = {
      // Float arrays.
      {"infer(NDArray<float>, status)",
       [](Ctx& x) { StatusCode s = kUnset; x.floatOutputs = x.model->infer(x.floatArrays, s); return s; }},
      {"infer(NDArray<float>, cache, status)",
       [](Ctx& x) { StatusCode s = kUnset; x.floatOutputs = x.model->infer(x.floatArrays, 0u, s); return s; }},
      {"inferCHW(NDArray<float>, status)",
       [](Ctx& x) { StatusCode s = kUnset; x.floatOutputs = x.model->inferCHW(x.floatArraysCHW, s); return s; }},
      {"inferCHW(NDArray<float>, cache, status)",
       [](Ctx& x) { StatusCode s = kUnset; x.floatOutputs = x.model->inferCHW(x.floatArraysCHW, 0u, s); return s; }},
      {"infer(NDArray<float>, out)", [](Ctx& x) { return x.model->infer(x.floatArrays, x.floatOutputs); }},
      {"infer(NDArray<float>, out, cache)", [](Ctx& x) { return x.model->infer(x.floatArrays, x.floatOutputs, 0u); }},
      {"inferCHW(NDArray<float>, out)", [](Ctx& x) { return x.model->inferCHW(x.floatArraysCHW, x.floatOutputs); }},
      {"inferCHW(NDArray<float>, out, cache)",
       [](Ctx& x) { return x.model->inferCHW(x.floatArraysCHW, x.floatOutputs, 0u); }},
      // Float pointers shaped as variant 0's inputs.
      {"infer(float*, status)",
       [](Ctx& x) { StatusCode s = kUnset; x.floatVectors = x.model->infer(x.floatPtrs, s); return s; }},
      {"inferCHW(float*, status)",
       [](Ctx& x) { StatusCode s = kUnset; x.floatVectors = x.model->inferCHW(x.floatPtrs, s); return s; }},
      {"infer(float*, batch, status)",
       [](Ctx& x) { StatusCode s = kUnset; x.floatVectors = x.model->infer(x.floatPtrs, 1, s); return s; }},
      {"infer(float*, out)", [](Ctx& x) { return x.model->infer(x.floatPtrs, x.floatVectors); }},
      {"inferCHW(float*, out)", [](Ctx& x) { return x.model->inferCHW(x.floatPtrs, x.floatVectors); }},
      {"infer(float*, out, batch)", [](Ctx& x) { return x.model->infer(x.floatPtrs, x.floatVectors, 1); }},
      {"inferHeightBatch(float*, out, batch)",
       [](Ctx& x) { return x.model->inferHeightBatch(x.floatPtrs, x.floatVectors, 1); }},
      // Float pointers with shapes.
      {"infer(float*, out, shapes)", [](Ctx& x) { return x.model->infer(x.floatPtrs, x.floatVectors, kHWC); }},
      {"infer(float*, out, shapes, cache)",
       [](Ctx& x) { return x.model->infer(x.floatPtrs, x.floatVectors, kHWC, 0u); }},
      {"inferCHW(float*, out, shapes)",
       [](Ctx& x) { return x.model->inferCHW(x.floatPtrs, x.floatVectors, kCHW); }},
      {"inferCHW(float*, out, shapes, cache)",
       [](Ctx& x) { return x.model->inferCHW(x.floatPtrs, x.floatVectors, kCHW, 0u); }},
      {"infer(float*, shapes, status)",
       [](Ctx& x) { StatusCode s = kUnset; x.floatVectors = x.model->infer(x.floatPtrs, kHWC, s); return s; }},
      {"infer(float*, shapes, cache, status)",
       [](Ctx& x) { StatusCode s = kUnset; x.floatVectors = x.model->infer(x.floatPtrs, kHWC, 0u, s); return s; }},
      {"inferCHW(float*, shapes, status)",
       [](Ctx& x) { StatusCode s = kUnset; x.floatVectors = x.model->inferCHW(x.floatPtrs, kCHW, s); return s; }},
      {"inferCHW(float*, shapes, cache, status)",
       [](Ctx& x) {
         StatusCode s = kUnset;
         x.floatVectors = x.model->inferCHW(x.floatPtrs, kCHW, 0u, s);
         return s;
       }},
      // Int8 pointers, int8 results.
      {"infer(int8*, status)",
       [](Ctx& x) { StatusCode s = kUnset; x.int8Vectors = x.model->infer(x.bytePtrs, s); return s; }},
      {"inferCHW(int8*, status)",
       [](Ctx& x) { StatusCode s = kUnset; x.int8Vectors = x.model->inferCHW(x.bytePtrs, s); return s; }},
      {"infer(int8*, out)", [](Ctx& x) { return x.model->infer(x.bytePtrs, x.int8Vectors); }},
      {"inferCHW(int8*, out)", [](Ctx& x) { return x.model->inferCHW(x.bytePtrs, x.int8Vectors); }},
      {"infer(int8*, out, shapes)", [](Ctx& x) { return x.model->infer(x.bytePtrs, x.int8Vectors, kHWC); }},
      {"infer(int8*, out, shapes, cache)",
       [](Ctx& x) { return x.model->infer(x.bytePtrs, x.int8Vectors, kHWC, 0u); }},
      {"inferCHW(int8*, out, shapes)", [](Ctx& x) { return x.model->inferCHW(x.bytePtrs, x.int8Vectors, kCHW); }},
      {"inferCHW(int8*, out, shapes, cache)",
       [](Ctx& x) { return x.model->inferCHW(x.bytePtrs, x.int8Vectors, kCHW, 0u); }},
      {"infer(int8*, shapes, status)",
       [](Ctx& x) { StatusCode s = kUnset; x.int8Vectors = x.model->infer(x.bytePtrs, kHWC, s); return s; }},
      {"infer(int8*, shapes, cache, status)",
       [](Ctx& x) { StatusCode s = kUnset; x.int8Vectors = x.model->infer(x.bytePtrs, kHWC, 0u, s); return s; }},
      {"inferCHW(int8*, shapes, status)",
       [](Ctx& x) { StatusCode s = kUnset; x.int8Vectors = x.model->inferCHW(x.bytePtrs, kCHW, s); return s; }},
      {"inferCHW(int8*, shapes, cache, status)",
       [](Ctx& x) { StatusCode s = kUnset; x.int8Vectors = x.model->inferCHW(x.bytePtrs, kCHW, 0u, s); return s; }},
      // Int8 pointers, float results.
      {"inferToFloat(int8*, status)",
       [](Ctx& x) { StatusCode s = kUnset; x.floatVectors = x.model->inferToFloat(x.bytePtrs, s); return s; }},
      {"inferCHWToFloat(int8*, status)",
       [](Ctx& x) { StatusCode s = kUnset; x.floatVectors = x.model->inferCHWToFloat(x.bytePtrs, s); return s; }},
      {"inferToFloat(int8*, shapes, status)",
       [](Ctx& x) {
         StatusCode s = kUnset;
         x.floatVectors = x.model->inferToFloat(x.bytePtrs, kHWC, s);
         return s;
       }},
      {"inferToFloat(int8*, shapes, cache, status)",
       [](Ctx& x) {
         StatusCode s = kUnset;
         x.floatVectors = x.model->inferToFloat(x.bytePtrs, kHWC, 0u, s);
         return s;
       }},
      {"inferCHWToFloat(int8*, shapes, status)",
       [](Ctx& x) {
         StatusCode s = kUnset;
         x.floatVectors = x.model->inferCHWToFloat(x.bytePtrs, kCHW, s);
         return s;
       }},
      {"inferCHWToFloat(int8*, shapes, cache, status)",
       [](Ctx& x) {
         StatusCode s = kUnset;
         x.floatVectors = x.model->inferCHWToFloat(x.bytePtrs, kCHW, 0u, s);
         return s;
       }},
      // Int8 arrays.
      {"infer(NDArray<int8>, status)",
       [](Ctx& x) { StatusCode s = kUnset; x.int8Outputs = x.model->infer(x.int8Arrays, s); return s; }},
      {"infer(NDArray<int8>, cache, status)",
       [](Ctx& x) { StatusCode s = kUnset; x.int8Outputs = x.model->infer(x.int8Arrays, 0u, s); return s; }},
      {"inferCHW(NDArray<int8>, status)",
       [](Ctx& x) { StatusCode s = kUnset; x.int8Outputs = x.model->inferCHW(x.int8ArraysCHW, s); return s; }},
      {"inferCHW(NDArray<int8>, cache, status)",
       [](Ctx& x) { StatusCode s = kUnset; x.int8Outputs = x.model->inferCHW(x.int8ArraysCHW, 0u, s); return s; }},
      {"infer(NDArray<int8>, out)", [](Ctx& x) { return x.model->infer(x.int8Arrays, x.int8Outputs); }},
      {"infer(NDArray<int8>, out, cache)", [](Ctx& x) { return x.model->infer(x.int8Arrays, x.int8Outputs, 0u); }},
      {"inferCHW(NDArray<int8>, out)", [](Ctx& x) { return x.model->inferCHW(x.int8ArraysCHW, x.int8Outputs); }},
      {"inferCHW(NDArray<int8>, out, cache)",
       [](Ctx& x) { return x.model->inferCHW(x.int8ArraysCHW, x.int8Outputs, 0u); }},
      {"inferToFloat(NDArray<int8>, status)",
       [](Ctx& x) { StatusCode s = kUnset; x.floatFromInt8 = x.model->inferToFloat(x.int8Arrays, s); return s; }},
      {"inferToFloat(NDArray<int8>, cache, status)",
       [](Ctx& x) { StatusCode s = kUnset; x.floatFromInt8 = x.model->inferToFloat(x.int8Arrays, 0u, s); return s; }},
      {"inferCHWToFloat(NDArray<int8>, status)",
       [](Ctx& x) { StatusCode s = kUnset; x.floatFromInt8 = x.model->inferCHWToFloat(x.int8ArraysCHW, s); return s; }},
      {"inferCHWToFloat(NDArray<int8>, cache, status)",
       [](Ctx& x) {
         StatusCode s = kUnset;
         x.floatFromInt8 = x.model->inferCHWToFloat(x.int8ArraysCHW, 0u, s);
         return s;
       }},
  };
  sweepAll(calls);
}

// The asynchronous forms, and the future's calls on a job that a call started before.
TEST_F(CallerAllocFailure, AsyncFormsAndTheFuture) {
  const auto startJob = [](Ctx& x) {
    StatusCode s = kUnset;
    x.futureF.emplace(x.model->inferAsync(x.floatArrays, s));
    ASSERT_EQ(s, StatusCode::OK);
  };
  const std::vector<Call> calls = {
      {"inferAsync(NDArray<float>)",
       [](Ctx& x) { StatusCode s = kUnset; x.futureF.emplace(x.model->inferAsync(x.floatArrays, s)); return s; },
       {}, collectFutures},
      {"inferAsyncCHW(NDArray<float>)",
       [](Ctx& x) { StatusCode s = kUnset; x.futureF.emplace(x.model->inferAsyncCHW(x.floatArraysCHW, s)); return s; },
       {}, collectFutures},
      {"inferAsync(NDArray<int8>)",
       [](Ctx& x) { StatusCode s = kUnset; x.future8.emplace(x.model->inferAsync(x.int8Arrays, s)); return s; },
       {}, collectFutures},
      {"inferAsyncCHW(NDArray<int8>)",
       [](Ctx& x) { StatusCode s = kUnset; x.future8.emplace(x.model->inferAsyncCHW(x.int8ArraysCHW, s)); return s; },
       {}, collectFutures},
      {"inferAsyncToFloat(NDArray<int8>)",
       [](Ctx& x) { StatusCode s = kUnset; x.futureF.emplace(x.model->inferAsyncToFloat(x.int8Arrays, s)); return s; },
       {}, collectFutures},
      {"inferAsyncCHWToFloat(NDArray<int8>)",
       [](Ctx& x) {
         StatusCode s = kUnset;
         x.futureF.emplace(x.model->inferAsyncCHWToFloat(x.int8ArraysCHW, s));
         return s;
       },
       {}, collectFutures},
      {"Future::get",
       [](Ctx& x) {
         StatusCode s = kUnset;
         x.floatOutputs = x.futureF->get(s);
         return s;
       },
       startJob, collectFutures},
      {"Future::waitFor",
       [](Ctx& x) { return x.futureF->waitFor(20000) ? StatusCode::OK : StatusCode::Model_AsyncPipelineTimeout; },
       startJob, collectFutures},
      {"Future::~Future",
       [](Ctx& x) {
         x.futureF.reset();
         return StatusCode::OK;
       },
       startJob},
  };
  sweepAll(calls);
}

// Buffer inference, reposition (through the model and a variant handle) and the buffers'
// acquisition and release.
TEST_F(CallerAllocFailure, BufferRepositionAndPoolForms) {
  // What an acquisition drew goes back, and a release's buffers are drawn first.
  const auto giveBack = [](Ctx& x) {
    EXPECT_EQ(x.model->releaseBuffer(x.acquired), StatusCode::OK);
    EXPECT_EQ(x.model->releaseBuffers(x.acquiredLists), StatusCode::OK);
  };
  const auto draw = [](Ctx& x) {
    x.acquired = x.model->acquireInputBuffer();
    x.acquiredLists = x.model->acquireOutputBuffers(2);
    ASSERT_EQ(x.acquired.size(), 1u);
    ASSERT_EQ(x.acquiredLists.size(), 1u);
  };
  // The acquisitions report no status: an empty result is their failure.
  const auto drawn = [](bool any) { return any ? StatusCode::OK : StatusCode::BadAlloc; };
  const std::vector<Call> calls = {
      {"inferBuffer(buffers)", [](Ctx& x) { return x.model->inferBuffer(x.in, x.out, {}, 0); }},
      {"inferBuffer(lists)", [](Ctx& x) { return x.model->inferBuffer(x.ins, x.outs, {}, 0); }},
      {"inferBuffer(speed run)", [](Ctx& x) { return x.model->inferBuffer({}, x.out, {}, 0); }},
      {"inferBufferToFloat(buffers, vectors)",
       [](Ctx& x) { return x.model->inferBufferToFloat(x.in, x.floatVectors, {}, 0); }},
      {"inferBufferToFloat(buffers, arrays)",
       [](Ctx& x) { return x.model->inferBufferToFloat(x.in, x.floatOutputs, {}, 0); }},
      {"inferBufferToFloat(lists, vectors)",
       [](Ctx& x) { return x.model->inferBufferToFloat(x.ins, x.floatVectors, {}, 0); }},
      {"inferBufferToFloat(lists, arrays)",
       [](Ctx& x) { return x.model->inferBufferToFloat(x.ins, x.floatOutputs, {}, 0); }},
      {"inferSpeedrun", [](Ctx& x) { return x.model->inferSpeedrun(0); }},
      {"repositionInputs(buffers)", [](Ctx& x) { return x.model->repositionInputs(x.floatPtrs, x.in, {}); }},
      {"repositionInputs(lists)", [](Ctx& x) { return x.model->repositionInputs(x.floatPtrs, x.ins, {}); }},
      {"repositionOutputs(buffers, pointers)",
       [](Ctx& x) { return x.model->repositionOutputs(x.in, x.outPtrs, {}); }},
      {"repositionOutputs(buffers, vectors)",
       [](Ctx& x) { return x.model->repositionOutputs(x.in, x.floatVectors, {}); }},
      {"repositionOutputs(lists, pointers)",
       [](Ctx& x) { return x.model->repositionOutputs(x.ins, x.outPtrs, {}); }},
      {"repositionOutputs(lists, vectors)",
       [](Ctx& x) { return x.model->repositionOutputs(x.ins, x.floatVectors, {}); }},
      {"handle repositionInputs(buffers)",
       [](Ctx& x) { return x.handle->repositionInputs(x.floatPtrs, x.in, {}); }},
      {"handle repositionInputs(lists)",
       [](Ctx& x) { return x.handle->repositionInputs(x.floatPtrs, x.ins, {}); }},
      {"handle repositionOutputs(buffers, pointers)",
       [](Ctx& x) { return x.handle->repositionOutputs(x.in, x.outPtrs, {}); }},
      {"handle repositionOutputs(buffers, vectors)",
       [](Ctx& x) { return x.handle->repositionOutputs(x.in, x.floatVectors, {}); }},
      {"handle repositionOutputs(lists, pointers)",
       [](Ctx& x) { return x.handle->repositionOutputs(x.ins, x.outPtrs, {}); }},
      {"handle repositionOutputs(lists, vectors)",
       [](Ctx& x) { return x.handle->repositionOutputs(x.ins, x.floatVectors, {}); }},
      {"acquireInputBuffer",
       [drawn](Ctx& x) { return drawn(!(x.acquired = x.model->acquireInputBuffer()).empty()); }, {}, giveBack},
      {"acquireOutputBuffer",
       [drawn](Ctx& x) { return drawn(!(x.acquired = x.model->acquireOutputBuffer()).empty()); }, {}, giveBack},
      {"acquireInputBuffers",
       [drawn](Ctx& x) { return drawn(!(x.acquiredLists = x.model->acquireInputBuffers(2)).empty()); }, {},
       giveBack},
      {"acquireOutputBuffers",
       [drawn](Ctx& x) { return drawn(!(x.acquiredLists = x.model->acquireOutputBuffers(2)).empty()); }, {},
       giveBack},
      {"handle acquireInputBuffer",
       [drawn](Ctx& x) { return drawn(!(x.acquired = x.handle->acquireInputBuffer()).empty()); }, {}, giveBack},
      {"handle acquireOutputBuffers",
       [drawn](Ctx& x) { return drawn(!(x.acquiredLists = x.handle->acquireOutputBuffers(2)).empty()); }, {},
       giveBack},
      {"releaseBuffer", [](Ctx& x) { return x.model->releaseBuffer(x.acquired); }, draw, giveBack},
      {"releaseBuffers", [](Ctx& x) { return x.model->releaseBuffers(x.acquiredLists); }, draw, giveBack},
      {"handle releaseBuffer", [](Ctx& x) { return x.handle->releaseBuffer(x.acquired); }, draw, giveBack},
      {"handle releaseBuffers", [](Ctx& x) { return x.handle->releaseBuffers(x.acquiredLists); }, draw, giveBack},
  };
  sweepAll(calls);
}

// The key-value cache calls; the echo has no cache, so each gives its refusal.
TEST_F(CallerAllocFailure, CacheForms) {
  KvfTempDir dir;
  c.path = dir.path();
  const std::vector<Call> calls = {
      {"resetCacheMemory",
       [](Ctx& x) {
         x.model->resetCacheMemory();
         return StatusCode::OK;
       }},
      {"moveCacheTail",
       [](Ctx& x) {
         StatusCode s = kUnset;
         EXPECT_EQ(x.model->moveCacheTail(1, 1, 4, s), 4);
         return s;
       }},
      {"filterCacheTail",
       [](Ctx& x) {
         StatusCode s = kUnset;
         EXPECT_EQ(x.model->filterCacheTail(4, 2, x.mask, s), 4);
         return s;
       }},
      {"loadCacheMemory(images)", [](Ctx& x) { return x.model->loadCacheMemory(x.caches); }},
      {"dumpCacheMemory(images)", [](Ctx& x) { return x.model->dumpCacheMemory(x.caches); }},
      {"dumpCacheMemory(status)",
       [](Ctx& x) {
         StatusCode s = kUnset;
         x.caches = x.model->dumpCacheMemory(s);
         return s;
       }},
      {"loadCacheMemory(directory)", [](Ctx& x) { return x.model->loadCacheMemory(x.path); }},
      {"dumpCacheMemory(directory)", [](Ctx& x) { return x.model->dumpCacheMemory(x.path); }},
  };
  sweepAll(calls);
}

// Launch, dispose and a variant handle.
TEST_F(CallerAllocFailure, LaunchDisposeAndHandle) {
  const auto disposed = [](Ctx& x) { ASSERT_EQ(x.model->dispose(), StatusCode::OK); };
  const auto launched = [](Ctx& x) {
    if (!x.model->getImpl()->isLaunched()) {
      ASSERT_EQ(x.model->launch(*x.acc), StatusCode::OK);
    }
  };
  const std::vector<Call> calls = {
      {"dispose", [](Ctx& x) { return x.model->dispose(); }, launched, launched},
      {"getModelVariantHandle",
       [](Ctx& x) {
         StatusCode s = kUnset;
         std::unique_ptr<ModelVariantHandle> h = x.model->getModelVariantHandle(0, s);
         EXPECT_EQ(h == nullptr, s != StatusCode::OK);
         return s;
       }},
      {"launch", [](Ctx& x) { return x.model->launch(*x.acc); }, disposed, launched},
  };
  releaseContextBuffers();
  sweepAll(calls);
}

// Creation: a create refused for memory leaves no working directory of its own; a model
// that was made launches and infers.
TEST_F(CallerAllocFailure, CreateForms) {
  const auto record = [](Ctx& x) { x.made.emplace(); };
  const auto check = [](Ctx& x) {
    const std::vector<std::string> dirs = x.made->paths();
    x.made.reset();
    if (x.created == nullptr) {
      for (const std::string& d : dirs) {
        EXPECT_FALSE(std::filesystem::exists(d)) << d;
        std::filesystem::remove_all(d);  // what the test made goes, even when the call left it
      }
      return;
    }
    // On the family model's cores, which it gives up meanwhile.
    ASSERT_EQ(x.model->dispose(), StatusCode::OK);
    ASSERT_EQ(x.created->launch(*x.acc), StatusCode::OK);
    expectEchoInfers(*x.created);
    EXPECT_EQ(x.created->dispose(), StatusCode::OK);
    x.created.reset();
    ASSERT_EQ(x.model->launch(*x.acc), StatusCode::OK);
    for (const std::string& d : dirs) {
      EXPECT_FALSE(std::filesystem::exists(d)) << d;
      std::filesystem::remove_all(d);
    }
  };
  const std::vector<Call> calls = {
      {"Model::create(path, config)",
       [](Ctx& x) {
         StatusCode s = kUnset;
         x.created = Model::create(x.path, x.config, s);
         EXPECT_EQ(x.created == nullptr, s != StatusCode::OK);
         return s;
       },
       record, check},
      {"Model::create(path)",
       [](Ctx& x) {
         StatusCode s = kUnset;
         x.created = Model::create(x.path, s);
         EXPECT_EQ(x.created == nullptr, s != StatusCode::OK);
         return s;
       },
       record, check},
  };
  releaseContextBuffers();
  sweepAll(calls);
}

// Opening the simulated device; an accelerator that was made serves the model.
TEST_F(CallerAllocFailure, AcceleratorCreateForms) {
  ScopedEnv simulated("VEKTON_SIMULATED_DEVICE", "1");
  ScopedEnv latency("VEKTON_SIMULATED_LATENCY_US", "1");
  const auto serve = [](Ctx& x) {
    if (x.createdAcc == nullptr) return;
    ASSERT_EQ(x.model->dispose(), StatusCode::OK);
    ASSERT_EQ(x.model->launch(*x.createdAcc), StatusCode::OK);
    expectEchoInfers(*x.model);
    ASSERT_EQ(x.model->dispose(), StatusCode::OK);
    x.createdAcc.reset();
    ASSERT_EQ(x.model->launch(*x.acc), StatusCode::OK);
  };
  const std::vector<Call> calls = {
      {"Accelerator::create(dev, status)",
       [](Ctx& x) {
         StatusCode s = kUnset;
         x.createdAcc = Accelerator::create(0, s);
         return s;
       },
       {}, serve},
      {"Accelerator::create(status)",
       [](Ctx& x) {
         StatusCode s = kUnset;
         x.createdAcc = Accelerator::create(s);
         return s;
       },
       {}, serve},
      {"Accelerator::create(dev, verbose, status)",
       [](Ctx& x) {
         StatusCode s = kUnset;
         x.createdAcc = Accelerator::create(0, false, s);
         return s;
       },
       {}, serve},
  };
  releaseContextBuffers();
  sweepAll(calls);
}

// A failure that reaches the API's edge gives an error line naming the call; some does for
// each of these calls.
TEST_F(CallerAllocFailure, TheEdgeNamesTheCall) {
  const std::vector<Call> calls = {
      {"infer", [](Ctx& x) { return x.model->infer(x.floatArrays, x.floatOutputs); }, {}, {}, "Model::infer"},
      {"inferAsync",
       [](Ctx& x) { StatusCode s = kUnset; x.futureF.emplace(x.model->inferAsync(x.floatArrays, s)); return s; },
       {}, collectFutures, "Model::inferAsync"},
      {"get",
       [](Ctx& x) {
         StatusCode s = kUnset;
         x.floatOutputs = x.futureF->get(s);
         return s;
       },
       [](Ctx& x) {
         StatusCode s = kUnset;
         x.futureF.emplace(x.model->inferAsync(x.floatArrays, s));
       },
       collectFutures, "Future::get"},
  };
  for (const Call& call : calls) {
    const Tally t = sweep(call, c, true);
    EXPECT_GT(t.edgeLines, 0) << call.name;
  }
}

// A thread's first inference takes the thread's working storage. On a fresh thread whose
// allocations fail from the first on (the first alone leaves memory for the edge's line), then
// from the second on, and so on, the call is BadAlloc or as without failure and ends nothing;
// the same thread's next call, with memory back, infers the echo.
TEST_F(CallerAllocFailure, AFreshThreadsFirstInference) {
  const auto startJob = [](Ctx& x) {
    StatusCode s = kUnset;
    x.futureF.emplace(x.model->inferAsync(x.floatArrays, s));
    ASSERT_EQ(s, StatusCode::OK);
  };
  struct Form {
    Call call;
    std::function<const float*(const Ctx&)> result;  // the echo of the next call
  };
  const auto arrayResult = [](const Ctx& x) { return x.floatOutputs.size() == 1 ? x.floatOutputs[0].data() : nullptr; };
  const auto vectorResult = [](const Ctx& x) { return x.floatVectors.size() == 1 ? x.floatVectors[0].data() : nullptr; };
  const std::vector<Form> forms = {
      {{"infer(NDArray<float>, status)",
        [](Ctx& x) { StatusCode s = kUnset; x.floatOutputs = x.model->infer(x.floatArrays, s); return s; },
        {}, {}, "Model::infer"},
       arrayResult},
      {{"infer(float*, out, shapes)", [](Ctx& x) { return x.model->infer(x.floatPtrs, x.floatVectors, kHWC); },
        {}, {}, "Model::infer"},
       vectorResult},
      {{"inferBufferToFloat(buffers, vectors)",
        [](Ctx& x) { return x.model->inferBufferToFloat(x.in, x.floatVectors, {}, 0); }, {}, {},
        "Model::inferBufferToFloat"},
       vectorResult},
      {{"inferAsync + Future::get",
        [](Ctx& x) {
          StatusCode s = kUnset;
          x.floatOutputs = x.futureF->get(s);
          return s;
        },
        startJob, collectFutures, "Future::get"},
       arrayResult},
  };
  struct Attempt {
    StatusCode first = kUnset, next = kUnset;
    long failed = 0;
    bool threw = false;
    std::vector<std::string> errors;
  };
  const auto attempt = [this](const Call& call, long skip, bool once) {
    Attempt a;
    LogCapture log;
    if (call.before) call.before(c);
    std::thread caller([&] {
      try {
        FailingAllocations fail(skip, once, Failing::CallerThread);
        a.first = call.run(c);
        a.failed = fail.failed();
      } catch (...) {
        a.threw = true;
      }
      if (call.after) call.after(c);
      c.floatOutputs.clear();
      c.floatVectors.clear();
      if (call.before) call.before(c);
      a.next = call.run(c);
    });
    joinWithin(caller, std::string("a fresh thread's ") + call.name);
    a.errors = log.texts(spdlog::level::err);
    if (call.after) call.after(c);
    return a;
  };
  for (const Form& form : forms) {
    const Call& call = form.call;
    // (-1: the first allocation alone.)
    for (long n = -1; n < kMaxPoints; ++n) {
      SCOPED_TRACE(::testing::Message() << call.name << ", allocations let through: " << std::max(n, 0L)
                                        << (n < 0 ? ", then one fails" : ", then none succeeds"));
      const Attempt a = attempt(call, std::max(n, 0L), n < 0);
      EXPECT_FALSE(a.threw);
      if (n <= 0) {
        EXPECT_EQ(a.first, StatusCode::BadAlloc);
      } else {
        EXPECT_TRUE(a.first == StatusCode::BadAlloc || a.first == StatusCode::OK) << static_cast<int>(a.first);
      }
      if (n < 0) {
        const auto named = [&](const std::string& e) {
          return e.rfind(std::string(call.edge) + " failed: out of memory (", 0) == 0;
        };
        EXPECT_TRUE(std::any_of(a.errors.begin(), a.errors.end(), named));
      }
      ASSERT_EQ(a.next, StatusCode::OK);
      const float* out = form.result(c);
      ASSERT_NE(out, nullptr);
      for (int64_t i = 0; i < kElements; ++i) ASSERT_EQ(out[i], echoed(i)) << "element " << i;
      if (n >= 0 && a.failed == 0) {
        EXPECT_EQ(a.first, StatusCode::OK);
        RecordProperty(call.name, std::to_string(n) + " points");
        break;
      }
    }
  }
}

// The caller's own arrays: an owning array that cannot be made is BadAlloc, without storage.
TEST_F(CallerAllocFailure, OwningArrays) {
  const std::vector<Call> calls = {
      {"NDArray<float>(shape, status)",
       [](Ctx&) {
         StatusCode s = kUnset;
         NDArray<float> a(kHWC.front(), s);
         EXPECT_EQ(a.data() == nullptr, s != StatusCode::OK);
         return s;
       }},
      {"NDArray<int8>(shape, status)",
       [](Ctx&) {
         StatusCode s = kUnset;
         NDArray<int8_t> a(kCHW.front(), s);
         EXPECT_EQ(a.size() == 0, s != StatusCode::OK);
         return s;
       }},
  };
  sweepAll(calls);
}

}  // namespace
}  // namespace norvalis
