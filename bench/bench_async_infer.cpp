// Asynchronous inference against synchronous runs of the same echo model, each NPU run
// taking a fixed 1 ms (the fake driver's core wait sleeps):
//   BM_SyncRun/N          one synchronous Model::infer at a time on an N-core model (the baseline);
//   BM_AsyncThroughput/N  jobs kept in flight on an N-core model; "vs_N_sync" is its rate
//                         over N times the single-core synchronous rate measured in the same
//                         process (goal: at least 0.9);
//   BM_AsyncLatency/C     one job at a time through an 8-core model with queue capacity C;
//                         "added_us" is its time beyond one synchronous run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "../examples/sample_models.h"
#include "support/fake_driver.h"
#include "support/kvf_builder.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/async/pipeline/async_pipeline.h"
#include "vekton/log.h"
#include "vekton/model.h"
#include "vekton/model/model_impl.h"

namespace norvalis {
namespace {

using Clock = std::chrono::steady_clock;

const std::vector<int64_t> kShape{samples::kHeight, samples::kWidth, samples::kChannel};

// The echo model launched on `cores` local cores of a fake device whose runs take 1 ms.
struct Rig {
  explicit Rig(int cores) {
    std::string error;
    samples::writeSampleModels(dir.path(), error);
    ModelConfig config;
    config.setAsyncPipelineEnabled(true);
    config.setSingleCoreMode(
        std::vector<CoreId>(samples::sampleCores().begin(), samples::sampleCores().begin() + cores));
    StatusCode status = StatusCode::OK;
    model = Model::create(dir.file("echo.kvf"), config, status);
    auto d = std::make_unique<testing::FakeDriver>();
    d->setRecordPayloads(false);
    d->setWaitHook([](CoreId, uint64_t, uint64_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return true;
    });
    acc = AcceleratorImpl::createWithDriver(std::move(d), "Kelta2");
    ok = model != nullptr && model->getImpl()->launch(acc.get()) == StatusCode::OK;
    input = NDArray<float>(kShape, status);
    for (int64_t i = 0; i < input.size(); ++i) input.data()[i] = static_cast<float>(i % 61) / 32.0f;
  }
  ~Rig() {
    model.reset();
    acc.reset();
  }

  // One synchronous inference of the same input (Model::infer).
  bool syncRun() {
    StatusCode status = StatusCode::OK;
    std::vector<NDArray<float>> out = model->infer({input}, status);
    return status == StatusCode::OK;
  }
  bool asyncRun() {
    StatusCode status = StatusCode::OK;
    Future<float> f = model->inferAsync({input}, status);
    f.get(status);
    return status == StatusCode::OK;
  }

  testing::KvfTempDir dir;
  std::unique_ptr<AcceleratorImpl> acc;
  std::unique_ptr<Model> model;
  NDArray<float> input;
  bool ok = false;
};

// Seconds per synchronous run on a one-core model, measured once.
double singleCoreSyncSeconds() {
  static const double seconds = [] {
    Rig rig(1);
    for (int i = 0; i < 20; ++i) rig.syncRun();
    const int runs = 300;
    const auto start = Clock::now();
    for (int i = 0; i < runs; ++i) rig.syncRun();
    return std::chrono::duration<double>(Clock::now() - start).count() / runs;
  }();
  return seconds;
}

void BM_SyncRun(benchmark::State& state) {
  setLogLevel(LogLevel::ERR);
  Rig rig(static_cast<int>(state.range(0)));
  if (!rig.ok) {
    state.SkipWithError("launch failed");
    return;
  }
  for (auto _ : state) {
    if (!rig.syncRun()) state.SkipWithError("run failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyncRun)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AsyncThroughput(benchmark::State& state) {
  setLogLevel(LogLevel::ERR);
  const int cores = static_cast<int>(state.range(0));
  const double syncSeconds = singleCoreSyncSeconds();
  Rig rig(cores);
  if (!rig.ok) {
    state.SkipWithError("launch failed");
    return;
  }
  const int batch = 16 * cores;
  std::vector<Future<float>> futures;
  futures.reserve(static_cast<size_t>(batch));
  double elapsed = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    StatusCode status = StatusCode::OK;
    for (int i = 0; i < batch; ++i) futures.push_back(rig.model->inferAsync({rig.input}, status));
    for (auto& f : futures) f.get(status);
    futures.clear();
    elapsed += std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.SetItemsProcessed(state.iterations() * batch);
  const double perSecond = elapsed > 0 ? static_cast<double>(state.iterations() * batch) / elapsed : 0.0;
  state.counters["sync_1core_per_s"] = 1.0 / syncSeconds;
  state.counters["vs_N_sync"] = perSecond * syncSeconds / static_cast<double>(cores);
}
BENCHMARK(BM_AsyncThroughput)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AsyncLatency(benchmark::State& state) {
  setLogLevel(LogLevel::ERR);
  Rig rig(8);
  if (!rig.ok) {
    state.SkipWithError("launch failed");
    return;
  }
  rig.model->getImpl()->getAsyncPipeline()->setQueueCapacity(static_cast<size_t>(state.range(0)));
  // The synchronous run on the same model, in the same process.
  for (int i = 0; i < 20; ++i) rig.syncRun();
  const int runs = 300;
  auto start = Clock::now();
  for (int i = 0; i < runs; ++i) rig.syncRun();
  const double syncUs = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / runs;

  double asyncUs = 0;
  int64_t n = 0;
  for (auto _ : state) {
    start = Clock::now();
    if (!rig.asyncRun()) state.SkipWithError("run failed");
    asyncUs += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    ++n;
  }
  state.counters["sync_us"] = syncUs;
  state.counters["added_us"] = n > 0 ? asyncUs / static_cast<double>(n) - syncUs : 0.0;
}
BENCHMARK(BM_AsyncLatency)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace norvalis
