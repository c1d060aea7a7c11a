/*
 * Converts float32 user data to the NPU element type and back. Float32 is copied and float16 is
 * block-converted; every other type is treated as int8 and sent to a per-tensor, planar
 * per-channel or interleaved per-channel kernel. Both directions make the same checks in the same
 * order: element type, then empty count, then scale validity, then layout.
 */
#include "vekton/layout/quantize.h"

#include <cstring>

#include "basekit/log.h"

namespace norvalis {

namespace {

// With count == channels the data is one pixel, so each plane holds one element and the
// interleaved kernel gives the same result: channels 3, count 3 goes interleaved even for CHW.
bool isPlanar(MemoryFormat format, int32_t channels, int32_t count) {
  return format != MemoryFormat::HWC && count != channels;
}

// A per-channel scale must cover every channel it is applied to.
bool perChannelScaleFits(const Scale& scale, int32_t channels) {
  if (channels < 1) {
    SPDLOG_ERROR("Invalid channel count for a per-channel scale: {}", channels);
    return false;
  }
  if (scale.scale_list.size() < static_cast<size_t>(channels)) {
    SPDLOG_ERROR("Per-channel scale list has {} entries for {} channels", scale.scale_list.size(), channels);
    return false;
  }
  return true;
}

}  // namespace

StatusCode quantize(void* dst, const float* src, const Scale& scale, int32_t channels, int32_t count,
                    MemoryFormat format, kvf::DataType npuType) {
  switch (npuType) {
    case kvf::DataType::Float32:
      // The guard keeps a negative count from becoming a huge size_t length.
      if (count > 0) std::memcpy(dst, src, static_cast<size_t>(count) * sizeof(float));
      return StatusCode::OK;
    case kvf::DataType::Float16:
      float32ToFloat16Block(static_cast<uint16_t*>(dst), src, count);
      return StatusCode::OK;
    default:
      break;
  }
  auto* out = static_cast<int8_t*>(dst);
  // An empty int8 call returns OK before the scale is checked, so a bad per-channel list goes
  // unreported when there is no data.
  if (count <= 0) return StatusCode::OK;
  if (scale.is_uniform) {
    quantizePerTensor(out, src, count, scale.scale);
    return StatusCode::OK;
  }
  if (!perChannelScaleFits(scale, channels)) return StatusCode::Model_InvalidScaleValue;
  if (isPlanar(format, channels, count)) {
    quantizePerChannelPlanar(out, src, scale.scale_list, channels, count);
  } else {
    quantizePerChannelInterleaved(out, src, scale, channels, count);
  }
  return StatusCode::OK;
}

StatusCode dequantize(float* dst, const void* src, const Scale& scale, int32_t channels, int32_t count,
                      MemoryFormat format, kvf::DataType npuType) {
  switch (npuType) {
    case kvf::DataType::Float32:
      if (count > 0) std::memcpy(dst, src, static_cast<size_t>(count) * sizeof(float));
      return StatusCode::OK;
    case kvf::DataType::Float16:
      float16ToFloat32Block(dst, static_cast<const uint16_t*>(src), count);
      return StatusCode::OK;
    default:
      break;
  }
  const auto* in = static_cast<const int8_t*>(src);
  // Same order as quantize: an empty call succeeds without validating the scale.
  if (count <= 0) return StatusCode::OK;
  if (scale.is_uniform) {
    dequantizePerTensor(dst, in, count, scale.scale);
    return StatusCode::OK;
  }
  if (!perChannelScaleFits(scale, channels)) return StatusCode::Model_InvalidScaleValue;
  if (isPlanar(format, channels, count)) {
    dequantizePerChannelPlanar(dst, in, scale.scale_list, channels, count);
  } else {
    dequantizePerChannelInterleaved(dst, in, scale, channels, count);
  }
  return StatusCode::OK;
}

}  // namespace norvalis
