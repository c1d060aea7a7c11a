// Lower-layer hot paths beside what the machine does with the same bytes: strided
// contiguous() and to(int8) beside memcpy, row reductions beside a plain row loop, top-k
// beside std::partial_sort over a copy, float16 -> float32 beside memcpy (bytes read
// and written counted on both sides).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "basekit/float16.h"
#include "tessark/reduce_ops.h"
#include "tessark/tensor.h"
#include "tessark_bench_data.h"

using namespace norvalis;
using namespace norvalis::tessark;

namespace {

using tessark_bench::f32;
using tessark_bench::filled;
using tessark_bench::kCount;
using tessark_bench::kSide;

// --- strided copies: 1024x1024 float32 transposed ---------------------------------------

// memcpy of the 4 MiB the transpose reads, into a block kept across iterations.
void BM_Memcpy4MiB(benchmark::State& s) {
  Tensor a = filled({kSide, kSide});
  // Allocated once, outside the loop, so only the copy is timed; the Fresh variant below adds an
  // allocation per iteration.
  std::vector<float> out(kCount);
  for (auto _ : s) {
    std::memcpy(out.data(), a.data(), kCount * 4);
    benchmark::DoNotOptimize(out.data());
    // ClobberMemory makes the written block count as observed, so the copy is not removed.
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(s.iterations() * kCount * 4);
}
// The same into a fresh block each time, as contiguous() and to() make one.
void BM_Memcpy4MiBFresh(benchmark::State& s) {
  Tensor a = filled({kSide, kSide});
  for (auto _ : s) {
    // malloc and free sit inside the timed loop, so the cost of a new block counts, as it does for
    // contiguous() and to().
    void* out = std::malloc(kCount * 4);
    std::memcpy(out, a.data(), kCount * 4);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
    std::free(out);
  }
  s.SetBytesProcessed(s.iterations() * kCount * 4);
}
void BM_ContiguousTransposed(benchmark::State& s) {
  // transpose(0, 1) makes the source strided, so contiguous() has to gather elements a whole row
  // apart.
  Tensor a = filled({kSide, kSide}).transpose(0, 1);
  for (auto _ : s) {
    Tensor r = a.contiguous();
    benchmark::DoNotOptimize(r.data());
  }
  s.SetBytesProcessed(s.iterations() * kCount * 4);
}
void BM_CopyIntoTransposed(benchmark::State& s) {
  Tensor a = filled({kSide, kSide}).transpose(0, 1);
  const int64_t shape[] = {kSide, kSide};
  // Destination made once, so copy_ measures the strided copy into existing memory without an
  // allocation.
  Tensor dst(shape, 2, ScalarType::float32);
  for (auto _ : s) {
    dst.copy_(a);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(s.iterations() * kCount * 4);
}
void BM_ToInt8Transposed(benchmark::State& s) {
  Tensor a = filled({kSide, kSide}).transpose(0, 1);
  for (auto _ : s) {
    Tensor r = a.to(ScalarType::int8);
    benchmark::DoNotOptimize(r.data());
  }
  // Bytes are counted at the float32 input size, kCount * 4, as for the other copies, though the
  // int8 result is a quarter of that.
  s.SetBytesProcessed(s.iterations() * kCount * 4);
}
BENCHMARK(BM_Memcpy4MiB);
BENCHMARK(BM_Memcpy4MiBFresh);
BENCHMARK(BM_ContiguousTransposed);
BENCHMARK(BM_CopyIntoTransposed);
BENCHMARK(BM_ToInt8Transposed);

// --- reductions along the last dimension of 1024x1024 float32 --------------------------

template <typename F>
void rowLoop(benchmark::State& s, F&& fold) {
  Tensor a = filled({kSide, kSide});
  for (auto _ : s) {
    std::vector<float> out(kSide);
    for (int64_t i = 0; i < kSide; ++i) {
      const float* row = f32(a) + i * kSide;
      // The fold starts from the first element and combines the rest, so it needs no identity
      // value such as 0 or -infinity.
      float acc = row[0];
      for (int64_t k = 1; k < kSide; ++k) acc = fold(acc, row[k]);
      out[i] = acc;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(s.iterations() * kCount);
}
void BM_RowSum_Loop(benchmark::State& s) { rowLoop(s, [](float a, float e) { return a + e; }); }
void BM_RowMax_Loop(benchmark::State& s) { rowLoop(s, [](float a, float e) { return e > a ? e : a; }); }
// max along a dimension also gives positions: the loop keeps the first best one.
void BM_RowMaxIndex_Loop(benchmark::State& s) {
  Tensor a = filled({kSide, kSide});
  for (auto _ : s) {
    std::vector<float> best(kSide);
    std::vector<int64_t> at(kSide);
    for (int64_t i = 0; i < kSide; ++i) {
      const float* row = f32(a) + i * kSide;
      float b = row[0];
      int64_t bi = 0;
      for (int64_t k = 1; k < kSide; ++k) {
        // Strict > keeps the first position of equal maxima; e.g. row {3, 7, 7} gives bi = 1.
        if (row[k] > b) b = row[k], bi = k;
      }
      best[i] = b;
      at[i] = bi;
    }
    benchmark::DoNotOptimize(best.data());
    benchmark::DoNotOptimize(at.data());
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(s.iterations() * kCount);
}
void BM_RowSum_Tessark(benchmark::State& s) {
  Tensor a = filled({kSide, kSide});
  for (auto _ : s) {
    // Sum along dimension 1 with keepdim false gives kSide values, like the loop's out.
    Tensor r = sum(a, 1, false);
    benchmark::DoNotOptimize(r.data());
  }
  s.SetItemsProcessed(s.iterations() * kCount);
}
void BM_RowMean_Tessark(benchmark::State& s) {
  Tensor a = filled({kSide, kSide});
  for (auto _ : s) {
    Tensor r = a.mean(1, false);
    benchmark::DoNotOptimize(r.data());
  }
  s.SetItemsProcessed(s.iterations() * kCount);
}
void BM_RowMax_Tessark(benchmark::State& s) {
  Tensor a = filled({kSide, kSide});
  for (auto _ : s) {
    // max along a dimension returns a tuple; element 0 is passed to DoNotOptimize.
    auto r = max(a, 1, false);
    benchmark::DoNotOptimize(std::get<0>(r).data());
  }
  s.SetItemsProcessed(s.iterations() * kCount);
}
BENCHMARK(BM_RowSum_Loop);
BENCHMARK(BM_RowSum_Tessark);
BENCHMARK(BM_RowMean_Tessark);
BENCHMARK(BM_RowMax_Loop);
BENCHMARK(BM_RowMaxIndex_Loop);
BENCHMARK(BM_RowMax_Tessark);

// --- top-k, k = 100 of one slice of 1M float32 -----------------------------------------

void BM_TopkPartialSortCopy(benchmark::State& s) {
  Tensor a = filled({kCount});
  for (auto _ : s) {
    // The copy is inside the loop, so each iteration starts unsorted and the copy's cost is timed
    // too.
    std::vector<float> v(f32(a), f32(a) + kCount);
    // With greater, the 100 largest values end at the front in descending order; the rest are left
    // in no set order.
    std::partial_sort(v.begin(), v.begin() + 100, v.end(), std::greater<float>());
    benchmark::DoNotOptimize(v.data());
  }
  s.SetItemsProcessed(s.iterations() * kCount);
}
void topk(benchmark::State& s, bool sorted) {
  Tensor a = filled({kCount});
  for (auto _ : s) {
    // k = 100 along dimension 0; the last argument switches between the sorted and unsorted
    // benchmarks.
    auto r = a.topk(100, 0, true, sorted);
    benchmark::DoNotOptimize(std::get<0>(r).data());
  }
  s.SetItemsProcessed(s.iterations() * kCount);
}
void BM_TopkSorted(benchmark::State& s) { topk(s, true); }
void BM_TopkUnsorted(benchmark::State& s) { topk(s, false); }
BENCHMARK(BM_TopkPartialSortCopy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TopkSorted)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TopkUnsorted)->Unit(benchmark::kMicrosecond);

// --- float16 -> float32 of 16M values; bytes read plus bytes written -------------------

constexpr int kHalfCount = 1 << 24;

void BM_MemcpyTraffic64MiB(benchmark::State& s) {
  std::vector<uint32_t> in(kHalfCount, 0x3f800000u), out(kHalfCount);
  for (auto _ : s) {
    std::memcpy(out.data(), in.data(), in.size() * 4);
    benchmark::ClobberMemory();
  }
  // Traffic counts 4 bytes read plus 4 written per value, 8 in all.
  s.SetBytesProcessed(s.iterations() * int64_t{kHalfCount} * 8);
}
void BM_HalfToFloatTraffic16M(benchmark::State& s) {
  std::vector<uint16_t> in(kHalfCount);
  uint32_t x = 9;
  // A linear congruential step with a fixed seed. The upper 16 bits of each state become one half
  // value, so the inputs are arbitrary bit patterns.
  for (auto& h : in) h = static_cast<uint16_t>((x = x * 1664525u + 1013904223u) >> 16);
  std::vector<uint32_t> out(kHalfCount);
  for (auto _ : s) {
    basekit::float16ToFloat32(out.data(), in.data(), kHalfCount);
    benchmark::ClobberMemory();
  }
  // 2 bytes read plus 4 written per value, 6 in all, comparable with the memcpy figure of 8.
  s.SetBytesProcessed(s.iterations() * int64_t{kHalfCount} * 6);
}
BENCHMARK(BM_MemcpyTraffic64MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HalfToFloatTraffic16M)->Unit(benchmark::kMicrosecond);

}  // namespace
