#pragma once

// The elements of the pipeline that do a job's work: input conversion and NPU submission
// on the first queue's thread, the wait for the NPU, output conversion and delivery on the
// second's. Every buffer a job draws from the pool goes back exactly once, and only after
// the job's NPU task has ended.

#include <functional>
#include <string>
#include <vector>

#include "vekton/accelerator/memory_pool.h"
#include "vekton/accelerator/npu_task.h"
#include "vekton/async/async_infer_job_manager.h"
#include "vekton/async/pipeline/pipeline_element.h"
#include "vekton/description/npu_op_desc.h"
#include "vekton/types.h"

namespace norvalis {

// Converts the job's input tensors into NPU buffers from the pool. Its next element must
// be the NPUOpElement, which holds the op list and the pool.
class InputRepositionElement : public PipelineElement {
 public:
  using PipelineElement::PipelineElement;
  void chain(InferJob& job) override;
  bool check() override;
};

// Puts one NPU task per job on the model's task queue and attaches its completion.
class NPUOpElement : public PipelineElement {
 public:
  // Appends the task to the model's queue and returns true; false leaves the task with the
  // caller (the queue no longer takes tasks).
  using TaskSubmitter = std::function<bool(NPUTask& task)>;

  // Pushes onto `queue` directly unless `submit` is given.
  NPUOpElement(std::string name, const std::vector<NPUOpDesc>& ops, NPUTaskQueue* queue, MemoryPool* pool,
               CoreMode coreMode, std::vector<CoreId> targetCores, TaskSubmitter submit = {});
  void chain(InferJob& job) override;

  const std::vector<NPUOpDesc>& ops() const { return *mOps; }
  MemoryPool& pool() const { return *mPool; }

 private:
  StatusCode submit(InferJob& job, InferJob& out);

  const std::vector<NPUOpDesc>* mOps;
  NPUTaskQueue* mQueue;
  MemoryPool* mPool;
  CoreMode mCoreMode;
  std::vector<CoreId> mTargetCores;
  TaskSubmitter mSubmit;
};

// Waits for the job's NPU task, gives its input buffers back and converts its output
// buffers into output tensors. The element two places back must be the NPUOpElement.
class OutputRepositionElement : public PipelineElement {
 public:
  using PipelineElement::PipelineElement;
  void chain(InferJob& job) override;
  bool check() override;
};

// Ends the chain: hands the outputs, or the job's failure, to the job manager.
class LastElement : public PipelineElement {
 public:
  LastElement(std::string name, AsyncInferJobManager* manager)
      : PipelineElement(std::move(name)), mManager(manager) {}
  void chain(InferJob& job) override;

 private:
  AsyncInferJobManager* mManager;
};

// Gives every buffer the job holds back to the pool, once the job's NPU task, if it has
// one, has ended. Safe to call again: nothing is returned twice.
void reclaimJobBuffers(InferJob& job, MemoryPool& pool) noexcept;

}  // namespace norvalis
