// Asynchronous pipeline of a launched model and the inferAsync family.

#include "vekton/async/pipeline/async_pipeline.h"
#include "vekton/model_impl.h"

namespace norvalis {

StatusCode ModelImpl::startAsyncPipeline() { return StatusCode::OK; }

void ModelImpl::stopAsyncPipeline() {}

void ModelImpl::destroyAsyncPipeline() { mAsyncPipeline.reset(); }

}  // namespace norvalis
