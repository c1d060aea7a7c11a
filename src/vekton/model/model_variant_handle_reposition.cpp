// Reposition through a variant handle: the model's calls for the handle's variant.

#include "vekton/model/model_impl.h"
#include "vekton/model_variant_handle.h"

namespace norvalis {

namespace {

// One single-buffer list per buffer, in order.
std::vector<std::vector<Buffer>> asLists(const std::vector<Buffer>& buffers) {
  std::vector<std::vector<Buffer>> lists;
  lists.reserve(buffers.size());
  for (const Buffer& b : buffers) lists.push_back({b});
  return lists;
}

}  // namespace

StatusCode ModelVariantHandle::repositionInputs(const std::vector<float*>& inputs,
                                                std::vector<std::vector<Buffer>>& inputBufss,
                                                const std::vector<std::vector<int>>& seqlens) const {
  return mModel->repositionInputs(mVariant, inputs, inputBufss, seqlens);
}

StatusCode ModelVariantHandle::repositionInputs(const std::vector<float*>& inputs, std::vector<Buffer>& inputBufs,
                                                const std::vector<std::vector<int>>& seqlens) const {
  std::vector<std::vector<Buffer>> lists = asLists(inputBufs);
  return repositionInputs(inputs, lists, seqlens);
}

StatusCode ModelVariantHandle::repositionOutputs(const std::vector<std::vector<Buffer>>& outputBufss,
                                                 std::vector<float*>& outputs,
                                                 const std::vector<std::vector<int>>& seqlens) const {
  return mModel->repositionOutputs(mVariant, outputBufss, outputs, seqlens);
}

StatusCode ModelVariantHandle::repositionOutputs(const std::vector<std::vector<Buffer>>& outputBufss,
                                                 std::vector<std::vector<float>>& outputs,
                                                 const std::vector<std::vector<int>>& seqlens) const {
  return mModel->repositionOutputs(mVariant, outputBufss, outputs, seqlens);
}

StatusCode ModelVariantHandle::repositionOutputs(const std::vector<Buffer>& outputBufs, std::vector<float*>& outputs,
                                                 const std::vector<std::vector<int>>& seqlens) const {
  return repositionOutputs(asLists(outputBufs), outputs, seqlens);
}

StatusCode ModelVariantHandle::repositionOutputs(const std::vector<Buffer>& outputBufs,
                                                 std::vector<std::vector<float>>& outputs,
                                                 const std::vector<std::vector<int>>& seqlens) const {
  return repositionOutputs(asLists(outputBufs), outputs, seqlens);
}

}  // namespace norvalis
