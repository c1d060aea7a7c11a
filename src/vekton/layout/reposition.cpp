#include "vekton/layout/reposition.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include "basekit/log.h"
#include "basekit/tracer.h"
#include "vekton/layout/interleave.h"
#include "vekton/layout/quantize.h"

namespace norvalis {

namespace {

using RT = kvf::RepositionType;

constexpr int64_t kMaxCount = std::numeric_limits<int32_t>::max();

__extension__ using Wide = __int128;

int extentAt(const std::vector<int>& seqlen, size_t i) { return i < seqlen.size() ? seqlen[i] : 1; }

// Sizes of one call in elements; every one fits a signed 32-bit count.
struct Extent {
  int64_t item = 0;     // Ho * Wo * Co
  int64_t npuItem = 0;  // Hn * Wn * Cn
  int64_t items = 0;    // s0 * s1 * s2
  int64_t total = 0;    // item * items
  int64_t h = 0, w = 0, c = 0;  // H', W', C'
  int64_t p = 0;        // PE width
};

bool extentOf(const ReposInfo& info, const std::vector<int>& seqlen, Extent& e) {
  const BufferInfo& b = info.buffer_info;
  const int64_t s0 = extentAt(seqlen, 0), s1 = extentAt(seqlen, 1), s2 = extentAt(seqlen, 2);
  const Wide item = Wide{b.original_height} * b.original_width * b.original_channel;
  const Wide npuItem = Wide{b.height} * b.width * b.channel;
  const Wide items = Wide{s0} * s1 * s2;
  const Wide h = Wide{b.original_height} * s0, w = Wide{b.original_width} * s1, c = Wide{b.original_channel} * s2;
  const bool sequential = info.reposition_type == RT::RuntimeSequential;
  const bool ok = s0 >= 0 && s1 >= 0 && s2 >= 0 && item <= kMaxCount && npuItem <= kMaxCount &&
                  items <= kMaxCount && item * items <= kMaxCount && h <= kMaxCount && w <= kMaxCount &&
                  c <= kMaxCount && (!sequential || info.pe_size >= 1);
  if (!ok) {
    SPDLOG_ERROR("Reposition out of range: item [{}, {}, {}], NPU item [{}, {}, {}], sequence extents [{}, {}, {}], "
                 "PE size {}",
                 b.original_height, b.original_width, b.original_channel, b.height, b.width, b.channel, s0, s1, s2,
                 info.pe_size);
    return false;
  }
  e.item = static_cast<int64_t>(item);
  e.npuItem = static_cast<int64_t>(npuItem);
  e.items = static_cast<int64_t>(items);
  e.total = e.item * e.items;
  e.h = static_cast<int64_t>(h);
  e.w = static_cast<int64_t>(w);
  e.c = static_cast<int64_t>(c);
  e.p = info.pe_size;
  return true;
}

// Channel-first data that is not a single plane or a single pixel.
bool isPlanar(MemoryFormat format, const Extent& e) {
  return format == MemoryFormat::CHW && e.c != 1 && e.total != e.c;
}

// How the layout step places the NPU side of a conversion: the `total` elements as one block
// (NPUReposition: the NPU rearranges them itself), ceil(C' / P) chunk planes
// (RuntimeSequential), or `items` NPU items by plan (every other type).
enum class NpuLayout { Block, Chunks, Items };

NpuLayout npuLayout(const ReposInfo& info) {
  switch (info.reposition_type) {
    case RT::NPUReposition:
      return NpuLayout::Block;
    case RT::RuntimeSequential:
      return NpuLayout::Chunks;
    default:
      return NpuLayout::Items;
  }
}

// Elements of the NPU buffer that the layout step writes or reads.
int64_t npuSpan(const Extent& e, NpuLayout layout) {
  switch (layout) {
    case NpuLayout::Block:
      return e.total;
    case NpuLayout::Chunks:
      if (e.h == 0 || e.w == 0 || e.c < 1) return 0;
      // Below 2^63: (c + p - 1) < 2^32 and h * w <= total < 2^31.
      return (e.c + e.p - 1) / e.p * e.p * (e.h * e.w);
    case NpuLayout::Items:
      return e.items * e.npuItem;
  }
  return 0;
}

// Copies n bytes. Runs are often a pixel's few channels: short lengths are copied as
// two overlapping fixed-size pieces, which stay inside [0, n) on both sides.
template <typename P>
[[gnu::always_inline]] inline void copyPair(uint8_t* d, const uint8_t* s, size_t n) {
  P first, last;
  std::memcpy(&first, s, sizeof(P));
  std::memcpy(&last, s + n - sizeof(P), sizeof(P));
  std::memcpy(d, &first, sizeof(P));
  std::memcpy(d + n - sizeof(P), &last, sizeof(P));
}

[[gnu::always_inline]] inline void copyBytes(uint8_t* d, const uint8_t* s, size_t n) {
  if (n > 16) {
    std::memcpy(d, s, n);
  } else if (n >= 8) {
    copyPair<uint64_t>(d, s, n);
  } else if (n >= 4) {
    copyPair<uint32_t>(d, s, n);
  } else if (n >= 2) {
    copyPair<uint16_t>(d, s, n);
  } else if (n == 1) {
    *d = *s;
  }
}

template <typename T>
[[gnu::always_inline]] inline void copyElements(T* dst, const T* src, int64_t n) {
  if (n > 0)
    copyBytes(reinterpret_cast<uint8_t*>(dst), reinterpret_cast<const uint8_t*>(src), static_cast<size_t>(n) * sizeof(T));
}

template <typename T>
void zeroElements(T* dst, int64_t from, int64_t to) {
  if (to > from) std::memset(dst + from, 0, static_cast<size_t>(to - from) * sizeof(T));
}

// A temporary array of `n` elements, released with the call. Arrays that the call
// overwrites completely skip the zeroing.
template <typename T>
std::unique_ptr<T[]> staging(int64_t n, bool zeroed) {
  const auto count = static_cast<size_t>(std::max<int64_t>(n, 1));
  return zeroed ? std::make_unique<T[]>(count) : std::make_unique_for_overwrite<T[]>(count);
}

const ReposRuns& firstPlan(const ReposInfo& info) {
  static const ReposRuns& kNone = *new ReposRuns();  // never destroyed: read by threads that outlive exit
  return info.repos_runs.empty() ? kNone : info.repos_runs.front();
}

// Pixel-order data (HWC over H' x W' x C') into the NPU layout.
template <typename T>
void layoutInput(T* dst, const T* src, const ReposInfo& info, const Extent& e, NpuLayout layout) {
  if (layout == NpuLayout::Chunks) {
    if (e.h == 0 || e.w == 0 || e.c < 1) return;
    const int64_t chunks = (e.c + e.p - 1) / e.p;
    const int64_t pixels = e.h * e.w;
    const int64_t plane = pixels * e.p;
    for (int64_t px = 0; px < pixels; ++px) {
      for (int64_t k = 0; k < chunks; ++k) {
        const int64_t n = std::min(e.c - k * e.p, e.p);
        T* out = dst + k * plane + px * e.p;
        copyElements(out, src + px * e.c + k * e.p, n);
        zeroElements(out, n, e.p);
      }
    }
    return;
  }
  if (layout == NpuLayout::Block) {
    copyElements(dst, src, e.total);
    return;
  }
  const BufferInfo& b = info.buffer_info;
  const bool zeroFill = b.channel == 1 || static_cast<int64_t>(b.reshaped_width) * b.reshaped_channel !=
                                              static_cast<int64_t>(b.original_width) * b.original_channel;
  const ReposRuns& plan = firstPlan(info);
  for (int64_t i = 0; i < e.items; ++i)
    copyByReposRuns(dst + i * e.npuItem, src + i * e.item, plan, zeroFill, static_cast<int32_t>(e.npuItem));
}

// The NPU layout into pixel-order data (HWC over H' x W' x C').
template <typename T>
void gatherOutput(T* dst, const T* src, const ReposInfo& info, const Extent& e, NpuLayout layout) {
  if (layout == NpuLayout::Chunks) {
    if (e.h == 0 || e.w == 0 || e.c < 1) return;
    const int64_t chunks = (e.c + e.p - 1) / e.p;
    const int64_t pixels = e.h * e.w;
    const int64_t plane = pixels * e.p;
    for (int64_t px = 0; px < pixels; ++px)
      for (int64_t k = 0; k < chunks; ++k)
        copyElements(dst + px * e.c + k * e.p, src + k * plane + px * e.p, std::min(e.c - k * e.p, e.p));
    return;
  }
  if (layout == NpuLayout::Block) {
    copyElements(dst, src, e.total);
    return;
  }
  const ReposRuns& plan = firstPlan(info);
  for (int64_t i = 0; i < e.items; ++i)
    copyByReposRuns(dst + i * e.item, src + i * e.npuItem, plan, false, static_cast<int32_t>(e.item));
}

template <typename T>
StatusCode inputImpl(T* dst, const T* src, const ReposInfo& info, MemoryFormat format, const std::vector<int>& seqlen,
                     const Extent& e) {
  const bool needs = info.needsReposition(true, seqlen);
  std::unique_ptr<T[]> planes;
  if (isPlanar(format, e)) {
    if (!needs) {
      interleavePlanes(dst, src, static_cast<int32_t>(e.h), static_cast<int32_t>(e.w), static_cast<uint32_t>(e.c));
      return StatusCode::OK;
    }
    planes = staging<T>(e.total, false);
    interleavePlanes(planes.get(), src, static_cast<int32_t>(e.h), static_cast<int32_t>(e.w),
                     static_cast<uint32_t>(e.c));
    src = planes.get();
  }
  layoutInput(dst, src, info, e, npuLayout(info));
  return StatusCode::OK;
}

template <typename T>
StatusCode outputImpl(T* dst, const T* src, const ReposInfo& info, MemoryFormat format,
                      const std::vector<int>& seqlen, const Extent& e) {
  basekit::ScopedTraceEvent trace(basekit::traceEventTracer, "", "reposition data");
  const bool needs = info.needsReposition(false, seqlen);
  std::unique_ptr<T[]> pixels;
  T* target = dst;
  if (isPlanar(format, e)) {
    if (!needs) {
      deinterleavePlanes(dst, src, static_cast<int32_t>(e.h), static_cast<int32_t>(e.w), static_cast<uint32_t>(e.c));
      return StatusCode::OK;
    }
    // Positions that the plan does not reach read as zero.
    pixels = staging<T>(e.total, true);
    target = pixels.get();
  }
  gatherOutput(target, src, info, e, npuLayout(info));
  if (pixels)
    deinterleavePlanes(dst, pixels.get(), static_cast<int32_t>(e.h), static_cast<int32_t>(e.w),
                       static_cast<uint32_t>(e.c));
  return StatusCode::OK;
}

// Converts into a staging array of the NPU width and lays it out into dst.
template <typename T>
StatusCode stagedInput(void* dst, const float* src, const ReposInfo& info, MemoryFormat format,
                       const std::vector<int>& seqlen, const Extent& e) {
  // quantize writes every one of the `total` elements (C' divides total).
  auto converted = staging<T>(e.total, false);
  const StatusCode s = quantize(converted.get(), src, info.scale, static_cast<int32_t>(e.c),
                                static_cast<int32_t>(e.total), format, info.npu_dtype);
  if (s != StatusCode::OK) return s;
  return inputImpl(static_cast<T*>(dst), converted.get(), info, format, seqlen, e);
}

template <typename T>
StatusCode stagedOutput(float* dst, const void* src, const ReposInfo& info, MemoryFormat format,
                        const std::vector<int>& seqlen, const Extent& e) {
  auto gathered = staging<T>(e.total, true);
  outputImpl(gathered.get(), static_cast<const T*>(src), info, format, seqlen, e);
  return dequantize(dst, gathered.get(), info.scale, static_cast<int32_t>(e.c), static_cast<int32_t>(e.total), format,
                    info.npu_dtype);
}

// Outputs whose plan is runs of one length at a constant source stride that fill each user
// item from its start, one run after another: one pass per item converts the runs straight
// into the user's floats (long runs) or gathers a band of short runs into a small staging
// area and converts it there. The values are those of the staged path, which zeroes a copy of
// the whole buffer, gathers into it and converts it afterwards. False when the plan or the
// record does not qualify; the staged path then runs.
bool fusedOutput(float* dst, const void* src, const ReposInfo& info, MemoryFormat format, const Extent& e) {
  if (info.reposition_type == RT::RuntimeSequential || info.reposition_type == RT::NPUReposition ||
      isPlanar(format, e)) {
    return false;
  }
  const ReposRuns& plan = firstPlan(info);
  const RunPattern& p = plan.pattern;
  const auto runs = static_cast<int64_t>(plan.num.size());
  if (!p.uniform || p.num < 1 || p.dst0 != 0 || p.dstStride != p.num || runs * p.num != e.item || p.src0 < 0 ||
      p.srcStride < p.num || p.src0 + (runs - 1) * int64_t{p.srcStride} + p.num > e.npuItem) {
    return false;
  }
  basekit::ScopedTraceEvent trace(basekit::traceEventTracer, "", "reposition data");
  int64_t width = 0;
  switch (info.npu_dtype) {
    case kvf::DataType::Float32:
      width = 4;
      break;
    case kvf::DataType::Float16:
      width = 2;
      break;
    case kvf::DataType::Int8:
      width = 1;
      break;
    default:
      return false;
  }
  const bool perChannel = info.npu_dtype == kvf::DataType::Int8 && !info.scale.is_uniform;
  const std::vector<float>& list = info.scale.scale_list;
  // A scale list that does not cover the channels is reported by the staged path.
  if (perChannel && (e.c < 1 || list.size() < static_cast<size_t>(e.c))) return false;

  constexpr int64_t kStackChannels = 1024;
  float repStack[kStackChannels + 8];
  std::vector<float> repHeap;
  const float* rep = nullptr;
  if (perChannel) {
    float* r = repStack;
    if (e.c > kStackChannels) {
      repHeap.resize(static_cast<size_t>(e.c) + 8);
      r = repHeap.data();
    }
    for (int64_t j = 0; j < e.c + 8; ++j) r[j] = list[static_cast<size_t>(j % e.c)];
    rep = r;
  }
  // n NPU elements at `in` into out, the first being user element `at` of the call.
  auto convert = [&](float* out, const uint8_t* in, int64_t n, int64_t at) {
    const auto count = static_cast<int32_t>(n);
    switch (info.npu_dtype) {
      case kvf::DataType::Float32:
        std::memcpy(out, in, static_cast<size_t>(n) * sizeof(float));
        break;
      case kvf::DataType::Float16:
        float16ToFloat32Block(out, reinterpret_cast<const uint16_t*>(in), count);
        break;
      default:
        if (perChannel) {
          dequantizeInterleavedAt(out, reinterpret_cast<const int8_t*>(in), count, rep, list.data(),
                                  static_cast<int32_t>(e.c), static_cast<int32_t>(at % e.c));
        } else {
          dequantizePerTensor(out, reinterpret_cast<const int8_t*>(in), count, info.scale.scale);
        }
        break;
    }
  };

  const auto* base = static_cast<const uint8_t*>(src);
  const int64_t itemBytes = e.npuItem * width;
  const int64_t runBytes = p.num * width, strideBytes = p.srcStride * width;
  constexpr int64_t kBandBytes = 8192;
  alignas(64) uint8_t stage[kBandBytes + 16];
  for (int64_t i = 0; i < e.items; ++i) {
    const uint8_t* in = base + i * itemBytes + p.src0 * width;
    const int64_t readable = itemBytes - p.src0 * width;
    float* out = dst + i * e.item;
    const int64_t at = i * e.item;
    if (p.srcStride == p.num) {
      convert(out, in, e.item, at);
      continue;
    }
    int64_t done = 0;  // outputs written straight from the runs, whole runs first
    if (info.npu_dtype == kvf::DataType::Int8 && runBytes < 64) {
      done = dequantizeRunsInt8(out, reinterpret_cast<const int8_t*>(in), readable, e.item, p.num, p.srcStride,
                                rep, info.scale.scale, static_cast<int32_t>(e.c),
                                perChannel ? static_cast<int32_t>(at % e.c) : 0);
      done -= done % p.num;
    }
    const int64_t first = done / p.num;
    if (runBytes >= 64) {
      for (int64_t r = first; r < runs; ++r) convert(out + r * p.num, in + r * strideBytes, p.num, at + r * p.num);
    } else {
      const int64_t perBand = kBandBytes / runBytes;
      for (int64_t r = first; r < runs; r += perBand) {
        const int64_t n = std::min(perBand, runs - r);
        gatherRuns(stage, in + r * strideBytes, readable - r * strideBytes, n, static_cast<int32_t>(runBytes),
                   static_cast<int32_t>(strideBytes));
        convert(out + r * p.num, stage, n * p.num, at + r * p.num);
      }
    }
  }
  return true;
}

// Calls f with a null pointer of the element type of `type`'s width; types without a
// layout routine give Model_InvalidNPUDtype.
template <typename F>
StatusCode byWidth(kvf::DataType type, F&& f) {
  switch (type) {
    case kvf::DataType::Float32:
      return f(static_cast<uint32_t*>(nullptr));
    case kvf::DataType::Float16:
      return f(static_cast<uint16_t*>(nullptr));
    case kvf::DataType::Int8:
      return f(static_cast<int8_t*>(nullptr));
    default:
      return StatusCode::Model_InvalidNPUDtype;
  }
}

}  // namespace

int64_t userElementCount(const BufferInfo& info, const std::vector<int>& seqlen) {
  const int64_t factors[] = {info.original_height, info.original_width, info.original_channel,
                             extentAt(seqlen, 0),   extentAt(seqlen, 1), extentAt(seqlen, 2)};
  for (int64_t f : factors)
    if (f < 0) return -1;
  for (int64_t f : factors)
    if (f == 0) return 0;
  int64_t n = 1;
  for (int64_t f : factors)
    if (__builtin_mul_overflow(n, f, &n)) return -1;
  return n;
}

int64_t npuElementCount(const ReposInfo& info, const std::vector<int>& seqlen, bool isInput) {
  Extent e;
  if (!extentOf(info, seqlen, e)) return -1;
  const int64_t layout = npuSpan(e, npuLayout(info));
  // Without rearrangement the float path converts the `total` elements straight through (and
  // channel-first data is interleaved into them); the typed path still runs the layout step.
  return info.needsReposition(isInput, seqlen) ? layout : std::max(layout, e.total);
}

template <typename T>
void copyByReposRuns(T* dst, const T* src, const ReposRuns& plan, bool zeroFill, int32_t total) {
  const size_t n = std::min({plan.src.size(), plan.num.size(), plan.dst.size()});
  // Local pointers: byte stores into dst could otherwise alias the plan's lists.
  const int32_t* const from = plan.src.data();
  const int32_t* const num = plan.num.data();
  const int32_t* const to = plan.dst.data();
  if (!zeroFill) {
    for (size_t r = 0; r < n; ++r) copyElements(dst + to[r], src + from[r], num[r]);
    return;
  }
  if (n == 0) return;
  bool ascending = true;
  for (size_t r = 1; r < n && ascending; ++r) ascending = to[r] >= to[r - 1];
  if (!ascending) {
    // A later gap could cover an earlier run: clear the whole range first.
    zeroElements(dst, to[0], total);
    for (size_t r = 0; r < n; ++r) copyElements(dst + to[r], src + from[r], num[r]);
    return;
  }
  for (size_t r = 0; r < n; ++r) {
    copyElements(dst + to[r], src + from[r], num[r]);
    const int64_t end = int64_t{to[r]} + std::max(num[r], 0);
    const int64_t next = r + 1 < n ? int64_t{to[r + 1]} : int64_t{total};
    zeroElements(dst, end, next);  // nothing when the next run starts at or before the end
  }
}

template <typename T>
StatusCode repositionInputImpl(T* dst, const T* src, const ReposInfo& info, MemoryFormat format,
                               const std::vector<int>& seqlen) {
  Extent e;
  if (!extentOf(info, seqlen, e)) return StatusCode::Model_ShapeMismatched;
  return inputImpl(dst, src, info, format, seqlen, e);
}

template <typename T>
StatusCode repositionOutputImpl(T* dst, const T* src, const ReposInfo& info, MemoryFormat format,
                                const std::vector<int>& seqlen) {
  Extent e;
  if (!extentOf(info, seqlen, e)) return StatusCode::Model_ShapeMismatched;
  return outputImpl(dst, src, info, format, seqlen, e);
}

StatusCode repositionInput(void* dst, const float* src, const ReposInfo& info, MemoryFormat format,
                           const std::vector<int>& seqlen) {
  Extent e;
  if (!extentOf(info, seqlen, e)) return StatusCode::Model_ShapeMismatched;
  const bool needs = info.needsReposition(true, seqlen);
  if (!needs && !isPlanar(format, e))
    return quantize(dst, src, info.scale, static_cast<int32_t>(e.c), static_cast<int32_t>(e.total), format,
                    info.npu_dtype);
  return byWidth(info.npu_dtype, [&](auto* width) {
    return stagedInput<std::remove_pointer_t<decltype(width)>>(dst, src, info, format, seqlen, e);
  });
}

StatusCode repositionOutput(float* dst, const void* src, const ReposInfo& info, MemoryFormat format,
                            const std::vector<int>& seqlen) {
  basekit::ScopedTraceEvent trace(basekit::traceEventTracer, "", "reposition data");
  Extent e;
  if (!extentOf(info, seqlen, e)) return StatusCode::Model_ShapeMismatched;
  const bool needs = info.needsReposition(false, seqlen) || isPlanar(format, e);
  if (!needs)
    return dequantize(dst, src, info.scale, static_cast<int32_t>(e.c), static_cast<int32_t>(e.total), format,
                      info.npu_dtype);
  if (fusedOutput(dst, src, info, format, e)) return StatusCode::OK;
  return byWidth(info.npu_dtype, [&](auto* width) {
    return stagedOutput<std::remove_pointer_t<decltype(width)>>(dst, src, info, format, seqlen, e);
  });
}

#define VEKTON_REPOSITION_WIDTH(T)                                                                              \
  StatusCode repositionInput(T* dst, const T* src, const ReposInfo& info, MemoryFormat format,                  \
                             const std::vector<int>& seqlen) {                                                  \
    return repositionInputImpl(dst, src, info, format, seqlen);                                                 \
  }                                                                                                             \
  StatusCode repositionOutput(T* dst, const T* src, const ReposInfo& info, MemoryFormat format,                 \
                              const std::vector<int>& seqlen) {                                                 \
    return repositionOutputImpl(dst, src, info, format, seqlen);                                                \
  }                                                                                                             \
  template StatusCode repositionInputImpl<T>(T*, const T*, const ReposInfo&, MemoryFormat,                      \
                                             const std::vector<int>&);                                          \
  template StatusCode repositionOutputImpl<T>(T*, const T*, const ReposInfo&, MemoryFormat,                     \
                                              const std::vector<int>&);                                         \
  template void copyByReposRuns<T>(T*, const T*, const ReposRuns&, bool, int32_t);

VEKTON_REPOSITION_WIDTH(int8_t)
VEKTON_REPOSITION_WIDTH(uint16_t)
VEKTON_REPOSITION_WIDTH(uint32_t)

#undef VEKTON_REPOSITION_WIDTH

}  // namespace norvalis
