#pragma once

#include <cstdint>
#include <vector>

#include "vekton/export.h"
#include "vekton/status.h"
#include "vekton/types.h"

namespace norvalis {

class ModelImpl;

// The queries and buffer calls of one variant of a model. Made only by
// Model::getModelVariantHandle; it does not own the model and must not outlive it.
class VEKTON_API ModelVariantHandle {
 public:
  ModelVariantHandle(int variant, const ModelImpl& model) : mVariant(variant), mModel(&model) {}

  int getVariantIdx() const { return mVariant; }

  // ---- Queries and application buffers ----------------------------------------------------

  // ---- Reposition ---------------------------------------------------------------------------

 private:
  int32_t mVariant;
  const ModelImpl* mModel;
};

}  // namespace norvalis
