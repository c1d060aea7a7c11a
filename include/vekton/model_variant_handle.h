#pragma once

#include <cstdint>
#include <vector>

#include "vekton/export.h"
#include "vekton/status.h"
#include "vekton/types.h"

namespace norvalis {

class ModelImpl;

// The queries and buffer calls of one variant of a model. Made by
// Model::getModelVariantHandle; it does not own the model and must not outlive it. A handle
// made by hand for an index that names no variant gives empty lists and empty buffer lists,
// and its reposition calls give Model_InvalidVariantIdx.
class VEKTON_API ModelVariantHandle {
 public:
  ModelVariantHandle(int variant, const ModelImpl& model) : mVariant(variant), mModel(&model) {}

  int getVariantIdx() const { return mVariant; }

  // ---- Queries and application buffers ----------------------------------------------------
  // The variant's input and output shapes (height, width, channel each), valid while the
  // model exists.
  const std::vector<std::vector<int64_t>>& getModelInputShape() const;
  const std::vector<std::vector<int64_t>>& getModelOutputShape() const;
  const std::vector<BufferInfo>& getInputBufferInfo() const;
  const std::vector<BufferInfo>& getOutputBufferInfo() const;
  std::vector<Scale> getInputScale() const;
  std::vector<Scale> getOutputScale() const;
  // Pool buffers for the variant's inputs (zeroed) or outputs, as Model's calls of the same
  // names give them for variant 0.
  std::vector<Buffer> acquireInputBuffer(const std::vector<std::vector<int>>& seqlens = {}) const;
  std::vector<Buffer> acquireOutputBuffer(const std::vector<std::vector<int>>& seqlens = {}) const;
  std::vector<std::vector<Buffer>> acquireInputBuffers(int count, const std::vector<std::vector<int>>& seqlens = {}) const;
  std::vector<std::vector<Buffer>> acquireOutputBuffers(int count,
                                                        const std::vector<std::vector<int>>& seqlens = {}) const;
  StatusCode releaseBuffer(std::vector<Buffer>& buffers) const;
  StatusCode releaseBuffers(std::vector<std::vector<Buffer>>& buffers) const;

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
