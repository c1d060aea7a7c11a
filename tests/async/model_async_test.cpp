// Model::inferAsync and its variants on a launched echo model: the refusals, the six
// overloads end to end on the fake driver under the real accelerator (waits gated) and on
// the simulated device, failures of the NPU and a dispose with jobs in flight.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "../../examples/sample_models.h"
#include "accelerator/scheduler/gate.h"
#include "async/async_test_support.h"
#include "support/fake_driver.h"
#include "support/kvf_builder.h"
#include "support/log_capture.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/async/pipeline/async_pipeline.h"
#include "vekton/async/pipeline/queue_element.h"
#include "vekton/device/sleep_device.h"
#include "vekton/model.h"
#include "vekton/model/model_impl.h"
#include "support/bounded_wait.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;
using spdlog::level::err;

// The sample model's input shape in height-width-channel order and in channel-first order; the HWC
// overloads get kHWC arrays and the CHW overloads get kCHW arrays.
const std::vector<int64_t> kHWC{samples::kHeight, samples::kWidth, samples::kChannel};
const std::vector<int64_t> kCHW{samples::kChannel, samples::kHeight, samples::kWidth};

// Prepends a batch dimension of 1, so {H, W, C} becomes {1, H, W, C}; the shape is taken by value,
// so the caller's vector keeps its own contents.
std::vector<int64_t> withBatch(std::vector<int64_t> shape) {
  shape.insert(shape.begin(), 1);
  return shape;
}

// Element i holds base + (i % 97) / 64, so with base -1.7 element 100 holds -1.7 + 3/64; adjacent
// elements never share a value.
NDArray<float> floats(const std::vector<int64_t>& shape, float base) {
  StatusCode status = StatusCode::OK;
  NDArray<float> a(shape, status);
  for (int64_t i = 0; i < a.size(); ++i) a.data()[i] = base + static_cast<float>(i % 97) / 64.0f;
  return a;
}

// Element i holds (base + i) % 251 - 125, which for a non-negative base stays within -125 to 125
// and so fits int8_t; with base 3, element 0 holds -122 and element 1 holds -121.
NDArray<int8_t> int8s(const std::vector<int64_t>& shape, int base) {
  StatusCode status = StatusCode::OK;
  NDArray<int8_t> a(shape, status);
  for (int64_t i = 0; i < a.size(); ++i) a.data()[i] = static_cast<int8_t>((base + i) % 251 - 125);
  return a;
}

// Fake runs the model on FakeDriver, whose core waits pass a CoreGate; Sleep runs it on a
// SleepDevice, with no gate attached and `driver` left null.
enum class Device { Fake, Sleep };

// The echo model, created with or without the pipeline and launched on `cores` local cores of
// an accelerator made as the device's creation makes it. On the fake driver the core waits
// pass a gate the test controls (open unless `gated`).
struct LaunchedEcho {
  // The order matters: the sample models are written before Model::create reads echo.kvf, a null
  // model throws so impl() is never reached through it, and the gate is attached to the fake
  // driver before ownership moves into the accelerator, after which `driver` is only a borrowed
  // pointer.
  explicit LaunchedEcho(bool asyncPipeline = true, int cores = 2, Device device = Device::Fake,
                        bool gated = false) {
    std::string error;
    EXPECT_TRUE(samples::writeSampleModels(dir.path(), error)) << error;
    ModelConfig config;
    config.setAsyncPipelineEnabled(asyncPipeline);
    // Takes the first `cores` sample cores, so `cores` must not exceed the number sampleCores()
    // returns.
    std::vector<CoreId> ids(samples::sampleCores().begin(), samples::sampleCores().begin() + cores);
    EXPECT_TRUE(config.setSingleCoreMode(ids));
    // Starts as an error so that a create which never writes the status fails the next check.
    StatusCode status = StatusCode::InternalError;
    model = Model::create(dir.file("echo.kvf"), config, status);
    EXPECT_EQ(status, StatusCode::OK);
    if (!model) throw std::runtime_error("model not created");
    std::unique_ptr<Driver> d;
    if (device == Device::Fake) {
      auto fake = std::make_unique<FakeDriver>();
      driver = fake.get();
      gate.attach(*driver);
      // Left closed when gated, so every core wait blocks until the test releases it or opens the
      // gate.
      if (!gated) gate.open();
      d = std::move(fake);
    } else {
      d = std::make_unique<SleepDevice>(0);
    }
    acc = AcceleratorImpl::createWithDriver(std::move(d), "Kelta2");
    EXPECT_EQ(impl().launch(acc.get()), StatusCode::OK);
  }
  // Opens the gate first so that a core wait the test left blocked can return, then destroys the
  // model before the accelerator it was launched on.
  ~LaunchedEcho() {
    gate.open();
    model.reset();
    acc.reset();
  }
  ModelImpl& impl() { return *model->getImpl(); }
  // Counts the buffers the model's memory pool has handed out; tests take this count right after
  // launch as a baseline and expect to come back to it once their jobs have finished or failed.
  size_t inUse() { return impl().getMemoryPool().buffersInUse().size(); }

  // Members are destroyed in reverse order: the model, then the accelerator that owns the driver,
  // then the gate attached to that driver, and last the directory holding echo.kvf.
  KvfTempDir dir;
  CoreGate gate;
  FakeDriver* driver = nullptr;
  std::unique_ptr<AcceleratorImpl> acc;
  std::unique_ptr<Model> model;
};

// Waits, within testing::bounded's limit, for the future's outputs and checks its status; the
// status starts as InternalError so a get that never writes it fails the check.
template <typename T>
std::vector<NDArray<T>> collect(Future<T>& f, StatusCode expected = StatusCode::OK) {
  StatusCode status = StatusCode::InternalError;
  auto out = testing::bounded("the result of an asynchronous inference", [&] { return f.get(status); });
  EXPECT_EQ(status, expected);
  return out;
}

// A submission: the caller waits in it while the pipeline's first queue is full.
template <typename Submit>
auto submitted(const std::string& form, Submit&& submit) {
  return testing::bounded("the submission of " + form + " (held while the pipeline is full)",
                          std::forward<Submit>(submit));
}

// Being void, the helper's ASSERTs return only from it; the shape must be the one given and each
// output element must equal samples::echoExpected of the input element at the same index.
void expectEcho(const NDArray<float>& out, const NDArray<float>& in, const std::vector<int64_t>& shape) {
  ASSERT_EQ(out.shape(), shape);
  ASSERT_EQ(out.size(), in.size());
  for (int64_t i = 0; i < in.size(); ++i) ASSERT_FLOAT_EQ(out.data()[i], samples::echoExpected(in.data()[i])) << i;
}

// Each refusal: its status, its one error line (or none) and an invalid future.
TEST(ModelInferAsync, RefusalsGiveTheirStatusAMessageAndAnInvalidFuture) {
  // Must match the logged error line word for word.
  const std::string notEnabled =
      "Async pipeline is not enabled. To use `Model::inferAsync` family, including `Model::inferAsyncCHW`, "
      "`Model::inferAsyncToFloat` and `Model::inferAsyncCHWToFloat`, please ensure that the async pipeline is set "
      "to be enabled in the `ModelConfig` object. For example, create a `ModelConfig` instance named `config`, call "
      "`config.setAsyncPipelineEnabled(true)`, and create the model using `Model::create(kvf_path, config, sc)`.";
  const std::string premature =
      "Failed to generate a future and an invalid future is returned. Maybe AsyncModel was disposed prematurely.";

  // `errors` is the exact list of error-level lines expected, so an extra or missing line fails
  // the case.
  struct Case {
    const char* name;
    std::vector<std::vector<int64_t>> shapes;
    StatusCode expected;
    std::vector<std::string> errors;
  };
  LaunchedEcho m;
  // The third case names input 1, whose batch of 2 differs from input 0's batch of 1; a lone batch
  // of 2 passes the shape checks but is refused as NotImplemented.
  const Case cases[] = {
      {"no input", {}, StatusCode::Model_ShapeMismatched, {"Input shape [] (empty input shape) is invalid."}},
      {"no variant takes the shape",
       {{4, 8, 32}},
       StatusCode::Model_ShapeMismatched,
       {"Input shape [(4, 8, 32)] is invalid."}},
      {"batches differ",
       {withBatch(kHWC), {2, 4, 8, 64}},
       StatusCode::Model_ShapeMismatched,
       {"Batch size is not the same for 1th input tensor."}},
      {"batch of 2", {{2, 4, 8, 64}}, StatusCode::NotImplemented, {"Batched inference is not supported for inferAsync"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NDArray<float>> in;
    for (const auto& s : c.shapes) in.push_back(floats(s, 0.f));
    LogCapture cap;
    StatusCode status = StatusCode::OK;
    Future<float> f = m.model->inferAsync(in, status);
    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(cap.texts(err), c.errors);
    // An invalid future is never ready, and its get answers Future_NotValid.
    EXPECT_FALSE(f.waitFor(0));
    cap.clear();
    collect(f, StatusCode::Future_NotValid);
  }

  {
    SCOPED_TRACE("pipeline not enabled");
    // A model created with the pipeline disabled has no pipeline at all, so every overload is
    // refused with Model_AsyncPipelineNotAlive and the notEnabled line.
    LaunchedEcho plain(false);
    EXPECT_EQ(plain.impl().getAsyncPipeline(), nullptr);
    LogCapture cap;
    StatusCode status = StatusCode::OK;
    Future<int8_t> f = plain.model->inferAsync(std::vector<NDArray<int8_t>>{int8s(kHWC, 0)}, status);
    EXPECT_EQ(status, StatusCode::Model_AsyncPipelineNotAlive);
    EXPECT_EQ(cap.texts(err), std::vector<std::string>{notEnabled});
    cap.clear();
    collect(f, StatusCode::Future_NotValid);
    // The pipeline is checked before the shapes, in each of the six forms.
    const std::vector<NDArray<float>> wrong{floats({4, 8, 32}, 0.f)};
    const std::vector<NDArray<int8_t>> wrong8{int8s({4, 8, 32}, 0)};
    // Each form gets the shape {4, 8, 32}, which the cases above reject as mismatched; getting
    // Model_AsyncPipelineNotAlive instead shows the pipeline check came first.
    const std::vector<std::function<void(StatusCode&)>> forms = {
        [&](StatusCode& s) { plain.model->inferAsync(wrong, s); },
        [&](StatusCode& s) { plain.model->inferAsyncCHW(wrong, s); },
        [&](StatusCode& s) { plain.model->inferAsync(wrong8, s); },
        [&](StatusCode& s) { plain.model->inferAsyncCHW(wrong8, s); },
        [&](StatusCode& s) { plain.model->inferAsyncToFloat(wrong8, s); },
        [&](StatusCode& s) { plain.model->inferAsyncCHWToFloat(wrong8, s); },
    };
    for (size_t i = 0; i < forms.size(); ++i) {
      SCOPED_TRACE(i);
      cap.clear();
      status = StatusCode::OK;
      forms[i](status);
      EXPECT_EQ(status, StatusCode::Model_AsyncPipelineNotAlive);
      EXPECT_EQ(cap.texts(err), std::vector<std::string>{notEnabled});
    }
  }
  {
    SCOPED_TRACE("pipeline stopped");
    // Stopping leaves the model launched with its pipeline object in place, so the refusal logs
    // the premature line, the same one a stopped AsyncPipeline logs, not notEnabled.
    m.impl().stopAsyncPipeline();
    for (int form = 0; form < 2; ++form) {
      LogCapture cap;
      StatusCode status = StatusCode::OK;
      Future<float> f = form == 0 ? m.model->inferAsync({floats(kHWC, 0.f)}, status)
                                  : m.model->inferAsyncToFloat({int8s(kHWC, 0)}, status);
      EXPECT_EQ(status, StatusCode::Model_AsyncPipelineNotAlive);
      EXPECT_EQ(cap.texts(err), std::vector<std::string>{premature});  // logged once
      cap.clear();
      collect(f, StatusCode::Future_NotValid);
    }
  }
  {
    SCOPED_TRACE("not launched");
    // After dispose the model is no longer launched; Model_NotLaunched comes with no error line,
    // and the CHW form is refused like the others.
    EXPECT_EQ(m.impl().dispose(), StatusCode::OK);
    LogCapture cap;
    StatusCode status = StatusCode::OK;
    Future<float> f = m.model->inferAsyncCHW({floats(kCHW, 0.f)}, status);
    EXPECT_EQ(status, StatusCode::Model_NotLaunched);
    EXPECT_TRUE(cap.texts(err).empty());
    cap.clear();
    collect(f, StatusCode::Future_NotValid);
  }
}

TEST(ModelInferAsync, TheSixOverloadsRunEndToEnd) {
  for (Device device : {Device::Fake, Device::Sleep}) {
    SCOPED_TRACE(device == Device::Fake ? "fake driver" : "simulated device");
    // Two local cores, so each of the pipeline's queues holds two jobs and later submissions may
    // wait in `submitted` until one moves on.
    LaunchedEcho m(true, 2, device);
    ASSERT_NE(m.impl().getAsyncPipeline(), nullptr);
    const size_t base = m.inUse();  // the launch's own
    StatusCode status = StatusCode::InternalError;

    // Each input has its own base, so a result delivered to the wrong future fails its echo check.
    const NDArray<float> hwc = floats(kHWC, -1.7f);
    const NDArray<float> hwcBatched = floats(withBatch(kHWC), 0.4f);
    const NDArray<float> chw = floats(kCHW, -0.2f);
    // All seven jobs are submitted before any result is read, so they are in the pipeline
    // together; the shared `status` is checked after each call.
    Future<float> f1 = submitted("inferAsync", [&] { return m.model->inferAsync({hwc}, status); });
    ASSERT_EQ(status, StatusCode::OK);
    Future<float> f2 = submitted("inferAsync, batched", [&] { return m.model->inferAsync({hwcBatched}, status); });
    ASSERT_EQ(status, StatusCode::OK);
    Future<float> f3 = submitted("inferAsyncCHW", [&] { return m.model->inferAsyncCHW({chw}, status); });
    ASSERT_EQ(status, StatusCode::OK);

    const NDArray<int8_t> q = int8s(kHWC, 3);
    const NDArray<int8_t> qc = int8s(kCHW, 5);
    Future<int8_t> f4 = submitted("inferAsync, int8", [&] { return m.model->inferAsync({q}, status); });
    ASSERT_EQ(status, StatusCode::OK);
    Future<int8_t> f5 = submitted("inferAsyncCHW, int8", [&] { return m.model->inferAsyncCHW({qc}, status); });
    ASSERT_EQ(status, StatusCode::OK);
    Future<float> f6 = submitted("inferAsyncToFloat", [&] { return m.model->inferAsyncToFloat({q}, status); });
    ASSERT_EQ(status, StatusCode::OK);
    Future<float> f7 = submitted("inferAsyncCHWToFloat", [&] { return m.model->inferAsyncCHWToFloat({qc}, status); });
    ASSERT_EQ(status, StatusCode::OK);

    // Results are collected in submission order; the batched output keeps its leading dimension of
    // 1.
    expectEcho(collect(f1).at(0), hwc, kHWC);
    expectEcho(collect(f2).at(0), hwcBatched, withBatch(kHWC));
    expectEcho(collect(f3).at(0), chw, kCHW);
    // Each row pairs the int8-output and float-output futures of one input: the int8 output echoes
    // the input exactly and the float output is the input times samples::kScale, so q's first
    // element -122 comes back as -122 and as -122 * kScale.
    const struct {
      Future<int8_t>* i8;
      Future<float>* f;
      const NDArray<int8_t>* in;
      std::vector<int64_t> shape;
    } int8Cases[] = {{&f4, &f6, &q, kHWC}, {&f5, &f7, &qc, kCHW}};
    for (const auto& c : int8Cases) {
      auto outI = collect(*c.i8);
      auto outF = collect(*c.f);
      ASSERT_EQ(outI.at(0).shape(), c.shape);
      ASSERT_EQ(outF.at(0).shape(), c.shape);
      for (int64_t i = 0; i < c.in->size(); ++i) {
        ASSERT_EQ(outI[0].data()[i], c.in->data()[i]);
        ASSERT_FLOAT_EQ(outF[0].data()[i], c.in->data()[i] * samples::kScale);
      }
    }
    // Every job's buffers are back in the pool once all seven futures are collected.
    EXPECT_EQ(m.inUse(), base);
  }
}

// Dispose stops the pipeline for good; the next launch replaces it with a working one.
TEST(ModelInferAsync, ARelaunchReplacesTheStoppedPipeline) {
  // Dispose leaves the stopped pipeline in place and its job manager refuses new jobs; only the
  // next launch swaps in a pipeline that takes submissions again.
  LaunchedEcho m;
  ASSERT_EQ(m.impl().dispose(), StatusCode::OK);
  ASSERT_NE(m.impl().getAsyncPipeline(), nullptr);  // kept, stopped, until the next launch
  StatusCode status = StatusCode::InternalError;
  int id = -1;
  EXPECT_EQ(m.impl().getAsyncPipeline()->jobManager()->createJob(id), StatusCode::Model_AsyncPipelineNotAlive);
  ASSERT_EQ(m.impl().launch(m.acc.get()), StatusCode::OK);
  const NDArray<float> in = floats(kHWC, 0.7f);
  Future<float> f = submitted("inferAsync after the relaunch", [&] { return m.model->inferAsync({in}, status); });
  ASSERT_EQ(status, StatusCode::OK);
  expectEcho(collect(f).at(0), in, kHWC);
}

TEST(ModelInferAsync, QueuesHoldTheNumberOfTargetCores) {
  // Four local cores give both queues of the model's pipeline, elements 0 and 3, a capacity of 4.
  LaunchedEcho m(true, 4);
  AsyncPipeline* p = m.impl().getAsyncPipeline();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(static_cast<QueueElement*>(p->element(0))->capacity(), 4u);
  EXPECT_EQ(static_cast<QueueElement*>(p->element(3))->capacity(), 4u);
}

// A core that times out fails its job with 56 (the model then needs a relaunch), and the
// job's buffers go back.
TEST(ModelInferAsync, AFailedNPURunFailsItsJob) {
  // One gated core: the job blocks at the gate on the NPU until the test ends that wait.
  LaunchedEcho m(true, 1, Device::Fake, true);
  const size_t base = m.inUse();
  const CoreId core = samples::sampleCores()[0];
  StatusCode status = StatusCode::InternalError;
  Future<float> f = submitted("inferAsync", [&] { return m.model->inferAsync({floats(kHWC, 0.1f)}, status); });
  ASSERT_EQ(status, StatusCode::OK);
  // Once the core waits, the job holds buffers beyond the launch's own.
  ASSERT_TRUE(m.gate.waitingFor({core}));
  EXPECT_GT(m.inUse(), base);
  // Lets the one held wait on `core` end as a failure.
  m.gate.release(core, 1, false);
  // The job's future answers Model_AsyncPipelineNotAlive, and afterwards the pool is back to the
  // launch's count.
  collect(f, StatusCode::Model_AsyncPipelineNotAlive);
  EXPECT_EQ(m.inUse(), base);
}

// Dispose with jobs on the NPU and queued: their futures answer 56 at once, dispose returns
// once the NPU has finished with their buffers, and a future that outlives the model still
// answers.
TEST(ModelInferAsync, DisposeWithJobsInFlight) {
  // One gated core and three jobs: the first to reach the core blocks at the gate and the rest
  // wait in the pipeline behind it.
  LaunchedEcho m(true, 1, Device::Fake, true);
  const CoreId core = samples::sampleCores()[0];
  std::vector<Future<float>> futures;
  StatusCode status = StatusCode::InternalError;
  for (int i = 0; i < 3; ++i) {
    futures.push_back(submitted("inferAsync " + std::to_string(i) + " of 3",
                                [&] { return m.model->inferAsync({floats(kHWC, static_cast<float>(i))}, status); }));
    ASSERT_EQ(status, StatusCode::OK);
  }
  ASSERT_TRUE(m.gate.waitingFor({core}));
  EXPECT_GT(m.inUse(), 0u);
  // Far beyond the bound below: a rebind that waited for a buffer would show.
  m.impl().getMemoryPool().setRebindWait(std::chrono::seconds(60));

  std::atomic<bool> disposed{false};
  // Dispose runs on its own thread because it waits for the NPU to finish with the held job, and
  // only this thread opens the gate.
  std::thread disposer([&] {
    EXPECT_EQ(m.impl().dispose(), StatusCode::OK);
    disposed = true;
  });
  // Futures 0 and 1 answer Model_AsyncPipelineNotAlive while dispose is still waiting, as
  // `disposed` shows.
  collect(futures[0], StatusCode::Model_AsyncPipelineNotAlive);
  collect(futures[1], StatusCode::Model_AsyncPipelineNotAlive);
  EXPECT_FALSE(disposed.load());
  const auto opened = std::chrono::steady_clock::now();
  // Opening the gate lets the held core wait pass, so dispose can finish once the NPU gives its
  // buffers back.
  m.gate.open();
  testing::joinWithin(disposer, "the disposing thread (dispose waits for the NPU's jobs)");
  // Every buffer was back before the pool was unbound: its rebind did not wait for any.
  EXPECT_LT(msSince(opened), 30000);

  // With the model destroyed, the last future still answers, with the same status.
  m.model.reset();
  collect(futures[2], StatusCode::Model_AsyncPipelineNotAlive);
}

}  // namespace
}  // namespace norvalis
