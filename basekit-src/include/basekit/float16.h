#pragma once

#include <cstdint>

namespace norvalis::basekit {

// The array converters work on bit patterns and leave the floating-point environment
// as the caller had it: no exception flag is raised and no unmasked exception traps,
// whatever the rounding mode.

// Converts `count` float32 bit patterns to binary16 patterns, rounding to nearest,
// ties to even. A NaN becomes sign | 0x7e00 | the upper mantissa bits, as the
// hardware converter does. Nothing happens when count <= 0.
void float32ToFloat16(int16_t* out, const uint32_t* in, int count);
// Converts `count` binary16 patterns to float32 patterns exactly (NaN payloads kept).
void float16ToFloat32(uint32_t* out, const uint16_t* in, int count);

// Single-value scalar forms; the array converters give the same bits on every path.
uint16_t float32ToFloat16Bits(uint32_t x);
uint32_t float16ToFloat32Bits(uint16_t h);

namespace detail {
// Scalar array paths, and the F16C paths (callable only where the CPU has F16C/AVX2;
// they save and restore MXCSR around the hardware conversions).
void float32ToFloat16Scalar(int16_t* out, const uint32_t* in, int count);
void float16ToFloat32Scalar(uint32_t* out, const uint16_t* in, int count);
void float32ToFloat16F16C(int16_t* out, const uint32_t* in, int count);
void float16ToFloat32F16C(uint32_t* out, const uint16_t* in, int count);
bool cpuHasF16C();
}  // namespace detail

}  // namespace norvalis::basekit
