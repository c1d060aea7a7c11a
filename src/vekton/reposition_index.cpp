/*
 * Maps each element of a user buffer to its element offset in the NPU layout, then compresses that
 * map into copy runs. calcReposIndices picks the layout rule from the buffer's dimensions, format
 * and direction. calcReposRuns splits the map into runs of consecutive offsets, and describeRuns
 * checks whether those runs form one evenly strided pattern. needsReposition decides from the
 * reposition type, the stored runs, the sequence lengths and the shapes whether a copy is needed.
 */
#include "vekton/reposition_index.h"

#include <functional>
#include <limits>

#include "basekit/log.h"

namespace norvalis {

namespace {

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
  // Example in HWC with h 2, w 3, ch 4 and i 17: c = 17 % 4 = 1, x = (17 % 12) / 4 = 1, y = 17 /
  // 12 = 1, and 1 * 12 + 1 * 4 + 1 gives back 17.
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
  // Reached for a value outside both enumerators; the caller then leaves that map entry at 0.
  SPDLOG_ERROR("Invalid MemoryFormat: 0x{:x}", static_cast<unsigned>(format));
  return false;
}

// Entry count of an item, or -1 when it exceeds the 32-bit position range.
int64_t entryCount(uint32_t h, uint32_t w, uint32_t c) {
  const uint64_t hw = static_cast<uint64_t>(h) * w;
  // h * w cannot overflow 64 bits for 32-bit factors. The division test rejects a product above
  // kMaxPosition without forming it, and c 0 gives 0 entries.
  if (c != 0 && hw > static_cast<uint64_t>(kMaxPosition) / c) return -1;
  return static_cast<int64_t>(hw * c);
}

std::vector<int32_t> calcReposIndicesDefaultBase(const BufferInfo& info, int32_t peSize, MemoryFormat format) {
  const int64_t ho = info.original_height, wo = info.original_width, co = info.original_channel;
  const int64_t hr = info.reshaped_height, wr = info.reshaped_width, cr = info.reshaped_channel;
  const int64_t p = peSize;
  const int64_t original = entryCount(info.original_height, info.original_width, info.original_channel);
  const int64_t reshaped = entryCount(info.reshaped_height, info.reshaped_width, info.reshaped_channel);
  std::vector<int32_t> map;
  if (original < 0) return map;

  // With equal counts, channels are grouped in blocks of peSize, each block a full reshaped plane.
  // With hr 2, wr 2 and p 4, the element at y 1, x 0, c 5 lands at 1 * 16 + 4 * (1 * 2 + 0) + 1 =
  // 25.
  if (original == reshaped) {
    map.resize(static_cast<size_t>(reshaped));
    for (int64_t i = 0; i < reshaped; ++i) {
      Pos q;
      if (!calcHWC(i, hr, wr, cr, format, q)) continue;  // entry stays 0
      map[static_cast<size_t>(i)] =
          p <= 0 ? -1 : toPosition((q.c / p) * (Wide{hr} * wr * p) + p * (Wide{q.y} * wr + q.x) + (q.c % p));
    }
    return map;
  }

  // Columns folded into channels, or channels spread over columns.
  const std::function<int(int, int, int)> folded = [=](int y, int x, int c) {
    if (p <= 0 || cr == 0 || co == 0) return -1;
    return static_cast<int>(toPosition((Wide{wr} * y + (x * co) / cr) * p + co * (x % (cr / co)) + c));
  };
  const std::function<int(int, int, int)> spread = [=](int y, int x, int c) {
    if (p <= 0 || cr == 0) return -1;
    // Each original column takes ceil(co / cr) reshaped columns (3 for co 10 and cr 4), and its
    // channels follow on contiguously from that column's start.
    return static_cast<int>(toPosition((Wide{wr} * y + Wide{(co + cr - 1) / cr} * x) * p + c));
  };
  const std::function<int(int, int, int)>& rule = cr > co ? folded : spread;
  map.resize(static_cast<size_t>(original));
  for (int64_t i = 0; i < original; ++i) {
    Pos q;
    if (!calcHWC(i, ho, wo, co, format, q)) continue;
    map[static_cast<size_t>(i)] = rule(static_cast<int>(q.y), static_cast<int>(q.x), static_cast<int>(q.c));
  }
  return map;
}

}  // namespace

std::vector<int32_t> calcReposIndices(const BufferInfo& info, int32_t peSize, MemoryFormat format, bool isInput) {
  const int64_t ho = info.original_height, wo = info.original_width, co = info.original_channel;
  // Inputs of at most three channels map into rows padded to the NPU width and channel count. With
  // width 4 and channel 4, pixel y 1, x 2, c 0 maps to (4 + 2) * 4 = 24.
  if (isInput && info.original_channel <= 3 && info.channel <= 3) {
    // Padded pixel rows.
    const int64_t wn = info.width, cn = info.channel;
    const int64_t n = entryCount(info.original_height, info.original_width, info.original_channel);
    std::vector<int32_t> map;
    if (n < 0) return map;
    map.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      Pos q;
      if (!calcHWC(i, ho, wo, co, format, q)) continue;
      map[static_cast<size_t>(i)] = toPosition((Wide{q.y} * wn + q.x) * cn + q.c);
    }
    return map;
  }
  // Entry c * pixels + px takes HWC entry px * co + c, so the CHW user order reads the same NPU
  // offsets.
  if (format == MemoryFormat::CHW && info.reshaped_channel != info.original_channel) {
    // The HWC map listed channel by channel.
    const std::vector<int32_t> hwc = calcReposIndicesDefaultBase(info, peSize, MemoryFormat::HWC);
    const int64_t pixels = ho * wo;
    // An empty HWC map from an oversized item fails this check and gives an empty result.
    if (static_cast<int64_t>(hwc.size()) != pixels * co) return {};
    std::vector<int32_t> map(hwc.size());
    for (int64_t c = 0; c < co; ++c)
      for (int64_t px = 0; px < pixels; ++px)
        map[static_cast<size_t>(c * pixels + px)] = hwc[static_cast<size_t>(px * co + c)];
    return map;
  }
  return calcReposIndicesDefaultBase(info, peSize, format);
}

// Runs are maximal stretches whose offsets rise by exactly 1. For an input with map [0, 1, 2, 8,
// 9], src is {0, 3}, dst {0, 8} and num {3, 2}; an output swaps src and dst.
ReposRuns calcReposRuns(const std::vector<int32_t>& indexMap, bool isInput) {
  ReposRuns runs;
  const size_t n = indexMap.size();
  size_t start = 0;
  while (start < n) {
    size_t end = start + 1;
    while (end < n && static_cast<int64_t>(indexMap[end]) - indexMap[end - 1] == 1) ++end;
    const auto user = static_cast<int32_t>(start);
    const int32_t npu = indexMap[start];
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
  // An empty or ragged run list returns the default pattern unchanged.
  if (n == 0 || runs.src.size() != n || runs.dst.size() != n) return p;
  const int64_t srcStride = n > 1 ? int64_t{runs.src[1]} - runs.src[0] : 0;
  const int64_t dstStride = n > 1 ? int64_t{runs.dst[1]} - runs.dst[0] : 0;
  constexpr int64_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
  // Strides outside the int32 range cannot be stored in the pattern, so they also give the
  // default; a single run has strides 0.
  if (srcStride < lo || srcStride > hi || dstStride < lo || dstStride > hi) return p;
  for (size_t i = 0; i < n; ++i) {
    // Example: src {0, 4, 8}, dst {0, 16, 32} and num {4, 4, 4} pass, with strides 4 and 16.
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
  // These types decide on their own; every other type goes on to the shape checks below.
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
    // Default and Efficient need a copy unless the first run covers a whole item in one piece.
    if (repos_runs.empty() || repos_runs.front().num.empty()) return true;
    if (repos_runs.front().num.front() != item) return true;
  }
  int64_t items = 1;
  // The item count is the product of the first three sequence lengths, with missing ones counting
  // as 1, so {2, 3} gives 6.
  for (size_t i = 0; i < 3; ++i) items *= i < seqlen.size() ? seqlen[i] : 1;
  if (items > 1 && item != npuItem) return true;
  if (!isInput) return false;
  // Inputs with one NPU channel need a copy, as do inputs whose reshaped row holds a different
  // element count than the original row.
  if (b.channel == 1) return true;
  return static_cast<int64_t>(b.reshaped_width) * b.reshaped_channel !=
         static_cast<int64_t>(b.original_width) * b.original_channel;
}

}  // namespace norvalis
