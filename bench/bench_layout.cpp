// Quantisation, float16 blocks and plane interleaving, each beside a memcpy of the same
// bytes (the float32 side for the conversions, the whole image for the plane kernels).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vekton/layout/interleave.h"
#include "vekton/layout/quantize.h"

namespace {

using norvalis::MemoryFormat;
using norvalis::Scale;
using norvalis::kvf::DataType;

// 150528 elements: one 224 x 224 image with 3 channels.
constexpr int64_t kImage = 224 * 224 * 3;
// 16M floats, 64 MiB on the float32 side.
constexpr int64_t kLarge = 16 << 20;       // floats
constexpr int64_t kPlaneBytes = 64 << 20;  // bytes of one planar image, far beyond the caches

// mt19937 seeded with 1 gives the same bytes for the same n. Each draw fills 4 bytes, and std::min
// trims the last one; for example, n = 6 copies 4 bytes and then 2.
std::vector<uint8_t> randomBytes(size_t n) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(1);
  for (size_t i = 0; i < n; i += 4) {
    const uint32_t r = rng();
    std::memcpy(v.data() + i, &r, std::min<size_t>(4, n - i));
  }
  return v;
}

// Uniform floats in [-200, 200) from a fixed seed, so every benchmark of a given count sees the
// same inputs.
std::vector<float> randomFloats(size_t n) {
  std::vector<float> v(n);
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> d(-200.0f, 200.0f);
  for (auto& x : v) x = d(rng);
  return v;
}

// Each benchmark passes the byte count its memcpy baseline copies, so the throughputs compare
// directly.
void setBytes(benchmark::State& state, int64_t bytes) { state.SetBytesProcessed(state.iterations() * bytes); }

void BM_Memcpy(benchmark::State& state) {
  const auto bytes = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> src = randomBytes(bytes), dst(bytes, 1);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::ClobberMemory();
  }
  setBytes(state, state.range(0));
}

// The three-entry list matches the channel count of 3 passed to quantize and dequantize.
// is_uniform chooses between the single scale and that list.
Scale scaleOf(bool uniform) {
  Scale s;
  s.is_uniform = uniform;
  s.scale = 0.37f;
  s.scale_list = {0.5f, 0.25f, 2.0f};
  return s;
}

// range(0): element count; range(1): 0 uniform, 1 per channel interleaved, 2 per channel planar.
void BM_QuantizeInt8(benchmark::State& state) {
  const int32_t count = static_cast<int32_t>(state.range(0));
  const std::vector<float> src = randomFloats(static_cast<size_t>(count));
  std::vector<int8_t> dst(static_cast<size_t>(count), 1);
  const Scale scale = scaleOf(state.range(1) == 0);
  // Modes map as 0 to uniform HWC, 1 to per-channel HWC and 2 to per-channel CHW; mode 0 also gets
  // HWC.
  const MemoryFormat format = state.range(1) == 2 ? MemoryFormat::CHW : MemoryFormat::HWC;
  for (auto _ : state) {
    benchmark::DoNotOptimize(norvalis::quantize(dst.data(), src.data(), scale, 3, count, format, DataType::Int8));
    benchmark::ClobberMemory();
  }
  // Counted as the float32 input bytes, count * 4, matching the memcpy registered with count * 4.
  setBytes(state, int64_t{count} * 4);
}

void BM_DequantizeInt8(benchmark::State& state) {
  const int32_t count = static_cast<int32_t>(state.range(0));
  const std::vector<uint8_t> src = randomBytes(static_cast<size_t>(count));
  std::vector<float> dst(static_cast<size_t>(count), 1.0f);
  const Scale scale = scaleOf(state.range(1) == 0);
  const MemoryFormat format = state.range(1) == 2 ? MemoryFormat::CHW : MemoryFormat::HWC;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        norvalis::dequantize(dst.data(), src.data(), scale, 3, count, format, DataType::Int8));
    benchmark::ClobberMemory();
  }
  // Counted as the float32 output bytes, the same figure as BM_QuantizeInt8.
  setBytes(state, int64_t{count} * 4);
}

void BM_Float32ToFloat16(benchmark::State& state) {
  const int32_t count = static_cast<int32_t>(state.range(0));
  const std::vector<float> src = randomFloats(static_cast<size_t>(count));
  std::vector<uint16_t> dst(static_cast<size_t>(count), 1);
  for (auto _ : state) {
    norvalis::float32ToFloat16Block(dst.data(), src.data(), count);
    benchmark::ClobberMemory();
  }
  setBytes(state, int64_t{count} * 4);
}

void BM_Float16ToFloat32(benchmark::State& state) {
  const int32_t count = static_cast<int32_t>(state.range(0));
  // Random bytes reinterpreted as float16 bit patterns, so any 16-bit pattern occurs, NaN and
  // infinity encodings included.
  const std::vector<uint8_t> bytes = randomBytes(static_cast<size_t>(count) * 2);
  std::vector<uint16_t> src(static_cast<size_t>(count));
  std::memcpy(src.data(), bytes.data(), bytes.size());
  std::vector<float> dst(static_cast<size_t>(count), 1.0f);
  for (auto _ : state) {
    norvalis::float16ToFloat32Block(dst.data(), src.data(), count);
    benchmark::ClobberMemory();
  }
  setBytes(state, int64_t{count} * 4);
}

// range(0): planes; range(1): plane length in pixels.
template <typename T, bool Interleave>
void BM_Planes(benchmark::State& state) {
  const auto planes = static_cast<uint32_t>(state.range(0));
  const auto len = static_cast<int32_t>(state.range(1));
  // Total elements across all planes; src and dst each hold n elements of T.
  const size_t n = static_cast<size_t>(len) * planes;
  const std::vector<uint8_t> bytes = randomBytes(n * sizeof(T));
  std::vector<T> src(n), dst(n, 1);
  std::memcpy(src.data(), bytes.data(), bytes.size());
  for (auto _ : state) {
    if constexpr (Interleave) {
      // interleavePlanes takes 1 then len, while deinterleavePlanes below takes len then 1.
      norvalis::interleavePlanes<T>(dst.data(), src.data(), 1, len, planes);
    } else {
      norvalis::deinterleavePlanes<T>(dst.data(), src.data(), len, 1, planes);
    }
    benchmark::ClobberMemory();
  }
  // All planes in bytes, the same count planeCases registers for the neighbouring memcpy.
  setBytes(state, static_cast<int64_t>(n * sizeof(T)));
}

void registerAll() {
  for (int64_t count : {kImage, kLarge}) {
    // count * 4 bytes, the float32 side of the conversions registered beside it.
    benchmark::RegisterBenchmark("memcpy", BM_Memcpy)->Arg(count * 4);
    for (int mode : {0, 1, 2}) benchmark::RegisterBenchmark("quantize_int8", BM_QuantizeInt8)->Args({count, mode});
    for (int mode : {0, 1, 2}) {
      benchmark::RegisterBenchmark("dequantize_int8", BM_DequantizeInt8)->Args({count, mode});
    }
    benchmark::RegisterBenchmark("float32_to_float16", BM_Float32ToFloat16)->Arg(count);
    benchmark::RegisterBenchmark("float16_to_float32", BM_Float16ToFloat32)->Arg(count);
  }
  // Registers three benchmarks per plane count: a memcpy of the same byte total, then interleave
  // and deinterleave of one element width.
  auto planeCases = [](const char* width, auto in, auto out, int64_t elemSize) {
    for (int64_t planes : {3, 4, 8, 16, 17}) {
      // Plane length in elements, rounded down so the total stays within kPlaneBytes. For example,
      // u16 with 17 planes gives 67108864 / 2 / 17 = 1973790, or 67108860 bytes in all.
      const int64_t len = kPlaneBytes / elemSize / planes;
      const std::string tag = std::string("/") + width;
      benchmark::RegisterBenchmark("memcpy", BM_Memcpy)->Arg(len * planes * elemSize);
      benchmark::RegisterBenchmark(("interleave" + tag).c_str(), in)->Args({planes, len});
      benchmark::RegisterBenchmark(("deinterleave" + tag).c_str(), out)->Args({planes, len});
    }
  };
  planeCases("u8", BM_Planes<uint8_t, true>, BM_Planes<uint8_t, false>, 1);
  planeCases("u16", BM_Planes<uint16_t, true>, BM_Planes<uint16_t, false>, 2);
  planeCases("u32", BM_Planes<uint32_t, true>, BM_Planes<uint32_t, false>, 4);
  // One image of 224 x 224 pixels, inside the caches.
  for (int64_t planes : {3, 4, 8, 16, 17}) {
    // Byte count equals the element count because these cases are u8.
    benchmark::RegisterBenchmark("memcpy", BM_Memcpy)->Arg(224 * 224 * planes);
    benchmark::RegisterBenchmark("interleave/u8", BM_Planes<uint8_t, true>)->Args({planes, 224 * 224});
    benchmark::RegisterBenchmark("deinterleave/u8", BM_Planes<uint8_t, false>)->Args({planes, 224 * 224});
  }
}

// The comma expression runs registerAll() during static initialisation, before the benchmark main
// reads the registry; the stored 0 is never read.
const int kRegistered = (registerAll(), 0);

}  // namespace
