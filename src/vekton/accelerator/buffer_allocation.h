#pragma once

// Host buffers for the inputs or outputs of one NPU op, drawn from a model's pool and sized
// from the op's reposition records and optional per-tensor sequence multipliers.

#include <cstdint>
#include <vector>

#include "vekton/status.h"
#include "vekton/types.h"

namespace norvalis {

class MemoryPool;
class NPUOpDesc;
struct ReposInfo;

// Byte size of the buffer of one tensor: height x width x channel of the record (each times
// its multiplier when `seqlens` is given), the channel rounded up to the record's chunk when
// `max_channel` is set, times the element size of the NPU data type. Model_ShapeMismatched
// for a negative multiplier or a size beyond 64 bits, Model_BrokenKVF for a chunk of 0 where
// one is needed; each after a message naming tensor `index`.
uint64_t bufferByteSize(const ReposInfo& info, const std::vector<int>* seqlens, size_t index, StatusCode& status);

// Whether every conversion of every input and output of `op` fits the buffers the pool draws
// for it: at unit sequence extents and at the largest ones the record allows (each axis
// with a sequence length at 1 and at its maximum), the NPU bytes that npuElementCount
// gives stay within bufferByteSize. Model_BrokenKVF after a message naming the tensor.
StatusCode checkConversionsFitBuffers(const NPUOpDesc& op, size_t opIndex);

// One list per input (isInput) or output of the op, each with one buffer.
std::vector<std::vector<Buffer>> acquireBufferss(MemoryPool& pool, const NPUOpDesc& op,
                                                 const std::vector<std::vector<int>>& seqlens_hwc, bool isInput,
                                                 StatusCode& status);
// One list per input or output of the op, each with `count` buffers of that tensor's size.
// On failure the buffers drawn by the call are back in the pool and the result is empty.
std::vector<std::vector<Buffer>> acquireBufferss(MemoryPool& pool, const NPUOpDesc& op, int count,
                                                 const std::vector<std::vector<int>>& seqlens_hwc, bool isInput,
                                                 StatusCode& status);
// The same into `out`, whose lists keep their storage (the buffers they held are dropped,
// not freed); on failure `out` is empty.
StatusCode acquireBufferss(MemoryPool& pool, const NPUOpDesc& op, int count,
                           const std::vector<std::vector<int>>& seqlens_hwc, bool isInput,
                           std::vector<std::vector<Buffer>>& out);

}  // namespace norvalis
