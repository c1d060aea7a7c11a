// The public Model: a handle over one ModelImpl whose calls forward to it.

#include "vekton/model.h"

#include "vekton/accelerator.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/model/model_facade.h"

namespace norvalis {

namespace {

// A default-made or moved-from model holds no implementation: its calls answer as inference
// does, with Model_NotLaunched (model_facade.h), or with an empty value.

template <typename T>
const T& emptyOf() {
  // A function-local static is built once, on first use, and lives until the program ends. That is
  // why callers can hold the returned reference; each T gets its own instance.
  static const T empty{};
  return empty;
}

// Variant 0's entry of a per-variant list; empty when there is none.
template <typename T>
const T& firstOf(const std::vector<T>& list) {
  // The result refers into `list` when the list is not empty, so it stays valid only as long as
  // that vector is unchanged.
  return list.empty() ? emptyOf<T>() : list.front();
}

}  // namespace

// A default-made model has a null mImpl, so every call takes its no-implementation answer.
Model::Model() = default;
Model::Model(std::unique_ptr<ModelImpl> impl) : mImpl(std::move(impl)) {}
Model::~Model() = default;
// Moving a unique_ptr leaves `other` with a null mImpl, which is the moved-from state described
// above.
Model::Model(Model&& other) noexcept = default;
// The source's implementation is taken over before the previous one is destroyed.
Model& Model::operator=(Model&& other) noexcept = default;

std::unique_ptr<Model> Model::create(const std::string& path, const ModelConfig& config, StatusCode& status) {
  // Any exception thrown while loading ends at the edge and yields a null model.
  return callAtEdge("Model::create", status, std::unique_ptr<Model>(), [&] {
    const ModelConfig copy = config;
    // ModelImpl::create receives the local copy `copy`, not the caller's config object.
    std::unique_ptr<ModelImpl> impl = ModelImpl::create(path, copy, status);
    // When status is not OK, any implementation that was made is destroyed here with `impl`, and
    // the caller gets null.
    if (status != StatusCode::OK) return std::unique_ptr<Model>();
    return std::unique_ptr<Model>(new Model(std::move(impl)));
  });
}

std::unique_ptr<Model> Model::create(const std::string& path, StatusCode& status) {
  // The default configuration lists the chip's cores: made at the edge as well.
  return callAtEdge("Model::create", status, std::unique_ptr<Model>(),
                    [&] { return create(path, ModelConfig(), status); });
}

StatusCode Model::launch(Accelerator& accelerator) {
  // accelerator.getImpl() is evaluated inside the lambda, so it runs only when this model holds an
  // implementation.
  return forwardCall("Model::launch", mImpl.get(), [&](ModelImpl& m) { return m.launch(accelerator.getImpl()); });
}

StatusCode Model::dispose() {
  return forwardCall("Model::dispose", mImpl.get(), [](ModelImpl& m) { return m.dispose(); });
}

int Model::getNumModelVariants() const { return mImpl ? mImpl->getNumModelVariants() : 0; }

// Without an implementation, status becomes Model_NotLaunched and the result is null. ModelImpl
// rejects an index outside 0..n-1 with Model_InvalidVariantIdx.
std::unique_ptr<ModelVariantHandle> Model::getModelVariantHandle(int idx, StatusCode& status) const {
  return forwardValueCall("Model::getModelVariantHandle", mImpl.get(), status, std::unique_ptr<ModelVariantHandle>(),
                          [&](ModelImpl& m) { return m.getModelVariantHandle(idx, status); });
}

const std::vector<std::vector<int64_t>>& Model::getModelInputShape() const {
  // Emptiness is checked before front(), because calling front() on an empty vector is undefined.
  if (!mImpl || mImpl->getModelDescs().empty()) return emptyOf<std::vector<std::vector<int64_t>>>();
  return mImpl->getModelDescs().front().mModelInputShapes;
}

const std::vector<std::vector<int64_t>>& Model::getModelOutputShape() const {
  if (!mImpl || mImpl->getModelDescs().empty()) return emptyOf<std::vector<std::vector<int64_t>>>();
  return mImpl->getModelDescs().front().mModelOutputShapes;
}

const std::vector<BufferInfo>& Model::getInputBufferInfo() const {
  // Only variant 0's buffer infos are answered. If ModelImpl holds no list, the answer is the
  // shared empty vector.
  return mImpl ? firstOf(mImpl->getInputBufferInfos()) : emptyOf<std::vector<BufferInfo>>();
}

const std::vector<BufferInfo>& Model::getOutputBufferInfo() const {
  return mImpl ? firstOf(mImpl->getOutputBufferInfos()) : emptyOf<std::vector<BufferInfo>>();
}

// The scales are returned by value for variant 0, so the caller owns its copy.
std::vector<Scale> Model::getInputScale() const {
  return mImpl ? mImpl->getInputScale(0) : std::vector<Scale>{};
}

std::vector<Scale> Model::getOutputScale() const {
  return mImpl ? mImpl->getOutputScale(0) : std::vector<Scale>{};
}

std::string Model::getModelPath() const { return mImpl ? mImpl->getFilePath() : std::string(); }

// -1 names no model: identifiers count up from 0.
int Model::getIdentifier() const { return mImpl ? mImpl->getIdentifier() : -1; }

std::vector<Buffer> Model::acquireInputBuffer(const std::vector<std::vector<int>>& seqlens) const {
  // Always variant 0. Any failure, including a missing implementation, is an empty vector with no
  // status.
  return forwardQueryCall<std::vector<Buffer>>("Model::acquireInputBuffer", mImpl.get(),
                                               [&](const ModelImpl& m) { return m.acquireInputBuffer(0, seqlens); });
}

std::vector<Buffer> Model::acquireOutputBuffer(const std::vector<std::vector<int>>& seqlens) const {
  return forwardQueryCall<std::vector<Buffer>>("Model::acquireOutputBuffer", mImpl.get(),
                                               [&](const ModelImpl& m) { return m.acquireOutputBuffer(0, seqlens); });
}

std::vector<std::vector<Buffer>> Model::acquireInputBuffers(int count, const std::vector<std::vector<int>>& seqlens) const {
  // Returns `count` sets of variant 0's input buffers, one list per set.
  return forwardQueryCall<std::vector<std::vector<Buffer>>>(
      "Model::acquireInputBuffers", mImpl.get(),
      [&](const ModelImpl& m) { return m.acquireInputBuffers(0, count, seqlens); });
}

std::vector<std::vector<Buffer>> Model::acquireOutputBuffers(int count,
                                                             const std::vector<std::vector<int>>& seqlens) const {
  return forwardQueryCall<std::vector<std::vector<Buffer>>>(
      "Model::acquireOutputBuffers", mImpl.get(),
      [&](const ModelImpl& m) { return m.acquireOutputBuffers(0, count, seqlens); });
}

StatusCode Model::releaseBuffer(std::vector<Buffer>& buffers) const {
  // Forwarded as is; on success ModelImpl empties `buffers`.
  return forwardCall("Model::releaseBuffer", mImpl.get(), [&](ModelImpl& m) { return m.releaseBuffer(buffers); });
}

StatusCode Model::releaseBuffers(std::vector<std::vector<Buffer>>& buffers) const {
  return forwardCall("Model::releaseBuffers", mImpl.get(), [&](ModelImpl& m) { return m.releaseBuffers(buffers); });
}

SchedulePolicy Model::getSchedulePolicy() const {
  // Without an implementation, each policy getter answers with a fixed default rather than a
  // status.
  return mImpl ? mImpl->getModelConfig().schedule_policy : SchedulePolicy::Undefined;
}

LatencySetPolicy Model::getLatencySetPolicy() const {
  return mImpl ? mImpl->getModelConfig().latency_set_policy : LatencySetPolicy::Auto;
}

MaintenancePolicy Model::getMaintenancePolicy() const {
  return mImpl ? mImpl->getModelConfig().maintenance_policy : MaintenancePolicy::Undefined;
}

// `i` is passed through to ModelImpl unchanged; the answer is 0 without an implementation.
uint64_t Model::getLatencyConsumed(int i) const { return mImpl ? mImpl->getEarlyLatency(i) : 0; }

uint64_t Model::getLatencyFinished(int i) const { return mImpl ? mImpl->getFinishLatency(i) : 0; }

std::shared_ptr<ModelStatistics> Model::getStatistics() const {
  return mImpl ? mImpl->getStatistics() : nullptr;
}

std::vector<CacheInfo> Model::getCacheInfos() const {
  return mImpl ? mImpl->getCacheInfos() : std::vector<CacheInfo>{};
}

// Short-circuit evaluation keeps mImpl from being dereferenced when it is null.
bool Model::isTarget(CoreId core) const { return mImpl && mImpl->isTarget(core); }

CoreMode Model::getCoreMode() const {
  // CoreMode::Error marks a model that holds no implementation.
  return mImpl ? mImpl->getModelConfig().getCoreMode() : CoreMode::Error;
}

}  // namespace norvalis
