// Output tensors and output arrays of one NPU op run.

#include <algorithm>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "basekit/log.h"
#include "basekit/tracer.h"
#include "tessark/tensor.h"
#include "vekton/description/npu_op_desc.h"

namespace norvalis {

namespace {

using tessark::ScalarType;
using tessark::Tensor;

template <typename T>
constexpr ScalarType kTypeOf = std::is_same_v<T, float> ? ScalarType::float32 : ScalarType::int8;

struct Extents {
  int64_t h = 1, w = 1, c = 1;
};

// Extents of output i: (1, 1, 1) for an empty list; false when the list has not one
// triple per output.
bool extentsOf(const std::vector<std::vector<int>>& extents, size_t i, size_t outputs, Extents& e) {
  e = Extents{};
  if (extents.empty()) return true;
  if (extents.size() != outputs || extents[i].size() != 3) {
    SPDLOG_ERROR("Output extents hold {} entries for {} outputs (entry {}: {} values)", extents.size(), outputs, i,
                 i < extents.size() ? extents[i].size() : 0);
    return false;
  }
  e = Extents{extents[i][0], extents[i][1], extents[i][2]};
  return true;
}

// Four-dimensional shape of an output, batch first, then channel-last or channel-first
// order.
struct OutputShape {
  int64_t four[4];
  const int64_t* three() const { return four + 1; }
};

OutputShape shapeOf(const BufferInfo& b, const Extents& e, int64_t batch, bool isCHW, bool absolute) {
  int64_t h = static_cast<int64_t>(b.original_height) * e.h;
  int64_t w = static_cast<int64_t>(b.original_width) * e.w;
  int64_t c = static_cast<int64_t>(b.original_channel) * e.c;
  if (absolute) {
    h = std::llabs(h);
    w = std::llabs(w);
    c = std::llabs(c);
  }
  return isCHW ? OutputShape{{batch, c, h, w}} : OutputShape{{batch, h, w, c}};
}

// Checks the format, batch and extents of every output of a run; statuses as
// acquireOutputData reports them.
StatusCode checkOutputs(const std::vector<ReposInfo>& outputs, int batch, MemoryFormat format,
                        const std::vector<std::vector<int>>& extents) {
  if (!outputs.empty() && format != MemoryFormat::HWC && format != MemoryFormat::CHW) {
    SPDLOG_ERROR("Invalid memory format: 0x{:x}", static_cast<unsigned>(format));
    return StatusCode::Model_UnexpectedMemoryFormat;
  }
  if (batch < 0) {
    SPDLOG_ERROR("Invalid batch count for the outputs: {}", batch);
    return StatusCode::Model_ShapeMismatched;
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    Extents e;
    if (!extentsOf(extents, i, outputs.size(), e)) return StatusCode::InternalError;
  }
  return StatusCode::OK;
}

// Shape of output i once checkOutputs has passed.
OutputShape outputShape(const std::vector<ReposInfo>& outputs, size_t i, int batch, MemoryFormat format,
                        const std::vector<std::vector<int>>& extents) {
  Extents e;
  extentsOf(extents, i, outputs.size(), e);
  return shapeOf(outputs[i].buffer_info, e, batch, format == MemoryFormat::CHW, false);
}

template <typename T>
StatusCode acquireArrays(const std::vector<ReposInfo>& outputs, std::vector<NDArray<T>>& arrays,
                         std::vector<Tensor>& tensors, int batch, bool batched, MemoryFormat format,
                         const std::vector<std::vector<int>>& extents) {
  basekit::ScopedTraceEvent trace(basekit::traceEventTracer, "", "acquire output data");
  if (StatusCode s = checkOutputs(outputs, batch, format, extents); s != StatusCode::OK) return s;
  if (!batched && batch > 1 && !outputs.empty()) {
    // The tensor views span every item; an array without a batch dimension holds one.
    SPDLOG_ERROR("Output arrays without a batch dimension hold one item, not {}", batch);
    return StatusCode::Model_ShapeMismatched;
  }
  arrays.resize(outputs.size());
  tensors.resize(outputs.size());
  for (size_t i = 0; i < outputs.size(); ++i) {
    const OutputShape shape = outputShape(outputs, i, batch, format, extents);
    const int64_t* want = batched ? shape.four : shape.three();
    const size_t rank = batched ? 4 : 3;
    NDArray<T>& array = arrays[i];
    const std::vector<int64_t>& has = array.shape();
    const bool keep = has.size() == rank && std::equal(has.begin(), has.end(), want) &&
                      (array.data() != nullptr || array.size() == 0);
    if (!keep) {
      StatusCode status = StatusCode::OK;
      NDArray<T> fresh(std::vector<int64_t>(want, want + rank), status);
      if (status != StatusCode::OK) return status;
      array = std::move(fresh);
    }
    tensors[i].assignView(array.data(), shape.four, 4, kTypeOf<T>);
  }
  return StatusCode::OK;
}

template <typename T>
StatusCode acquireVectors(const std::vector<ReposInfo>& outputs, std::vector<std::vector<T>>& vectors,
                          std::vector<Tensor>& tensors, int batch, MemoryFormat format,
                          const std::vector<std::vector<int>>& extents) {
  basekit::ScopedTraceEvent trace(basekit::traceEventTracer, "", "acquire output data");
  if (StatusCode s = checkOutputs(outputs, batch, format, extents); s != StatusCode::OK) return s;
  vectors.resize(outputs.size());
  tensors.resize(outputs.size());
  for (size_t i = 0; i < outputs.size(); ++i) {
    const OutputShape shape = outputShape(outputs, i, batch, format, extents);
    const int64_t count = internal::checkedElementCount(std::vector<int64_t>(shape.four, shape.four + 4), sizeof(T));
    if (count < 0) return StatusCode::BadAlloc;
    try {
      vectors[i].resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
      return StatusCode::BadAlloc;
    } catch (const std::length_error&) {
      return StatusCode::BadAlloc;
    }
    tensors[i].assignView(vectors[i].data(), shape.four, 4, kTypeOf<T>);
  }
  return StatusCode::OK;
}

}  // namespace

std::vector<Tensor> NPUOpDesc::createOutputTensors(int batch, const std::vector<std::vector<int>>& extents,
                                                   ScalarType type, bool isCHW, StatusCode& status) const {
  status = StatusCode::OK;
  std::vector<Tensor> tensors;
  if (mOutputShapes.empty()) return tensors;
  if (mOutputShapes.size() > mOutputReposInfos.size()) {
    SPDLOG_ERROR("The model description gives {} output shapes for {} outputs", mOutputShapes.size(),
                 mOutputReposInfos.size());
    status = StatusCode::InternalError;
    return tensors;
  }
  tensors.reserve(mOutputShapes.size());
  for (size_t i = 0; i < mOutputShapes.size(); ++i) {
    Extents e;
    if (!extentsOf(extents, i, mOutputReposInfos.size(), e)) {
      status = StatusCode::InternalError;
      return {};
    }
    const OutputShape shape = shapeOf(mOutputReposInfos[i].buffer_info, e, batch, isCHW, true);
    tensors.emplace_back(shape.four, 4, type);
    // The tensor logged why it has no storage: its size cannot be had.
    if (!tensors.back().defined()) {
      status = StatusCode::BadAlloc;
      return {};
    }
  }
  return tensors;
}

std::vector<Tensor> NPUOpDesc::createOutputTensors(int batch, ScalarType type, MemoryFormat format,
                                                   StatusCode& status) const {
  if (format != MemoryFormat::HWC && format != MemoryFormat::CHW) {
    SPDLOG_ERROR("Invalid memory format: 0x{:x}", static_cast<unsigned>(format));
    status = StatusCode::Model_UnexpectedMemoryFormat;
    return {};
  }
  return createOutputTensors(batch, {}, type, format == MemoryFormat::CHW, status);
}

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
