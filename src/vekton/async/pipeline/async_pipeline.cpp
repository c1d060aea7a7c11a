/*
 * Builds a model's asynchronous pipeline and feeds jobs into it. create constructs the six
 * elements while queue threads may be started, then hands them to assemble. assemble links
 * neighbours, sends each queue element's failures to the shared job manager as error statuses, and
 * runs every element's check. submit registers a job with the manager, packs the caller's inputs
 * into an InferJob and chains it into the first element. stop and the destructor close the manager
 * first and only then stop the queue threads.
 */
#include "vekton/async/pipeline/async_pipeline.h"

#include <spdlog/spdlog.h>

#include <type_traits>

#include "vekton/async/future.h"
#include "vekton/async/pipeline/queue_element.h"
#include "vekton/core/thread_start.h"

namespace norvalis {

std::unique_ptr<AsyncPipeline> AsyncPipeline::create(const std::vector<NPUOpDesc>& ops, NPUTaskQueue* queue,
                                                     MemoryPool* pool, CoreMode coreMode,
                                                     const std::vector<CoreId>& targetCores, StatusCode& status,
                                                     NPUOpElement::TaskSubmitter submit) {
  // Declared outside the lambda so the result survives it; it is assigned only if the lambda
  // reaches its last step.
  std::unique_ptr<AsyncPipeline> pipeline;
  // A queue thread that cannot be made: the elements built so far go again, each queue
  // element stopping and joining its thread, and the caller gets BadAlloc.
  const StatusCode started = startingThreads("a queue thread of the asynchronous pipeline", [&] {
    // LastElement gets a raw pointer to this manager. The shared pointer then moves into the
    // pipeline, which keeps that pointer valid while the pipeline lives.
    auto manager = std::make_shared<AsyncInferJobManager>();
    std::vector<std::unique_ptr<PipelineElement>> elements;
    elements.push_back(std::make_unique<QueueElement>("queue_elem_0"));
    elements.push_back(std::make_unique<InputRepositionElement>("input_repos_elem"));
    elements.push_back(
        std::make_unique<NPUOpElement>("npu_op_elem", ops, queue, pool, coreMode, targetCores, std::move(submit)));
    elements.push_back(std::make_unique<QueueElement>("queue_elem_1"));
    elements.push_back(std::make_unique<OutputRepositionElement>("output_repos_elem"));
    elements.push_back(std::make_unique<LastElement>("last_elem", manager.get()));
    // A failed check here leaves started at OK, so create returns assemble's null along with the
    // Model_AsyncPipelineCheckFailed status it set.
    pipeline = assemble(std::move(manager), std::move(elements), status);
  });
  // status is overwritten only when a thread could not be started.
  if (started != StatusCode::OK) {
    status = started;
    return nullptr;
  }
  return pipeline;
}

std::unique_ptr<AsyncPipeline> AsyncPipeline::assemble(std::shared_ptr<AsyncInferJobManager> manager,
                                                       std::vector<std::unique_ptr<PipelineElement>> elements,
                                                       StatusCode& status) {
  std::unique_ptr<AsyncPipeline> pipeline(new AsyncPipeline(std::move(manager), std::move(elements)));
  // Written as i + 1 < size so an empty vector makes no links instead of wrapping size() - 1. Six
  // elements give five links, 0→1 through 4→5.
  for (size_t i = 0; i + 1 < pipeline->mElements.size(); ++i) {
    linkElements(*pipeline->mElements[i], *pipeline->mElements[i + 1]);
  }
  // A job that an element fails to take ends with that status in the manager; the promise
  // is either still pending or already gone, so nothing waits for it.
  AsyncInferJobManager* jobs = pipeline->mManager.get();
  // The handlers keep a raw manager pointer. This holds because the destructor resets every
  // element, and so every queue, before mManager is released.
  pipeline->forEachQueue([jobs](QueueElement& queue) {
    queue.setFailureHandler([jobs](int jobId, StatusCode code) {
      if (jobs->setError(jobId, code, 0) != StatusCode::OK) {
        SPDLOG_ERROR("Failed to set error for job_id {}. Maybe AsyncModel was disposed prematurely.", jobId);
      }
    });
  });
  // A null manager or an empty chain fails like a failed check. Dropping the unique_ptr runs the
  // destructor, which stops the threads.
  if (pipeline->mManager == nullptr || pipeline->mElements.empty() || !pipeline->check()) {
    SPDLOG_ERROR("Check for AsyncPipeline failed.");
    status = StatusCode::Model_AsyncPipelineCheckFailed;
    return nullptr;  // the destructor stops the queue threads
  }
  status = StatusCode::OK;
  return pipeline;
}

// Resetting in vector order destroys the elements front to back, before the members themselves,
// and so before mManager.
AsyncPipeline::~AsyncPipeline() {
  stop();
  for (auto& element : mElements) element.reset();
}

// Only queue elements are visited, in chain order; dynamic_cast skips the others.
template <typename F>
void AsyncPipeline::forEachQueue(F f) const {
  for (const auto& element : mElements) {
    if (auto* queue = dynamic_cast<QueueElement*>(element.get())) f(*queue);
  }
}

// Stops at the first failing element, so later elements are not checked and log nothing.
bool AsyncPipeline::check() const {
  for (const auto& element : mElements) {
    if (!element->check()) return false;
  }
  return true;
}

void AsyncPipeline::setQueueCapacity(size_t capacity) {
  forEachQueue([capacity](QueueElement& queue) { queue.setCapacity(capacity); });
}

// The manager is closed before the queue threads are stopped.
void AsyncPipeline::stop() {
  if (mManager) mManager->close();
  forEachQueue([](QueueElement& queue) { queue.stop(); });
}

Future<float> AsyncPipeline::inferAsync(std::vector<NDArray<float>>&& arrays, std::vector<tessark::Tensor>&& tensors,
                                        MemoryFormat format, bool batched, int npuOpIndex, StatusCode& status) {
  return submit<float, float>(std::move(arrays), std::move(tensors), format, batched, npuOpIndex, status);
}

template <typename T, typename In>
Future<T> AsyncPipeline::submit(std::vector<NDArray<In>>&& arrays, std::vector<tessark::Tensor>&& tensors,
                                MemoryFormat format, bool batched, int npuOpIndex, StatusCode& status) {
  int jobId = 0;
  // Fails when the manager no longer accepts jobs; jobId is then unused.
  status = mManager->createJob(jobId);
  if (status != StatusCode::OK) {
    SPDLOG_ERROR(
        "Failed to generate a future and an invalid future is returned. Maybe AsyncModel was disposed "
        "prematurely.");
    return Future<T>();
  }
  try {
    // The future's record is made before the job enters the pipeline: once it is queued,
    // nothing on this path can fail.
    auto future = std::make_unique<FutureImpl<T>>(jobId, mManager);
    InferJob job;
    job.job_id = jobId;
    job.memory_format = format;
    job.batched = batched;
    // Only T decides the output type: int8_t gives int8, anything else gives float32.
    job.output_type = std::is_same_v<T, int8_t> ? tessark::ScalarType::int8 : tessark::ScalarType::float32;
    job.npu_op_index = npuOpIndex;
    job.tensors = std::move(tensors);
    // The input type In picks which array list is filled; the other one stays empty.
    if constexpr (std::is_same_v<In, int8_t>) {
      job.int8_arrays = std::move(arrays);
    } else {
      job.float_arrays = std::move(arrays);
    }
    // The first element is a queue, so this may block while it is full.
    mElements.front()->chain(job);
    return Future<T>(std::move(future));
  } catch (...) {
    // Not queued (a queue's push gives its strong guarantee): the job leaves no entry.
    mManager->withdrawJob(jobId, StatusCode::BadAlloc);
    throw;
  }
}

// Only these three (output, input) type pairs are instantiated. They match the extern declarations
// in the header.
template Future<float> AsyncPipeline::submit<float, float>(std::vector<NDArray<float>>&&,
                                                           std::vector<tessark::Tensor>&&, MemoryFormat, bool, int,
                                                           StatusCode&);
template Future<float> AsyncPipeline::submit<float, int8_t>(std::vector<NDArray<int8_t>>&&,
                                                            std::vector<tessark::Tensor>&&, MemoryFormat, bool, int,
                                                            StatusCode&);
template Future<int8_t> AsyncPipeline::submit<int8_t, int8_t>(std::vector<NDArray<int8_t>>&&,
                                                              std::vector<tessark::Tensor>&&, MemoryFormat, bool,
                                                              int, StatusCode&);

}  // namespace norvalis
