#pragma once

#include <cstdint>
#include <future>
#include <vector>

#include "tessark/tensor.h"
#include "vekton/layout/memory_format.h"
#include "vekton/status.h"
#include "vekton/types.h"

namespace norvalis {

// One asynchronous inference on its way through the pipeline. A job with a non-zero
// status is an error job: it carries only its id and status, and every element passes it
// on unchanged to the end of the chain. Moved, never copied.
struct InferJob {
  int job_id = 0;
  StatusCode status = StatusCode::OK;
  // Order of the caller's arrays; 127 until one is set.
  MemoryFormat memory_format = static_cast<MemoryFormat>(127);
  // The caller's inputs carried an explicit batch dimension (of 1).
  bool batched = false;
  // Element type of the outputs: float32 for Future<float>, int8 for Future<int8_t>.
  tessark::ScalarType output_type = tessark::ScalarType::undefined;
  int npu_op_index = -1;
  // The input tensors until input conversion, the output tensors after output conversion.
  std::vector<tessark::Tensor> tensors;
  // One single-buffer list per op input (output), in op order.
  std::vector<std::vector<Buffer>> input_buffers;
  std::vector<std::vector<Buffer>> output_buffers;
  // The result of the job's NPU task: true when it ran.
  std::future<bool> npu_completion;
  // The caller's arrays, sharing their storage until the inputs are converted.
  std::vector<NDArray<float>> float_arrays;
  std::vector<NDArray<int8_t>> int8_arrays;

  InferJob() = default;
  InferJob(InferJob&&) noexcept = default;
  InferJob& operator=(InferJob&&) noexcept = default;
  InferJob(const InferJob&) = delete;
  InferJob& operator=(const InferJob&) = delete;

  bool isError() const { return status != StatusCode::OK; }

  // An error job for `jobId`: only its id and status are set.
  static InferJob error(int jobId, StatusCode status) {
    InferJob job;
    job.job_id = jobId;
    job.status = status;
    return job;
  }
};

}  // namespace norvalis
