/*
 * Carries out the work stages of the pipeline and its delivery step. InputRepositionElement turns
 * input tensors into pool buffers, and NPUOpElement submits one NPU task per job and attaches its
 * completion. OutputRepositionElement waits on that completion, frees the input buffers and turns
 * the output buffers into tensors. LastElement reports the outputs or the error status to the job
 * manager. Each stage builds a fresh successor job and moves buffers into it only on success. Any
 * failure turns the successor into an error job that later stages pass on, and reclaimJobBuffers
 * returns leftover buffers after the task has ended.
 */
#include "vekton/async/pipeline/processing_elements.h"

#include <spdlog/spdlog.h>

#include <future>
#include <utility>

#include "vekton/accelerator/buffer_allocation.h"
#include "vekton/core/thread_start.h"
#include "vekton/layout/buffer_tensor_conversion.h"

namespace norvalis {

namespace {

// OK when the task ran; BadAlloc when a runtime thread could not go on with it;
// Model_AsyncPipelineNotAlive for a failed, refused or abandoned task. The completion is
// consumed.
StatusCode awaitCompletion(std::future<bool>& completion) noexcept {
  // The same status is passed for both failure cases, so callers cannot tell a failed task from an
  // abandoned one.
  constexpr StatusCode kNotAlive = StatusCode::Model_AsyncPipelineNotAlive;
  return awaitTaskResult(completion, kNotAlive, kNotAlive);
}

// Returns the job's buffers when the enclosing call ends, whatever way it ends: a job
// handed on successfully holds none by then.
class ReclaimOnExit {
 public:
  // Holds references, so the job must outlive the guard. Declared after the job, it is destroyed
  // first.
  ReclaimOnExit(InferJob& job, MemoryPool& pool) : mJob(job), mPool(pool) {}
  // reclaimJobBuffers is noexcept, so this can run safely during stack unwinding.
  ~ReclaimOnExit() { reclaimJobBuffers(mJob, mPool); }
  ReclaimOnExit(const ReclaimOnExit&) = delete;
  ReclaimOnExit& operator=(const ReclaimOnExit&) = delete;

 private:
  InferJob& mJob;
  MemoryPool& mPool;
};

// A job that continues `job` with the given buffers or tensors filled in by the caller.
InferJob successor(const InferJob& job) {
  // status stays OK, and tensors, buffers, completion and arrays start empty for the caller to
  // fill.
  InferJob out;
  out.job_id = job.job_id;
  out.memory_format = job.memory_format;
  out.batched = job.batched;
  out.output_type = job.output_type;
  out.npu_op_index = job.npu_op_index;
  return out;
}

// Both negative indices and indices at or past the end are rejected. With three ops, index 3 logs
// and gives null, which callers turn into InternalError.
const NPUOpDesc* opAt(const std::vector<NPUOpDesc>& ops, int index) {
  if (index < 0 || static_cast<size_t>(index) >= ops.size()) {
    SPDLOG_ERROR("NPU op index {} is out of range (the model has {} NPU ops).", index, ops.size());
    return nullptr;
  }
  return &ops[static_cast<size_t>(index)];
}

}  // namespace

void reclaimJobBuffers(InferJob& job, MemoryPool& pool) noexcept {
  try {
    // Waits for the NPU task first so its buffers are not freed while in use. A consumed future is
    // no longer valid, so a later call does not wait again.
    if (job.npu_completion.valid()) awaitCompletion(job.npu_completion);
    pool.freeHostMemory(job.input_buffers);
    pool.freeHostMemory(job.output_buffers);
  } catch (...) {
    VEKTON_QUIETLY(SPDLOG_ERROR("Failed to return the buffers of job_id {} to the pool.", job.job_id));
  }
}

// ---------------------------------------------------------------------------------
// Input conversion

bool InputRepositionElement::check() {
  // Confirms the type that the static_cast in chain relies on.
  if (next() == nullptr || dynamic_cast<NPUOpElement*>(next()) == nullptr) {
    SPDLOG_ERROR("Next element of input reposition element must be NPUOpElement type. But it is not.");
    return false;
  }
  return true;
}

void InputRepositionElement::chain(InferJob& job) {
  if (job.isError()) {
    next()->chain(job);
    return;
  }
  auto& npu = static_cast<NPUOpElement&>(*next());
  MemoryPool& pool = npu.pool();
  InferJob out = successor(job);
  // Also covers the case where the next element throws or does not take out.
  ReclaimOnExit reclaim(out, pool);

  StatusCode status = StatusCode::OK;
  try {
    const NPUOpDesc* op = opAt(npu.ops(), job.npu_op_index);
    if (op == nullptr) {
      status = StatusCode::InternalError;
    } else if (job.tensors.size() != op->mInputReposInfos.size() ||
               op->mInputNames.size() < op->mInputReposInfos.size()) {
      SPDLOG_ERROR("Job_id {} carries {} input tensors, but the NPU op has {} inputs.", job.job_id,
                   job.tensors.size(), op->mInputReposInfos.size());
      status = StatusCode::InternalError;
    } else {
      out.input_buffers = acquireBufferss(pool, *op, {}, true, status);
      // One item with no sequence extents. Local: a constant at namespace scope would be
      // destroyed at exit while this thread may still run.
      const std::vector<int> unit{1, 1, 1};
      // Stops at the first buffer whose conversion fails.
      for (size_t i = 0; status == StatusCode::OK && i < out.input_buffers.size(); ++i) {
        status = tensorToBuffers(out.input_buffers[i], job.tensors[i], op->mInputNames[i], op->mInputReposInfos[i],
                                 job.memory_format, unit);
      }
    }
  } catch (const std::exception& e) {
    // Caught here so the job becomes an error job rather than the exception reaching the queue
    // thread.
    status = threadFailureStatus(e);
    VEKTON_QUIETLY(SPDLOG_ERROR("Input conversion of job_id {} failed: {}", job.job_id, e.what()));
  }
  if (status != StatusCode::OK) {
    // Needed before the assignment: overwriting out with the error job would drop its buffers
    // without returning them to the pool.
    reclaimJobBuffers(out, pool);
    out = InferJob::error(job.job_id, status);
  }
  next()->chain(out);
}

// ---------------------------------------------------------------------------------
// NPU submission

NPUOpElement::NPUOpElement(std::string name, const std::vector<NPUOpDesc>& ops, NPUTaskQueue* queue,
                           MemoryPool* pool, CoreMode coreMode, std::vector<CoreId> targetCores,
                           TaskSubmitter submit)
    : PipelineElement(std::move(name)),
      mOps(&ops),
      mQueue(queue),
      mPool(pool),
      mCoreMode(coreMode),
      mTargetCores(std::move(targetCores)),
      mSubmit(std::move(submit)) {}

void NPUOpElement::chain(InferJob& job) {
  if (job.isError()) {
    next()->chain(job);
    return;
  }
  InferJob out = successor(job);
  // Whatever the next element does not take (a closed queue) goes back once the task ends.
  ReclaimOnExit reclaim(out, *mPool);

  StatusCode status = StatusCode::OK;
  try {
    // Submission fills out with the output buffers and the completion, and with the input buffers
    // once the push succeeds.
    status = submit(job, out);
  } catch (const std::exception& e) {
    status = threadFailureStatus(e);
    VEKTON_QUIETLY(SPDLOG_ERROR("NPU submission of job_id {} failed: {}", job.job_id, e.what()));
  }
  if (status != StatusCode::OK) {
    // Both jobs are reclaimed because a failed submission leaves the input buffers in job and any
    // output buffers in out.
    reclaimJobBuffers(job, *mPool);
    reclaimJobBuffers(out, *mPool);
    out = InferJob::error(job.job_id, status);
  }
  next()->chain(out);
}

StatusCode NPUOpElement::submit(InferJob& job, InferJob& out) {
  const NPUOpDesc* op = opAt(*mOps, job.npu_op_index);
  if (op == nullptr) return StatusCode::InternalError;
  StatusCode status = StatusCode::OK;
  out.output_buffers = acquireBufferss(*mPool, *op, {}, false, status);
  if (status != StatusCode::OK) return status;

  NPUTask task;
  // The task gets its own copies of the buffer lists. The jobs keep theirs so the buffers can
  // still go back to the pool.
  task.inputs = job.input_buffers;
  task.outputs = out.output_buffers;
  task.npu_op_idx = job.npu_op_index;
  task.num_steps = 1;
  task.seq_len_info = SeqLenInfo{{}, {}, {}, 127};
  task.core_mode = mCoreMode;
  task.target_cores = mTargetCores;
  // Declared after the task: when the hand-over throws, the future goes first, so that the
  // task's promise is dropped with nobody waiting on it (a broken promise would need memory).
  std::future<bool> completion = task.result.get_future();

  bool pushed = false;
  if (mSubmit) {
    // The submitter takes the task by reference; on false the task is still here and is destroyed
    // on return.
    pushed = mSubmit(task);
  } else if (mQueue != nullptr) {
    pushed = mQueue->push(std::move(task));
  }
  if (!pushed) return StatusCode::Model_NotLaunched;  // the task is dropped unrun
  // The inputs move to out only after a successful push. Before that, failures leave them in job
  // for the reclaim in chain.
  out.npu_completion = std::move(completion);
  out.input_buffers = std::move(job.input_buffers);
  // Clearing the moved-from vector ensures a later reclaim of job frees nothing twice.
  job.input_buffers.clear();
  return StatusCode::OK;
}

// ---------------------------------------------------------------------------------
// Output conversion

bool OutputRepositionElement::check() {
  // The check goes two elements back because the element in between is the second queue.
  PipelineElement* npu = prev() != nullptr ? prev()->prev() : nullptr;
  if (npu == nullptr || dynamic_cast<NPUOpElement*>(npu) == nullptr) {
    SPDLOG_ERROR(
        "Previous element of previous element of output reposition element must be NPUOpElement type. But it is "
        "not.");
    return false;
  }
  return true;
}

void OutputRepositionElement::chain(InferJob& job) {
  if (job.isError()) {
    next()->chain(job);
    return;
  }
  auto& npu = static_cast<NPUOpElement&>(*prev()->prev());
  MemoryPool& pool = npu.pool();
  InferJob out = successor(job);
  // Later elements do not use the op index; this element still reads it from job.
  out.npu_op_index = -1;

  StatusCode status = StatusCode::OK;
  try {
    // A task that failed, or that the model's queue abandoned unrun: either way the NPU is
    // done with it.
    if (!job.npu_completion.valid()) {
      status = StatusCode::InternalError;
    } else if ((status = awaitCompletion(job.npu_completion)) == StatusCode::OK) {
      // Input buffers go back as soon as the NPU is done, before output conversion.
      pool.freeHostMemory(job.input_buffers);
      const NPUOpDesc* op = opAt(npu.ops(), job.npu_op_index);
      if (op == nullptr) {
        status = StatusCode::InternalError;
      } else {
        // Output tensors are made for a batch of one.
        out.tensors = op->createOutputTensors(1, job.output_type, job.memory_format, status);
        const size_t n = op->mOutputReposInfos.size();
        if (status == StatusCode::OK &&
            (out.tensors.size() != n || job.output_buffers.size() != n || op->mOutputNames.size() < n)) {
          SPDLOG_ERROR("Job_id {}: {} output tensors and {} output buffers for an NPU op with {} outputs.",
                       job.job_id, out.tensors.size(), job.output_buffers.size(), n);
          status = StatusCode::InternalError;
        }
        const std::vector<int> unit{1, 1, 1};  // one item, no sequence extents
        for (size_t i = 0; status == StatusCode::OK && i < n; ++i) {
          status = buffersToTensor(out.tensors[i], job.output_buffers[i], op->mOutputNames[i],
                                   op->mOutputReposInfos[i], job.memory_format, unit);
        }
      }
    }
  } catch (const std::exception& e) {
    status = threadFailureStatus(e);
    VEKTON_QUIETLY(SPDLOG_ERROR("Output conversion of job_id {} failed: {}", job.job_id, e.what()));
  }
  // job's output buffers are returned on every path; out holds only tensors, so it needs no guard.
  reclaimJobBuffers(job, pool);
  if (status != StatusCode::OK) out = InferJob::error(job.job_id, status);
  next()->chain(out);
}

// ---------------------------------------------------------------------------------
// Delivery

void LastElement::chain(InferJob& job) {
  if (job.isError()) {
    // Error jobs stop here and never reach output delivery.
    if (mManager->setError(job.job_id, job.status) != StatusCode::OK) {
      SPDLOG_ERROR("Failed to set error for job_id {}. Maybe AsyncModel was disposed prematurely.", job.job_id);
    }
    return;
  }
  // Unbatched callers get the leading dimension dropped: shape [1, 3, 224] becomes [3, 224].
  // Tensors of rank 0 or 1 are left as they are.
  if (!job.batched) {
    for (tessark::Tensor& t : job.tensors) {
      if (t.ndim() < 2) continue;
      const std::vector<int64_t> shape(t.shape().begin() + 1, t.shape().end());
      t = t.reshape(shape.data(), static_cast<int>(shape.size()));
    }
  }
  // The tensors are moved into the manager, which completes the job's future.
  if (mManager->setOutputs(job.job_id, std::move(job.tensors)) != StatusCode::OK) {
    SPDLOG_ERROR("Failed to set outputs for job_id {}. Maybe AsyncModel was disposed prematurely.", job.job_id);
  }
}

}  // namespace norvalis
