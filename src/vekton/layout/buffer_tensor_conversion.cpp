/*
 * Moves a batch between one tensor and per-item device buffers, one buffer per item along the
 * tensor's first dimension. tensorToBuffers hands each item's slice to repositionInput, and
 * buffersToTensor fills a caller-allocated tensor through repositionOutput. Before anything is
 * copied, both check the item count against the buffers and the tensor's element count against
 * elementsOf. They also accept only int8 or float32 tensors, reject buffers without memory, and
 * reject buffers too small for the move (buffersHoldConversion). Items lie back to back in the
 * compact tensor, with item i starting at i times the per-item element count.
 */
#include "vekton/layout/buffer_tensor_conversion.h"

#include <limits>
#include <optional>

#include "basekit/log.h"
#include "basekit/tracer.h"
#include "vekton/layout/reposition.h"

namespace norvalis {

namespace {

using tessark::ScalarType;

// Elements that `buffers` items of `info` hold in user order; -1 beyond 63 bits.
int64_t elementsOf(const ReposInfo& info, const std::vector<int>& seqlen, size_t buffers) {
  // A negative per-item count means the record's extents cannot be counted, and -1 is passed on.
  // For example, 1000 elements per item over 4 buffers gives 4000.
  const int64_t perItem = userElementCount(info.buffer_info, seqlen);
  if (perItem < 0) return -1;
  int64_t n = 0;
  if (__builtin_mul_overflow(perItem, static_cast<int64_t>(buffers), &n)) return -1;
  return n;
}

// Stops at the first buffer with null data and logs its index.
bool buffersHaveMemory(const std::vector<Buffer>& buffers, const std::string& name) {
  for (size_t i = 0; i < buffers.size(); ++i) {
    if (buffers[i].data == nullptr) {
      SPDLOG_ERROR("Buffer {} of \"{}\" has no memory", i, name);
      return false;
    }
  }
  return true;
}

// Every buffer holds what one conversion of `info` writes or reads in it, with elements of
// `width` bytes.
bool buffersHoldConversion(const std::vector<Buffer>& buffers, const ReposInfo& info, const std::vector<int>& seqlen,
                           bool isInput, uint64_t width, const std::string& name) {
  // Counts the elements in device layout, for the input or the output direction.
  const int64_t elements = npuElementCount(info, seqlen, isInput);
  if (elements < 0) return true;  // the conversion refuses these extents before touching a buffer
  uint64_t bytes = 0;
  // If the byte count overflows, sized is false and every buffer fails the check. For example,
  // 1024 elements of 4 bytes need 4096 bytes in each buffer.
  const bool sized = !__builtin_mul_overflow(static_cast<uint64_t>(elements), width, &bytes);
  for (size_t i = 0; i < buffers.size(); ++i) {
    if (!sized || buffers[i].size < bytes) {
      SPDLOG_ERROR("Buffer {} of \"{}\" holds {} bytes, but its conversion moves {} elements of {} bytes", i, name,
                   buffers[i].size, elements, width);
      return false;
    }
  }
  return true;
}

// d fits the record's dimension r with maximum m: equal, or a multiple when m is set.
bool fits(int64_t d, uint32_t r, uint32_t m) { return d == r || (m != 0 && r != 0 && d % r == 0); }

}  // namespace

StatusCode tensorToBuffers(const std::vector<Buffer>& buffers, const tessark::Tensor& tensor, const std::string& name,
                           const ReposInfo& info, MemoryFormat format, const std::vector<int>& seqlen) {
  basekit::ScopedTraceEvent trace(basekit::traceEventTracer, "", "convert to buffer");
  // The first dimension is taken as the batch, so a 0-d tensor has none.
  if (tensor.ndim() == 0) {
    SPDLOG_ERROR("Tensor \"{}\" has no batch dimension", name);
    return StatusCode::Model_ShapeMismatched;
  }
  const int64_t batch = tensor.shape().front();
  if (batch != static_cast<int64_t>(buffers.size())) {
    SPDLOG_ERROR("Batch size does not match, {} vs. {}", buffers.size(), batch);
    return StatusCode::Model_ShapeMismatched;
  }
  // Every element that the conversions read must lie in the tensor.
  const int64_t expected = elementsOf(info, seqlen, buffers.size());
  // The tensor must hold exactly the elements of every item, not just at least that many.
  if (expected < 0 || tensor.numel() != expected) {
    SPDLOG_ERROR("Element count of \"{}\" does not match, {} vs. {}", name, expected, tensor.numel());
    return StatusCode::Model_ShapeMismatched;
  }
  // Zero buffers passed the count check only with zero elements, so there is nothing to move.
  if (buffers.empty()) return StatusCode::OK;
  const ScalarType type = tensor.dtype();
  if (type != ScalarType::int8 && type != ScalarType::float32) {
    SPDLOG_ERROR("\"{}\": unexpected dtype, {}", name, static_cast<int>(type));
    return StatusCode::Model_DtypeMismatched;
  }
  if (!buffersHaveMemory(buffers, name)) return StatusCode::InternalError;
  // int8 tensors use one byte per element; float32 tensors are sized by the record's device
  // element type.
  const uint64_t width = type == ScalarType::int8 ? 1 : kvf::elementBytes(info.npu_dtype);
  if (!buffersHoldConversion(buffers, info, seqlen, true, width, name)) return StatusCode::Model_BufferSizeMismatched;
  // A compact tensor is read in place; others through a compact copy.
  std::optional<tessark::Tensor> copy;
  if (!tensor.isContiguous()) {
    copy = tensor.contiguous();
    if (!copy->defined()) return StatusCode::BadAlloc;  // the copy could not be allocated (logged)
  }
  const tessark::Tensor& compact = copy ? *copy : tensor;
  // Divides exactly, because expected was computed as the per-item count times the buffer count.
  const int64_t perItem = expected / static_cast<int64_t>(buffers.size());
  for (size_t i = 0; i < buffers.size(); ++i) {
    const int64_t at = static_cast<int64_t>(i) * perItem;
    // The tensor's dtype selects the typed repositionInput overload.
    const StatusCode s =
        type == ScalarType::int8
            ? repositionInput(buffers[i].data, static_cast<const int8_t*>(compact.data()) + at, info, format, seqlen)
            : repositionInput(static_cast<void*>(buffers[i].data), static_cast<const float*>(compact.data()) + at,
                              info, format, seqlen);
    // Stops at the first failing item; buffers before it have already been written.
    if (s != StatusCode::OK) return s;
  }
  return StatusCode::OK;
}

StatusCode buffersToTensor(tessark::Tensor& tensor, const std::vector<Buffer>& buffers, const std::string& name,
                           const ReposInfo& info, MemoryFormat format, const std::vector<int>& seqlen) {
  basekit::ScopedTraceEvent trace(basekit::traceEventTracer, "", "convert from buffer");
  const BufferInfo& b = info.buffer_info;
  // A 4-D tensor's dimensions 1 to 3 are matched in the order the memory format gives: channel,
  // height, width for CHW, and height, width, channel for HWC.
  if (tensor.ndim() == 4) {
    const std::vector<int64_t>& s = tensor.shape();
    if (s[0] != static_cast<int64_t>(buffers.size())) {
      SPDLOG_ERROR("Batch size does not match, {} vs. {}", buffers.size(), s[0]);
      return StatusCode::Model_ShapeMismatched;
    }
    bool ok = false;
    if (format == MemoryFormat::CHW) {
      ok = fits(s[1], b.original_channel, b.max_channel) && fits(s[2], b.original_height, b.max_height) &&
           fits(s[3], b.original_width, b.max_width);
    } else if (format == MemoryFormat::HWC) {
      ok = fits(s[1], b.original_height, b.max_height) && fits(s[2], b.original_width, b.max_width) &&
           fits(s[3], b.original_channel, b.max_channel);
    }
    if (!ok) {
      SPDLOG_ERROR("Shape of \"{}\" is neither HWC nor CHW. ([{}, {}, {}] vs. [{}, {}, {}]) or mismatch with input's "
                   "memory format, {}.",
                   name, s[1], s[2], s[3], b.original_height, b.original_width, b.original_channel,
                   static_cast<int>(format));
      return StatusCode::Model_ShapeMismatched;
    }
  } else {
    // A mismatched buffer count is only logged here, not returned as an error. Layout is then
    // treated as channel first.
    if (buffers.size() != 1) SPDLOG_ERROR("Buf batch size is not 1, even though tensor shape has no batch dim");
    SPDLOG_INFO("Ndim of \"{}\" is not 4. Assume mem_fmt is channel first.", name);
    format = MemoryFormat::CHW;
  }
  // Unlike tensorToBuffers, zero buffers is an error here.
  if (buffers.empty()) return StatusCode::InternalError;
  const ScalarType type = tensor.dtype();
  if (type != ScalarType::int8 && type != ScalarType::float32) {
    SPDLOG_ERROR("Unexpected dtype, {}", static_cast<int>(type));
    return StatusCode::Model_DtypeMismatched;
  }
  // The tensor is written as one compact array of every item.
  if (!tensor.isContiguous()) {
    SPDLOG_ERROR("Output tensor \"{}\" is not contiguous", name);
    return StatusCode::Model_ShapeMismatched;
  }
  const int64_t needed = elementsOf(info, seqlen, buffers.size());
  // A larger tensor is accepted; only its first `needed` elements are written.
  if (needed < 0 || tensor.numel() < needed) {
    SPDLOG_ERROR("Output tensor \"{}\" holds {} elements, {} needed", name, tensor.numel(), needed);
    return StatusCode::Model_ShapeMismatched;
  }
  if (!buffersHaveMemory(buffers, name)) return StatusCode::InternalError;
  const uint64_t width = type == ScalarType::int8 ? 1 : kvf::elementBytes(info.npu_dtype);
  if (!buffersHoldConversion(buffers, info, seqlen, false, width, name)) return StatusCode::Model_BufferSizeMismatched;
  // Divides exactly, because needed was computed as the per-item count times the buffer count.
  const int64_t perItem = needed / static_cast<int64_t>(buffers.size());
  for (size_t i = 0; i < buffers.size(); ++i) {
    const int64_t at = static_cast<int64_t>(i) * perItem;
    const StatusCode s =
        type == ScalarType::int8
            ? repositionOutput(static_cast<int8_t*>(tensor.data()) + at, buffers[i].data, info, format, seqlen)
            : repositionOutput(static_cast<float*>(tensor.data()) + at, buffers[i].data, info, format, seqlen);
    // Stops at the first failing item; the tensor may already hold the items before it.
    if (s != StatusCode::OK) return s;
  }
  return StatusCode::OK;
}

}  // namespace norvalis
