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
  // As Model's reposition calls, for this variant.
  StatusCode repositionInputs(const std::vector<float*>& inputs, std::vector<std::vector<Buffer>>& inputBufss,
                              const std::vector<std::vector<int>>& seqlens) const;
  StatusCode repositionInputs(const std::vector<float*>& inputs, std::vector<Buffer>& inputBufs,
                              const std::vector<std::vector<int>>& seqlens) const;
  StatusCode repositionOutputs(const std::vector<std::vector<Buffer>>& outputBufss, std::vector<float*>& outputs,
                               const std::vector<std::vector<int>>& seqlens) const;
  StatusCode repositionOutputs(const std::vector<std::vector<Buffer>>& outputBufss,
                               std::vector<std::vector<float>>& outputs,
                               const std::vector<std::vector<int>>& seqlens) const;
  StatusCode repositionOutputs(const std::vector<Buffer>& outputBufs, std::vector<float*>& outputs,
                               const std::vector<std::vector<int>>& seqlens) const;
  StatusCode repositionOutputs(const std::vector<Buffer>& outputBufs, std::vector<std::vector<float>>& outputs,
                               const std::vector<std::vector<int>>& seqlens) const;

 private:
  int32_t mVariant;
  const ModelImpl* mModel;
};

}  // namespace norvalis
