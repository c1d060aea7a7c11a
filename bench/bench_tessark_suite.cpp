// The tensor library's hot paths, each beside a plain typed loop doing the same work
// (BM_<case>_Tessark vs BM_<case>_Loop): the ratio of the two times is the figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "tessark/binary_ops.h"
#include "tessark/functional.h"
#include "tessark/reduce_ops.h"
#include "tessark/tensor.h"
#include "tessark_bench_data.h"
#include "tessark/unary_ops.h"

using namespace norvalis::tessark;

namespace {

using tessark_bench::f32;
using tessark_bench::filled;
using tessark_bench::kCount;
using tessark_bench::kSide;

// Each case passes its own item count per pass: the input element count, or 256^3 multiply-adds
// for matmul.
void elements(benchmark::State& state, int64_t n) { state.SetItemsProcessed(state.iterations() * n); }

template <typename F>
void runTessark(benchmark::State& state, int64_t items, F&& f) {
  // f runs once per pass and its tensor lives until the pass ends, so the library's allocation and
  // release of the result are timed.
  for (auto _ : state) {
    Tensor r = f();
    benchmark::DoNotOptimize(r.data());
  }
  elements(state, items);
}

// The loop baselines write into a fresh block each time, as the library does.
template <typename F>
void runLoop(benchmark::State& state, int64_t items, int64_t outCount, F&& f) {
  for (auto _ : state) {
    // std::vector value-initialises its elements, so each pass also zero-fills outCount floats
    // before f writes them.
    std::vector<float> out(static_cast<size_t>(outCount));
    f(out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  elements(state, items);
}

// --- add f32: dense, (1024,1)+(1,1024) broadcast, tensor + scalar -----------------------

void BM_AddDense_Tessark(benchmark::State& s) {
  Tensor a = filled({kSide, kSide}, 1), b = filled({kSide, kSide}, 2);
  runTessark(s, kCount, [&] { return a + b; });
}
void BM_AddDense_Loop(benchmark::State& s) {
  Tensor a = filled({kSide, kSide}, 1), b = filled({kSide, kSide}, 2);
  runLoop(s, kCount, kCount, [&](float* o) {
    // f32 yields the float data of a tensor; both inputs share one dense shape, so they are
    // indexed flat.
    for (int64_t i = 0; i < kCount; ++i) o[i] = f32(a)[i] + f32(b)[i];
  });
}
void BM_AddBroadcast_Tessark(benchmark::State& s) {
  Tensor a = filled({kSide, 1}, 1), b = filled({1, kSide}, 2);
  runTessark(s, kCount, [&] { return a + b; });
}
void BM_AddBroadcast_Loop(benchmark::State& s) {
  Tensor a = filled({kSide, 1}, 1), b = filled({1, kSide}, 2);
  runLoop(s, kCount, kCount, [&](float* o) {
    // Shapes (1024,1) and (1,1024) hold 1024 values each, read flat as a[i] and b[j] for output
    // (i, j).
    for (int64_t i = 0; i < kSide; ++i)
      for (int64_t j = 0; j < kSide; ++j) o[i * kSide + j] = f32(a)[i] + f32(b)[j];
  });
}
void BM_AddScalar_Tessark(benchmark::State& s) {
  Tensor a = filled({kSide, kSide});
  runTessark(s, kCount, [&] { return a + 1.5; });
}
void BM_AddScalar_Loop(benchmark::State& s) {
  Tensor a = filled({kSide, kSide});
  runLoop(s, kCount, kCount, [&](float* o) {
    for (int64_t i = 0; i < kCount; ++i) o[i] = f32(a)[i] + 1.5f;
  });
}
BENCHMARK(BM_AddDense_Tessark);
BENCHMARK(BM_AddDense_Loop);
BENCHMARK(BM_AddBroadcast_Tessark);
BENCHMARK(BM_AddBroadcast_Loop);
BENCHMARK(BM_AddScalar_Tessark);
BENCHMARK(BM_AddScalar_Loop);

// --- exp over 1M elements: dense, transposed, flipped -----------------------------------

void BM_ExpDense_Tessark(benchmark::State& s) {
  Tensor a = filled({kSide, kSide});
  runTessark(s, kCount, [&] { return exp(a); });
}
void BM_ExpTransposed_Tessark(benchmark::State& s) {
  // All three exp cases, dense, transposed and flipped, are measured against the one dense loop.
  Tensor a = filled({kSide, kSide}).transpose(0, 1);
  runTessark(s, kCount, [&] { return exp(a); });
}
void BM_ExpFlipped_Tessark(benchmark::State& s) {
  const int64_t dims[] = {0, 1};
  // Flipped along both dims, which reverses the element order of the whole square.
  Tensor a = filled({kSide, kSide}).flip(dims, 2);
  runTessark(s, kCount, [&] { return exp(a); });
}
void BM_Exp_Loop(benchmark::State& s) {
  Tensor a = filled({kSide, kSide});
  runLoop(s, kCount, kCount, [&](float* o) {
    for (int64_t i = 0; i < kCount; ++i) o[i] = std::exp(f32(a)[i]);
  });
}
BENCHMARK(BM_ExpDense_Tessark);
BENCHMARK(BM_ExpTransposed_Tessark);
BENCHMARK(BM_ExpFlipped_Tessark);
BENCHMARK(BM_Exp_Loop);

// --- to(float32 -> int8) of a transposed 1024x1024; copy_ of a 1024x1024 transpose ------

void BM_ToInt8Transposed_Tessark(benchmark::State& s) {
  // Converts a transposed square; the loop baseline reads the filled square column-wise to produce
  // the same order.
  Tensor a = filled({kSide, kSide}).transpose(0, 1);
  runTessark(s, kCount, [&] { return a.to(ScalarType::int8); });
}
void BM_ToInt8Transposed_Loop(benchmark::State& s) {
  Tensor a = filled({kSide, kSide});
  // An int8 result does not fit runLoop's float block, so this case allocates its own vector each
  // pass.
  for (auto _ : s) {
    std::vector<int8_t> out(kCount);
    // The int32 cast truncates toward zero, and the int8 cast then keeps that value modulo 256
    // within int8 range.
    for (int64_t i = 0; i < kSide; ++i)
      for (int64_t j = 0; j < kSide; ++j) out[i * kSide + j] = static_cast<int8_t>(static_cast<int32_t>(f32(a)[j * kSide + i]));
    benchmark::DoNotOptimize(out.data());
  }
  elements(s, kCount);
}
void BM_CopyTranspose_Tessark(benchmark::State& s) {
  Tensor src = filled({kSide, kSide}).transpose(0, 1);
  const int64_t shape[] = {kSide, kSide};
  // dst is allocated before the timing and the loop baseline's vector is too, so neither side
  // times an allocation here.
  Tensor dst(shape, 2, ScalarType::float32);
  for (auto _ : s) {
    dst.copy_(src);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  elements(s, kCount);
}
void BM_CopyTranspose_Loop(benchmark::State& s) {
  Tensor src = filled({kSide, kSide});
  std::vector<float> out(kCount);
  for (auto _ : s) {
    for (int64_t i = 0; i < kSide; ++i)
      for (int64_t j = 0; j < kSide; ++j) out[i * kSide + j] = f32(src)[j * kSide + i];
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  elements(s, kCount);
}
BENCHMARK(BM_ToInt8Transposed_Tessark);
BENCHMARK(BM_ToInt8Transposed_Loop);
BENCHMARK(BM_CopyTranspose_Tessark);
BENCHMARK(BM_CopyTranspose_Loop);

// --- sum along a dim: (1024,1024) dims 0 and 1 (slice strategy), (64,16384) dim 1 ------
// (column strategy); argmax along dim 1

void BM_SumDim0_Tessark(benchmark::State& s) {
  Tensor a = filled({kSide, kSide});
  runTessark(s, kCount, [&] { return sum(a, 0, false); });
}
void BM_SumDim0_Loop(benchmark::State& s) {
  Tensor a = filled({kSide, kSide});
  runLoop(s, kCount, kSide, [&](float* o) {
    for (int64_t j = 0; j < kSide; ++j) o[j] = f32(a)[j];
    // Row 0 seeds the 1024 column sums and rows 1..1023 are added in order; the inner loop walks
    // one row contiguously, so memory is read in row-major order.
    for (int64_t k = 1; k < kSide; ++k)
      for (int64_t j = 0; j < kSide; ++j) o[j] += f32(a)[k * kSide + j];
  });
}
void BM_SumDim1_Tessark(benchmark::State& s) {
  Tensor a = filled({kSide, kSide});
  runTessark(s, kCount, [&] { return sum(a, 1, false); });
}
void BM_SumDim1_Loop(benchmark::State& s) {
  Tensor a = filled({kSide, kSide});
  runLoop(s, kCount, kSide, [&](float* o) {
    for (int64_t i = 0; i < kSide; ++i) {
      // Each row is summed left to right from row[0] into one accumulator.
      const float* row = f32(a) + i * kSide;
      float acc = row[0];
      for (int64_t k = 1; k < kSide; ++k) acc += row[k];
      o[i] = acc;
    }
  });
}
void BM_SumColumns_Tessark(benchmark::State& s) {
  // 64 rows of 16384 hold 1048576 elements, kCount, so the item count matches the square cases
  // while each sum runs 16 times longer.
  Tensor a = filled({64, 16384});
  runTessark(s, kCount, [&] { return sum(a, 1, false); });
}
void BM_SumColumns_Loop(benchmark::State& s) {
  Tensor a = filled({64, 16384});
  runLoop(s, kCount, 64, [&](float* o) {
    for (int64_t i = 0; i < 64; ++i) {
      const float* row = f32(a) + i * 16384;
      float acc = row[0];
      for (int64_t k = 1; k < 16384; ++k) acc += row[k];
      o[i] = acc;
    }
  });
}
void BM_ArgmaxDim1_Tessark(benchmark::State& s) {
  Tensor a = filled({kSide, kSide});
  runTessark(s, kCount, [&] { return argmax(a, 1, false); });
}
// int64 indices do not fit runLoop's float block, so the vector is made inside the timed loop by
// hand.
void BM_ArgmaxDim1_Loop(benchmark::State& s) {
  Tensor a = filled({kSide, kSide});
  for (auto _ : s) {
    std::vector<int64_t> out(kSide);
    for (int64_t i = 0; i < kSide; ++i) {
      const float* row = f32(a) + i * kSide;
      float best = row[0];
      int64_t at = 0;
      for (int64_t k = 1; k < kSide; ++k) {
        // The strict > keeps the first index among equal maxima: a row 2, 5, 5 gives 1.
        if (row[k] > best) best = row[k], at = k;
      }
      out[i] = at;
    }
    benchmark::DoNotOptimize(out.data());
  }
  elements(s, kCount);
}
BENCHMARK(BM_SumDim0_Tessark);
BENCHMARK(BM_SumDim0_Loop);
BENCHMARK(BM_SumDim1_Tessark);
BENCHMARK(BM_SumDim1_Loop);
BENCHMARK(BM_SumColumns_Tessark);
BENCHMARK(BM_SumColumns_Loop);
BENCHMARK(BM_ArgmaxDim1_Tessark);
BENCHMARK(BM_ArgmaxDim1_Loop);

// --- softmax (64,1000) along dim 1; layer_norm (64,768); group_norm f32 (1,64,128,128) --

void BM_Softmax_Tessark(benchmark::State& s) {
  Tensor a = filled({64, 1000});
  // 64 rows of 1000 give 64000 items per pass.
  runTessark(s, 64000, [&] { return softmax(a, 1); });
}
void BM_Softmax_Loop(benchmark::State& s) {
  Tensor a = filled({64, 1000});
  runLoop(s, 64000, 64000, [&](float* o) {
    for (int64_t i = 0; i < 64; ++i) {
      const float* x = f32(a) + i * 1000;
      float* y = o + i * 1000;
      float m = x[0];
      // Subtracting the row max m makes each exp(x - m) at most 1, so no exp overflows; values are
      // summed into z as they are stored in y, then divided by z.
      for (int64_t k = 1; k < 1000; ++k) m = x[k] > m ? x[k] : m;
      float z = 0;
      for (int64_t k = 0; k < 1000; ++k) z += (y[k] = std::exp(x[k] - m));
      for (int64_t k = 0; k < 1000; ++k) y[k] /= z;
    }
  });
}
void BM_LayerNorm_Tessark(benchmark::State& s) {
  Tensor a = filled({64, 768});
  // Normalises over the last dim of 768, with per-element weight and bias filled with seeds 3 and
  // 4.
  LayerNormOptions o({768});
  o.weight = filled({768}, 3);
  o.bias = filled({768}, 4);
  runTessark(s, 64 * 768, [&] { return layer_norm(a, o); });
}
void BM_LayerNorm_Loop(benchmark::State& s) {
  Tensor a = filled({64, 768});
  Tensor w = filled({768}, 3), b = filled({768}, 4);
  runLoop(s, 64 * 768, 64 * 768, [&](float* o) {
    for (int64_t i = 0; i < 64; ++i) {
      const float* x = f32(a) + i * 768;
      float mean = x[0];
      for (int64_t k = 1; k < 768; ++k) mean += x[k];
      mean /= 768.0f;
      float var = 0;
      for (int64_t k = 0; k < 768; ++k) var += (x[k] - mean) * (x[k] - mean);
      // The variance divides by the count 768, not 767, and eps 1e-5 is added inside the square
      // root.
      var /= 768.0f;
      const float d = std::sqrt(var + 1e-5f);
      for (int64_t k = 0; k < 768; ++k) o[i * 768 + k] = (x[k] - mean) / d * f32(w)[k] + f32(b)[k];
    }
  });
}
void BM_GroupNorm_Tessark(benchmark::State& s) {
  Tensor a = filled({1, 64, 128, 128});
  // 32 groups over 64 channels, two channels per group, matching per = 2 in the loop baseline.
  GroupNormOptions o(32);
  o.weight = filled({64}, 3);
  o.bias = filled({64}, 4);
  runTessark(s, a.numel(), [&] { return group_norm(a, o); });
}
void BM_GroupNorm_Loop(benchmark::State& s) {
  Tensor a = filled({1, 64, 128, 128});
  Tensor w = filled({64}, 3), b = filled({64}, 4);
  // With batch 1, group g is the 2*16384 = 32768 consecutive values of channels 2g and 2g+1.
  const int64_t G = 32, per = 2, HW = 128 * 128, cnt = per * HW;
  runLoop(s, a.numel(), a.numel(), [&](float* o) {
    for (int64_t g = 0; g < G; ++g) {
      const float* x = f32(a) + g * cnt;
      // Sums are taken of differences from the group's first value, which keeps them small when
      // values sit far from zero; pivot + s1/cnt restores the mean.
      const float pivot = x[0];
      float s1 = 0, s2 = 0;
      for (int64_t i = 0; i < cnt; ++i) {
        const float d = x[i] - pivot;
        s1 += d;
        s2 += d * d;
      }
      const float mean = pivot + s1 / cnt;
      // s2 - s1*s1/cnt can round slightly below zero, so the variance is clamped at 0 before the
      // square root.
      const float var = std::max((s2 - s1 * s1 / cnt) / cnt, 0.0f);
      const auto inv = static_cast<float>(1.0 / std::sqrt(static_cast<double>(var) + 1e-5));
      for (int64_t c = 0; c < per; ++c) {
        // Normalisation and affine fold into one multiply-add: x*scale + shift equals (x -
        // mean)*inv*w + b, with w and b indexed by channel g*per + c.
        const float scale = f32(w)[g * per + c] * inv, shift = f32(b)[g * per + c] - scale * mean;
        for (int64_t i = 0; i < HW; ++i) o[g * cnt + c * HW + i] = x[c * HW + i] * scale + shift;
      }
    }
  });
}
BENCHMARK(BM_Softmax_Tessark);
BENCHMARK(BM_Softmax_Loop);
BENCHMARK(BM_LayerNorm_Tessark);
BENCHMARK(BM_LayerNorm_Loop);
BENCHMARK(BM_GroupNorm_Tessark);
BENCHMARK(BM_GroupNorm_Loop);

// --- bilinear interpolate (1,32,128,128) -> (256,256) -----------------------------------

void BM_Bilinear_Tessark(benchmark::State& s) {
  Tensor a = filled({1, 32, 128, 128});
  InterpolateOptions o;
  o.size = {256, 256};
  o.mode = InterpolateMode::Linear;
  // Linear mode with size (256, 256) doubles each of the 32 channels from 128 by 128, giving
  // 32*256*256 = 2097152 outputs.
  runTessark(s, 32 * 256 * 256, [&] { return interpolate(a, o); });
}
void BM_Bilinear_Loop(benchmark::State& s) {
  Tensor a = filled({1, 32, 128, 128});
  runLoop(s, 32 * 256 * 256, 32 * 256 * 256, [&](float* o) {
    for (int64_t c = 0; c < 32; ++c) {
      const float* img = f32(a) + c * 128 * 128;
      for (int64_t j = 0; j < 256; ++j) {
        // Half-pixel mapping with scale 128/256: row j=3 gives sy = 3.5*0.5 - 0.5 = 1.25, so y0 =
        // 1, y1 = 2 and dy = 0.25.
        const float sy = (static_cast<float>(j) + 0.5f) * 0.5f - 0.5f;
        const int64_t y0 = std::clamp<int64_t>(static_cast<int64_t>(std::floor(sy)), 0, 127);
        // At the bottom edge y1 is held at 127: j=255 gives sy = 127.25 and y0 = y1 = 127, so both
        // source rows are the last one.
        const int64_t y1 = std::min<int64_t>(y0 + 1, 127);
        const float dy = sy - static_cast<float>(y0);
        for (int64_t i = 0; i < 256; ++i) {
          const float sx = (static_cast<float>(i) + 0.5f) * 0.5f - 0.5f;
          const int64_t x0 = std::clamp<int64_t>(static_cast<int64_t>(std::floor(sx)), 0, 127);
          const int64_t x1 = std::min<int64_t>(x0 + 1, 127);
          const float dx = sx - static_cast<float>(x0);
          // Interpolates along x in rows y0 and y1, then between those two results along y.
          const float t = (img[y0 * 128 + x1] - img[y0 * 128 + x0]) * dx + img[y0 * 128 + x0];
          const float u = (img[y1 * 128 + x1] - img[y1 * 128 + x0]) * dx + img[y1 * 128 + x0];
          o[(c * 256 + j) * 256 + i] = (u - t) * dy + t;
        }
      }
    }
  });
}
BENCHMARK(BM_Bilinear_Tessark);
BENCHMARK(BM_Bilinear_Loop);

// --- matmul 256x256x256 float32 ---------------------------------------------------------

void BM_Matmul_Tessark(benchmark::State& s) {
  Tensor a = filled({256, 256}, 1), b = filled({256, 256}, 2);
  // Items are 256^3 = 16777216 multiply-adds per product.
  runTessark(s, 256 * 256 * 256, [&] { return a.matmul(b); });
}
void BM_Matmul_Loop(benchmark::State& s) {
  Tensor a = filled({256, 256}, 1), b = filled({256, 256}, 2);
  runLoop(s, 256 * 256 * 256, 256 * 256, [&](float* r) {
    const float* A = f32(a);
    const float* B = f32(b);
    for (int64_t i = 0; i < 256; ++i) {
      // Row i of r starts as A(i,0) times row 0 of B instead of accumulating from zero; each later
      // k adds A(i,k) times row k of B, keeping the inner loop contiguous over B and r.
      for (int64_t j = 0; j < 256; ++j) r[i * 256 + j] = B[j] * A[i * 256];
      for (int64_t k = 1; k < 256; ++k)
        for (int64_t j = 0; j < 256; ++j) r[i * 256 + j] = B[k * 256 + j] * A[i * 256 + k] + r[i * 256 + j];
    }
  });
}
BENCHMARK(BM_Matmul_Tessark);
BENCHMARK(BM_Matmul_Loop);

// --- topk k=100 over one slice of 1M elements, sorted and unsorted ----------------------

void BM_TopkSorted_Tessark(benchmark::State& s) {
  Tensor a = filled({kCount});
  for (auto _ : s) {
    // The sorted and unsorted library cases differ only in the last topk argument; the first
    // tensor of the returned tuple is kept alive.
    auto r = a.topk(100, 0, true, true);
    benchmark::DoNotOptimize(std::get<0>(r).data());
  }
  elements(s, kCount);
}
void BM_TopkUnsorted_Tessark(benchmark::State& s) {
  Tensor a = filled({kCount});
  for (auto _ : s) {
    auto r = a.topk(100, 0, true, false);
    benchmark::DoNotOptimize(std::get<0>(r).data());
  }
  elements(s, kCount);
}
template <bool Sorted>
void topkLoop(benchmark::State& s) {
  Tensor a = filled({kCount});
  for (auto _ : s) {
    std::vector<std::pair<float, int64_t>> v;
    // Every pass rebuilds a million (value, index) pairs, reserved up front so the vector never
    // regrows during the timing.
    v.reserve(kCount);
    for (int64_t i = 0; i < kCount; ++i) v.emplace_back(f32(a)[i], i);
    auto better = [](const auto& x, const auto& y) { return x.first > y.first; };
    // partial_sort leaves the 100 largest at the front in descending order; nth_element puts the
    // 100th largest at position 99 with every pair before it at least as large as every pair
    // after, so the first 100 are the top set in no set order.
    if (Sorted) std::partial_sort(v.begin(), v.begin() + 100, v.end(), better);
    else std::nth_element(v.begin(), v.begin() + 99, v.end(), better);
    benchmark::DoNotOptimize(v.data());
  }
  elements(s, kCount);
}
void BM_TopkSorted_Loop(benchmark::State& s) { topkLoop<true>(s); }
void BM_TopkUnsorted_Loop(benchmark::State& s) { topkLoop<false>(s); }
BENCHMARK(BM_TopkSorted_Tessark);
BENCHMARK(BM_TopkSorted_Loop);
BENCHMARK(BM_TopkUnsorted_Tessark);
BENCHMARK(BM_TopkUnsorted_Loop);

}  // namespace
