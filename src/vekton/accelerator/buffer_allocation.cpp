/*
 * Sizes and draws the host buffers for the inputs or outputs of one NPU op, and checks at load
 * time that each record's conversions fit those buffers. A draw first checks the count and the
 * multiplier lists, then reserves every list, sizes each record with bufferByteSize and takes
 * `count` blocks of that size from the pool. On any failure, every block the call drew goes back
 * through the pool's freeHostMemory, which also empties `out`. The load-time check runs the same
 * sizing without logging, at a few probe extents, and compares it with npuElementCount times the
 * element width.
 */
#include "vekton/accelerator/buffer_allocation.h"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

#include "basekit/log.h"
#include "vekton/accelerator/memory_pool.h"
#include "vekton/description/npu_op_desc.h"
#include "vekton/layout/reposition.h"

namespace norvalis {

namespace {

// Multiplies `acc` by `v` in place and returns false on 64-bit overflow; callers check only the
// flag, not the product left in `acc`.
bool mul(uint64_t& acc, uint64_t v) { return !__builtin_mul_overflow(acc, v, &acc); }

// bufferByteSize, logging its failures only when `report` is set.
uint64_t byteSize(const ReposInfo& info, const std::vector<int>* seqlens, size_t index, StatusCode& status,
                  bool report) {
  status = StatusCode::OK;
  uint64_t h = info.buffer_info.height;
  uint64_t w = info.buffer_info.width;
  uint64_t ch = info.buffer_info.channel;
  bool fits = true;
  if (seqlens != nullptr) {
    const std::vector<int>& s = *seqlens;
    // Needs at least three multipliers: acquireBufferss checks that a list holds exactly three,
    // and checkRecordFits always passes three.
    if (s[0] < 0 || s[1] < 0 || s[2] < 0) {
      if (report)
        SPDLOG_ERROR("Failed to acquire a Buffer - seqlens_hwc[{}] holds a negative value ({}, {}, {}).", index, s[0],
                     s[1], s[2]);
      status = StatusCode::Model_ShapeMismatched;
      return 0;
    }
    // Evaluation stops at the first overflow, so the later axes are left unmultiplied, but `fits`
    // is already false.
    fits = mul(h, static_cast<uint64_t>(s[0])) && mul(w, static_cast<uint64_t>(s[1])) &&
           mul(ch, static_cast<uint64_t>(s[2]));
  }
  if (fits && info.buffer_info.max_channel != 0) {
    // The chunk size is checked only when channel rounding applies; without `max_channel` it is
    // never read.
    if (info.pe_size <= 0) {
      if (report) SPDLOG_ERROR("Failed to acquire a Buffer - tensor {} has the chunk size {}.", index, info.pe_size);
      status = StatusCode::Model_BrokenKVF;
      return 0;
    }
    const auto chunk = static_cast<uint64_t>(info.pe_size);
    // Rounds the channel up to a whole number of chunks: ch 70 with chunk 32 gives 3 chunks, so ch
    // becomes 96.
    const uint64_t chunks = ch / chunk + (ch % chunk != 0 ? 1 : 0);
    ch = chunks;
    fits = mul(ch, chunk);
  }
  uint64_t bytes = h;
  // For example h 2, w 3, ch 96 and a 2-byte type give 2·3·96·2 = 1152 bytes.
  fits = fits && mul(bytes, w) && mul(bytes, ch) && mul(bytes, uint64_t{kvf::elementBytes(info.npu_dtype)});
  if (!fits) {
    if (report) SPDLOG_ERROR("Failed to acquire a Buffer - the size of tensor {} exceeds 64 bits.", index);
    status = StatusCode::Model_ShapeMismatched;
    return 0;
  }
  return bytes;
}

}  // namespace

uint64_t bufferByteSize(const ReposInfo& info, const std::vector<int>* seqlens, size_t index, StatusCode& status) {
  return byteSize(info, seqlens, index, status, true);
}

namespace {

// The extents 1 and, where the record has a sequence length on that axis, its maximum.
std::vector<int> probeExtents(uint32_t original, uint32_t maximum) {
  // For original 64 and maximum 256 this gives {1, 4}; for maximum 100 it gives {1}, since 100/64
  // is 1. A zero in either value also gives {1}, and the ratio is capped at the int range.
  if (maximum == 0 || original == 0 || maximum / original <= 1) return {1};
  return {1, static_cast<int>(std::min<uint64_t>(maximum / original, std::numeric_limits<int>::max()))};
}

StatusCode checkRecordFits(const ReposInfo& info, const std::string& name, const char* kind, size_t j, size_t opIndex,
                           bool isInput) {
  const BufferInfo& b = info.buffer_info;
  const uint64_t width = kvf::elementBytes(info.npu_dtype);
  // At most 2·2·2 = 8 extent combinations are tried per record.
  for (int s0 : probeExtents(b.original_height, b.max_height)) {
    for (int s1 : probeExtents(b.original_width, b.max_width)) {
      for (int s2 : probeExtents(b.original_channel, b.max_channel)) {
        const std::vector<int> seqlen{s0, s1, s2};
        // Extents that the conversions or the pool refuse at run time need no buffer.
        const int64_t elements = npuElementCount(info, seqlen, isInput);
        if (elements < 0) continue;
        StatusCode status = StatusCode::OK;
        // Sizing runs with reporting off, so a refused size here adds no error line; it is skipped
        // like a refused conversion.
        const uint64_t buffer = byteSize(info, &seqlen, j, status, false);
        if (status != StatusCode::OK) continue;
        uint64_t moved = 0;
        // An element count whose byte product overflows is treated as not fitting.
        if (__builtin_mul_overflow(static_cast<uint64_t>(elements), width, &moved) || moved > buffer) {
          SPDLOG_ERROR(
              "NPU op {}: the conversion of {}[{}] \"{}\" moves {} elements of {} bytes, but its buffer holds {} "
              "bytes (sequence extents {}, {}, {})",
              opIndex, kind, j, name, elements, width, buffer, s0, s1, s2);
          return StatusCode::Model_BrokenKVF;
        }
      }
    }
  }
  return StatusCode::OK;
}

}  // namespace

StatusCode checkConversionsFitBuffers(const NPUOpDesc& op, size_t opIndex) {
  // Stands in for the tensor's name in the message when the op has no bundle, or the bundle lists
  // fewer tensors than there are records.
  const std::string noName;
  // Inputs are checked before outputs, and the first failing record ends the check.
  for (const bool isInput : {true, false}) {
    const std::vector<ReposInfo>& records = isInput ? op.mInputReposInfos : op.mOutputReposInfos;
    for (size_t j = 0; j < records.size(); ++j) {
      const std::string* name = &noName;
      if (op.mBundle != nullptr) {
        if (isInput && j < op.mBundle->getInputs().size()) name = &op.mBundle->getInputs()[j].name;
        if (!isInput && j < op.mBundle->getOutputs().size()) name = &op.mBundle->getOutputs()[j].name;
      }
      const StatusCode s = checkRecordFits(records[j], *name, isInput ? "inputs" : "outputs", j, opIndex, isInput);
      if (s != StatusCode::OK) return s;
    }
  }
  return StatusCode::OK;
}

std::vector<std::vector<Buffer>> acquireBufferss(MemoryPool& pool, const NPUOpDesc& op,
                                                 const std::vector<std::vector<int>>& seqlens_hwc, bool isInput,
                                                 StatusCode& status) {
  return acquireBufferss(pool, op, 1, seqlens_hwc, isInput, status);
}

std::vector<std::vector<Buffer>> acquireBufferss(MemoryPool& pool, const NPUOpDesc& op, int count,
                                                 const std::vector<std::vector<int>>& seqlens_hwc, bool isInput,
                                                 StatusCode& status) {
  std::vector<std::vector<Buffer>> out;
  status = acquireBufferss(pool, op, count, seqlens_hwc, isInput, out);
  return out;
}

StatusCode acquireBufferss(MemoryPool& pool, const NPUOpDesc& op, int count,
                           const std::vector<std::vector<int>>& seqlens_hwc, bool isInput,
                           std::vector<std::vector<Buffer>>& out) {
  const std::vector<ReposInfo>& records = isInput ? op.mInputReposInfos : op.mOutputReposInfos;
  // A count of 0 is accepted and gives one empty list per record.
  if (count < 0) {
    SPDLOG_ERROR("Failed to acquire a Buffer - negative buffer count ({}).", count);
    out.clear();
    return StatusCode::Model_ShapeMismatched;
  }
  // Empty means no multipliers. Otherwise there must be at least one list per record; lists beyond
  // the records are ignored.
  if (!seqlens_hwc.empty() && seqlens_hwc.size() < records.size()) {
    SPDLOG_ERROR("Failed to acquire a Buffer - seqlens_hwc.size() < {} (actual: {}).", records.size(),
                 seqlens_hwc.size());
    out.clear();
    return StatusCode::Model_ShapeMismatched;
  }

  // Returns every block already listed in `out` to the pool and leaves `out` empty.
  const auto fail = [&](StatusCode sc) {
    pool.freeHostMemory(out);
    return sc;
  };
  // A resize or reserve beyond what can be had throws bad_alloc or length_error; both are reported
  // as BadAlloc.
  try {
    out.resize(records.size());
    for (std::vector<Buffer>& list : out) {
      list.clear();
      // Room first: a buffer drawn from the pool is listed at once, so a failure returns it.
      list.reserve(static_cast<size_t>(count));
    }
  } catch (const std::bad_alloc&) {
    return fail(StatusCode::BadAlloc);
  } catch (const std::length_error&) {
    return fail(StatusCode::BadAlloc);
  }
  try {
    for (size_t i = 0; i < records.size(); ++i) {
      const std::vector<int>* seq = nullptr;
      if (!seqlens_hwc.empty()) {
        seq = &seqlens_hwc[i];
        if (seq->size() != 3) {
          SPDLOG_ERROR("Failed to acquire a Buffer - seqlens_hwc[{}].size() != 3 (actual: {}).", i, seq->size());
          return fail(StatusCode::Model_ShapeMismatched);
        }
      }
      StatusCode sc = StatusCode::OK;
      const uint64_t size = bufferByteSize(records[i], seq, i, sc);
      if (sc != StatusCode::OK) return fail(sc);
      // Because each list was reserved for `count`, push_back does not reallocate. The only throw
      // in the loop is the one the pool's allocateHostMemory rethrows after it has already given
      // the block back.
      for (int k = 0; k < count; ++k) {
        void* p = nullptr;
        sc = pool.allocateHostMemory(&p, static_cast<size_t>(size));
        if (sc != StatusCode::OK) return fail(sc);
        out[i].push_back(Buffer{static_cast<int8_t*>(p), size});
      }
    }
  } catch (const std::bad_alloc&) {
    return fail(StatusCode::BadAlloc);
  } catch (const std::length_error&) {
    return fail(StatusCode::BadAlloc);
  }
  return StatusCode::OK;
}

}  // namespace norvalis
