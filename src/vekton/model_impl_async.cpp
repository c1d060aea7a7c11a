// Asynchronous pipeline of a launched model and the inferAsync family.

#include <spdlog/spdlog.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>

#include "vekton/async/pipeline/async_pipeline.h"
#include "vekton/model_impl.h"

namespace norvalis {

namespace {

// Renders shapes for log messages; e.g. {{1,224,224,3},{10}} gives "[(1, 224, 224, 3), (10)]", and
// an empty list gives "[]".
std::string shapesText(const std::vector<std::vector<int64_t>>& shapes) {
  std::string text = "[";
  for (size_t i = 0; i < shapes.size(); ++i) {
    if (i > 0) text += ", ";
    text += "(";
    for (size_t d = 0; d < shapes[i].size(); ++d) {
      if (d > 0) text += ", ";
      text += std::to_string(shapes[i][d]);
    }
    text += ")";
  }
  return text + "]";
}

// Only a 4-dimensional shape carries a batch in its first dimension; any other rank counts as
// batch 1, so (2, 8, 8, 3) gives 2 and (8, 8, 3) gives 1.
int64_t batchOf(const std::vector<int64_t>& shape) { return shape.size() == 4 ? shape[0] : 1; }

// The first variant whose input shapes take `shapes`, the batch left out; -1 and
// Model_ShapeMismatched otherwise.
int matchVariant(const std::vector<ModelDesc>& descs, const std::vector<std::vector<int64_t>>& shapes,
                 MemoryFormat format, StatusCode& status) {
  // Preset so every early return below reports a mismatch; only a found variant overwrites it with
  // OK.
  status = StatusCode::Model_ShapeMismatched;
  if (shapes.empty()) {
    SPDLOG_ERROR("Input shape {} (empty input shape) is invalid.", shapesText(shapes));
    return -1;
  }
  // Every input must agree with the first on batch; e.g. shapes (2,8,8,3) and (8,8,3) give 2 and 1
  // and are refused before any variant is tried.
  for (size_t i = 1; i < shapes.size(); ++i) {
    if (batchOf(shapes[i]) != batchOf(shapes[0])) {
      SPDLOG_ERROR("Batch size is not the same for {}th input tensor.", i);
      return -1;
    }
  }
  // Variants are tried in description order and the first match wins, so when two variants accept
  // the same shapes the earlier one is chosen.
  for (size_t v = 0; v < descs.size(); ++v) {
    if (descs[v].doesInputShapeMatch(shapes, format)) {
      status = StatusCode::OK;
      return static_cast<int>(v);
    }
  }
  SPDLOG_ERROR("Input shape {} is invalid.", shapesText(shapes));
  return -1;
}

// Views of the user's arrays, shaped for the variant's source input shapes: a 3-dimensional
// array gains a leading 1 for a 4-dimensional source, a leading 1 is dropped for a
// 3-dimensional one.
template <typename In>
std::vector<tessark::Tensor> wrapInputs(const std::vector<NDArray<In>>& inputs, const ModelDesc& desc) {
  // Only int8_t is told apart: any other In is tagged float32.
  constexpr auto type = std::is_same_v<In, int8_t> ? tessark::ScalarType::int8 : tessark::ScalarType::float32;
  std::vector<tessark::Tensor> tensors;
  tensors.reserve(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::vector<int64_t> shape = inputs[i].shape();
    // An input beyond the description's source shapes keeps its own rank as the source rank, so
    // neither adjustment below applies to it.
    const size_t sourceRank = i < desc.mSrcInputShapes.size() ? desc.mSrcInputShapes[i].size() : shape.size();
    // E.g. input (224, 224, 3) for a rank-4 source becomes (1, 224, 224, 3); input (1, 224, 224,
    // 3) for a rank-3 source becomes (224, 224, 3), while (2, 224, 224, 3) is left as it is.
    if (shape.size() == 3 && sourceRank == 4) {
      shape.insert(shape.begin(), 1);
    } else if (shape.size() == 4 && sourceRank == 3 && shape[0] == 1) {
      shape.erase(shape.begin());
    }
    tensors.emplace_back(static_cast<void*>(inputs[i].data()), shape.data(), static_cast<int>(shape.size()),
                         tessark::TensorOptions(type));
  }
  return tensors;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Pipeline life

StatusCode ModelImpl::startAsyncPipeline() {
  // A disabled pipeline is not a launch error; submitAsync later reports
  // Model_AsyncPipelineNotAlive instead.
  if (!mConfig.getAsyncPipelineEnabled()) return StatusCode::OK;
  // Exclusive, so no submitter or stopper holds the pipeline while it is replaced.
  std::unique_lock<std::shared_mutex> lock(mAsyncPipelineMutex);
  mAsyncPipeline.reset();  // left from an earlier launch, stopped by its dispose
  // Tasks go in under the queue lock, so a dispose cannot take the queue away mid-push.
  auto submit = [this](NPUTask& task) {
    // submit reports whether the queue accepted the task; the lambda always returns OK, so
    // withTaskQueue's status says nothing about the push.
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
  // A null pipeline means creation failed, and the status that create set is passed on.
  if (mAsyncPipeline == nullptr) return status;
  // One queue slot per target core; e.g. three target cores give a capacity of 3.
  mAsyncPipeline->setQueueCapacity(mTargetCores.size());
  return StatusCode::OK;
}

void ModelImpl::stopAsyncPipeline() {
  // Shared: a caller blocked on a full first queue holds the pipeline too, and only the
  // stop wakes it.
  std::shared_lock<std::shared_mutex> lock(mAsyncPipelineMutex);
  // Several shared holders can reach this point together; this mutex makes their stop calls run
  // one at a time.
  std::lock_guard<std::mutex> stopLock(mAsyncStopMutex);
  if (mAsyncPipeline != nullptr) mAsyncPipeline->stop();
}

void ModelImpl::destroyAsyncPipeline() {
  // Stopping first, under the shared lock, wakes blocked submitters so they drop their shared
  // locks; taking the exclusive lock first would wait on them.
  stopAsyncPipeline();
  std::unique_lock<std::shared_mutex> lock(mAsyncPipelineMutex);
  mAsyncPipeline.reset();
}

// ---------------------------------------------------------------------------------
// inferAsync

Future<float> ModelImpl::inferAsync(const std::vector<NDArray<float>>& inputs, MemoryFormat format,
                                    StatusCode& status) {
  // Float inputs give float futures; int8 inputs choose their output type through T below.
  return submitAsync<float, float>(inputs, format, status);
}

template <typename T>
Future<T> ModelImpl::inferAsync(const std::vector<NDArray<int8_t>>& inputs, MemoryFormat format,
                                StatusCode& status) {
  return submitAsync<T, int8_t>(inputs, format, status);
}

// Explicit instantiations for int8 and float results, so callers in other files can link against
// the int8-input form defined here.
template Future<int8_t> ModelImpl::inferAsync<int8_t>(const std::vector<NDArray<int8_t>>&, MemoryFormat,
                                                      StatusCode&);
template Future<float> ModelImpl::inferAsync<float>(const std::vector<NDArray<int8_t>>&, MemoryFormat, StatusCode&);

template <typename T, typename In>
Future<T> ModelImpl::submitAsync(const std::vector<NDArray<In>>& inputs, MemoryFormat format, StatusCode& status) {
  // Checked before the pipeline lock, so an unlaunched model returns without touching the
  // pipeline.
  if (!isLaunched()) {
    status = StatusCode::Model_NotLaunched;
    return Future<T>();
  }
  // Held until return, so startAsyncPipeline or destroyAsyncPipeline cannot reset the pipeline
  // while this job is being handed to it.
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
  // matchVariant sets status to OK or Model_ShapeMismatched, so the early return below passes its
  // verdict on.
  const int variant = matchVariant(mModelDescs, shapes, format, status);
  if (variant < 0) return Future<T>();
  const ModelDesc& desc = mModelDescs[static_cast<size_t>(variant)];
  // Only a variant run by a single NPU op, with at least one op description, can be run
  // asynchronously.
  if (!desc.mIsSingleNPUOp || desc.mOpDescs.empty()) {
    SPDLOG_ERROR("Currently asynchronous inference is not supported for a model with CPU-offload.");
    status = StatusCode::NotImplemented;
    return Future<T>();
  }
  // Rank is read from the first input only; matchVariant already made all batches equal, so
  // checking shapes.front()[0] covers every input.
  const bool batched = shapes.front().size() == 4;
  if (batched && shapes.front()[0] != 1) {
    SPDLOG_ERROR("Batched inference is not supported for inferAsync");
    status = StatusCode::NotImplemented;
    return Future<T>();
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    // An empty array may lack storage, but a non-empty one without data is refused.
    if (inputs[i].data() == nullptr && inputs[i].size() > 0) {
      SPDLOG_ERROR("Input {} has no data.", i);
      status = StatusCode::Model_ShapeMismatched;
      return Future<T>();
    }
  }

  std::vector<tessark::Tensor> tensors = wrapInputs(inputs, desc);
  // The copies share an owned input's storage until the job's NPU task is submitted.
  std::vector<NDArray<In>> arrays = inputs;
  // A stopped pipeline refuses the job with 56 and logs that once.
  const int npuOpIndex = desc.mOpDescs.front().mBundleIndex;
  // Chosen at compile time: float inputs use the pipeline's inferAsync, int8 inputs its submit
  // templated on output and input types, so only one call is instantiated for each In.
  if constexpr (std::is_same_v<In, float>) {
    return mAsyncPipeline->inferAsync(std::move(arrays), std::move(tensors), format, batched, npuOpIndex, status);
  } else {
    return mAsyncPipeline->submit<T, In>(std::move(arrays), std::move(tensors), format, batched, npuOpIndex, status);
  }
}

}  // namespace norvalis
