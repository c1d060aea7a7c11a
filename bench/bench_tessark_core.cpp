// Tensor core hot paths beside plain typed loops doing the same work.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tessark/tensor.h"

using norvalis::tessark::ScalarType;
using norvalis::tessark::Tensor;

namespace {

// Each case works on a 1024 by 1024 square, so kCount is 1048576 elements and one float32 pass
// moves 4 MiB.
constexpr int64_t kSide = 1024;
constexpr int64_t kCount = kSide * kSide;

// Fills a row-major float32 tensor with (i*37)%251 - 125.25, so values stay within [-125.25,
// 124.75]; for i=7, 259%251 is 8 and the value is -117.25. The .25 and .75 fractions mean every
// int8 conversion below drops a fraction, and the truncated values, -125 to 124, all fit in int8.
Tensor filledF32(int64_t rows, int64_t cols) {
  const int64_t shape[] = {rows, cols};
  Tensor t(shape, 2, ScalarType::float32);
  auto* p = static_cast<float*>(t.data());
  for (int64_t i = 0; i < rows * cols; ++i) p[i] = static_cast<float>((i * 37) % 251) - 125.25f;
  return t;
}

// Element i gets i*37 taken modulo 256 into int8 range: i=4 gives 148, stored as -108, so the
// source holds both signs.
Tensor filledI8(int64_t n) {
  const int64_t shape[] = {n};
  Tensor t(shape, 1, ScalarType::int8);
  auto* p = static_cast<int8_t*>(t.data());
  for (int64_t i = 0; i < n; ++i) p[i] = static_cast<int8_t>(i * 37);
  return t;
}

// Throughput is counted in source bytes: kCount*4 for the float32 sources and kCount for the int8
// one.
void setBytes(benchmark::State& state, int64_t bytesPerIteration) {
  state.SetBytesProcessed(state.iterations() * bytesPerIteration);
}

// --- copy_ / contiguous of a 1024x1024 float32 transpose ---------------------------------

void BM_CopyTranspose_Tessark(benchmark::State& state) {
  // The source is the transpose of a filled square, so its element (i, j) is the filled element
  // (j, i); the loop baseline reproduces that order with in[j * kSide + i].
  Tensor src = filledF32(kSide, kSide).transpose(0, 1);
  const int64_t shape[] = {kSide, kSide};
  // dst is made once, before the timed loop, so each pass measures only the copy and no
  // allocation.
  Tensor dst(shape, 2, ScalarType::float32);
  for (auto _ : state) {
    dst.copy_(src);
    benchmark::DoNotOptimize(dst.data());
    // ClobberMemory makes the stores into dst count as observed, so repeated copies of identical
    // data cannot be dropped.
    benchmark::ClobberMemory();
  }
  setBytes(state, kCount * 4);
}
BENCHMARK(BM_CopyTranspose_Tessark);

void BM_CopyTranspose_Loop(benchmark::State& state) {
  Tensor src = filledF32(kSide, kSide);
  const int64_t shape[] = {kSide, kSide};
  Tensor dst(shape, 2, ScalarType::float32);
  const auto* in = static_cast<const float*>(src.data());
  auto* out = static_cast<float*>(dst.data());
  for (auto _ : state) {
    for (int64_t i = 0; i < kSide; ++i) {
      // Writes run along rows while reads step kSide floats (4 KiB) apart, the same column-wise
      // order the transposed source is read in.
      for (int64_t j = 0; j < kSide; ++j) out[i * kSide + j] = in[j * kSide + i];
    }
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  setBytes(state, kCount * 4);
}
BENCHMARK(BM_CopyTranspose_Loop);

void BM_ContiguousTranspose_Tessark(benchmark::State& state) {
  Tensor src = filledF32(kSide, kSide).transpose(0, 1);
  for (auto _ : state) {
    // c is destroyed at the end of each pass, so the allocation and release of its 4 MiB result
    // are inside the timing, matched by malloc and free in the loop baseline.
    Tensor c = src.contiguous();
    benchmark::DoNotOptimize(c.data());
  }
  setBytes(state, kCount * 4);
}
BENCHMARK(BM_ContiguousTranspose_Tessark);

// The same loop with a fresh block each time, as contiguous() allocates its result.
void BM_ContiguousTranspose_Loop(benchmark::State& state) {
  Tensor src = filledF32(kSide, kSide);
  const auto* in = static_cast<const float*>(src.data());
  for (auto _ : state) {
    auto* out = static_cast<float*>(std::malloc(kCount * 4));
    for (int64_t i = 0; i < kSide; ++i) {
      for (int64_t j = 0; j < kSide; ++j) out[i * kSide + j] = in[j * kSide + i];
    }
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  setBytes(state, kCount * 4);
}
BENCHMARK(BM_ContiguousTranspose_Loop);

// Dense copy_ against memcpy of the same bytes.
void BM_CopyDense_Tessark(benchmark::State& state) {
  Tensor src = filledF32(kSide, kSide);
  const int64_t shape[] = {kSide, kSide};
  Tensor dst(shape, 2, ScalarType::float32);
  for (auto _ : state) {
    // Here src and dst share shape and dense layout, the case compared against one memcpy of
    // kCount*4 bytes.
    dst.copy_(src);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  setBytes(state, kCount * 4);
}
BENCHMARK(BM_CopyDense_Tessark);

void BM_CopyDense_Memcpy(benchmark::State& state) {
  Tensor src = filledF32(kSide, kSide);
  const int64_t shape[] = {kSide, kSide};
  Tensor dst(shape, 2, ScalarType::float32);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kCount * 4);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  setBytes(state, kCount * 4);
}
BENCHMARK(BM_CopyDense_Memcpy);

// --- to() between float32 and int8 over 1M elements --------------------------------------

void BM_ToF32ToI8_Tessark(benchmark::State& state) {
  Tensor src = filledF32(kSide, kSide);
  for (auto _ : state) {
    // Each pass builds a new int8 tensor; the bytes reported are the 4-byte source elements, not
    // the 1-byte results.
    Tensor r = src.to(ScalarType::int8);
    benchmark::DoNotOptimize(r.data());
  }
  setBytes(state, kCount * 4);
}
BENCHMARK(BM_ToF32ToI8_Tessark);

// Same work: fresh block, truncation to 32 bits, low 8 bits kept.
void BM_ToF32ToI8_Loop(benchmark::State& state) {
  Tensor src = filledF32(kSide, kSide);
  const auto* in = static_cast<const float*>(src.data());
  for (auto _ : state) {
    auto* out = static_cast<int8_t*>(std::malloc(kCount));
    // For -117.25 the int32 cast gives -117, which the int8 cast keeps unchanged, since every
    // filled value truncates into -125..124.
    for (int64_t i = 0; i < kCount; ++i) out[i] = static_cast<int8_t>(static_cast<int32_t>(in[i]));
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  setBytes(state, kCount * 4);
}
BENCHMARK(BM_ToF32ToI8_Loop);

void BM_ToF32ToI8Transposed_Tessark(benchmark::State& state) {
  // The same conversion from a transposed source, so elements arrive in the column order of the
  // filled square.
  Tensor src = filledF32(kSide, kSide).transpose(0, 1);
  for (auto _ : state) {
    Tensor r = src.to(ScalarType::int8);
    benchmark::DoNotOptimize(r.data());
  }
  setBytes(state, kCount * 4);
}
BENCHMARK(BM_ToF32ToI8Transposed_Tessark);

void BM_ToF32ToI8Transposed_Loop(benchmark::State& state) {
  Tensor src = filledF32(kSide, kSide);
  const auto* in = static_cast<const float*>(src.data());
  for (auto _ : state) {
    auto* out = static_cast<int8_t*>(std::malloc(kCount));
    for (int64_t i = 0; i < kSide; ++i) {
      // Output row i takes column i of the filled square, the element order the transposed tensor
      // presents in the library case.
      for (int64_t j = 0; j < kSide; ++j) out[i * kSide + j] = static_cast<int8_t>(static_cast<int32_t>(in[j * kSide + i]));
    }
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  setBytes(state, kCount * 4);
}
BENCHMARK(BM_ToF32ToI8Transposed_Loop);

void BM_ToI8ToF32_Tessark(benchmark::State& state) {
  // A flat int8 source of kCount values; every int8 value is exact in float32.
  Tensor src = filledI8(kCount);
  for (auto _ : state) {
    Tensor r = src.to(ScalarType::float32);
    benchmark::DoNotOptimize(r.data());
  }
  // Only the 1-byte inputs are counted, a quarter of the figure the float32 cases report for the
  // same element count.
  setBytes(state, kCount);
}
BENCHMARK(BM_ToI8ToF32_Tessark);

void BM_ToI8ToF32_Loop(benchmark::State& state) {
  Tensor src = filledI8(kCount);
  const auto* in = static_cast<const int8_t*>(src.data());
  for (auto _ : state) {
    auto* out = static_cast<float*>(std::malloc(kCount * 4));
    for (int64_t i = 0; i < kCount; ++i) out[i] = static_cast<float>(in[i]);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  setBytes(state, kCount);
}
BENCHMARK(BM_ToI8ToF32_Loop);

}  // namespace
