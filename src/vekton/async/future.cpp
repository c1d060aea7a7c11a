/*
 * Future<T> is a move-only handle to one asynchronous job: it holds a FutureImpl with the job id
 * and a shared AsyncInferJobManager, plus a flag saying whether the job is still to be collected.
 * The waits and collection go through FutureImpl to the manager. get turns the job's tensors into
 * NDArrays with moveToNDArray.
 */
#include "vekton/async/future.h"

#include <spdlog/spdlog.h>

#include <type_traits>

#include "vekton/core/api_edge.h"
#include "vekton/core/thread_start.h"

namespace norvalis {

template <typename T>
Future<T>::Future() = default;

// mValid is set only when an impl is given, so a Future built from null behaves as one already
// collected.
template <typename T>
Future<T>::Future(std::unique_ptr<FutureImpl<T>> impl) : mImpl(std::move(impl)), mValid(mImpl != nullptr) {}

template <typename T>
Future<T>::Future(Future&& other) noexcept : mImpl(std::move(other.mImpl)), mValid(other.mValid) {
  // The source loses its flag, so only the destination can collect the job or warn on destruction.
  other.mValid = false;
}

template <typename T>
Future<T>& Future<T>::operator=(Future&& other) noexcept {
  if (this != &other) {
    mImpl = std::move(other.mImpl);
    mValid = other.mValid;
    other.mValid = false;
  }
  return *this;
}

template <typename T>
Future<T>::~Future() {
  // A future never collected is collected here with the result time-out, its outputs and status
  // discarded. This takes the job's done future, and on success its outputs, out of the manager.
  if (mValid) {
    VEKTON_QUIETLY(SPDLOG_WARN("Future is being destroyed before its output is retrieved."));
    StatusCode ignored = StatusCode::OK;
    callAtEdge("Future::~Future", ignored, std::vector<NDArray<T>>(),
               [&] { return mImpl->get(gJobResultTimeoutMs.load(), ignored); });
  }
}

template <typename T>
bool Future<T>::waitFor(long timeoutMs) {
  if (!mValid) {
    VEKTON_QUIETLY(SPDLOG_WARN("`Future::waitFor` was called with an invalid future."));
    return false;
  }
  StatusCode ignored = StatusCode::OK;
  return callAtEdge("Future::waitFor", ignored, false, [&] { return mImpl->waitFor(timeoutMs); });
}

template <typename T>
std::vector<NDArray<T>> Future<T>::get(StatusCode& status) {
  if (!mValid) {
    status = StatusCode::Future_NotValid;
    VEKTON_QUIETLY(SPDLOG_ERROR("`Future::get` was called with an invalid future."));
    return {};
  }
  // The flag is cleared before the call, so get works only once even when collection fails; a
  // second call gives Future_NotValid.
  mValid = false;
  return callAtEdge("Future::get", status, std::vector<NDArray<T>>(),
                    [&] { return mImpl->get(gJobResultTimeoutMs.load(), status); });
}

template <typename T>
bool FutureImpl<T>::waitFor(long timeoutMs) {
  // Without a manager there is nothing to wait on, so it returns false at once.
  return mManager ? mManager->waitFor(mJobId, timeoutMs) : false;
}

template <typename T>
std::vector<NDArray<T>> FutureImpl<T>::get(long timeoutMs, StatusCode& status) {
  if (!mManager) {
    status = StatusCode::Model_AsyncPipelineNotAlive;
    return {};
  }
  std::vector<tessark::Tensor> tensors;
  status = mManager->getOutput(mJobId, tensors, timeoutMs);
  if (status != StatusCode::OK) return {};
  std::vector<NDArray<T>> outputs(tensors.size());
  // A tensor of the wrong dtype becomes an empty NDArray in its place, while status stays OK.
  for (size_t i = 0; i < tensors.size(); ++i) outputs[i] = moveToNDArray<T>(tensors[i]);
  return outputs;
}

template <typename T>
Future<T> createFuture(int jobId, std::shared_ptr<AsyncInferJobManager> manager) {
  return Future<T>(std::make_unique<FutureImpl<T>>(jobId, std::move(manager)));
}

template <typename T>
NDArray<T> moveToNDArray(const tessark::Tensor& tensor) {
  // Only int8_t maps to int8; every other T, here float, expects float32.
  constexpr tessark::ScalarType wanted =
      std::is_same_v<T, int8_t> ? tessark::ScalarType::int8 : tessark::ScalarType::float32;
  if (tensor.dtype() != wanted) {
    SPDLOG_ERROR("Can't convert Tensor (dtype: {}) to NDArray.", static_cast<int>(tensor.dtype()));
    return NDArray<T>();
  }
  std::vector<int64_t> shape = tensor.shape();
  const tessark::Tensor dense = tensor.contiguous();
  // The first element of the contiguous form; for every tensor the pipeline hands in it
  // is the start of the storage block.
  return NDArray<T>(dense.storage(), static_cast<T*>(dense.data()), shape);
}

// float and int8_t are the only element types instantiated.
template class Future<float>;
template class Future<int8_t>;
template class FutureImpl<float>;
template class FutureImpl<int8_t>;
template Future<float> createFuture<float>(int, std::shared_ptr<AsyncInferJobManager>);
template Future<int8_t> createFuture<int8_t>(int, std::shared_ptr<AsyncInferJobManager>);
template NDArray<float> moveToNDArray<float>(const tessark::Tensor&);
template NDArray<int8_t> moveToNDArray<int8_t>(const tessark::Tensor&);

}  // namespace norvalis
