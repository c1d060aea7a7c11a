#pragma once

// Movement of data between a user tensor and one NPU buffer: conversion to or from the
// NPU element type and the rearrangement that the input's or output's ReposInfo
// describes. Channel-first user data is interleaved into pixel order on the way in and
// de-interleaved on the way out.
//
// `seqlen` holds the three sequence extents (s0, s1, s2) of the call; missing entries
// count as 1. One call moves s0 * s1 * s2 original items: `total` user elements, item
// after item, against `items` consecutive NPU items (RuntimeSequential: ceil(C' / P)
// planes of H' * W' * P elements). Buffer sizes are the caller's to provide; npuElementCount
// gives the NPU side's.

#include <cstdint>
#include <vector>

#include "vekton/layout/memory_format.h"
#include "vekton/layout/reposition_index.h"
#include "vekton/status.h"

namespace norvalis {

// Elements of one batch item of user data: the original item times the three extents;
// -1 when that is negative or does not fit 63 bits.
int64_t userElementCount(const BufferInfo& info, const std::vector<int>& seqlen);

// Elements of the NPU buffer that one conversion of `info` with `seqlen` writes (isInput) or
// reads, in either memory format and for either user element type: what the layout step
// moves (`total` for NPUReposition, ceil(C' / P) * H' * W' * P for RuntimeSequential, else
// items * npuItem), or `total` where that is more and no rearrangement is needed (the
// straight conversion). -1 for extents that the conversions refuse before touching a buffer.
int64_t npuElementCount(const ReposInfo& info, const std::vector<int>& seqlen, bool isInput);

// Float32 user data into an NPU buffer of the record's element type. OK,
// Model_InvalidNPUDtype (a type without a layout routine when the layout step runs;
// dst untouched), Model_InvalidScaleValue (a per-channel scale shorter than the
// channels) or Model_ShapeMismatched (more elements than a 32-bit count holds).
StatusCode repositionInput(void* dst, const float* src, const ReposInfo& info, MemoryFormat format,
                           const std::vector<int>& seqlen);
// Data already in the NPU element type: rearranged only.
StatusCode repositionInput(int8_t* dst, const int8_t* src, const ReposInfo& info, MemoryFormat format,
                           const std::vector<int>& seqlen);
StatusCode repositionInput(uint16_t* dst, const uint16_t* src, const ReposInfo& info, MemoryFormat format,
                           const std::vector<int>& seqlen);
StatusCode repositionInput(uint32_t* dst, const uint32_t* src, const ReposInfo& info, MemoryFormat format,
                           const std::vector<int>& seqlen);

// An NPU buffer into float32 user data; the same statuses as the input direction.
StatusCode repositionOutput(float* dst, const void* src, const ReposInfo& info, MemoryFormat format,
                            const std::vector<int>& seqlen);
// User data of the NPU element type: gathered only.
StatusCode repositionOutput(int8_t* dst, const int8_t* src, const ReposInfo& info, MemoryFormat format,
                            const std::vector<int>& seqlen);
StatusCode repositionOutput(uint16_t* dst, const uint16_t* src, const ReposInfo& info, MemoryFormat format,
                            const std::vector<int>& seqlen);
StatusCode repositionOutput(uint32_t* dst, const uint32_t* src, const ReposInfo& info, MemoryFormat format,
                            const std::vector<int>& seqlen);

// The rearrangement behind the calls above, for elements of 1, 2 and 4 bytes
// (int8_t, uint16_t, uint32_t). They return OK, or Model_ShapeMismatched for more
// elements than a 32-bit count holds.
template <typename T>
StatusCode repositionInputImpl(T* dst, const T* src, const ReposInfo& info, MemoryFormat format,
                               const std::vector<int>& seqlen);
template <typename T>
StatusCode repositionOutputImpl(T* dst, const T* src, const ReposInfo& info, MemoryFormat format,
                                const std::vector<int>& seqlen);

// Copies every run of `plan`. With `zeroFill` the destination positions from the first
// run's destination up to `total` that no run covers are set to zero; positions before
// the first run's destination are never written. Without it only the runs are written.
template <typename T>
void copyByReposRuns(T* dst, const T* src, const ReposRuns& plan, bool zeroFill, int32_t total);

// The vector kernels of the output direction.
// Copies `runs` runs of numBytes bytes, the run r from src + r * strideBytes, to out back to
// back. Reads stay within src[0, srcBytes); up to 16 bytes past the runs' end in out may be
// written.
void gatherRuns(uint8_t* out, const uint8_t* src, int64_t srcBytes, int64_t runs, int32_t numBytes,
                int32_t strideBytes);
// Widens runs of num int8 values, stride bytes apart, straight into floats: output k is
// src[(k / num) * stride + k mod num] times `scale`, or with `rep` (see below) times the scale
// of channel (offset + k) mod channels. Works in blocks of eight while the source holds whole
// 16-byte windows and returns how many outputs it wrote (0 for patterns it does not take).
int64_t dequantizeRunsInt8(float* dst, const int8_t* src, int64_t srcBytes, int64_t count, int32_t num,
                           int32_t stride, const float* rep, float scale, int32_t channels, int32_t offset);
// dst[i] = src[i] * list[(offset + i) mod channels], for offset < channels; `rep` holds
// list[j mod channels] for j < channels + 8.
void dequantizeInterleavedAt(float* dst, const int8_t* src, int32_t count, const float* rep, const float* list,
                             int32_t channels, int32_t offset);

}  // namespace norvalis
