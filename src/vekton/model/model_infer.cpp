// The public synchronous inference overloads: fixed memory formats and defaults over the
// ModelImpl families.

#include "vekton/model.h"
#include "vekton/model/model_facade.h"

namespace norvalis {

namespace {

using Shapes = std::vector<std::vector<int64_t>>;

}  // namespace

// Without a cache size, the HWC NDArray form runs with cache size 0.
std::vector<NDArray<float>> Model::infer(const std::vector<NDArray<float>>& inputs, StatusCode& status) {
  return infer(inputs, 0u, status);
}

std::vector<NDArray<float>> Model::infer(const std::vector<NDArray<float>>& inputs, unsigned cache_size,
                                         StatusCode& status) {
  // The value-returning forms give the lambda an out list to fill and report through status. The
  // forms that take outputs by reference return forwardCall's StatusCode instead.
  return collectCall<std::vector<NDArray<float>>>("Model::infer", mImpl.get(), status, [&](ModelImpl& m, auto& out) {
    return m.infer(inputs, out, MemoryFormat::HWC, cache_size);
  });
}

StatusCode Model::infer(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs) {
  return infer(inputs, outputs, 0u);
}

StatusCode Model::infer(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs,
                        unsigned cache_size) {
  // This is the same HWC call as the value form above, with the caller's outputs filled in place.
  return forwardCall("Model::infer", mImpl.get(),
                     [&](ModelImpl& m) { return m.infer(inputs, outputs, MemoryFormat::HWC, cache_size); });
}

// The CHW forms differ from the infer forms above only in the memory format they pass to
// ModelImpl.
std::vector<NDArray<float>> Model::inferCHW(const std::vector<NDArray<float>>& inputs, StatusCode& status) {
  return inferCHW(inputs, 0u, status);
}

std::vector<NDArray<float>> Model::inferCHW(const std::vector<NDArray<float>>& inputs, unsigned cache_size,
                                            StatusCode& status) {
  // The CHW NDArray float form passes the cache size through unchanged.
  return collectCall<std::vector<NDArray<float>>>("Model::inferCHW", mImpl.get(), status, [&](ModelImpl& m, auto& out) {
    return m.infer(inputs, out, MemoryFormat::CHW, cache_size);
  });
}

StatusCode Model::inferCHW(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs) {
  return inferCHW(inputs, outputs, 0u);
}

StatusCode Model::inferCHW(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs,
                           unsigned cache_size) {
  return forwardCall("Model::inferCHW", mImpl.get(),
                     [&](ModelImpl& m) { return m.infer(inputs, outputs, MemoryFormat::CHW, cache_size); });
}

std::vector<std::vector<float>> Model::infer(const std::vector<float*>& inputs, StatusCode& status) {
  // The argument 1 is an int, so this resolves to the batch-taking form below and runs one item.
  return infer(inputs, 1, status);
}

// Unlike its infer counterpart, this CHW form calls ModelImpl directly with batch 1. All the float
// pointer forms without shapes pass a cache size of 0.
std::vector<std::vector<float>> Model::inferCHW(const std::vector<float*>& inputs, StatusCode& status) {
  return collectCall<std::vector<std::vector<float>>>(
      "Model::inferCHW", mImpl.get(), status, [&](ModelImpl& m, auto& out) {
        return m.infer(inputs, out, 1, MemoryFormat::CHW, 0);
      });
}

// batch is passed on as given, with HWC and cache size 0.
std::vector<std::vector<float>> Model::infer(const std::vector<float*>& inputs, int batch, StatusCode& status) {
  return collectCall<std::vector<std::vector<float>>>(
      "Model::infer", mImpl.get(), status, [&](ModelImpl& m, auto& out) {
        return m.infer(inputs, out, batch, MemoryFormat::HWC, 0);
      });
}

// Runs one item, like the status-returning form above.
StatusCode Model::infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs) {
  return infer(inputs, outputs, 1);
}

// Runs with batch 1, cache size 0 and CHW.
StatusCode Model::inferCHW(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs) {
  return forwardCall("Model::inferCHW", mImpl.get(),
                     [&](ModelImpl& m) { return m.infer(inputs, outputs, 1, MemoryFormat::CHW, 0); });
}

StatusCode Model::infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs, int batch) {
  return forwardCall("Model::infer", mImpl.get(),
                     [&](ModelImpl& m) { return m.infer(inputs, outputs, batch, MemoryFormat::HWC, 0); });
}

// This is the same as infer with a batch: HWC, cache size 0, and batch passed on as given.
StatusCode Model::inferHeightBatch(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                                   int batch) {
  return infer(inputs, outputs, batch);
}

// The float pointer forms with shapes pass the caller's shapes through and default the cache size
// to 0.
StatusCode Model::infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                        const Shapes& shapes) {
  return infer(inputs, outputs, shapes, 0u);
}

StatusCode Model::infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                        const Shapes& shapes, unsigned cache_size) {
  return forwardCall("Model::infer", mImpl.get(), [&](ModelImpl& m) {
    return m.infer(inputs, outputs, shapes, MemoryFormat::HWC, cache_size);
  });
}

std::vector<std::vector<float>> Model::infer(const std::vector<float*>& inputs, const Shapes& shapes,
                                             StatusCode& status) {
  return infer(inputs, shapes, 0u, status);
}

std::vector<std::vector<float>> Model::infer(const std::vector<float*>& inputs, const Shapes& shapes,
                                             unsigned cache_size, StatusCode& status) {
  // This is the value form of the shaped HWC call, with status set from collectCall.
  return collectCall<std::vector<std::vector<float>>>(
      "Model::infer", mImpl.get(), status, [&](ModelImpl& m, auto& out) {
        return m.infer(inputs, out, shapes, MemoryFormat::HWC, cache_size);
      });
}

StatusCode Model::inferCHW(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                           const Shapes& shapes) {
  return inferCHW(inputs, outputs, shapes, 0u);
}

StatusCode Model::inferCHW(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                           const Shapes& shapes, unsigned cache_size) {
  return forwardCall("Model::inferCHW", mImpl.get(), [&](ModelImpl& m) {
    return m.infer(inputs, outputs, shapes, MemoryFormat::CHW, cache_size);
  });
}

std::vector<std::vector<float>> Model::inferCHW(const std::vector<float*>& inputs, const Shapes& shapes,
                                                StatusCode& status) {
  return inferCHW(inputs, shapes, 0u, status);
}

std::vector<std::vector<float>> Model::inferCHW(const std::vector<float*>& inputs, const Shapes& shapes,
                                                unsigned cache_size, StatusCode& status) {
  return collectCall<std::vector<std::vector<float>>>(
      "Model::inferCHW", mImpl.get(), status, [&](ModelImpl& m, auto& out) {
        return m.infer(inputs, out, shapes, MemoryFormat::CHW, cache_size);
      });
}

// The int8 pointer forms instantiate infer<int8_t>, so outputs come back as int8 values.
StatusCode Model::infer(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs,
                        const Shapes& shapes) {
  return infer(inputs, outputs, shapes, 0u);
}

StatusCode Model::infer(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs,
                        const Shapes& shapes, unsigned cache_size) {
  return forwardCall("Model::infer", mImpl.get(), [&](ModelImpl& m) {
    return m.infer<int8_t>(inputs, outputs, shapes, MemoryFormat::HWC, cache_size);
  });
}

std::vector<std::vector<int8_t>> Model::infer(const std::vector<int8_t*>& inputs, const Shapes& shapes,
                                              StatusCode& status) {
  return infer(inputs, shapes, 0u, status);
}

std::vector<std::vector<int8_t>> Model::infer(const std::vector<int8_t*>& inputs, const Shapes& shapes,
                                              unsigned cache_size, StatusCode& status) {
  // The value form of the shaped int8 HWC call. Its outputs are int8, the same as the reference
  // form above.
  return collectCall<std::vector<std::vector<int8_t>>>(
      "Model::infer", mImpl.get(), status, [&](ModelImpl& m, auto& out) {
        return m.infer<int8_t>(inputs, out, shapes, MemoryFormat::HWC, cache_size);
      });
}

StatusCode Model::inferCHW(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs,
                           const Shapes& shapes) {
  return inferCHW(inputs, outputs, shapes, 0u);
}

StatusCode Model::inferCHW(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs,
                           const Shapes& shapes, unsigned cache_size) {
  return forwardCall("Model::inferCHW", mImpl.get(), [&](ModelImpl& m) {
    return m.infer<int8_t>(inputs, outputs, shapes, MemoryFormat::CHW, cache_size);
  });
}

std::vector<std::vector<int8_t>> Model::inferCHW(const std::vector<int8_t*>& inputs, const Shapes& shapes,
                                                 StatusCode& status) {
  return inferCHW(inputs, shapes, 0u, status);
}

std::vector<std::vector<int8_t>> Model::inferCHW(const std::vector<int8_t*>& inputs, const Shapes& shapes,
                                                 unsigned cache_size, StatusCode& status) {
  return collectCall<std::vector<std::vector<int8_t>>>(
      "Model::inferCHW", mImpl.get(), status, [&](ModelImpl& m, auto& out) {
        return m.infer<int8_t>(inputs, out, shapes, MemoryFormat::CHW, cache_size);
      });
}

namespace {

// The int8 pointer forms without shapes: variant 0's shapes with one item.
template <typename T>
StatusCode inferFirstVariant(const char* call, ModelImpl* impl, const std::vector<int8_t*>& inputs,
                             std::vector<std::vector<T>>& outputs,
                             MemoryFormat format) {
  // The shapes are requested, for one item in the requested format, from the ModelImpl that
  // forwardCall passes to the lambda.
  return forwardCall(call, impl, [&](ModelImpl& m) {
    // These shapeless int8 forms always pass a cache size of 0.
    return m.infer<T>(inputs, outputs, m.getFirstVariantInputShapes(1, format), format, 0);
  });
}

}  // namespace

// outputs is returned even when status is not OK, holding whatever ModelImpl left in it.
std::vector<std::vector<int8_t>> Model::infer(const std::vector<int8_t*>& inputs, StatusCode& status) {
  std::vector<std::vector<int8_t>> outputs;
  status = inferFirstVariant("Model::infer", mImpl.get(), inputs, outputs, MemoryFormat::HWC);
  return outputs;
}

StatusCode Model::infer(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs) {
  return inferFirstVariant("Model::infer", mImpl.get(), inputs, outputs, MemoryFormat::HWC);
}

std::vector<std::vector<int8_t>> Model::inferCHW(const std::vector<int8_t*>& inputs, StatusCode& status) {
  std::vector<std::vector<int8_t>> outputs;
  status = inferFirstVariant("Model::inferCHW", mImpl.get(), inputs, outputs, MemoryFormat::CHW);
  return outputs;
}

StatusCode Model::inferCHW(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs) {
  return inferFirstVariant("Model::inferCHW", mImpl.get(), inputs, outputs, MemoryFormat::CHW);
}

// inferToFloat instantiates infer<float> on int8 inputs, so the outputs are float lists in HWC.
std::vector<std::vector<float>> Model::inferToFloat(const std::vector<int8_t*>& inputs, StatusCode& status) {
  std::vector<std::vector<float>> outputs;
  status = inferFirstVariant("Model::inferToFloat", mImpl.get(), inputs, outputs, MemoryFormat::HWC);
  return outputs;
}

std::vector<std::vector<float>> Model::inferToFloat(const std::vector<int8_t*>& inputs, const Shapes& shapes,
                                                    StatusCode& status) {
  return inferToFloat(inputs, shapes, 0u, status);
}

// This shaped float-output form accepts a cache size. The shapeless form uses variant 0's shapes
// and cache size 0.
std::vector<std::vector<float>> Model::inferToFloat(const std::vector<int8_t*>& inputs, const Shapes& shapes,
                                                    unsigned cache_size, StatusCode& status) {
  return collectCall<std::vector<std::vector<float>>>(
      "Model::inferToFloat", mImpl.get(), status, [&](ModelImpl& m, auto& out) {
        return m.infer<float>(inputs, out, shapes, MemoryFormat::HWC, cache_size);
      });
}

// This is the CHW counterpart of inferToFloat: int8 inputs, float outputs, and variant 0's shapes
// for one item.
std::vector<std::vector<float>> Model::inferCHWToFloat(const std::vector<int8_t*>& inputs, StatusCode& status) {
  std::vector<std::vector<float>> outputs;
  status = inferFirstVariant("Model::inferCHWToFloat", mImpl.get(), inputs, outputs, MemoryFormat::CHW);
  return outputs;
}

std::vector<std::vector<float>> Model::inferCHWToFloat(const std::vector<int8_t*>& inputs, const Shapes& shapes,
                                                       StatusCode& status) {
  return inferCHWToFloat(inputs, shapes, 0u, status);
}

std::vector<std::vector<float>> Model::inferCHWToFloat(const std::vector<int8_t*>& inputs, const Shapes& shapes,
                                                       unsigned cache_size, StatusCode& status) {
  return collectCall<std::vector<std::vector<float>>>(
      "Model::inferCHWToFloat", mImpl.get(), status, [&](ModelImpl& m, auto& out) {
        return m.infer<float>(inputs, out, shapes, MemoryFormat::CHW, cache_size);
      });
}

// NDArray int8 inputs give NDArray int8 outputs, in HWC with cache size 0 by default.
std::vector<NDArray<int8_t>> Model::infer(const std::vector<NDArray<int8_t>>& inputs, StatusCode& status) {
  return infer(inputs, 0u, status);
}

std::vector<NDArray<int8_t>> Model::infer(const std::vector<NDArray<int8_t>>& inputs, unsigned cache_size,
                                          StatusCode& status) {
  return collectCall<std::vector<NDArray<int8_t>>>("Model::infer", mImpl.get(), status, [&](ModelImpl& m, auto& out) {
    return m.infer<int8_t>(inputs, out, MemoryFormat::HWC, cache_size);
  });
}

StatusCode Model::infer(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs) {
  return infer(inputs, outputs, 0u);
}

StatusCode Model::infer(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs,
                        unsigned cache_size) {
  return forwardCall("Model::infer", mImpl.get(), [&](ModelImpl& m) {
    return m.infer<int8_t>(inputs, outputs, MemoryFormat::HWC, cache_size);
  });
}

std::vector<NDArray<int8_t>> Model::inferCHW(const std::vector<NDArray<int8_t>>& inputs, StatusCode& status) {
  return inferCHW(inputs, 0u, status);
}

std::vector<NDArray<int8_t>> Model::inferCHW(const std::vector<NDArray<int8_t>>& inputs, unsigned cache_size,
                                             StatusCode& status) {
  return collectCall<std::vector<NDArray<int8_t>>>(
      "Model::inferCHW", mImpl.get(), status, [&](ModelImpl& m, auto& out) {
        return m.infer<int8_t>(inputs, out, MemoryFormat::CHW, cache_size);
      });
}

StatusCode Model::inferCHW(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs) {
  return inferCHW(inputs, outputs, 0u);
}

StatusCode Model::inferCHW(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs,
                           unsigned cache_size) {
  return forwardCall("Model::inferCHW", mImpl.get(), [&](ModelImpl& m) {
    return m.infer<int8_t>(inputs, outputs, MemoryFormat::CHW, cache_size);
  });
}

std::vector<NDArray<float>> Model::inferToFloat(const std::vector<NDArray<int8_t>>& inputs, StatusCode& status) {
  return inferToFloat(inputs, 0u, status);
}

// NDArray int8 inputs are run through infer<float>, so the NDArray outputs hold floats.
std::vector<NDArray<float>> Model::inferToFloat(const std::vector<NDArray<int8_t>>& inputs, unsigned cache_size,
                                                StatusCode& status) {
  return collectCall<std::vector<NDArray<float>>>(
      "Model::inferToFloat", mImpl.get(), status, [&](ModelImpl& m, auto& out) {
        return m.infer<float>(inputs, out, MemoryFormat::HWC, cache_size);
      });
}

std::vector<NDArray<float>> Model::inferCHWToFloat(const std::vector<NDArray<int8_t>>& inputs, StatusCode& status) {
  return inferCHWToFloat(inputs, 0u, status);
}

std::vector<NDArray<float>> Model::inferCHWToFloat(const std::vector<NDArray<int8_t>>& inputs, unsigned cache_size,
                                                   StatusCode& status) {
  // The CHW variant of the NDArray int8 to float call, with the cache size passed through.
  return collectCall<std::vector<NDArray<float>>>(
      "Model::inferCHWToFloat", mImpl.get(), status, [&](ModelImpl& m, auto& out) {
        return m.infer<float>(inputs, out, MemoryFormat::CHW, cache_size);
      });
}

// Without an impl the list is empty and no error is reported. This is the only call here that goes
// through neither forwardCall nor collectCall.
std::vector<CoreId> Model::getTargetCores() const {
  return mImpl == nullptr ? std::vector<CoreId>{} : mImpl->getTargetCoreIds();
}

}  // namespace norvalis
