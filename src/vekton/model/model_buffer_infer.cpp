// The Model entry points of buffer inference, reposition and speed runs.

#include "vekton/model.h"
#include "vekton/model/model_facade.h"

namespace norvalis {

// In the single-list form, asLists wraps each buffer in a list of its own, so the call has the
// same shape as the list-of-lists form.
StatusCode Model::inferBuffer(const std::vector<Buffer>& inputs, std::vector<Buffer>& outputs,
                              const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize) {
  return forwardCall("Model::inferBuffer", mImpl.get(), [&](ModelImpl& m) {
    // With no inputs, the call becomes runNPUModelTest(0, outputs), which receives the caller's
    // `outputs` vector itself.
    if (inputs.empty()) return m.runNPUModelTest(0, outputs);
    // outputLists is a local vector of copied Buffer values. Changes that inferBuffer makes to
    // these lists, as opposed to the memory the buffers point at, do not reach `outputs`.
    std::vector<std::vector<Buffer>> outputLists = asLists(outputs);
    return m.inferBuffer(asLists(inputs), outputLists, shapes, cacheSize);
  });
}

StatusCode Model::inferBuffer(const std::vector<std::vector<Buffer>>& inputs, std::vector<std::vector<Buffer>>& outputs,
                              const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize) {
  return forwardCall("Model::inferBuffer", mImpl.get(), [&](ModelImpl& m) {
    // The list-of-lists form passes everything through unchanged, including the caller's
    // `outputs`.
    return m.inferBuffer(inputs, outputs, shapes, cacheSize);
  });
}

StatusCode Model::inferBufferToFloat(const std::vector<Buffer>& inputs, std::vector<std::vector<float>>& outputs,
                                     const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize) {
  return forwardCall("Model::inferBufferToFloat", mImpl.get(), [&](ModelImpl& m) {
    // Inputs are wrapped one per list. Float results are written into the caller's `outputs`
    // vectors.
    return m.inferBufferToFloat(asLists(inputs), outputs, shapes, cacheSize);
  });
}

StatusCode Model::inferBufferToFloat(const std::vector<Buffer>& inputs, std::vector<NDArray<float>>& outputs,
                                     const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize) {
  return forwardCall("Model::inferBufferToFloat", mImpl.get(), [&](ModelImpl& m) {
    // Same as the overload above, but the results are filled as NDArray<float> values.
    return m.inferBufferToFloat(asLists(inputs), outputs, shapes, cacheSize);
  });
}

StatusCode Model::inferBufferToFloat(const std::vector<std::vector<Buffer>>& inputs,
                                     std::vector<std::vector<float>>& outputs,
                                     const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize) {
  return forwardCall("Model::inferBufferToFloat", mImpl.get(), [&](ModelImpl& m) {
    // List-of-lists inputs go straight through to ModelImpl.
    return m.inferBufferToFloat(inputs, outputs, shapes, cacheSize);
  });
}

StatusCode Model::inferBufferToFloat(const std::vector<std::vector<Buffer>>& inputs,
                                     std::vector<NDArray<float>>& outputs,
                                     const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize) {
  return forwardCall("Model::inferBufferToFloat", mImpl.get(), [&](ModelImpl& m) {
    return m.inferBufferToFloat(inputs, outputs, shapes, cacheSize);
  });
}

StatusCode Model::inferSpeedrun(int variant) {
  // `variant` is not checked here; any range check is left to ModelImpl.
  return forwardCall("Model::inferSpeedrun", mImpl.get(), [&](ModelImpl& m) { return m.inferSpeedrun(variant); });
}

StatusCode Model::repositionInputs(const std::vector<float*>& inputs, std::vector<Buffer>& inputBufs,
                                   const std::vector<std::vector<int>>& seqlens) const {
  // Always works on variant 0, copying the floats at `inputs` into the caller's buffers.
  return forwardCall("Model::repositionInputs", mImpl.get(), [&](ModelImpl& m) {
    // Only the list structure is copied. Data written through each buffer's pointer reaches the
    // caller's memory.
    std::vector<std::vector<Buffer>> lists = asLists(inputBufs);
    return m.repositionInputs(0, inputs, lists, seqlens);
  });
}

StatusCode Model::repositionInputs(const std::vector<float*>& inputs, std::vector<std::vector<Buffer>>& inputBufss,
                                   const std::vector<std::vector<int>>& seqlens) const {
  return forwardCall("Model::repositionInputs", mImpl.get(), [&](ModelImpl& m) {
    // Here the caller's own lists are handed to ModelImpl, so it can change them in place.
    return m.repositionInputs(0, inputs, inputBufss, seqlens);
  });
}

StatusCode Model::repositionOutputs(const std::vector<Buffer>& outputBufs, std::vector<float*>& outputs,
                                    const std::vector<std::vector<int>>& seqlens) const {
  return forwardCall("Model::repositionOutputs", mImpl.get(), [&](ModelImpl& m) {
    // Variant 0. The float pointers in `outputs` must point at caller memory large enough for the
    // data.
    return m.repositionOutputs(0, asLists(outputBufs), outputs, seqlens);
  });
}

StatusCode Model::repositionOutputs(const std::vector<Buffer>& outputBufs, std::vector<std::vector<float>>& outputs,
                                    const std::vector<std::vector<int>>& seqlens) const {
  return forwardCall("Model::repositionOutputs", mImpl.get(), [&](ModelImpl& m) {
    // The results go into float vectors inside `outputs`.
    return m.repositionOutputs(0, asLists(outputBufs), outputs, seqlens);
  });
}

StatusCode Model::repositionOutputs(const std::vector<std::vector<Buffer>>& outputBufss, std::vector<float*>& outputs,
                                    const std::vector<std::vector<int>>& seqlens) const {
  return forwardCall("Model::repositionOutputs", mImpl.get(), [&](ModelImpl& m) {
    // List-of-lists buffers with float-pointer destinations.
    return m.repositionOutputs(0, outputBufss, outputs, seqlens);
  });
}

StatusCode Model::repositionOutputs(const std::vector<std::vector<Buffer>>& outputBufss,
                                    std::vector<std::vector<float>>& outputs,
                                    const std::vector<std::vector<int>>& seqlens) const {
  return forwardCall("Model::repositionOutputs", mImpl.get(), [&](ModelImpl& m) {
    // List-of-lists buffers with float-vector destinations.
    return m.repositionOutputs(0, outputBufss, outputs, seqlens);
  });
}

}  // namespace norvalis
