#pragma once

#include <memory>
#include <vector>

#include "tessark/tensor.h"
#include "vekton/async/async_infer_job_manager.h"
#include "vekton/future.h"

namespace norvalis {

// Names one job of a job manager. The manager is shared, so a future that outlives its
// model's pipeline still finds it (closed: running jobs report 56).
template <typename T>
class FutureImpl {
 public:
  FutureImpl(int jobId, std::shared_ptr<AsyncInferJobManager> manager)
      : mJobId(jobId), mManager(std::move(manager)) {}

  bool waitFor(long timeoutMs);
  std::vector<NDArray<T>> get(long timeoutMs, StatusCode& status);

  int jobId() const { return mJobId; }

 private:
  int mJobId;
  std::shared_ptr<AsyncInferJobManager> mManager;
};

// A valid future for the job.
template <typename T>
Future<T> createFuture(int jobId, std::shared_ptr<AsyncInferJobManager> manager);

// An NDArray over the tensor's contiguous form, sharing its storage (no element copy for
// a contiguous tensor). A tensor of another element type logs and gives an empty array.
template <typename T>
NDArray<T> moveToNDArray(const tessark::Tensor& tensor);

extern template class FutureImpl<float>;
extern template class FutureImpl<int8_t>;

}  // namespace norvalis
