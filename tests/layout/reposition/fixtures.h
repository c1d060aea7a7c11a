/*
 * Test helpers for the reposition tests. Guarded gives element storage surrounded by canary bytes,
 * so a test can tell whether code wrote inside or outside its range. geometry and record build
 * BufferInfo and ReposInfo values; for the Default kind, record also computes the index maps and
 * run plan. ramp and toPlanes produce input data and expected data.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "vekton/layout/reposition_index.h"

namespace norvalis::testing {

// Byte that marks memory no conversion has written.
constexpr uint8_t kCanary = 0xa5;
// Guard width in bytes on each side of the elements.
constexpr size_t kGuard = 64;

// `count` elements of T, canary-filled, with canary bytes on both sides.
template <typename T>
class Guarded {
 public:
  // For example, Guarded<float>(3) stores 12 + 2 * 64 = 140 canary bytes, with the elements
  // starting at offset 64.
  explicit Guarded(size_t count) : mCount(count), mStore(count * sizeof(T) + 2 * kGuard, kCanary) {}
  T* data() { return reinterpret_cast<T*>(mStore.data() + kGuard); }
  size_t size() const { return mCount; }
  T at(size_t i) const {
    T v;
    // memcpy reads an element from the byte store without needing T's alignment.
    std::memcpy(&v, mStore.data() + kGuard + i * sizeof(T), sizeof(T));
    return v;
  }
  std::vector<T> values() const {
    std::vector<T> v(mCount);
    // Skipped when empty, since v.data() may then be null.
    if (mCount) std::memcpy(v.data(), mStore.data() + kGuard, mCount * sizeof(T));
    return v;
  }
  bool isCanary(size_t i) const {
    for (size_t b = 0; b < sizeof(T); ++b)
      if (mStore[kGuard + i * sizeof(T) + b] != kCanary) return false;
    return true;
  }
  bool allCanary() const {
    for (size_t i = 0; i < mCount; ++i)
      if (!isCanary(i)) return false;
    return true;
  }
  bool guardsIntact() const {
    for (size_t i = 0; i < kGuard; ++i)
      if (mStore[i] != kCanary || mStore[kGuard + mCount * sizeof(T) + i] != kCanary) return false;
    return true;
  }

 private:
  size_t mCount;
  std::vector<uint8_t> mStore;
};

// Arguments come in three triples: original, reshaped and NPU height, width and channel.
inline BufferInfo geometry(uint32_t ho, uint32_t wo, uint32_t co, uint32_t hr, uint32_t wr, uint32_t cr, uint32_t hn,
                           uint32_t wn, uint32_t cn) {
  BufferInfo b;
  b.original_height = ho;
  b.original_width = wo;
  b.original_channel = co;
  b.reshaped_height = hr;
  b.reshaped_width = wr;
  b.reshaped_channel = cr;
  b.height = hn;
  b.width = wn;
  b.channel = cn;
  return b;
}

inline Scale uniformScale(float s) {
  Scale scale;
  scale.scale = s;
  scale.is_uniform = true;
  return scale;
}

// A record as the NPU op description builds it; Default records get their index maps
// and plan, other kinds keep `runs`.
inline ReposInfo record(const BufferInfo& b, int32_t pe, bool isInput,
                        kvf::DataType type = kvf::DataType::Float32,
                        kvf::RepositionType kind = kvf::RepositionType::Default, std::vector<ReposRuns> runs = {}) {
  ReposInfo info;
  info.buffer_info = b;
  info.scale = uniformScale(1.0f);
  info.reposition_type = kind;
  info.npu_dtype = type;
  info.pe_size = pe;
  // Default records get index maps for both formats, but the run plan comes from the HWC indices
  // only.
  if (kind == kvf::RepositionType::Default) {
    info.hwc_indices = calcReposIndices(b, pe, MemoryFormat::HWC, isInput);
    info.chw_indices = calcReposIndices(b, pe, MemoryFormat::CHW, isInput);
    info.repos_runs.push_back(calcReposRuns(info.hwc_indices, isInput));
  } else {
    info.repos_runs = std::move(runs);
  }
  return info;
}

// Values 1, 2, 3, ... (exact in every element type used here).
template <typename T>
std::vector<T> ramp(size_t n, int start = 1) {
  std::vector<T> v(n);
  // i % 100 keeps values within start..start + 99, small enough for int8 with start 1.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<T>(static_cast<int>(i % 100) + start);
  return v;
}

// Channel-first copy of pixel-order data of (h * w) pixels and c channels.
template <typename T>
std::vector<T> toPlanes(const std::vector<T>& hwc, size_t pixels, size_t c) {
  std::vector<T> out(hwc.size());
  for (size_t p = 0; p < pixels; ++p)
    for (size_t k = 0; k < c; ++k) out[k * pixels + p] = hwc[p * c + k];
  return out;
}

}  // namespace norvalis::testing
