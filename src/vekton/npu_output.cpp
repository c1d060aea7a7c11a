// Output tensors and output arrays of one NPU op run.

#include <cstdlib>
#include <new>
#include <stdexcept>

#include "basekit/log.h"
#include "basekit/tracer.h"
#include "tessark/tensor.h"
#include "vekton/npu_op_desc.h"

namespace norvalis {

namespace {

using tessark::ScalarType;
using tessark::Tensor;

// Tensor element type for T: float maps to float32, and any other T maps to int8.
template <typename T>
constexpr ScalarType kTypeOf = std::is_same_v<T, float> ? ScalarType::float32 : ScalarType::int8;

// Per-output multipliers of height, width and channel; 1 leaves the buffer's original size
// unchanged.
struct Extents {
  int64_t h = 1, w = 1, c = 1;
};

// Extents of output i: (1, 1, 1) for an empty list; false when the list has not one
// triple per output.
bool extentsOf(const std::vector<std::vector<int>>& extents, size_t i, size_t outputs, Extents& e) {
  // Reset first, so a failing entry leaves e at all ones.
  e = Extents{};
  if (extents.empty()) return true;
  // The list must hold exactly one entry per output, so extents[i] is in range once the size test
  // passes; e.g. three outputs with two triples fail already at i = 0.
  if (extents.size() != outputs || extents[i].size() != 3) {
    SPDLOG_ERROR("Output extents hold {} entries for {} outputs (entry {}: {} values)", extents.size(), outputs, i,
                 i < extents.size() ? extents[i].size() : 0);
    return false;
  }
  e = Extents{extents[i][0], extents[i][1], extents[i][2]};
  return true;
}

// Three-dimensional shape of an output in channel-last or channel-first order.
std::vector<int64_t> shapeOf(const BufferInfo& b, const Extents& e, bool isCHW, bool absolute) {
  // Widened to 64 bits before multiplying, so e.g. an original height of 100000 times an extent of
  // 100000 gives 10^10 instead of overflowing int.
  int64_t h = static_cast<int64_t>(b.original_height) * e.h;
  int64_t w = static_cast<int64_t>(b.original_width) * e.w;
  int64_t c = static_cast<int64_t>(b.original_channel) * e.c;
  // A negative product, from a negative extent, is made positive only when absolute is asked for;
  // createOutputTensors asks for it, and outputShapes does not.
  if (absolute) {
    h = std::llabs(h);
    w = std::llabs(w);
    c = std::llabs(c);
  }
  // E.g. an original size of 7x7x64 with extents (2,2,1) gives {14,14,64} for HWC and {64,14,14}
  // for CHW.
  return isCHW ? std::vector<int64_t>{c, h, w} : std::vector<int64_t>{h, w, c};
}

// E.g. {14,14,64} with batch 2 becomes {2,14,14,64}.
std::vector<int64_t> withBatch(int64_t batch, std::vector<int64_t> shape) {
  shape.insert(shape.begin(), batch);
  return shape;
}

// three is one item's shape, and four is the same shape with the batch in front.
struct OutputShape {
  std::vector<int64_t> three;
  std::vector<int64_t> four;
};

// Shapes of every output of a run; statuses as acquireOutputData reports them.
StatusCode outputShapes(const std::vector<ReposInfo>& outputs, int batch, MemoryFormat format,
                        const std::vector<std::vector<int>>& extents, std::vector<OutputShape>& shapes) {
  // The format is checked only when there are outputs, so an empty output list succeeds with any
  // format.
  if (!outputs.empty() && format != MemoryFormat::HWC && format != MemoryFormat::CHW) {
    SPDLOG_ERROR("Invalid memory format: 0x{:x}", static_cast<unsigned>(format));
    return StatusCode::Model_UnexpectedMemoryFormat;
  }
  // Batch 0 passes and gives shapes with a zero leading dimension.
  if (batch < 0) {
    SPDLOG_ERROR("Invalid batch count for the outputs: {}", batch);
    return StatusCode::Model_ShapeMismatched;
  }
  shapes.clear();
  for (size_t i = 0; i < outputs.size(); ++i) {
    Extents e;
    // An extents list of the wrong length is reported as InternalError, not as a shape mismatch.
    if (!extentsOf(extents, i, outputs.size(), e)) return StatusCode::InternalError;
    OutputShape s;
    s.three = shapeOf(outputs[i].buffer_info, e, format == MemoryFormat::CHW, false);
    s.four = withBatch(batch, s.three);
    shapes.push_back(std::move(s));
  }
  return StatusCode::OK;
}

template <typename T>
StatusCode acquireArrays(const std::vector<ReposInfo>& outputs, std::vector<NDArray<T>>& arrays,
                         std::vector<Tensor>& tensors, int batch, bool batched, MemoryFormat format,
                         const std::vector<std::vector<int>>& extents) {
  basekit::ScopedTraceEvent trace(basekit::traceEventTracer, "", "acquire output data");
  std::vector<OutputShape> shapes;
  if (StatusCode s = outputShapes(outputs, batch, format, extents, shapes); s != StatusCode::OK) return s;
  // E.g. batch 2 with batched false fails here: a 3-dimensional array holds one item, but the
  // tensor spans both.
  if (!batched && batch > 1 && !outputs.empty()) {
    // The tensor views span every item; an array without a batch dimension holds one.
    SPDLOG_ERROR("Output arrays without a batch dimension hold one item, not {}", batch);
    return StatusCode::Model_ShapeMismatched;
  }
  arrays.resize(outputs.size());
  tensors.resize(outputs.size());
  for (size_t i = 0; i < outputs.size(); ++i) {
    const std::vector<int64_t>& want = batched ? shapes[i].four : shapes[i].three;
    NDArray<T>& array = arrays[i];
    // An existing array is reused only when it already has the wanted shape and storage (or is
    // empty), so repeated calls with the same shapes allocate nothing.
    const bool keep = array.shape() == want && (array.data() != nullptr || array.size() == 0);
    if (!keep) {
      StatusCode status = StatusCode::OK;
      // fresh is built first and moved in only on success, so a failed allocation leaves this
      // array unchanged; arrays replaced for earlier outputs stay replaced.
      NDArray<T> fresh(want, status);
      if (status != StatusCode::OK) return status;
      array = std::move(fresh);
    }
    // The tensor always takes the four-dimensional shape, whatever the array's rank, over the
    // array's storage.
    tensors[i] = Tensor(array.data(), shapes[i].four.data(), 4, kTypeOf<T>);
  }
  return StatusCode::OK;
}

template <typename T>
StatusCode acquireVectors(const std::vector<ReposInfo>& outputs, std::vector<std::vector<T>>& vectors,
                          std::vector<Tensor>& tensors, int batch, MemoryFormat format,
                          const std::vector<std::vector<int>>& extents) {
  basekit::ScopedTraceEvent trace(basekit::traceEventTracer, "", "acquire output data");
  std::vector<OutputShape> shapes;
  if (StatusCode s = outputShapes(outputs, batch, format, extents, shapes); s != StatusCode::OK) return s;
  vectors.resize(outputs.size());
  tensors.resize(outputs.size());
  for (size_t i = 0; i < outputs.size(); ++i) {
    // A negative count is treated as an allocation failure, before any resize is tried.
    const int64_t count = internal::checkedElementCount(shapes[i].four, sizeof(T));
    if (count < 0) return StatusCode::BadAlloc;
    // resize may throw bad_alloc or length_error; both become BadAlloc, so neither exception
    // leaves this function.
    try {
      vectors[i].resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
      return StatusCode::BadAlloc;
    } catch (const std::length_error&) {
      return StatusCode::BadAlloc;
    }
    // Unlike the array forms, vectors are always flat and sized for the whole batch.
    tensors[i] = Tensor(vectors[i].data(), shapes[i].four.data(), 4, kTypeOf<T>);
  }
  return StatusCode::OK;
}

}  // namespace

std::vector<Tensor> NPUOpDesc::createOutputTensors(int batch, const std::vector<std::vector<int>>& extents,
                                                   ScalarType type, bool isCHW) const {
  std::vector<Tensor> tensors;
  // An op without output shapes gives no tensors.
  if (mOutputShapes.empty()) return tensors;
  if (mOutputShapes.size() > mOutputReposInfos.size()) {
    SPDLOG_ERROR("The model description gives {} output shapes for {} outputs", mOutputShapes.size(),
                 mOutputReposInfos.size());
    return tensors;
  }
  tensors.reserve(mOutputShapes.size());
  // mOutputShapes sets only how many tensors are made; their shapes come from the repos infos, and
  // extents must still have one entry per repos info.
  for (size_t i = 0; i < mOutputShapes.size(); ++i) {
    Extents e;
    // A bad extents list drops any tensors already made and returns an empty list.
    if (!extentsOf(extents, i, mOutputReposInfos.size(), e)) return {};
    // absolute is set, so a negative extent still gives a positive size here, unlike in
    // acquireOutputData.
    const std::vector<int64_t> shape = withBatch(batch, shapeOf(mOutputReposInfos[i].buffer_info, e, isCHW, true));
    // Built from shape and type alone, with no caller storage, unlike the tensors of
    // acquireOutputData.
    tensors.emplace_back(shape.data(), 4, type);
  }
  return tensors;
}

std::vector<Tensor> NPUOpDesc::createOutputTensors(int batch, ScalarType type, MemoryFormat format) const {
  // Checked even when there are no outputs, unlike in outputShapes.
  if (format != MemoryFormat::HWC && format != MemoryFormat::CHW) {
    SPDLOG_ERROR("Invalid memory format: 0x{:x}", static_cast<unsigned>(format));
    return {};
  }
  // Empty extents mean all ones, so each shape is the buffer's original size.
  return createOutputTensors(batch, {}, type, format == MemoryFormat::CHW);
}

// Both array forms share acquireArrays; only the element type differs.
StatusCode NPUOpDesc::acquireOutputData(std::vector<NDArray<float>>& arrays, std::vector<Tensor>& tensors, int batch,
                                        bool batched, MemoryFormat format,
                                        const std::vector<std::vector<int>>& extents) const {
  return acquireArrays(mOutputReposInfos, arrays, tensors, batch, batched, format, extents);
}

StatusCode NPUOpDesc::acquireOutputData(std::vector<NDArray<int8_t>>& arrays, std::vector<Tensor>& tensors, int batch,
                                        bool batched, MemoryFormat format,
                                        const std::vector<std::vector<int>>& extents) const {
  return acquireArrays(mOutputReposInfos, arrays, tensors, batch, batched, format, extents);
}

// The vector forms take no batched flag, because vectors are always flat.
StatusCode NPUOpDesc::acquireOutputData(std::vector<std::vector<float>>& outputs, std::vector<Tensor>& tensors,
                                        int batch, MemoryFormat format,
                                        const std::vector<std::vector<int>>& extents) const {
  return acquireVectors(mOutputReposInfos, outputs, tensors, batch, format, extents);
}

StatusCode NPUOpDesc::acquireOutputData(std::vector<std::vector<int8_t>>& outputs, std::vector<Tensor>& tensors,
                                        int batch, MemoryFormat format,
                                        const std::vector<std::vector<int>>& extents) const {
  return acquireVectors(mOutputReposInfos, outputs, tensors, batch, format, extents);
}

}  // namespace norvalis
