// Input reposition with quantisation of a 224 x 224 x 3 float image and the output
// path back to floats, each beside a memcpy of the image's float bytes.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "vekton/layout/quantize.h"
#include "vekton/layout/reposition.h"

namespace {

using norvalis::BufferInfo;
using norvalis::MemoryFormat;
using norvalis::ReposInfo;
using norvalis::kvf::DataType;

constexpr int64_t kImage = 224 * 224 * 3;
const std::vector<int> kOne{1, 1, 1};

std::vector<float> image() {
  std::vector<float> v(kImage);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (float& x : v) x = d(rng);
  return v;
}

ReposInfo record(uint32_t h, uint32_t w, uint32_t c, uint32_t wn, uint32_t cn, int32_t pe, bool isInput) {
  ReposInfo info;
  info.buffer_info = BufferInfo{h, w, c, h, w, c, h, wn, cn, 0, 0, 0, 0};
  info.scale.scale = isInput ? 100.0f : 0.01f;
  info.scale.is_uniform = true;
  info.npu_dtype = DataType::Int8;
  info.pe_size = pe;
  info.hwc_indices = norvalis::calcReposIndices(info.buffer_info, pe, MemoryFormat::HWC, isInput);
  info.repos_runs.push_back(norvalis::calcReposRuns(info.hwc_indices, isInput));
  return info;
}

void setBytes(benchmark::State& state) { state.SetBytesProcessed(state.iterations() * kImage * 4); }

void BM_MemcpyImage(benchmark::State& state) {
  const std::vector<float> src = image();
  std::vector<float> dst(kImage);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kImage * sizeof(float));
    benchmark::ClobberMemory();
  }
  setBytes(state);
}
BENCHMARK(BM_MemcpyImage);

// Rows padded to 256 pixels (one run per row), or one run over the whole image.
void BM_Input(benchmark::State& state) {
  const auto format = static_cast<MemoryFormat>(state.range(0));
  const auto wn = static_cast<uint32_t>(state.range(1));
  const ReposInfo info = record(224, 224, 3, wn, 3, 32, true);
  const std::vector<float> src = image();
  std::vector<int8_t> dst(224 * wn * 3);
  for (auto _ : state) {
    benchmark::DoNotOptimize(norvalis::repositionInput(dst.data(), src.data(), info, format, kOne));
    benchmark::ClobberMemory();
  }
  setBytes(state);
}
BENCHMARK(BM_Input)->ArgNames({"chw", "wn"})->Args({0, 256})->Args({1, 256})->Args({0, 224})->Args({1, 224});

// The floor of the output direction: the image's int8 values widened with the scale, and the
// path the output took before it was fused (a zeroed staging copy, the runs gathered into it
// one by one, then widened).
void BM_DequantizeImage(benchmark::State& state) {
  std::vector<int8_t> src(kImage);
  std::mt19937 rng(6);
  for (int8_t& x : src) x = static_cast<int8_t>(rng());
  std::vector<float> dst(kImage);
  norvalis::Scale scale;
  scale.scale = 0.01f;
  scale.is_uniform = true;
  for (auto _ : state) {
    benchmark::DoNotOptimize(norvalis::dequantize(dst.data(), src.data(), scale, 3, kImage, MemoryFormat::HWC,
                                                  DataType::Int8));
    benchmark::ClobberMemory();
  }
  setBytes(state);
}
BENCHMARK(BM_DequantizeImage);

void BM_OutputStaged(benchmark::State& state) {
  const ReposInfo info = record(224, 224, 3, 224, 4, 4, false);
  std::vector<int8_t> src(224 * 224 * 4);
  std::mt19937 rng(6);
  for (int8_t& x : src) x = static_cast<int8_t>(rng());
  std::vector<float> dst(kImage);
  for (auto _ : state) {
    auto staged = std::make_unique<int8_t[]>(kImage);
    norvalis::copyByReposRuns(staged.get(), src.data(), info.repos_runs.front(), false, kImage);
    benchmark::DoNotOptimize(norvalis::dequantize(dst.data(), staged.get(), info.scale, 3, kImage,
                                                  MemoryFormat::HWC, DataType::Int8));
    benchmark::ClobberMemory();
  }
  setBytes(state);
}
BENCHMARK(BM_OutputStaged);

// Channel blocks: 224 x 224 x 3 in blocks of 4 (a run per pixel), and the same count
// of elements as 28 x 28 x 192 in blocks of 32.
void BM_Output(benchmark::State& state) {
  const auto format = static_cast<MemoryFormat>(state.range(0));
  const bool wide = state.range(1) != 0;
  const ReposInfo info = wide ? record(28, 28, 192, 28, 192, 32, false) : record(224, 224, 3, 224, 4, 4, false);
  const auto& b = info.buffer_info;
  std::vector<int8_t> src(static_cast<size_t>(b.height) * b.width * b.channel);
  std::mt19937 rng(6);
  for (int8_t& x : src) x = static_cast<int8_t>(rng());
  std::vector<float> dst(kImage);
  for (auto _ : state) {
    benchmark::DoNotOptimize(norvalis::repositionOutput(dst.data(), src.data(), info, format, kOne));
    benchmark::ClobberMemory();
  }
  setBytes(state);
}
BENCHMARK(BM_Output)->ArgNames({"chw", "pe32"})->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1});

}  // namespace
