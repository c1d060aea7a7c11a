// The public Model: a handle over one ModelImpl whose calls forward to it.

#include "vekton/model.h"

#include "vekton/acc_impl.h"
#include "vekton/accelerator.h"
#include "vekton/model_impl.h"

namespace norvalis {

// Leaves mImpl null. Every forwarding method below dereferences it, so they need a Model built
// from an implementation, not a default-constructed or moved-from one.
Model::Model() = default;
Model::Model(std::unique_ptr<ModelImpl> impl) : mImpl(std::move(impl)) {}
Model::~Model() = default;
// The source is left without an implementation.
Model::Model(Model&& other) noexcept = default;
// The source's implementation is taken over before the previous one is destroyed.
Model& Model::operator=(Model&& other) noexcept = default;

// Copies the config before ModelImpl::create sees it. On any status other than OK, the new Model
// and whatever implementation it holds are destroyed and null is returned, so a caller may test
// either the pointer or the status.
std::unique_ptr<Model> Model::create(const std::string& path, const ModelConfig& config, StatusCode& status) {
  const ModelConfig copy = config;
  std::unique_ptr<Model> model(new Model(ModelImpl::create(path, copy, status)));
  if (status != StatusCode::OK) return nullptr;
  return model;
}

// Same as the overload above, with a default-constructed ModelConfig.
std::unique_ptr<Model> Model::create(const std::string& path, StatusCode& status) {
  return create(path, ModelConfig(), status);
}

// Hands on the implementation behind the accelerator's handle, not the public Accelerator.
StatusCode Model::launch(Accelerator& accelerator) { return mImpl->launch(accelerator.getImpl()); }

StatusCode Model::dispose() { return mImpl->dispose(); }

int Model::getNumModelVariants() const { return mImpl->getNumModelVariants(); }

std::unique_ptr<ModelVariantHandle> Model::getModelVariantHandle(int idx, StatusCode& status) const {
  return mImpl->getModelVariantHandle(idx, status);
}

// Only the first model description is exposed; getModelDescs() must not be empty here.
const std::vector<std::vector<int64_t>>& Model::getModelInputShape() const {
  return mImpl->getModelDescs().front().mModelInputShapes;
}

const std::vector<std::vector<int64_t>>& Model::getModelOutputShape() const {
  return mImpl->getModelDescs().front().mModelOutputShapes;
}

// As with the shapes, only the first list of buffer infos is exposed.
const std::vector<BufferInfo>& Model::getInputBufferInfo() const { return mImpl->getInputBufferInfos().front(); }

const std::vector<BufferInfo>& Model::getOutputBufferInfo() const { return mImpl->getOutputBufferInfos().front(); }

// Scales of index 0, matching the first entry used by the shape and buffer-info getters.
std::vector<Scale> Model::getInputScale() const { return mImpl->getInputScale(0); }

std::vector<Scale> Model::getOutputScale() const { return mImpl->getOutputScale(0); }

std::string Model::getModelPath() const { return mImpl->getFilePath(); }

int Model::getIdentifier() const { return mImpl->getIdentifier(); }

// Acquires for index 0 only; the two release calls below take no index and hand the buffers back
// as they are.
std::vector<Buffer> Model::acquireInputBuffer(const std::vector<std::vector<int>>& seqlens) const {
  return mImpl->acquireInputBuffer(0, seqlens);
}

std::vector<Buffer> Model::acquireOutputBuffer(const std::vector<std::vector<int>>& seqlens) const {
  return mImpl->acquireOutputBuffer(0, seqlens);
}

std::vector<std::vector<Buffer>> Model::acquireInputBuffers(int count, const std::vector<std::vector<int>>& seqlens) const {
  return mImpl->acquireInputBuffers(0, count, seqlens);
}

std::vector<std::vector<Buffer>> Model::acquireOutputBuffers(int count,
                                                             const std::vector<std::vector<int>>& seqlens) const {
  return mImpl->acquireOutputBuffers(0, count, seqlens);
}

StatusCode Model::releaseBuffer(std::vector<Buffer>& buffers) const { return mImpl->releaseBuffer(buffers); }

StatusCode Model::releaseBuffers(std::vector<std::vector<Buffer>>& buffers) const {
  return mImpl->releaseBuffers(buffers);
}

// The three policy getters read fields of the config held by the implementation.
SchedulePolicy Model::getSchedulePolicy() const { return mImpl->getModelConfig().schedule_policy; }

LatencySetPolicy Model::getLatencySetPolicy() const { return mImpl->getModelConfig().latency_set_policy; }

MaintenancePolicy Model::getMaintenancePolicy() const { return mImpl->getModelConfig().maintenance_policy; }

// Consumed maps onto the implementation's early latency and finished onto its finish latency, both
// by index i.
uint64_t Model::getLatencyConsumed(int i) const { return mImpl->getEarlyLatency(i); }

uint64_t Model::getLatencyFinished(int i) const { return mImpl->getFinishLatency(i); }

std::shared_ptr<ModelStatistics> Model::getStatistics() const { return mImpl->getStatistics(); }

std::vector<CacheInfo> Model::getCacheInfos() const { return mImpl->getCacheInfos(); }

bool Model::isTarget(CoreId core) const { return mImpl->isTarget(core); }

// Asks the held config for its core mode through a method, unlike the policies above, which are
// read as fields.
CoreMode Model::getCoreMode() const { return mImpl->getModelConfig().getCoreMode(); }

}  // namespace norvalis
