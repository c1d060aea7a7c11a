// Element-wise operations beside plain typed loops doing the same work.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

#include "tessark/binary_ops.h"
#include "tessark/tensor.h"
#include "tessark/unary_ops.h"

using norvalis::tessark::ScalarType;
using norvalis::tessark::Tensor;

namespace {

// A 1024 by 1024 square, so each result holds kCount = 1048576 elements.
constexpr int64_t kSide = 1024;
constexpr int64_t kCount = kSide * kSide;

// Fills a float32 tensor with ((i*37 + seed) % 251) * 0.03 - 3.5, values from -3.5 to 4.0; the
// seed shifts the pattern so a and b differ elementwise, and i=0 with seed 1 gives -3.47. The
// value nearest zero comes from residue 117, about 0.01, so no element is zero.
Tensor filledF32(int64_t rows, int64_t cols, int seed) {
  const int64_t shape[] = {rows, cols};
  Tensor t(shape, 2, ScalarType::float32);
  auto* p = static_cast<float*>(t.data());
  for (int64_t i = 0; i < rows * cols; ++i) p[i] = static_cast<float>((i * 37 + seed) % 251) * 0.03f - 3.5f;
  return t;
}

// Every case reports kCount items per pass, the size of its result, including the broadcast case
// whose inputs hold only 1024 elements each.
void setItems(benchmark::State& state) { state.SetItemsProcessed(state.iterations() * kCount); }

// --- add: dense, broadcast, scalar ------------------------------------------------------

void BM_AddDense_Tessark(benchmark::State& state) {
  Tensor a = filledF32(kSide, kSide, 1), b = filledF32(kSide, kSide, 2);
  for (auto _ : state) {
    // The sum is a new tensor each pass, so its allocation is timed; the loop baseline builds its
    // result Tensor inside the timed loop to match.
    Tensor r = a + b;
    benchmark::DoNotOptimize(r.data());
  }
  setItems(state);
}
BENCHMARK(BM_AddDense_Tessark);

void BM_AddDense_Loop(benchmark::State& state) {
  Tensor a = filledF32(kSide, kSide, 1), b = filledF32(kSide, kSide, 2);
  const auto* x = static_cast<const float*>(a.data());
  const auto* y = static_cast<const float*>(b.data());
  for (auto _ : state) {
    Tensor r(a.shape().data(), 2, ScalarType::float32);  // the same fresh result block
    auto* o = static_cast<float*>(r.data());
    for (int64_t i = 0; i < kCount; ++i) o[i] = x[i] + y[i];
    benchmark::DoNotOptimize(r.data());
  }
  setItems(state);
}
BENCHMARK(BM_AddDense_Loop);

void BM_AddBroadcast_Tessark(benchmark::State& state) {
  // a is a column of shape (1024, 1) and b a row of shape (1, 1024), so the broadcast result is
  // 1024 by 1024.
  Tensor a = filledF32(kSide, 1, 1), b = filledF32(1, kSide, 2);
  for (auto _ : state) {
    Tensor r = a + b;
    benchmark::DoNotOptimize(r.data());
  }
  setItems(state);
}
BENCHMARK(BM_AddBroadcast_Tessark);

void BM_AddBroadcast_Loop(benchmark::State& state) {
  Tensor a = filledF32(kSide, 1, 1), b = filledF32(1, kSide, 2);
  const auto* x = static_cast<const float*>(a.data());
  const auto* y = static_cast<const float*>(b.data());
  const int64_t shape[] = {kSide, kSide};
  for (auto _ : state) {
    Tensor r(shape, 2, ScalarType::float32);
    auto* o = static_cast<float*>(r.data());
    for (int64_t i = 0; i < kSide; ++i) {
      // Element (i, j) adds a's value i to b's value j, reading each input as a flat 1024-element
      // array.
      for (int64_t j = 0; j < kSide; ++j) o[i * kSide + j] = x[i] + y[j];
    }
    benchmark::DoNotOptimize(r.data());
  }
  setItems(state);
}
BENCHMARK(BM_AddBroadcast_Loop);

void BM_AddScalar_Tessark(benchmark::State& state) {
  Tensor a = filledF32(kSide, kSide, 1);
  for (auto _ : state) {
    // 1.5 is exact as both double and float, so the loop's 1.5f adds the same value.
    Tensor r = a + 1.5;
    benchmark::DoNotOptimize(r.data());
  }
  setItems(state);
}
BENCHMARK(BM_AddScalar_Tessark);

void BM_AddScalar_Loop(benchmark::State& state) {
  Tensor a = filledF32(kSide, kSide, 1);
  const auto* x = static_cast<const float*>(a.data());
  for (auto _ : state) {
    Tensor r(a.shape().data(), 2, ScalarType::float32);
    auto* o = static_cast<float*>(r.data());
    for (int64_t i = 0; i < kCount; ++i) o[i] = x[i] + 1.5f;
    benchmark::DoNotOptimize(r.data());
  }
  setItems(state);
}
BENCHMARK(BM_AddScalar_Loop);

// --- exp: dense, transposed -------------------------------------------------------------

void BM_ExpDense_Tessark(benchmark::State& state) {
  Tensor a = filledF32(kSide, kSide, 1);
  for (auto _ : state) {
    Tensor r = norvalis::tessark::exp(a);
    benchmark::DoNotOptimize(r.data());
  }
  setItems(state);
}
BENCHMARK(BM_ExpDense_Tessark);

void BM_ExpTransposed_Tessark(benchmark::State& state) {
  // Exp over a transposed view of the square; the dense loop is the only baseline for the dense,
  // transposed and flipped cases.
  Tensor a = filledF32(kSide, kSide, 1).transpose(0, 1);
  for (auto _ : state) {
    Tensor r = norvalis::tessark::exp(a);
    benchmark::DoNotOptimize(r.data());
  }
  setItems(state);
}
BENCHMARK(BM_ExpTransposed_Tessark);

void BM_ExpFlipped_Tessark(benchmark::State& state) {
  const int64_t dims[] = {1};
  // Flipped along dim 1 only, which reverses each row.
  Tensor a = filledF32(kSide, kSide, 1).flip(dims, 1);
  for (auto _ : state) {
    Tensor r = norvalis::tessark::exp(a);
    benchmark::DoNotOptimize(r.data());
  }
  setItems(state);
}
BENCHMARK(BM_ExpFlipped_Tessark);

void BM_Exp_Loop(benchmark::State& state) {
  Tensor a = filledF32(kSide, kSide, 1);
  const auto* x = static_cast<const float*>(a.data());
  for (auto _ : state) {
    Tensor r(a.shape().data(), 2, ScalarType::float32);
    auto* o = static_cast<float*>(r.data());
    // Inputs lie in [-3.5, 4.0], so results run from about 0.03 to 54.6 with no overflow.
    for (int64_t i = 0; i < kCount; ++i) o[i] = std::exp(x[i]);
    benchmark::DoNotOptimize(r.data());
  }
  setItems(state);
}
BENCHMARK(BM_Exp_Loop);

// --- reciprocal: the eight-lane road ----------------------------------------------------

void BM_Reciprocal_Tessark(benchmark::State& state) {
  Tensor a = filledF32(kSide, kSide, 1);
  for (auto _ : state) {
    Tensor r = norvalis::tessark::reciprocal(a);
    benchmark::DoNotOptimize(r.data());
  }
  setItems(state);
}
BENCHMARK(BM_Reciprocal_Tessark);

void BM_Reciprocal_Loop(benchmark::State& state) {
  Tensor a = filledF32(kSide, kSide, 1);
  const auto* x = static_cast<const float*>(a.data());
  for (auto _ : state) {
    Tensor r(a.shape().data(), 2, ScalarType::float32);
    auto* o = static_cast<float*>(r.data());
    // No input is zero, so every quotient is finite; the largest in magnitude is about 1/0.01 =
    // 100.
    for (int64_t i = 0; i < kCount; ++i) o[i] = 1.0f / x[i];
    benchmark::DoNotOptimize(r.data());
  }
  setItems(state);
}
BENCHMARK(BM_Reciprocal_Loop);

}  // namespace
