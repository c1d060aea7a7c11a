#pragma once

// Conversion of float32 user data to the NPU element types and back.

#include <cstdint>
#include <vector>

#include "kvf/kvf.h"
#include "vekton/layout/memory_format.h"
#include "vekton/status.h"
#include "vekton/types.h"

namespace norvalis {

// Writes `count` elements of `npuType` to dst: float32 is copied, float16 converted with
// rounding to nearest even, any other type quantised to int8 with the uniform scale or
// with one scale per channel. Channels run as planes (format CHW and count != channels,
// count / channels elements each; a remainder after the last plane is not written) or
// interleaved (element i has channel i mod channels). With count > 0, a per-channel
// scale needs channels >= 1 and at least `channels` list entries; otherwise an error is
// logged, nothing is written and the result is Model_InvalidScaleValue.
StatusCode quantize(void* dst, const float* src, const Scale& scale, int32_t channels, int32_t count,
                    MemoryFormat format, kvf::DataType npuType);
// The reverse of `quantize`: int8 values are multiplied by their scale, no zero point.
StatusCode dequantize(float* dst, const void* src, const Scale& scale, int32_t channels, int32_t count,
                      MemoryFormat format, kvf::DataType npuType);

// One value: floor(x * s + 0.5) with a single rounding, saturated to -128..127; NaN gives -128.
int8_t quantizeValue(float x, float s);

// The kernels behind the two dispatchers. A count <= 0 writes nothing. The per-channel
// kernels read `channels` scale entries: the list must hold them (the dispatchers check).
void quantizePerTensor(int8_t* dst, const float* src, int32_t count, float scale);
void quantizePerChannelPlanar(int8_t* dst, const float* src, const std::vector<float>& scaleList,
                              int32_t channels, int32_t count);
void quantizePerChannelInterleaved(int8_t* dst, const float* src, const Scale& scale, int32_t channels,
                                   int32_t count);
void float32ToFloat16Block(uint16_t* dst, const float* src, int32_t count);

void dequantizePerTensor(float* dst, const int8_t* src, int32_t count, float scale);
void dequantizePerChannelPlanar(float* dst, const int8_t* src, const std::vector<float>& scaleList,
                                int32_t channels, int32_t count);
void dequantizePerChannelInterleaved(float* dst, const int8_t* src, const Scale& scale, int32_t channels,
                                     int32_t count);
void float16ToFloat32Block(float* dst, const uint16_t* src, int32_t count);

}  // namespace norvalis
