// Overhead of the asynchronous path without the NPU: one job through the job manager, and
// one job through two queue threads, each beside its baseline in the same process.
#include <benchmark/benchmark.h>

#include <future>

#include "vekton/async/future.h"
#include "vekton/async/pipeline/async_pipeline.h"
#include "vekton/async/pipeline/queue_element.h"

namespace norvalis {
namespace {

// Baseline: one promise/future pair set and read.
void BM_PromiseFuture(benchmark::State& state) {
  for (auto _ : state) {
    std::promise<StatusCode> p;
    auto f = p.get_future();
    p.set_value(StatusCode::OK);
    benchmark::DoNotOptimize(f.get());
  }
}
BENCHMARK(BM_PromiseFuture);

// One job created, finished with outputs and collected on one thread.
void BM_JobManagerRoundTrip(benchmark::State& state) {
  AsyncInferJobManager m;
  for (auto _ : state) {
    int id = 0;
    m.createJob(id);
    m.setOutputs(id, {});
    std::vector<tessark::Tensor> out;
    benchmark::DoNotOptimize(m.getOutput(id, out, 1000));
  }
}
BENCHMARK(BM_JobManagerRoundTrip);

class Pass : public PipelineElement {
 public:
  using PipelineElement::PipelineElement;
  void chain(InferJob& job) override { next()->chain(job); }
};

class Deliver : public PipelineElement {
 public:
  Deliver(AsyncInferJobManager* m) : PipelineElement("last_elem"), mManager(m) {}
  void chain(InferJob& job) override { mManager->setOutputs(job.job_id, std::move(job.tensors)); }

 private:
  AsyncInferJobManager* mManager;
};

std::unique_ptr<AsyncPipeline> makePipeline(size_t capacity) {
  auto m = std::make_shared<AsyncInferJobManager>();
  std::vector<std::unique_ptr<PipelineElement>> e;
  e.push_back(std::make_unique<QueueElement>("queue_elem_0"));
  e.push_back(std::make_unique<Pass>("pass"));
  e.push_back(std::make_unique<QueueElement>("queue_elem_1"));
  e.push_back(std::make_unique<Deliver>(m.get()));
  StatusCode s;
  auto p = AsyncPipeline::assemble(m, std::move(e), s);
  p->setQueueCapacity(capacity);
  return p;
}

// One job at a time through both queue threads: the added latency of the hand-offs.
void BM_PipelineLatency(benchmark::State& state) {
  auto p = makePipeline(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    StatusCode s;
    Future<float> f = p->inferAsync({}, {}, MemoryFormat::HWC, false, 0, s);
    benchmark::DoNotOptimize(f.get(s));
  }
}
BENCHMARK(BM_PipelineLatency)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();

// 64 jobs in flight, then collected: throughput of the hand-offs.
void BM_PipelineThroughput(benchmark::State& state) {
  auto p = makePipeline(static_cast<size_t>(state.range(0)));
  std::vector<Future<float>> futures(64);
  for (auto _ : state) {
    StatusCode s;
    for (auto& f : futures) f = p->inferAsync({}, {}, MemoryFormat::HWC, false, 0, s);
    for (auto& f : futures) benchmark::DoNotOptimize(f.get(s));
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_PipelineThroughput)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();

}  // namespace
}  // namespace norvalis
