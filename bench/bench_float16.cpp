// float16 conversion of 1M and 16M values beside memcpy of the same input bytes; 64 values
// show the fixed cost of a call.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "basekit/float16.h"

namespace {

using namespace norvalis::basekit;

// Seed 7 gives the same inputs on every run. The range of plus or minus 70000 goes past 65504, the
// largest finite float16, so some values fall outside float16 range. Each float is stored as its
// 32-bit pattern.
std::vector<uint32_t> floats(size_t n) {
  std::vector<uint32_t> v(n);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-70000.0f, 70000.0f);
  for (auto& x : v) {
    float f = d(rng);
    std::memcpy(&x, &f, 4);
  }
  return v;
}

// Baseline: the same 4 bytes per value copied without conversion.
void BM_MemcpyFloat32(benchmark::State& st) {
  const auto in = floats(static_cast<size_t>(st.range(0)));
  std::vector<uint32_t> out(in.size());
  for (auto _ : st) {
    std::memcpy(out.data(), in.data(), in.size() * 4);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(in.size()) * 4);
}

// Bytes are counted on the input side, 4 per value, so the rate compares directly with
// BM_MemcpyFloat32.
void BM_ToHalf(benchmark::State& st) {
  const auto in = floats(static_cast<size_t>(st.range(0)));
  std::vector<int16_t> out(in.size());
  for (auto _ : st) {
    float32ToFloat16(out.data(), in.data(), static_cast<int>(in.size()));
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(in.size()) * 4);
}

// The scalar conversion from the detail namespace on the same inputs, to set beside BM_ToHalf.
void BM_ToHalfScalar(benchmark::State& st) {
  const auto in = floats(static_cast<size_t>(st.range(0)));
  std::vector<int16_t> out(in.size());
  for (auto _ : st) {
    detail::float32ToFloat16Scalar(out.data(), in.data(), static_cast<int>(in.size()));
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(in.size()) * 4);
}

// Raw random 16-bit patterns from seed 9, so any float16 encoding may occur, including infinities,
// NaNs and subnormals.
std::vector<uint16_t> halves(size_t n) {
  std::vector<uint16_t> v(n);
  std::mt19937 rng(9);
  for (auto& h : v) h = static_cast<uint16_t>(rng());
  return v;
}

void BM_MemcpyFloat16(benchmark::State& st) {
  const auto in = halves(static_cast<size_t>(st.range(0)));
  std::vector<uint16_t> out(in.size());
  for (auto _ : st) {
    std::memcpy(out.data(), in.data(), in.size() * 2);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(in.size()) * 2);
}

// Counts 2 input bytes per value, matching BM_MemcpyFloat16.
void BM_ToFloat(benchmark::State& st) {
  const auto in = halves(static_cast<size_t>(st.range(0)));
  std::vector<uint32_t> out(in.size());
  for (auto _ : st) {
    float16ToFloat32(out.data(), in.data(), static_cast<int>(in.size()));
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(in.size()) * 2);
}

void BM_ToFloatScalar(benchmark::State& st) {
  const auto in = halves(static_cast<size_t>(st.range(0)));
  std::vector<uint32_t> out(in.size());
  for (auto _ : st) {
    detail::float16ToFloat32Scalar(out.data(), in.data(), static_cast<int>(in.size()));
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(in.size()) * 2);
}

}  // namespace

// 1 << 20 is 1,048,576 values and 1 << 24 is 16,777,216.
BENCHMARK(BM_MemcpyFloat32)->Arg(1 << 20)->Arg(1 << 24)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToHalf)->Arg(1 << 20)->Arg(1 << 24)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToHalfScalar)->Arg(1 << 20)->Arg(1 << 24)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyFloat16)->Arg(1 << 20)->Arg(1 << 24)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToFloat)->Arg(1 << 20)->Arg(1 << 24)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToFloatScalar)->Arg(1 << 20)->Arg(1 << 24)->Unit(benchmark::kMicrosecond);
// 64 values per call show the fixed cost of a call; only the memcpy baselines and the non-scalar
// conversions run at this size.
BENCHMARK(BM_MemcpyFloat32)->Arg(64);
BENCHMARK(BM_ToHalf)->Arg(64);
BENCHMARK(BM_MemcpyFloat16)->Arg(64);
BENCHMARK(BM_ToFloat)->Arg(64);
