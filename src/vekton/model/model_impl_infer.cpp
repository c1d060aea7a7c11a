// Synchronous inference: variant matching, user arrays as tensors, and the five families
// behind Model::infer*.

#include <algorithm>
#include <climits>
#include <string>
#include <type_traits>
#include <vector>

#include "basekit/log.h"
#include "basekit/tracer.h"
#include "tessark/tensor.h"
#include "vekton/async/future.h"
#include "vekton/layout/tensor_utils.h"
#include "vekton/model/model_impl.h"
#include "vekton/model/thread_scratch.h"

namespace norvalis {

namespace {

using tessark::ScalarType;
using tessark::Tensor;
using Shapes = std::vector<std::vector<int64_t>>;

// Maps float to ScalarType::float32 and any other type to int8; this file uses it only with float
// and int8_t.
template <typename T>
constexpr ScalarType kScalarOf = std::is_same_v<T, float> ? ScalarType::float32 : ScalarType::int8;

// [(1, 224, 224, 3), (1, 10)]
std::string shapesText(const Shapes& shapes) {
  std::string text = "[";
  // Shapes are joined by ", " and each shape's extents are joined by ", " inside parentheses; an
  // empty list gives "[]".
  for (size_t i = 0; i < shapes.size(); ++i) {
    if (i > 0) text += ", ";
    text += "(";
    for (size_t k = 0; k < shapes[i].size(); ++k) {
      if (k > 0) text += ", ";
      text += std::to_string(shapes[i][k]);
    }
    text += ")";
  }
  return text + "]";
}

// Formats one shape by wrapping it in a one-element list and reusing shapesText.
std::string shapeText(const std::vector<int64_t>& shape) {
  std::string text = shapesText({shape});
  // Drops the outer brackets, e.g. {1, 10} gives "[(1, 10)]" and then "(1, 10)".
  return text.substr(1, text.size() - 2);
}

// The batch a user shape carries: its first extent when it has four, else 1.
int64_t batchOf(const std::vector<int64_t>& shape) { return shape.size() == 4 ? shape[0] : 1; }

// Working lists of one inference; the calling thread keeps them between calls so that their
// storage is reused. They only view the caller's arrays, never own them.
struct InferScratch {
  // Shapes of NDArray inputs, filled by shapesOf; the pointer families take their shapes from the
  // caller and leave this unused.
  Shapes shapes;
  // Tensors over the user's input arrays, built by buildInputTensors and handed to runModel or
  // runSingleNPUOp.
  std::vector<Tensor> inputs;
  // Output tensors that the family's `prepare` callback fills before the NPU run.
  std::vector<Tensor> outputs;
  // Sequence-length values filled by fillSeqLenInfo; `prepare` reads their outputSeqLens.
  SeqLenInfo seqLenInfo;
};

// Sizes the list to the array count and assigns each shape into the existing inner vector, so
// inner storage kept in scratch is reused; returns the same list it was given.
template <typename T>
const Shapes& shapesOf(const std::vector<NDArray<T>>& arrays, Shapes& shapes) {
  shapes.resize(arrays.size());
  for (size_t i = 0; i < arrays.size(); ++i) shapes[i].assign(arrays[i].shape().begin(), arrays[i].shape().end());
  return shapes;
}

// Steps common to every family once the variant is a single NPU layer: the op's sequence
// values, the caller's outputs (through `prepare`) and the NPU run.
template <typename Prepare>
StatusCode runSingleNPUOp(ModelImpl& model, int variant, InferScratch& scratch, MemoryFormat format,
                          uint32_t cacheSize, Prepare&& prepare) {
  const std::vector<Tensor>& inputs = scratch.inputs;
  const ModelDesc& desc = model.getModelDescs()[static_cast<size_t>(variant)];
  // The variant's NPU op is the bundle index of its first op description; a variant with no op
  // descriptions gives -1, which the range check refuses.
  const int op = desc.mOpDescs.empty() ? -1 : desc.mOpDescs.front().mBundleIndex;
  if (op < 0 || op >= model.getNumNPUOps()) {
    SPDLOG_ERROR("Variant {} names no NPU bundle ({})", variant, op);
    return StatusCode::InternalError;
  }
  const NPUOpDesc& npuOp = model.getNPUOpDesc(op);
  SeqLenInfo& seqLenInfo = scratch.seqLenInfo;
  // Sequence values come first because `prepare` sizes the outputs from seqLenInfo.outputSeqLens;
  // the memory format reaches the op only as a CHW flag.
  StatusCode status = npuOp.fillSeqLenInfo(inputs, format == MemoryFormat::CHW, cacheSize, seqLenInfo);
  if (status != StatusCode::OK) return status;
  std::vector<Tensor>& outputs = scratch.outputs;
  // `prepare` is the family's own output binding, so one helper serves float, int8, NDArray and
  // vector outputs alike.
  status = prepare(npuOp, outputs, seqLenInfo);
  if (status != StatusCode::OK) return status;
  return model.runNPUTensors(inputs, outputs, op, format, seqLenInfo);
}

// Logs and returns Model_ShapeMismatched; used when CHW is asked of a variant that is not a single
// NPU op.
StatusCode refuseCHWWithOffload() {
  SPDLOG_ERROR("CHW parameter is not expected for a model with CPU-offload.");
  return StatusCode::Model_ShapeMismatched;
}

// Logs and returns Model_DtypeMismatched; the int8 families call it for any variant that is not a
// single NPU op.
StatusCode refuseInt8WithOffload() {
  SPDLOG_ERROR("Int8 inference is not supported for a model with CPU-offload.");
  return StatusCode::Model_DtypeMismatched;
}

}  // namespace

int ModelImpl::checkInputShapesAndfindMatchingVariantIndex(const std::vector<std::vector<int64_t>>& shapes,
                                                           MemoryFormat format, StatusCode& status) const {
  // Starts as a mismatch so that every early return reports it; only a matching variant sets OK.
  status = StatusCode::Model_ShapeMismatched;
  if (shapes.empty()) {
    SPDLOG_ERROR("Input shape {} (empty input shape) is invalid.", shapesText(shapes));
    return -1;
  }
  // Each input must carry the first input's batch, e.g. [(2, 224, 224, 3), (224, 224, 3)] fails at
  // i = 1 because the second input counts as batch 1.
  const int64_t batch = batchOf(shapes[0]);
  for (size_t i = 1; i < shapes.size(); ++i) {
    if (batchOf(shapes[i]) != batch) {
      SPDLOG_ERROR("Batch size is not the same for {}th input tensor.", i);
      return -1;
    }
  }
  // The batch becomes a count of items; an empty batch, or one that cannot be a count,
  // matches nothing.
  if (batch >= 1 && batch <= INT32_MAX) {
    // Variants are tried in stored order and the first whose doesInputShapeMatch accepts the
    // shapes wins.
    for (size_t v = 0; v < mModelDescs.size(); ++v) {
      if (mModelDescs[v].doesInputShapeMatch(shapes, format)) {
        status = StatusCode::OK;
        return static_cast<int>(v);
      }
    }
  }
  SPDLOG_ERROR("Input shape {} is invalid.", shapesText(shapes));
  return -1;
}

// Builds one shape per input of the first variant with `batch` in front and no check on `batch`;
// with no variants the list is empty, and the matcher then refuses it.
std::vector<std::vector<int64_t>> ModelImpl::getFirstVariantInputShapes(int batch, MemoryFormat format) const {
  Shapes shapes;
  if (mModelDescs.empty()) return shapes;
  for (const std::vector<int64_t>& s : mModelDescs.front().mModelInputShapes) {
    std::vector<int64_t> shape{batch};
    if (s.size() == 3 && format == MemoryFormat::CHW) {
      // A three-extent shape (H, W, C) is reordered for CHW, e.g. (224, 224, 3) with batch 2 gives
      // (2, 3, 224, 224).
      shape.insert(shape.end(), {s[2], s[0], s[1]});
    } else {
      // Height, width, channel; a shape of another rank is kept as it is and matches nothing.
      shape.insert(shape.end(), s.begin(), s.end());
    }
    shapes.push_back(std::move(shape));
  }
  return shapes;
}

template <typename T>
StatusCode ModelImpl::buildInputTensors(const std::vector<NDArray<T>>& inputs, int variant,
                                        std::vector<Tensor>& tensors) const {
  // The variant's source ranks decide whether a batch extent is added to or dropped from a user
  // shape.
  const Shapes& sources = mModelDescs[static_cast<size_t>(variant)].mSrcInputShapes;
  // The list keeps its storage; on failure it holds the tensors built before the input.
  tensors.resize(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const NDArray<T>& array = inputs[i];
    // A null array is refused only when it claims elements; a null, empty array still gets a
    // tensor.
    if (array.data() == nullptr && array.size() > 0) {
      SPDLOG_ERROR("Input {} of shape {} has no data", i, shapeText(array.shape()));
      tensors.resize(i);
      return StatusCode::Model_ShapeMismatched;
    }
    const std::vector<int64_t>& shape = array.shape();
    // An input beyond the variant's source list keeps its own rank.
    const size_t sourceRank = i < sources.size() ? sources[i].size() : shape.size();
    const int64_t* dims = shape.data();
    int rank = static_cast<int>(shape.size());
    int64_t withBatch[4] = {1, 0, 0, 0};
    // A rank-3 array for a rank-4 source gets a leading 1, e.g. (224, 224, 3) becomes (1, 224,
    // 224, 3).
    if (shape.size() == 3 && sourceRank == 4) {
      std::copy(shape.begin(), shape.end(), withBatch + 1);
      dims = withBatch;
      rank = 4;
    } else if (shape.size() == 4 && sourceRank == 3 && shape[0] == 1) {
      dims = shape.data() + 1;
      rank = 3;
    }
    tensors[i].assignView(static_cast<void*>(array.data()), dims, rank, kScalarOf<T>);
  }
  return StatusCode::OK;
}

template <typename T>
StatusCode ModelImpl::buildInputTensors(const std::vector<T*>& inputs, const std::vector<std::vector<int64_t>>& shapes,
                                        int variant, std::vector<Tensor>& tensors) const {
  // Same rank handling as the NDArray overload, but the caller gives shapes and pointers
  // separately.
  const Shapes& sources = mModelDescs[static_cast<size_t>(variant)].mSrcInputShapes;
  // Every pointer needs exactly one shape.
  if (inputs.size() != shapes.size()) {
    SPDLOG_ERROR("{} input arrays are given for {} input shapes", inputs.size(), shapes.size());
    return StatusCode::Model_ShapeMismatched;
  }
  // The list keeps its storage; on failure it holds the tensors built before the input.
  tensors.resize(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::vector<int64_t>& shape = shapes[i];
    const size_t sourceRank = i < sources.size() ? sources[i].size() : shape.size();
    const int64_t* dims = shape.data();
    int rank = static_cast<int>(shape.size());
    int64_t withBatch[4] = {1, 0, 0, 0};
    if (shape.size() == 3 && sourceRank == 4) {
      std::copy(shape.begin(), shape.end(), withBatch + 1);
      dims = withBatch;
      rank = 4;
    } else if (shape.size() == 4 && sourceRank == 3) {
      // The variant takes one item of this input; a pointer carries no room for a batch
      // dimension of its own, so more items would be read as a different tensor.
      if (shape[0] != 1) {
        SPDLOG_ERROR("Input {} of shape {} holds {} items, but the model takes one item of shape {}", i,
                     shapeText(shapes[i]), shape[0], shapeText(sources[i]));
        tensors.resize(i);
        return StatusCode::Model_ShapeMismatched;
      }
      dims = shape.data() + 1;
      rank = 3;
    }
    // Unlike the NDArray overload, a null pointer is refused even when its shape has no elements,
    // and only after its shape checks pass.
    if (inputs[i] == nullptr) {
      SPDLOG_ERROR("Input {} of shape {} has no data", i, shapeText(shapes[i]));
      tensors.resize(i);
      return StatusCode::Model_ShapeMismatched;
    }
    tensors[i].assignView(static_cast<void*>(inputs[i]), dims, rank, kScalarOf<T>);
  }
  return StatusCode::OK;
}

// Explicit instantiations of both overloads for float and int8_t, so that other translation units
// can call them.
template StatusCode ModelImpl::buildInputTensors<float>(const std::vector<NDArray<float>>&, int,
                                                        std::vector<Tensor>&) const;
template StatusCode ModelImpl::buildInputTensors<int8_t>(const std::vector<NDArray<int8_t>>&, int,
                                                         std::vector<Tensor>&) const;
template StatusCode ModelImpl::buildInputTensors<float>(const std::vector<float*>&, const Shapes&, int,
                                                        std::vector<Tensor>&) const;
template StatusCode ModelImpl::buildInputTensors<int8_t>(const std::vector<int8_t*>&, const Shapes&, int,
                                                         std::vector<Tensor>&) const;

// Float inference into NDArrays: takes the launch lock, matches a variant, builds input tensors,
// then runs either the whole model or its single NPU op.
StatusCode ModelImpl::infer(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs,
                            MemoryFormat format, uint32_t cacheSize) {
  basekit::ScopedTraceEvent trace(basekit::traceEventTracer, "", "infer");
  const auto launch = useLaunch();
  // useLaunch gives an unlocked lock when the model is not launched; the shared lock it does give
  // is held to the end of the call, so a dispose waits for this inference.
  if (!launch.owns_lock()) return StatusCode::Model_NotLaunched;
  // Borrows the calling thread's scratch lists for this call.
  ThreadScratch<InferScratch> scratch;
  const Shapes& shapes = shapesOf(inputs, scratch->shapes);
  StatusCode status = StatusCode::OK;
  const int variant = checkInputShapesAndfindMatchingVariantIndex(shapes, format, status);
  if (variant < 0) return status;
  const bool singleOp = mModelDescs[static_cast<size_t>(variant)].mIsSingleNPUOp;
  // Variants that are not a single NPU op take only the default format.
  if (!singleOp && format == MemoryFormat::CHW) return refuseCHWWithOffload();

  std::vector<Tensor>& tensors = scratch->inputs;
  if ((status = buildInputTensors(inputs, variant, tensors)) != StatusCode::OK) return status;
  if (!singleOp) {
    // runModel reports its failure through `status`, so its result is used only when that stays
    // OK.
    std::vector<Tensor> results = runModel(tensors, cacheSize, variant, status);
    if (status != StatusCode::OK) return status;
    basekit::ScopedTraceEvent build(basekit::traceEventTracer, "", "build user output");
    outputs.resize(results.size());
    // Each result tensor is moved into the matching user NDArray; `outputs` is resized to the
    // result count first.
    for (size_t i = 0; i < results.size(); ++i) outputs[i] = moveToNDArray<float>(results[i]);
    return StatusCode::OK;
  }
  // Cannot overflow: the matcher accepted only batches from 1 to INT32_MAX.
  const int batch = static_cast<int>(batchOf(shapes[0]));
  // Tells acquireOutputData whether the user gave a batch extent, so that outputs can be shaped
  // the same way.
  const bool batched = shapes[0].size() == 4;
  return runSingleNPUOp(*this, variant, *scratch, format, cacheSize,
                        [&](const NPUOpDesc& op, std::vector<Tensor>& out, const SeqLenInfo& seq) {
                          return op.acquireOutputData(outputs, out, batch, batched, format, seq.outputSeqLens);
                        });
}

// Float inference from raw pointers with caller-given shapes; outputs are plain vectors.
StatusCode ModelImpl::infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                            const std::vector<std::vector<int64_t>>& shapes, MemoryFormat format, uint32_t cacheSize) {
  basekit::ScopedTraceEvent trace(basekit::traceEventTracer, "", "infer");
  const auto launch = useLaunch();
  if (!launch.owns_lock()) return StatusCode::Model_NotLaunched;
  ThreadScratch<InferScratch> scratch;
  StatusCode status = StatusCode::OK;
  const int variant = checkInputShapesAndfindMatchingVariantIndex(shapes, format, status);
  if (variant < 0) return status;
  const bool singleOp = mModelDescs[static_cast<size_t>(variant)].mIsSingleNPUOp;
  if (!singleOp && format == MemoryFormat::CHW) return refuseCHWWithOffload();

  std::vector<Tensor>& tensors = scratch->inputs;
  if ((status = buildInputTensors(inputs, shapes, variant, tensors)) != StatusCode::OK) return status;
  if (!singleOp) {
    std::vector<Tensor> results = runModel(tensors, cacheSize, variant, status);
    if (status != StatusCode::OK) return status;
    outputs.resize(results.size());
    for (size_t i = 0; i < results.size(); ++i) {
      // Stops at the first conversion failure; earlier outputs stay filled.
      if ((status = tensorToVector(results[i], outputs[i])) != StatusCode::OK) return status;
    }
    return StatusCode::OK;
  }
  const int batch = static_cast<int>(batchOf(shapes[0]));
  return runSingleNPUOp(*this, variant, *scratch, format, cacheSize,
                        [&](const NPUOpDesc& op, std::vector<Tensor>& out, const SeqLenInfo& seq) {
                          return op.acquireOutputData(outputs, out, batch, format, seq.outputSeqLens);
                        });
}

// Shapes come from the first variant with `batch` in front, e.g. batch 1 and input (224, 224, 3)
// in HWC give (1, 224, 224, 3); the matcher then checks them as usual.
StatusCode ModelImpl::infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs, int batch,
                            MemoryFormat format, uint32_t cacheSize) {
  return infer(inputs, outputs, getFirstVariantInputShapes(batch, format), format, cacheSize);
}

// Int8 inference from raw pointers, with int8 or float outputs (T); only variants that are a
// single NPU op are served.
template <typename T>
StatusCode ModelImpl::infer(const std::vector<int8_t*>& inputs, std::vector<std::vector<T>>& outputs,
                            const std::vector<std::vector<int64_t>>& shapes, MemoryFormat format, uint32_t cacheSize) {
  basekit::ScopedTraceEvent trace(basekit::traceEventTracer, "", "infer");
  const auto launch = useLaunch();
  if (!launch.owns_lock()) return StatusCode::Model_NotLaunched;
  ThreadScratch<InferScratch> scratch;
  StatusCode status = StatusCode::OK;
  const int variant = checkInputShapesAndfindMatchingVariantIndex(shapes, format, status);
  if (variant < 0) return status;
  // The refusal comes before any tensor is built, so a variant that is not a single NPU op never
  // touches the inputs.
  if (!mModelDescs[static_cast<size_t>(variant)].mIsSingleNPUOp) return refuseInt8WithOffload();

  std::vector<Tensor>& tensors = scratch->inputs;
  if ((status = buildInputTensors(inputs, shapes, variant, tensors)) != StatusCode::OK) return status;
  const int batch = static_cast<int>(batchOf(shapes[0]));
  return runSingleNPUOp(*this, variant, *scratch, format, cacheSize,
                        [&](const NPUOpDesc& op, std::vector<Tensor>& out, const SeqLenInfo& seq) {
                          return op.acquireOutputData(outputs, out, batch, format, seq.outputSeqLens);
                        });
}

// Int8 inference from NDArrays, with int8 or float outputs (T); only variants that are a single
// NPU op are served.
template <typename T>
StatusCode ModelImpl::infer(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<T>>& outputs,
                            MemoryFormat format, uint32_t cacheSize) {
  basekit::ScopedTraceEvent trace(basekit::traceEventTracer, "", "infer");
  const auto launch = useLaunch();
  if (!launch.owns_lock()) return StatusCode::Model_NotLaunched;
  ThreadScratch<InferScratch> scratch;
  const Shapes& shapes = shapesOf(inputs, scratch->shapes);
  StatusCode status = StatusCode::OK;
  const int variant = checkInputShapesAndfindMatchingVariantIndex(shapes, format, status);
  if (variant < 0) return status;
  const ModelDesc& desc = mModelDescs[static_cast<size_t>(variant)];
  if (!desc.mIsSingleNPUOp) return refuseInt8WithOffload();
  // Int8 outputs are given only when the op's first bundle output has NPU data type Int8; float
  // outputs skip this test.
  if constexpr (std::is_same_v<T, int8_t>) {
    const int op = desc.mOpDescs.empty() ? -1 : desc.mOpDescs.front().mBundleIndex;
    // Same bundle lookup as runSingleNPUOp; an index out of range counts as no bundle and is
    // refused as a dtype mismatch.
    const kvf::Bundle* bundle = op >= 0 && op < getNumNPUOps() ? getNPUOpDesc(op).mBundle : nullptr;
    if (bundle == nullptr || bundle->getOutputs().empty() ||
        bundle->getOutputs().front().npu_data_type != kvf::DataType::Int8) {
      SPDLOG_ERROR("Int8 Output is not supported for a model with Float16 NPU DataType.");
      return StatusCode::Model_DtypeMismatched;
    }
  }

  std::vector<Tensor>& tensors = scratch->inputs;
  if ((status = buildInputTensors(inputs, variant, tensors)) != StatusCode::OK) return status;
  const int batch = static_cast<int>(batchOf(shapes[0]));
  const bool batched = shapes[0].size() == 4;
  return runSingleNPUOp(*this, variant, *scratch, format, cacheSize,
                        [&](const NPUOpDesc& op, std::vector<Tensor>& out, const SeqLenInfo& seq) {
                          return op.acquireOutputData(outputs, out, batch, batched, format, seq.outputSeqLens);
                        });
}

// Instantiates both int8 families for int8_t and float outputs, the only output types offered.
template StatusCode ModelImpl::infer<int8_t>(const std::vector<int8_t*>&, std::vector<std::vector<int8_t>>&,
                                             const Shapes&, MemoryFormat, uint32_t);
template StatusCode ModelImpl::infer<float>(const std::vector<int8_t*>&, std::vector<std::vector<float>>&,
                                            const Shapes&, MemoryFormat, uint32_t);
template StatusCode ModelImpl::infer<int8_t>(const std::vector<NDArray<int8_t>>&, std::vector<NDArray<int8_t>>&,
                                             MemoryFormat, uint32_t);
template StatusCode ModelImpl::infer<float>(const std::vector<NDArray<int8_t>>&, std::vector<NDArray<float>>&,
                                            MemoryFormat, uint32_t);

}  // namespace norvalis
