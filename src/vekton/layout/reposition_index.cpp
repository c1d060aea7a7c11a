/*
 * Builds the maps from each element of a user item to its NPU element position, compresses a map
 * into copy runs and decides whether a record needs rearranging. DefaultBase computes the general
 * map one entry at a time: channel blocks of P when the original and reshaped items hold as many
 * entries, else a fold or spread rule. ReposIndexer picks padded pixel rows, the HWC base map read
 * channel by channel, or the base map itself, and calcReposIndices builds the same choice as a
 * vector. calcReposRuns merges consecutive positions into runs and describeRuns checks them for
 * one stride pattern.
 */
#include "vekton/layout/reposition_index.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "basekit/log.h"

namespace norvalis {

namespace {

// Positions must fit a signed 32-bit element offset; toPosition and entryCount both test against
// this bound.
constexpr int64_t kMaxPosition = std::numeric_limits<int32_t>::max();

// Wide enough for every product of 32-bit dimensions in the rules below.
__extension__ using Wide = __int128;

// A position that does not fit a signed 32-bit element offset becomes -1, which no
// copy plan check accepts.
int32_t toPosition(Wide v) { return v < 0 || v > kMaxPosition ? -1 : static_cast<int32_t>(v); }

struct Pos {
  int64_t y = 0, x = 0, c = 0;
};

// Row, column and channel of user index i of an item of (h, w, c) in `format` order;
// false (after logging) for an invalid format. Dimensions are non-zero here.
bool calcHWC(int64_t i, int64_t h, int64_t w, int64_t ch, MemoryFormat format, Pos& p) {
  // HWC with w=4, ch=3 and i=14 gives c=2, x=0, y=1 (1*12+0*3+2=14); CHW with h=2, w=4 and i=14
  // gives c=1, y=1, x=2 (8+4+2=14).
  switch (format) {
    case MemoryFormat::HWC:
      p.c = i % ch;
      p.x = (i % (w * ch)) / ch;
      p.y = i / (w * ch);
      return true;
    case MemoryFormat::CHW:
      p.c = i / (h * w);
      p.y = (i % (h * w)) / w;
      p.x = i % w;
      return true;
  }
  // Only a format outside both cases reaches this point.
  SPDLOG_ERROR("Invalid MemoryFormat: 0x{:x}", static_cast<unsigned>(format));
  return false;
}

// Entry count of an item, or -1 when it exceeds the 32-bit position range.
int64_t entryCount(uint32_t h, uint32_t w, uint32_t c) {
  // Dividing the bound by c keeps the test itself from overflowing; h * w of two 32-bit values
  // always fits 64 bits, and c == 0 gives a count of 0.
  const uint64_t hw = static_cast<uint64_t>(h) * w;
  if (c != 0 && hw > static_cast<uint64_t>(kMaxPosition) / c) return -1;
  return static_cast<int64_t>(hw * c);
}

// The general map of calcReposIndicesDefaultBase, one entry at a time.
class DefaultBase {
 public:
  DefaultBase(const BufferInfo& info, int32_t peSize, MemoryFormat format)
      : mHo(info.original_height), mWo(info.original_width), mCo(info.original_channel),
        mHr(info.reshaped_height), mWr(info.reshaped_width), mCr(info.reshaped_channel), mFormat(format),
        mP(peSize) {
    const int64_t original = entryCount(info.original_height, info.original_width, info.original_channel);
    const int64_t reshaped = entryCount(info.reshaped_height, info.reshaped_width, info.reshaped_channel);
    // An out-of-range original item leaves mCount at 0, so the map is empty.
    if (original < 0) return;
    // A reshaped count of -1 never equals a valid original count, so an out-of-range reshaped item
    // takes the fold or spread rule.
    mBlocks = original == reshaped;
    mCount = mBlocks ? reshaped : original;
    if (mBlocks) return;
    // Columns folded into channels, or channels spread over columns.
    const int64_t p = mP, wr = mWr, cr = mCr, co = mCo;
    const std::function<int(int, int, int)> folded = [=](int y, int x, int c) {
      if (p <= 0 || cr == 0 || co == 0) return -1;
      // With co=3, cr=6, x=1, y=0 and c=2 this gives 0*p + 3*(1 % 2) + 2 = 5: pairs of columns
      // share one NPU pixel, the second column offset by co. cr > co here, so cr / co is at least
      // 1.
      return static_cast<int>(toPosition((Wide{wr} * y + (x * co) / cr) * p + co * (x % (cr / co)) + c));
    };
    const std::function<int(int, int, int)> spread = [=](int y, int x, int c) {
      if (p <= 0 || cr == 0) return -1;
      // Each original column takes ceil(co / cr) NPU columns of p slots, and the channel is added
      // unchanged.
      return static_cast<int>(toPosition((Wide{wr} * y + Wide{(co + cr - 1) / cr} * x) * p + c));
    };
    mRule = cr > co ? folded : spread;
  }

  // An item beyond the 32-bit position range gets an empty map.
  int64_t count() const { return mCount; }

  // Entry i; an invalid format gives 0 after its message.
  int32_t at(int64_t i) const {
    Pos q;
    if (mBlocks) {
      // Example with P=4, Hr=2, Wr=3 and c=5, y=1, x=2: block 1 of 24 elements, pixel 5 of 4
      // slots, slot 1, so 24 + 20 + 1 = 45.
      if (!calcHWC(i, mHr, mWr, mCr, mFormat, q)) return 0;
      return mP <= 0 ? -1
                     : toPosition((q.c / mP) * (Wide{mHr} * mWr * mP) + mP * (Wide{q.y} * mWr + q.x) + (q.c % mP));
    }
    if (!calcHWC(i, mHo, mWo, mCo, mFormat, q)) return 0;
    return mRule(static_cast<int>(q.y), static_cast<int>(q.x), static_cast<int>(q.c));
  }

 private:
  int64_t mHo, mWo, mCo, mHr, mWr, mCr;
  MemoryFormat mFormat;
  int64_t mP;
  int64_t mCount = 0;
  bool mBlocks = false;
  std::function<int(int, int, int)> mRule;
};

std::vector<int32_t> calcReposIndicesDefaultBase(const BufferInfo& info, int32_t peSize, MemoryFormat format) {
  const DefaultBase base(info, peSize, format);
  // A count of 0 gives an empty map.
  std::vector<int32_t> map(static_cast<size_t>(base.count()));
  for (int64_t i = 0; i < base.count(); ++i) map[static_cast<size_t>(i)] = base.at(i);
  return map;
}

// User index of entry i of the HWC map when the map lists the channels one after another.
int64_t pixelOrderIndex(int64_t i, int64_t pixels, int64_t channels) { return (i % pixels) * channels + i / pixels; }

}  // namespace

ReposIndexer::ReposIndexer(const BufferInfo& info, int32_t peSize, MemoryFormat format, bool isInput)
    : mInfo(info), mPeSize(peSize), mFormat(format) {
  // Inputs with at most three channels on both sides go straight into rows of width * channel
  // elements.
  if (isInput && info.original_channel <= 3 && info.channel <= 3) {
    // Padded pixel rows.
    mKind = Kind::PaddedRows;
    // Clamping turns an out-of-range count of -1 into an empty map.
    mCount = std::max<int64_t>(entryCount(info.original_height, info.original_width, info.original_channel), 0);
  } else if (format == MemoryFormat::CHW && info.reshaped_channel != info.original_channel) {
    // The HWC map listed channel by channel.
    mKind = Kind::ChannelsOfPixels;
    const int64_t pixels = int64_t{info.original_height} * info.original_width;
    const int64_t hwc = DefaultBase(info, peSize, MemoryFormat::HWC).count();
    // The count is kept only when the HWC map has exactly one entry per original element; a
    // channel-block map counted by reshaped entries gives 0.
    mCount = hwc == pixels * info.original_channel ? hwc : 0;
  } else {
    mKind = Kind::Base;
    mCount = DefaultBase(info, peSize, format).count();
  }
}

int32_t ReposIndexer::at(int64_t i) const {
  switch (mKind) {
    case Kind::PaddedRows: {
      Pos q;
      if (!calcHWC(i, mInfo.original_height, mInfo.original_width, mInfo.original_channel, mFormat, q)) return 0;
      // Rows are width * channel elements apart, so padding after the original columns is skipped.
      return toPosition((Wide{q.y} * mInfo.width + q.x) * mInfo.channel + q.c);
    }
    case Kind::ChannelsOfPixels:
      // pixelOrderIndex with 4 pixels and 3 channels maps CHW index 5 (channel 1, pixel 1) to HWC
      // index 1*3 + 1 = 4.
      return DefaultBase(mInfo, mPeSize, MemoryFormat::HWC)
          .at(pixelOrderIndex(i, int64_t{mInfo.original_height} * mInfo.original_width, mInfo.original_channel));
    case Kind::Base:
      break;
  }
  return DefaultBase(mInfo, mPeSize, mFormat).at(i);
}

std::vector<int32_t> calcReposIndices(const BufferInfo& info, int32_t peSize, MemoryFormat format, bool isInput) {
  const ReposIndexer indexer(info, peSize, format, isInput);
  // The Base kind gives the same entries as ReposIndexer::at, built in one pass.
  if (indexer.kind() == ReposIndexer::Kind::Base) return calcReposIndicesDefaultBase(info, peSize, format);
  std::vector<int32_t> map(static_cast<size_t>(indexer.count()));
  if (indexer.kind() == ReposIndexer::Kind::PaddedRows) {
    for (int64_t i = 0; i < indexer.count(); ++i) map[static_cast<size_t>(i)] = indexer.at(i);
    return map;
  }
  // The HWC map is built once and read in channel-by-channel order rather than recomputed per
  // entry.
  const std::vector<int32_t> hwc = calcReposIndicesDefaultBase(info, peSize, MemoryFormat::HWC);
  const int64_t pixels = int64_t{info.original_height} * info.original_width;
  for (int64_t i = 0; i < indexer.count(); ++i)
    map[static_cast<size_t>(i)] = hwc[static_cast<size_t>(pixelOrderIndex(i, pixels, info.original_channel))];
  return map;
}

ReposRuns calcReposRuns(const std::vector<int32_t>& indexMap, bool isInput) {
  ReposRuns runs;
  const size_t n = indexMap.size();
  size_t start = 0;
  while (start < n) {
    size_t end = start + 1;
    while (end < n && static_cast<int64_t>(indexMap[end]) - indexMap[end - 1] == 1) ++end;
    const auto user = static_cast<int32_t>(start);
    const int32_t npu = indexMap[start];
    // The map index is the user position; the direction decides which side is the source.
    runs.src.push_back(isInput ? user : npu);
    runs.num.push_back(static_cast<int32_t>(end - start));
    runs.dst.push_back(isInput ? npu : user);
    start = end;
  }
  runs.pattern = describeRuns(runs);
  return runs;
}

RunPattern describeRuns(const ReposRuns& runs) {
  RunPattern p;
  const size_t n = runs.num.size();
  if (n == 0 || runs.src.size() != n || runs.dst.size() != n) return p;
  // A single run gets strides of 0.
  const int64_t srcStride = n > 1 ? int64_t{runs.src[1]} - runs.src[0] : 0;
  const int64_t dstStride = n > 1 ? int64_t{runs.dst[1]} - runs.dst[0] : 0;
  constexpr int64_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
  // The strides must fit the 32-bit fields of RunPattern.
  if (srcStride < lo || srcStride > hi || dstStride < lo || dstStride > hi) return p;
  for (size_t i = 0; i < n; ++i) {
    // Every run must match the first run's length and lie on both strides.
    if (runs.num[i] != runs.num[0] || int64_t{runs.src[i]} != runs.src[0] + static_cast<int64_t>(i) * srcStride ||
        int64_t{runs.dst[i]} != runs.dst[0] + static_cast<int64_t>(i) * dstStride) {
      return p;
    }
  }
  p.uniform = true;
  p.num = runs.num[0];
  p.src0 = runs.src[0];
  p.srcStride = static_cast<int32_t>(srcStride);
  p.dst0 = runs.dst[0];
  p.dstStride = static_cast<int32_t>(dstStride);
  return p;
}

bool ReposInfo::needsReposition(bool isInput, const std::vector<int>& seqlen) const {
  using RT = kvf::RepositionType;
  // These types are decided by type alone, whatever the geometry.
  switch (reposition_type) {
    case RT::EfficientInterleave:
    case RT::EfficientRuntimeInterleave:
    case RT::RuntimeSequential:
      return true;
    case RT::NPUReposition:
      return false;
    default:
      break;
  }
  const BufferInfo& b = buffer_info;
  const int64_t item = static_cast<int64_t>(b.original_height) * b.original_width * b.original_channel;
  const int64_t npuItem = static_cast<int64_t>(b.height) * b.width * b.channel;
  if (reposition_type == RT::Default || reposition_type == RT::Efficient) {
    // Default and Efficient need a first run that copies the whole original item as one block.
    if (repos_runs.empty() || repos_runs.front().num.empty()) return true;
    if (repos_runs.front().num.front() != item) return true;
  }
  int64_t items = 1;
  // Missing extents count as 1, so seqlen {2} gives 2 items.
  for (size_t i = 0; i < 3; ++i) items *= i < seqlen.size() ? seqlen[i] : 1;
  // Items are back to back on both sides only when the user and NPU items are equally large.
  if (items > 1 && item != npuItem) return true;
  if (!isInput) return false;
  // A single-channel input buffer is always rearranged; otherwise rearranging is needed only when
  // row widths in elements differ.
  if (b.channel == 1) return true;
  return static_cast<int64_t>(b.reshaped_width) * b.reshaped_channel !=
         static_cast<int64_t>(b.original_width) * b.original_channel;
}

}  // namespace norvalis
