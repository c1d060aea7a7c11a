#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "tessark/tensor.h"
#include "vekton/async/async_infer_job_manager.h"
#include "vekton/async/pipeline/infer_job.h"
#include "vekton/async/pipeline/pipeline_element.h"
#include "vekton/async/pipeline/processing_elements.h"
#include "vekton/future.h"
#include "vekton/layout/memory_format.h"

namespace norvalis {

class QueueElement;

// A model's asynchronous pipeline: the job manager and a fixed chain of elements that
// every job passes. The manager is shared with the futures, so they can outlive the
// pipeline; it is closed by stop and at the latest when the pipeline goes.
class AsyncPipeline {
 public:
  // The model's pipeline: "queue_elem_0", "input_repos_elem", "npu_op_elem",
  // "queue_elem_1", "output_repos_elem" and "last_elem", both queue threads running. `ops`
  // and `pool` must outlive the pipeline. NPU tasks go through `submit` when it is given,
  // else straight onto `queue`. Null with Model_AsyncPipelineCheckFailed when the chain
  // does not check, and with BadAlloc (after an error line) when a queue thread cannot be
  // started; no thread of the pipeline runs then.
  static std::unique_ptr<AsyncPipeline> create(const std::vector<NPUOpDesc>& ops, NPUTaskQueue* queue,
                                               MemoryPool* pool, CoreMode coreMode,
                                               const std::vector<CoreId>& targetCores, StatusCode& status,
                                               NPUOpElement::TaskSubmitter submit = {});

  // Links `elements` in order and checks them. A failed check logs "Check for
  // AsyncPipeline failed.", sets Model_AsyncPipelineCheckFailed and gives null (its queue
  // threads stopped). Every queue element's failures go to the manager as error statuses.
  static std::unique_ptr<AsyncPipeline> assemble(std::shared_ptr<AsyncInferJobManager> manager,
                                                 std::vector<std::unique_ptr<PipelineElement>> elements,
                                                 StatusCode& status);

  // Stops the pipeline when that has not been done, then deletes the elements in chain
  // order.
  ~AsyncPipeline();
  AsyncPipeline(const AsyncPipeline&) = delete;
  AsyncPipeline& operator=(const AsyncPipeline&) = delete;

  // Starts one job over float inputs with float outputs; returns at once (blocks only
  // while the first queue is full).
  Future<float> inferAsync(std::vector<NDArray<float>>&& arrays, std::vector<tessark::Tensor>&& tensors,
                           MemoryFormat format, bool batched, int npuOpIndex, StatusCode& status);

  // The steps of inferAsync for inputs of element type In and a Future<T>: creates the
  // job, queues it on the first element and returns its future; a closed manager gives its
  // status, logs once and returns an invalid future.
  template <typename T, typename In>
  Future<T> submit(std::vector<NDArray<In>>&& arrays, std::vector<tessark::Tensor>&& tensors, MemoryFormat format,
                   bool batched, int npuOpIndex, StatusCode& status);

  // True when every element's check passes.
  bool check() const;
  // Sets the capacity of every queue element.
  void setQueueCapacity(size_t capacity);
  // Closes the job manager (unfinished jobs complete with 56), then stops every queue
  // element in chain order; returns once their threads have drained and ended.
  void stop();

  size_t size() const { return mElements.size(); }
  PipelineElement* element(size_t i) const { return mElements[i].get(); }
  const std::shared_ptr<AsyncInferJobManager>& jobManager() const { return mManager; }

 private:
  AsyncPipeline(std::shared_ptr<AsyncInferJobManager> manager, std::vector<std::unique_ptr<PipelineElement>> elements)
      : mManager(std::move(manager)), mElements(std::move(elements)) {}

  template <typename F>
  void forEachQueue(F f) const;

  std::shared_ptr<AsyncInferJobManager> mManager;
  std::vector<std::unique_ptr<PipelineElement>> mElements;
};

extern template Future<float> AsyncPipeline::submit<float, float>(std::vector<NDArray<float>>&&,
                                                                  std::vector<tessark::Tensor>&&, MemoryFormat,
                                                                  bool, int, StatusCode&);
extern template Future<float> AsyncPipeline::submit<float, int8_t>(std::vector<NDArray<int8_t>>&&,
                                                                   std::vector<tessark::Tensor>&&, MemoryFormat,
                                                                   bool, int, StatusCode&);
extern template Future<int8_t> AsyncPipeline::submit<int8_t, int8_t>(std::vector<NDArray<int8_t>>&&,
                                                                     std::vector<tessark::Tensor>&&, MemoryFormat,
                                                                     bool, int, StatusCode&);

}  // namespace norvalis
