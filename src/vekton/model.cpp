// The public Model: a handle over one ModelImpl whose calls forward to it.

#include "vekton/model.h"

#include "vekton/acc_impl.h"
#include "vekton/accelerator.h"
#include "vekton/model_impl.h"

namespace norvalis {

Model::Model() = default;
Model::Model(std::unique_ptr<ModelImpl> impl) : mImpl(std::move(impl)) {}
Model::~Model() = default;
Model::Model(Model&& other) noexcept = default;
// The source's implementation is taken over before the previous one is destroyed.
Model& Model::operator=(Model&& other) noexcept = default;

std::unique_ptr<Model> Model::create(const std::string& path, const ModelConfig& config, StatusCode& status) {
  const ModelConfig copy = config;
  std::unique_ptr<Model> model(new Model(ModelImpl::create(path, copy, status)));
  if (status != StatusCode::OK) return nullptr;
  return model;
}

std::unique_ptr<Model> Model::create(const std::string& path, StatusCode& status) {
  return create(path, ModelConfig(), status);
}

StatusCode Model::launch(Accelerator& accelerator) { return mImpl->launch(accelerator.getImpl()); }

StatusCode Model::dispose() { return mImpl->dispose(); }

}  // namespace norvalis
