// Asynchronous pipeline of a launched model and the inferAsync family.

#include <spdlog/spdlog.h>

#include <mutex>
#include <shared_mutex>
#include <type_traits>

#include "vekton/async/pipeline/async_pipeline.h"
#include "vekton/model/model_impl.h"

namespace norvalis {

// ---------------------------------------------------------------------------------
// Pipeline life

StatusCode ModelImpl::startAsyncPipeline() {
  if (!mConfig.getAsyncPipelineEnabled()) return StatusCode::OK;
  std::unique_lock<std::shared_mutex> lock(mAsyncPipelineMutex);
  mAsyncPipeline.reset();  // left from an earlier launch, stopped by its dispose
  // Tasks go in under the queue lock, so a dispose cannot take the queue away mid-push.
  auto submit = [this](NPUTask& task) {
    bool pushed = false;
    withTaskQueue([&](NPUTaskQueue& queue) {
      pushed = queue.push(std::move(task));
      return StatusCode::OK;
    });
    return pushed;
  };
  StatusCode status = StatusCode::OK;
  mAsyncPipeline = AsyncPipeline::create(mNPUOpDescs, mTaskQueue, &mMemoryPool, mConfig.getCoreMode(), mTargetCores,
                                         status, submit);
  if (mAsyncPipeline == nullptr) return status;
  mAsyncPipeline->setQueueCapacity(mTargetCores.size());
  return StatusCode::OK;
}

void ModelImpl::stopAsyncPipeline() {
  // Shared: a caller blocked on a full first queue holds the pipeline too, and only the
  // stop wakes it.
  std::shared_lock<std::shared_mutex> lock(mAsyncPipelineMutex);
  std::lock_guard<std::mutex> stopLock(mAsyncStopMutex);
  if (mAsyncPipeline != nullptr) mAsyncPipeline->stop();
}

void ModelImpl::destroyAsyncPipeline() {
  stopAsyncPipeline();
  std::unique_lock<std::shared_mutex> lock(mAsyncPipelineMutex);
  mAsyncPipeline.reset();
}

// ---------------------------------------------------------------------------------
// inferAsync

Future<float> ModelImpl::inferAsync(const std::vector<NDArray<float>>& inputs, MemoryFormat format,
                                    StatusCode& status) {
  return submitAsync<float, float>(inputs, format, status);
}

template <typename T>
Future<T> ModelImpl::inferAsync(const std::vector<NDArray<int8_t>>& inputs, MemoryFormat format,
                                StatusCode& status) {
  return submitAsync<T, int8_t>(inputs, format, status);
}

template Future<int8_t> ModelImpl::inferAsync<int8_t>(const std::vector<NDArray<int8_t>>&, MemoryFormat,
                                                      StatusCode&);
template Future<float> ModelImpl::inferAsync<float>(const std::vector<NDArray<int8_t>>&, MemoryFormat, StatusCode&);

template <typename T, typename In>
Future<T> ModelImpl::submitAsync(const std::vector<NDArray<In>>& inputs, MemoryFormat format, StatusCode& status) {
  const auto launch = useLaunch();
  if (!launch.owns_lock()) {
    status = StatusCode::Model_NotLaunched;
    return Future<T>();
  }
  Future<T> future = submitToPipeline<T>(inputs, format, status);
  // A dispose that began meanwhile stopped the pipeline: the model is no longer launched.
  if (status == StatusCode::Model_AsyncPipelineNotAlive && !isLaunched()) status = StatusCode::Model_NotLaunched;
  return future;
}

template <typename T, typename In>
Future<T> ModelImpl::submitToPipeline(const std::vector<NDArray<In>>& inputs, MemoryFormat format,
                                      StatusCode& status) {
  std::shared_lock<std::shared_mutex> lock(mAsyncPipelineMutex);
  if (mAsyncPipeline == nullptr) {
    SPDLOG_ERROR(
        "Async pipeline is not enabled. To use `Model::inferAsync` family, including `Model::inferAsyncCHW`, "
        "`Model::inferAsyncToFloat` and `Model::inferAsyncCHWToFloat`, please ensure that the async pipeline is set "
        "to be enabled in the `ModelConfig` object. For example, create a `ModelConfig` instance named `config`, call "
        "`config.setAsyncPipelineEnabled(true)`, and create the model using `Model::create(kvf_path, config, sc)`.");
    status = StatusCode::Model_AsyncPipelineNotAlive;
    return Future<T>();
  }

  std::vector<std::vector<int64_t>> shapes;
  shapes.reserve(inputs.size());
  for (const auto& input : inputs) shapes.push_back(input.shape());
  const int variant = checkInputShapesAndfindMatchingVariantIndex(shapes, format, status);
  if (variant < 0) return Future<T>();
  const ModelDesc& desc = mModelDescs[static_cast<size_t>(variant)];
  if (!desc.mIsSingleNPUOp || desc.mOpDescs.empty()) {
    SPDLOG_ERROR("Currently asynchronous inference is not supported for a model with CPU-offload.");
    status = StatusCode::NotImplemented;
    return Future<T>();
  }
  const bool batched = shapes.front().size() == 4;
  if (batched && shapes.front()[0] != 1) {
    SPDLOG_ERROR("Batched inference is not supported for inferAsync");
    status = StatusCode::NotImplemented;
    return Future<T>();
  }
  std::vector<tessark::Tensor> tensors;
  if ((status = buildInputTensors(inputs, variant, tensors)) != StatusCode::OK) return Future<T>();
  // The copies share an owned input's storage until the job's NPU task is submitted.
  std::vector<NDArray<In>> arrays = inputs;
  // A stopped pipeline refuses the job with 56 and logs that once.
  const int npuOpIndex = desc.mOpDescs.front().mBundleIndex;
  if constexpr (std::is_same_v<In, float>) {
    return mAsyncPipeline->inferAsync(std::move(arrays), std::move(tensors), format, batched, npuOpIndex, status);
  } else {
    return mAsyncPipeline->submit<T, In>(std::move(arrays), std::move(tensors), format, batched, npuOpIndex, status);
  }
}

}  // namespace norvalis
