#pragma once

// Reposition record of one NPU bundle input or output: geometry, scale, index maps
// from user positions to NPU positions and the copy plan compressed from them.

#include <cstdint>
#include <vector>

#include "kvf/kvf.h"
#include "vekton/layout/memory_format.h"
#include "vekton/types.h"

namespace norvalis {

// Runs of one length whose sources and destinations advance by constant strides: run i
// copies num elements from src0 + i * srcStride to dst0 + i * dstStride.
struct RunPattern {
  bool uniform = false;
  int32_t num = 0;
  int32_t src0 = 0, srcStride = 0;
  int32_t dst0 = 0, dstStride = 0;
};

// Copy plan: run i copies num[i] elements from src[i] to dst[i] (element units). `pattern`
// describes the lists when they follow one (set by calcReposRuns and describeRuns).
struct ReposRuns {
  std::vector<int32_t> src;
  std::vector<int32_t> num;
  std::vector<int32_t> dst;
  RunPattern pattern{};
};

// The pattern of a plan's lists; not uniform when they differ in length, are empty or
// follow none.
RunPattern describeRuns(const ReposRuns& runs);

struct ReposInfo {
  BufferInfo buffer_info;
  Scale scale;
  kvf::RepositionType reposition_type = kvf::RepositionType::Default;
  kvf::DataType npu_dtype = kvf::DataType::Int8;
  std::vector<int32_t> hwc_indices;
  std::vector<int32_t> chw_indices;
  std::vector<ReposRuns> repos_runs;  // the conversions use the first plan only
  int32_t pe_size = 0;

  // True when user data cannot go into (or come out of) the NPU buffer as one block.
  // `seqlen` holds the three sequence extents. A record without a first run counts
  // as needing reposition (its plan then copies nothing).
  bool needsReposition(bool isInput, const std::vector<int>& seqlen) const;
};

// NPU position of every element of one user item taken in `format` order
// (original height x width x channel entries; reshaped ones for channel blocks).
// An invalid format logs once per entry and gives 0 there.
std::vector<int32_t> calcReposIndices(const BufferInfo& info, int32_t peSize, MemoryFormat format, bool isInput);

// Entry i of calcReposIndices(info, peSize, format, isInput), computed alone, so that a
// map's positions can be probed before it is built.
class ReposIndexer {
 public:
  enum class Kind { PaddedRows, ChannelsOfPixels, Base };

  ReposIndexer(const BufferInfo& info, int32_t peSize, MemoryFormat format, bool isInput);

  Kind kind() const { return mKind; }
  // Entries of the map; 0 for an item beyond the 32-bit position range.
  int64_t count() const { return mCount; }
  // The entry at user index i < count(); -1 for a position beyond 32 bits.
  int32_t at(int64_t i) const;

 private:
  BufferInfo mInfo;
  int32_t mPeSize;
  MemoryFormat mFormat;
  Kind mKind = Kind::Base;
  int64_t mCount = 0;
};

// Runs of consecutive positions of `indexMap`, in user order. Inputs copy from user
// position to NPU position, outputs the reverse. An empty map gives an empty plan.
ReposRuns calcReposRuns(const std::vector<int32_t>& indexMap, bool isInput);

}  // namespace norvalis
