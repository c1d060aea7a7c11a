// Reposition through a variant handle: the model's calls for the handle's variant.

#include "vekton/model/model_facade.h"
#include "vekton/model_variant_handle.h"

namespace norvalis {

// Passes inputs and the list of buffer sets to the model's repositionInputs for this handle's
// variant; forwardCall turns the call into the returned status.
StatusCode ModelVariantHandle::repositionInputs(const std::vector<float*>& inputs,
                                                std::vector<std::vector<Buffer>>& inputBufss,
                                                const std::vector<std::vector<int>>& seqlens) const {
  return forwardCall("ModelVariantHandle::repositionInputs", mModel, [&](const ModelImpl& m) {
    return m.repositionInputs(mVariant, inputs, inputBufss, seqlens);
  });
}

// The single-set form wraps inputBufs with asLists, so the model receives the same list-of-lists
// shape as the form above.
StatusCode ModelVariantHandle::repositionInputs(const std::vector<float*>& inputs, std::vector<Buffer>& inputBufs,
                                                const std::vector<std::vector<int>>& seqlens) const {
  return forwardCall("ModelVariantHandle::repositionInputs", mModel, [&](const ModelImpl& m) {
    // Bound to a local that lives until the model's call returns, unlike the output forms below,
    // which pass asLists' result straight into the call.
    std::vector<std::vector<Buffer>> lists = asLists(inputBufs);
    return m.repositionInputs(mVariant, inputs, lists, seqlens);
  });
}

// Output forms mirror the input ones: the buffers are only read, and outputs, the destination, is
// the non-const argument.
StatusCode ModelVariantHandle::repositionOutputs(const std::vector<std::vector<Buffer>>& outputBufss,
                                                 std::vector<float*>& outputs,
                                                 const std::vector<std::vector<int>>& seqlens) const {
  return forwardCall("ModelVariantHandle::repositionOutputs", mModel, [&](const ModelImpl& m) {
    return m.repositionOutputs(mVariant, outputBufss, outputs, seqlens);
  });
}

// The float-vector counterpart of the pointer form above; only the destination type differs.
StatusCode ModelVariantHandle::repositionOutputs(const std::vector<std::vector<Buffer>>& outputBufss,
                                                 std::vector<std::vector<float>>& outputs,
                                                 const std::vector<std::vector<int>>& seqlens) const {
  return forwardCall("ModelVariantHandle::repositionOutputs", mModel, [&](const ModelImpl& m) {
    return m.repositionOutputs(mVariant, outputBufss, outputs, seqlens);
  });
}

// A single buffer set is wrapped with asLists as a temporary, because the buffers are taken as
// const and only read.
StatusCode ModelVariantHandle::repositionOutputs(const std::vector<Buffer>& outputBufs, std::vector<float*>& outputs,
                                                 const std::vector<std::vector<int>>& seqlens) const {
  return forwardCall("ModelVariantHandle::repositionOutputs", mModel, [&](const ModelImpl& m) {
    return m.repositionOutputs(mVariant, asLists(outputBufs), outputs, seqlens);
  });
}

// The float-vector destination with a single buffer set; it combines the two differences shown
// above.
StatusCode ModelVariantHandle::repositionOutputs(const std::vector<Buffer>& outputBufs,
                                                 std::vector<std::vector<float>>& outputs,
                                                 const std::vector<std::vector<int>>& seqlens) const {
  return forwardCall("ModelVariantHandle::repositionOutputs", mModel, [&](const ModelImpl& m) {
    return m.repositionOutputs(mVariant, asLists(outputBufs), outputs, seqlens);
  });
}

}  // namespace norvalis
