#pragma once

// Conversion between channel-first planes and channel-last pixels, and the blocked
// matrix transposes behind it. Elements are copied bit for bit; instances exist for
// element types of 1, 2 and 4 bytes. dst and src must not overlap.

#include <cstdint>

namespace norvalis {

// dst[k * planes + p] = src[p * L + k] for p < planes, k < L = rows * cols. Nothing
// outside the L * planes elements of either buffer is touched; L <= 0 does nothing.
template <typename T>
void interleavePlanes(T* dst, const T* src, int32_t rows, int32_t cols, uint32_t planes);

// dst[p * L + k] = src[k * planes + p] for p < planes, k < L = rows * cols.
template <typename T>
void deinterleavePlanes(T* dst, const T* src, int32_t rows, int32_t cols, uint32_t planes);

// dst[j * rows + i] = src[i * cols + j] for i < rows, j < cols, in 4 x 4 or in 8 x 8 tiles.
template <typename T>
void transpose4x4Blocked(T* dst, const T* src, int32_t rows, int32_t cols);
template <typename T>
void transpose8x8Blocked(T* dst, const T* src, int32_t rows, int32_t cols);

}  // namespace norvalis
