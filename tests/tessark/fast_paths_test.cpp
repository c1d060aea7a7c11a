// The tiled copies and conversions, the row reductions, the streamed top-k and the fused
// layer_norm against plain references over the same views, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tessark/binary_ops.h"
#include "tessark/functional.h"
#include "tessark/reduce_ops.h"
#include "tessark/unary_ops.h"
#include "tessark_test_util.h"

namespace {

using namespace tessark_test;
using norvalis::tessark::LayerNormOptions;
namespace ts = norvalis::tessark;

// A dense tensor holding `bytes` (numel elements of t's type, row-major in `shape`).
Tensor fromBytes(const std::vector<int64_t>& shape, ScalarType t, const std::vector<uint8_t>& bytes) {
  // The vector must hold exactly numel × itemsize bytes in row-major order, as referenceBytes of a
  // view with the same shape does. An empty vector, as from a zero-element view, skips memcpy
  // entirely.
  Tensor x = make(shape, t);
  if (!bytes.empty()) std::memcpy(x.data(), bytes.data(), bytes.size());
  return x;
}

// Writes some float specials (NaN with a payload, infinities, values past the int range,
// signed zero) over a pattern-filled floating tensor.
void addSpecials(Tensor& t) {
  // Every seventh flat storage element gets the next special in turn, cycling through all eight. A
  // dense {37, 45} tensor has 1665 elements, so indices 0, 7, …, 1659 take 238 specials. Integer
  // tensors are left untouched, and the byte offsets i × 4 and i × 8 treat t as one dense block.
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), 3.0e9, -3.0e9, -0.0, 300.75, -129.5};
  auto* p = static_cast<char*>(t.data());
  for (int64_t i = 0, k = 0; i < t.numel(); i += 7, ++k) {
    const double v = specials[k % 8];
    if (t.dtype() == ScalarType::float32) {
      float f = static_cast<float>(v);
      if (std::isnan(v)) {
        // The NaN is written from a fixed quiet-NaN bit pattern rather than from the converted
        // double, so copies and conversions are checked on a NaN with payload bits that a
        // bit-for-bit comparison would catch if altered.
        const uint32_t bits = 0x7fc01234u;
        std::memcpy(&f, &bits, 4);
      }
      std::memcpy(p + i * 4, &f, 4);
    } else if (t.dtype() == ScalarType::float64) {
      std::memcpy(p + i * 8, &v, 8);
    }
  }
}

Tensor source(std::vector<int64_t> shape, ScalarType t, int seed = 0) {
  Tensor x = patterned(std::move(shape), t, seed);
  addSpecials(x);
  return x;
}

// Views that take the tiled walk (and a few that do not), with odd sizes beyond a tile.
struct View {
  const char* name;
  // A plain function pointer, so only captureless lambdas fit; each call builds a fresh tensor of
  // the given type.
  Tensor (*make)(ScalarType);
};

// The empty case transposes {0, 5} to a {5, 0} view, so every path must produce zero bytes for it.
const View kViews[] = {
    {"dense", [](ScalarType t) { return source({37, 45}, t); }},
    {"transposed", [](ScalarType t) { return source({37, 45}, t).transpose(0, 1); }},
    {"transposed_3d",
     [](ScalarType t) {
       // Output dim k takes input dim dims[k], so {33, 5, 70} becomes a {70, 33, 5} view with
       // element strides {1, 350, 70}; the dense innermost dimension moves to the front.
       const int64_t dims[] = {2, 0, 1};
       return source({33, 5, 70}, t).permute(dims, 3);
     }},
    {"transposed_flipped",
     [](ScalarType t) {
       const int64_t dims[] = {0, 1};
       // The {66, 41} transposed view, flipped along both dimensions, has two negative strides,
       // and its first logical element is the last element of the block.
       return source({41, 66}, t).transpose(0, 1).flip(dims, 2);
     }},
    {"flipped",
     [](ScalarType t) {
       const int64_t dims[] = {1};
       return source({9, 70}, t).flip(dims, 1);
     }},
    {"broadcast_transposed",
     [](ScalarType t) {
       const int64_t sizes[] = {3, 40, 35};
       // {35, 40} is transposed to {40, 35}, given a leading size-1 dim and expanded to {3, 40,
       // 35}. The outer dim has stride 0, so all three slices read the same memory.
       return source({35, 40}, t).transpose(0, 1).unsqueeze(0).expand(sizes, 3);
     }},
    {"broadcast_rows",
     [](ScalarType t) {
       const int64_t sizes[] = {50, 3};
       // The size-1 column expanded to 3 has stride 0, so each row repeats one value three times.
       return source({50, 1}, t).expand(sizes, 2);
     }},
    {"one_column", [](ScalarType t) { return source({1, 64}, t).transpose(0, 1); }},
    {"one_by_one", [](ScalarType t) { return source({1, 1}, t).transpose(0, 1); }},
    {"empty", [](ScalarType t) { return source({0, 5}, t).transpose(0, 1); }},
};

TEST(TiledCopy, ContiguousCloneAndCopyMatchTheAddressingRule) {
  for (const View& v : kViews) {
    for (ScalarType t : kAllTypes) {
      SCOPED_TRACE(std::string(v.name) + " " + ts::scalarTypeName(t));
      const Tensor x = v.make(t);
      // The bytes of x read one logical element at a time; every faster path below must reproduce
      // them exactly.
      const std::vector<uint8_t> want = referenceBytes(x);
      EXPECT_EQ(denseBytes(x.contiguous()), want);
      EXPECT_EQ(denseBytes(x.clone()), want);
      // Into a fresh block and into a transposed destination.
      Tensor dense = make(x.shape(), t);
      dense.copy_(x);
      EXPECT_EQ(denseBytes(dense), want);
      if (x.ndim() >= 2) {
        // A block made with the first two extents swapped and then transposed has x's logical
        // shape but column-major leading dims, so copy_ must scatter into a strided destination.
        // For the {37, 45} view the block is {45, 37}.
        std::vector<int64_t> swapped(x.shape());
        std::swap(swapped[0], swapped[1]);
        Tensor dstT = make(swapped, t).transpose(0, 1);
        dstT.copy_(x);
        // The destination is not dense, so it is read back in logical order, like want.
        EXPECT_EQ(referenceBytes(dstT), want);
      }
    }
  }
}

TEST(TiledCopy, BroadcastSourceIntoTransposedDestination) {
  for (ScalarType t : kAllTypes) {
    const Tensor row = source({1, 45}, t);
    // A {45, 37} block transposed gives a column-major {37, 45} destination; the {1, 45} row is
    // broadcast over its 37 rows.
    Tensor dst = make({45, 37}, t).transpose(0, 1);
    dst.copy_(row);
    std::vector<uint8_t> want;
    const std::vector<uint8_t> one = referenceBytes(row);
    // The row's 45 elements are repeated once per destination row, 37 times.
    for (int i = 0; i < 37; ++i) want.insert(want.end(), one.begin(), one.end());
    EXPECT_EQ(referenceBytes(dst), want) << ts::scalarTypeName(t);
  }
}

TEST(TiledCopy, ConversionsMatchTheDenseConversion) {
  for (const View& v : kViews) {
    for (ScalarType from : kAllTypes) {
      const Tensor x = v.make(from);
      // The same logical values rebuilt as a dense tensor, so its conversion runs on a plain
      // block. Each strided conversion must give identical bytes, including for the NaN, the
      // infinities and ±3e9 that the float views carry.
      const Tensor dense = fromBytes(x.shape(), from, referenceBytes(x));
      for (ScalarType to : kAllTypes) {
        // Same-type pairs are skipped; plain copies are covered by the first test.
        if (to == from) continue;
        SCOPED_TRACE(std::string(v.name) + " " + ts::scalarTypeName(from) + " -> " + ts::scalarTypeName(to));
        EXPECT_EQ(denseBytes(x.to(to)), denseBytes(dense.to(to)));
      }
    }
  }
}

// Element-wise functions over strided, non-dense views take the tiled walk.
TEST(TiledCopy, UnaryOperationsOnStridedViewsMatchTheDenseInput) {
  for (ScalarType t : {ScalarType::float32, ScalarType::float64, ScalarType::int16, ScalarType::uint8}) {
    const Tensor base = source({40, 50}, t);
    const int64_t e = base.itemsize();
    const int64_t flipDims[] = {0};
    // Strides and offset are given in bytes, hence the factor e. The first view reads element (i,
    // j) at flat index 3 + i + 50·j, a 33 × 37 corner taken column-wise; its last element, at 3 +
    // 32 + 1800 = 1835, stays inside the 2000 elements. The 3-D view's last element is at 25 + 8 +
    // 600 = 633.
    const Tensor views[] = {
        TensorInternals::strided(base, {33, 37}, {e, 50 * e}, 3 * e),                 // transposed corner
        TensorInternals::strided(base, {33, 37}, {e, 50 * e}, 3 * e).flip(flipDims, 1),  // and flipped
        TensorInternals::strided(base, {2, 9, 7}, {25 * e, e, 100 * e}, 0),            // 3-D, strided inner
    };
    for (const Tensor& x : views) {
      // Comparing against the contiguous copy of the same view separates the strided walk from the
      // arithmetic of each operation.
      const Tensor dense = x.contiguous();
      SCOPED_TRACE(ts::scalarTypeName(t));
      EXPECT_EQ(denseBytes(ts::exp(x)), denseBytes(ts::exp(dense)));
      EXPECT_EQ(denseBytes(ts::sqrt(x)), denseBytes(ts::sqrt(dense)));
      EXPECT_EQ(denseBytes(ts::square(x)), denseBytes(ts::square(dense)));
      EXPECT_EQ(denseBytes(ts::abs(x)), denseBytes(ts::abs(dense)));
      EXPECT_EQ(denseBytes(ts::logical_not(x)), denseBytes(ts::logical_not(dense)));
    }
  }
}

// Overlapping source and destination keep the element order of the run walk.
TEST(TiledCopy, OverlappingViewsKeepTheRunOrder) {
  for (ScalarType t : {ScalarType::float32, ScalarType::int8}) {
    Tensor a = patterned({40, 40}, t);
    Tensor b = a.clone();
    // Source and destination share memory: element (i, j) is written from (j, i) of the same
    // block.
    a.copy_(a.transpose(0, 1));
    // The run walk, element by element, on the copy.
    const int64_t e = b.itemsize();
    auto* p = static_cast<char*>(b.data());
    // In row-major destination order, (0, 1) first takes the old (1, 0). Later (1, 0) reads (0,
    // 1), which already holds that value, so it keeps it. The result mirrors the original lower
    // triangle into the upper one. memmove keeps the diagonal self-moves defined.
    for (int64_t i = 0; i < 40; ++i)
      for (int64_t j = 0; j < 40; ++j) std::memmove(p + (i * 40 + j) * e, p + (j * 40 + i) * e, static_cast<size_t>(e));
    EXPECT_EQ(denseBytes(a), denseBytes(b)) << ts::scalarTypeName(t);
  }
}

// --- reductions ----------------------------------------------------------------------

// The fold of every line along dim in ascending order, from its first element, by the
// addressing rule: values (and for arg forms the first best position).
template <typename T>
struct Folded {
  // One folded value per line, with lines in row-major order of the remaining dims.
  std::vector<T> values;
  // The last k at which fold reported a change, or 0 if none; with a strict comparison this is the
  // first position of the best value.
  std::vector<int64_t> positions;
};

template <typename T, typename F>
Folded<T> referenceFold(const Tensor& x, int64_t dim, F fold) {
  Folded<T> out;
  std::vector<int64_t> perm;
  for (int64_t k = 0; k < x.ndim(); ++k)
    if (k != dim) perm.push_back(k);
  perm.push_back(dim);
  // Moving dim to the end makes each line n consecutive entries of addr. For a {3, 11, 17} input
  // and dim 1, moved is {3, 17, 11}, holding 51 lines of 11 addresses.
  const Tensor moved = x.permute(perm.data(), static_cast<int>(perm.size()));
  const std::vector<const char*> addr = referenceAddresses(moved);
  const int64_t n = x.shape()[dim];
  // A zero-length dim has no first element to start from, so no lines are produced; a zero-length
  // other dim leaves addr empty and also yields none.
  if (n == 0) return out;
  for (size_t line = 0; line < addr.size() / static_cast<size_t>(n); ++line) {
    T acc;
    // The accumulator starts from the line's first element, not an identity, so a sum runs ((e0 +
    // e1) + e2) + …, and a max of all-equal values reports position 0.
    std::memcpy(&acc, addr[line * n], sizeof(T));
    int64_t at = 0;
    for (int64_t k = 1; k < n; ++k) {
      T e;
      std::memcpy(&e, addr[line * n + k], sizeof(T));
      // For the line {3, 5, 5} under greater: 5 > 3 sets at = 1, then 5 > 5 is false, so the
      // position stays 1.
      if (fold(acc, e)) at = k;
    }
    out.values.push_back(acc);
    out.positions.push_back(at);
  }
  return out;
}

template <typename T>
std::vector<T> valuesOf(const Tensor& t) {
  // Reads t's buffer directly as numel values of T, so t must be dense with storage type T.
  std::vector<T> v(static_cast<size_t>(t.numel()));
  if (!v.empty()) std::memcpy(v.data(), t.data(), v.size() * sizeof(T));
  return v;
}

// Equal bits; where two different NaNs meet in a fold (a payload NaN and the one that
// inf - inf makes), which one survives depends on the operand order the compiler picks
// for the addition, so a NaN result only has to be a NaN.
template <typename T>
bool sameBits(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(T)) == 0) continue;
    if constexpr (std::is_floating_point_v<T>) {
      // Only NaNs may differ in bits; -0 against +0 still fails, since their bits differ and
      // neither is a NaN.
      if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    }
    return false;
  }
  return true;
}

// Each view is reduced along every dim. broadcast_inner folds lines of 19 copies of one value
// along dim 1, and broadcast_outer folds 12 copies along dim 0.
const View kReduceViews[] = {
    {"dense", [](ScalarType t) { return source({13, 27}, t); }},
    {"dense_rows_of_one", [](ScalarType t) { return source({9, 1}, t); }},
    {"dense_wide", [](ScalarType t) { return source({3, 301}, t); }},
    {"dense_3d", [](ScalarType t) { return source({3, 11, 17}, t); }},
    {"transposed", [](ScalarType t) { return source({27, 13}, t).transpose(0, 1); }},
    {"flipped",
     [](ScalarType t) {
       const int64_t dims[] = {0, 1};
       return source({17, 23}, t).flip(dims, 2);
     }},
    {"broadcast_inner",
     [](ScalarType t) {
       const int64_t sizes[] = {10, 19};
       return source({10, 1}, t).expand(sizes, 2);
     }},
    {"broadcast_outer",
     [](ScalarType t) {
       const int64_t sizes[] = {12, 29};
       return source({1, 29}, t).expand(sizes, 2);
     }},
    {"empty_rows", [](ScalarType t) { return source({0, 7}, t); }},
};

template <ScalarType S>
void checkReductions() {
  using T = ts::StorageOf<S>;
  // Integers add through the unsigned type so that overflow wraps and is never undefined: for
  // int8, 100 + 100 gives 200, which wraps to -56. The lambda returns false, so sum positions stay
  // 0.
  auto add = [](T& a, T e) {
    if constexpr (std::is_floating_point_v<T>) a = a + e;
    else a = static_cast<T>(static_cast<std::make_unsigned_t<T>>(a) + static_cast<std::make_unsigned_t<T>>(e));
    return false;
  };
  auto greater = [](T& a, T e) {
    // A strict comparison: equal values keep the earlier position. Any comparison with NaN is
    // false, so a NaN never takes over and a NaN first element is never displaced.
    if (e > a) {
      a = e;
      return true;
    }
    return false;
  };
  auto less = [](T& a, T e) {
    if (e < a) {
      a = e;
      return true;
    }
    return false;
  };
  for (const View& v : kReduceViews) {
    const Tensor x = v.make(S);
    for (int64_t dim = 0; dim < x.ndim(); ++dim) {
      SCOPED_TRACE(std::string(v.name) + " " + ts::scalarTypeName(S) + " dim " + std::to_string(dim));
      // A zero-length dim has nothing to fold. For empty_rows this skips dim 0, while dim 1 is
      // checked with zero lines.
      if (x.shape()[dim] == 0) continue;
      const auto s = referenceFold<T>(x, dim, add);
      EXPECT_TRUE(sameBits(valuesOf<T>(ts::sum(x, dim, false)), s.values));
      const auto mx = referenceFold<T>(x, dim, greater);
      // max is called with keepdim and min without; a size-1 dim does not change the row-major
      // order of the values, so both are compared flat.
      const auto [maxV, maxI] = ts::max(x, dim, true);
      EXPECT_TRUE(sameBits(valuesOf<T>(maxV), mx.values));
      EXPECT_EQ(valuesOf<int64_t>(maxI), mx.positions);
      // argmax must report the same first best positions as max's indices.
      EXPECT_EQ(valuesOf<int64_t>(ts::argmax(x, dim, false)), mx.positions);
      const auto mn = referenceFold<T>(x, dim, less);
      const auto [minV, minI] = ts::min(x, dim, false);
      EXPECT_TRUE(sameBits(valuesOf<T>(minV), mn.values));
      EXPECT_EQ(valuesOf<int64_t>(minI), mn.positions);
      if constexpr (std::is_floating_point_v<T>) {
        // mean: the sum divided by the count in the element type.
        std::vector<T> want;
        // The division happens once, after the ordered sum, in the element type: a float32 line of
        // 27 divides its float32 sum by 27.0f.
        for (T e : s.values) want.push_back(e / static_cast<T>(x.shape()[dim]));
        EXPECT_TRUE(sameBits(valuesOf<T>(x.mean(dim, false)), want));
      }
    }
  }
}

TEST(RowReductions, MatchTheAscendingFoldOnEveryView) {
  checkReductions<ScalarType::float32>();
  checkReductions<ScalarType::float64>();
  checkReductions<ScalarType::int8>();
  checkReductions<ScalarType::uint8>();
  checkReductions<ScalarType::int32>();
  checkReductions<ScalarType::int64>();
}

// Sums whose value depends on the fold order: large and small magnitudes mixed.
TEST(RowReductions, FloatSumsKeepTheOrder) {
  // Every third element is 1e8 and the rest lie between 1.0 and 1.6. Near 1e8 a float32 step is 8,
  // so a small value added after a 1e8 is lost, while those added before it count. Row 1 starts at
  // flat index 1000, which is not a multiple of 3, so its 1.6 and 1.0 are added before its first
  // 1e8.
  Tensor x = make({19, 1000}, ScalarType::float32);
  auto* p = static_cast<float*>(x.data());
  for (int64_t i = 0; i < x.numel(); ++i) p[i] = (i % 3 == 0) ? 1.0e8f : 1.0f + static_cast<float>(i % 7) * 0.1f;
  const auto want = referenceFold<float>(x, 1, [](float& a, float e) {
    a = a + e;
    return false;
  });
  EXPECT_TRUE(sameBits(valuesOf<float>(ts::sum(x, 1, false)), want.values));
}

// --- top-k -----------------------------------------------------------------------------

using PairF = std::pair<float, int64_t>;

// Strict order of values: NaN after every number, all NaNs equal.
bool lessF(float a, float b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

// std::partial_sort over the whole line's pairs.
std::vector<PairF> referenceTop(const std::vector<float>& line, int64_t k, bool largest) {
  std::vector<PairF> v;
  for (size_t i = 0; i < line.size(); ++i) v.emplace_back(line[i], static_cast<int64_t>(i));
  if (largest) {
    std::partial_sort(v.begin(), v.begin() + k, v.end(), [](const PairF& a, const PairF& b) { return lessF(b.first, a.first); });
  } else {
    std::partial_sort(v.begin(), v.begin() + k, v.end(), [](const PairF& a, const PairF& b) { return lessF(a.first, b.first); });
  }
  v.resize(static_cast<size_t>(k));
  return v;
}

// Lines with many ties, NaNs and signed zeros.
Tensor tieSource(std::vector<int64_t> shape, int seed) {
  Tensor x = make(std::move(shape), ScalarType::float32);
  auto* p = static_cast<float*>(x.data());
  const float pool[] = {1.0f, 2.0f, 2.0f, -0.0f, 0.0f, std::numeric_limits<float>::quiet_NaN(), 3.5f, -7.0f, 2.0f};
  // The seed is spread by a multiply and offset by 1, so seed 0 still starts from a nonzero state;
  // each step is a linear congruential update.
  uint32_t s = static_cast<uint32_t>(seed) * 2654435761u + 1;
  for (int64_t i = 0; i < x.numel(); ++i) {
    s = s * 1664525u + 1013904223u;
    // The top four bits pick the value. 0 to 8 (9 of 16 outcomes) index pool, so repeated 2.0s,
    // NaNs and signed zeros are common. 9 to 15 give s >> 20 halved, a value from 1152 to 2047.5
    // in steps of 0.5.
    p[i] = (s >> 28) < 9 ? pool[(s >> 28)] : static_cast<float>(s >> 20) * 0.5f;
  }
  return x;
}

struct TopkCase {
  const char* name;
  Tensor x;
  int64_t dim;
};

std::vector<TopkCase> topkCases() {
  const int64_t flipDims[] = {1};
  const int64_t sizes[] = {3, 500};
  // along_dim0 takes lines down columns, the broadcast lines are three views of the same 500
  // values, and empty_other_dim has no lines at all while k still goes up to 64.
  return {
      {"dense", tieSource({4, 1000}, 1), 1},
      {"odd", tieSource({3, 333}, 2), 1},
      {"transposed", tieSource({700, 3}, 3).transpose(0, 1), 1},
      {"along_dim0", tieSource({640, 2}, 4), 0},
      {"flipped", tieSource({2, 900}, 5).flip(flipDims, 1), 1},
      {"broadcast", tieSource({1, 500}, 6).expand(sizes, 2), 1},
      {"empty_other_dim", tieSource({0, 64}, 7), 1},
  };
}

TEST(StreamedTopk, SortedAndSmallUnsortedMatchThePartialSort) {
  for (const TopkCase& c : topkCases()) {
    const int64_t n = c.x.shape()[c.dim];
    // Each line along dim becomes n consecutive floats in lines; the results are rearranged the
    // same way, so line l's k outputs start at l·k.
    const Tensor lines = c.x.transpose(c.dim, c.x.ndim() - 1).contiguous();
    // The n == 0 guard keeps the division defined; empty_other_dim gets count 0 from its zero
    // numel.
    const int64_t count = n == 0 ? 0 : lines.numel() / n;
    // For n = 1000 this tries k = 0, 1, 7, 25, 333 and 1000; k = n takes the whole line.
    for (int64_t k : {int64_t{0}, int64_t{1}, int64_t{7}, n / 40, n / 3, n}) {
      for (bool largest : {true, false}) {
        for (bool sorted : {true, false}) {
          // Unsorted takes the heap only for small k; above that only the selection holds.
          const bool exact = sorted || k <= n / 32;
          SCOPED_TRACE(std::string(c.name) + " k " + std::to_string(k) + (largest ? " largest" : " smallest") +
                       (sorted ? " sorted" : " unsorted"));
          const auto [values, indices] = c.x.topk(k, c.dim, largest, sorted);
          ASSERT_TRUE(values.defined());
          const Tensor vl = values.transpose(c.dim, c.x.ndim() - 1).contiguous();
          const Tensor il = indices.transpose(c.dim, c.x.ndim() - 1).contiguous();
          for (int64_t line = 0; line < count; ++line) {
            const auto* lp = static_cast<const float*>(lines.data()) + line * n;
            const auto want = referenceTop(std::vector<float>(lp, lp + n), k, largest);
            const auto* gv = static_cast<const float*>(vl.data()) + line * k;
            const auto* gi = static_cast<const int64_t*>(il.data()) + line * k;
            if (exact) {
              for (int64_t q = 0; q < k; ++q) {
                EXPECT_EQ(std::memcmp(&gv[q], &want[q].first, 4), 0) << line << " " << q;
                EXPECT_EQ(gi[q], want[q].second) << line << " " << q;
              }
            } else if (k > 0) {
              // The k-th best at k - 1, every earlier value at least as good.
              EXPECT_FALSE(lessF(gv[k - 1], want[k - 1].first) || lessF(want[k - 1].first, gv[k - 1]));
              for (int64_t q = 0; q < k; ++q) {
                // Each returned value must be the input value at its returned index, and none may
                // rank below the k-th.
                EXPECT_EQ(std::memcmp(&gv[q], &lp[gi[q]], 4), 0);
                EXPECT_FALSE(largest ? lessF(gv[q], gv[k - 1]) : lessF(gv[k - 1], gv[q]));
              }
            }
          }
        }
      }
    }
  }
}

TEST(StreamedTopk, IntegerTypesMatchThePartialSort) {
  Tensor x = patterned({5, 301}, ScalarType::int8, 3);
  // k = 9 equals 301 / 32, so by the rule of the test above the unsorted result is still compared
  // in full order.
  const auto [values, indices] = x.topk(9, 1, true, false);
  for (int64_t line = 0; line < 5; ++line) {
    std::vector<std::pair<int8_t, int64_t>> v;
    const auto* p = static_cast<const int8_t*>(x.data()) + line * 301;
    for (int64_t i = 0; i < 301; ++i) v.emplace_back(p[i], i);
    // A plain > on int8 values, which hold no NaNs to order.
    std::partial_sort(v.begin(), v.begin() + 9, v.end(), [](const auto& a, const auto& b) { return b.first < a.first; });
    for (int64_t q = 0; q < 9; ++q) {
      EXPECT_EQ(static_cast<const int8_t*>(values.data())[line * 9 + q], v[q].first);
      EXPECT_EQ(static_cast<const int64_t*>(indices.data())[line * 9 + q], v[q].second);
    }
  }
}

// --- layer_norm ---------------------------------------------------------------------------

// The composed steps: mean, deviation, variance over the count, sqrt of var + eps, scale
// and shift, each an element-wise operation in float32.
Tensor composedLayerNorm(const Tensor& x, const LayerNormOptions& o) {
  // The trailing dims named by normalized_shape are flattened into one of size d: a {3, 5, 7}
  // input with {5, 7} becomes {3, 35}.
  const auto k = static_cast<int64_t>(o.normalized_shape.size());
  std::vector<int64_t> yShape(x.shape().begin(), x.shape().end() - k);
  int64_t d = 1;
  for (int64_t e : o.normalized_shape) d *= e;
  yShape.push_back(d);
  const Tensor y = x.reshape(yShape.data(), static_cast<int>(yShape.size()));
  const int64_t last = static_cast<int64_t>(yShape.size()) - 1;
  const Tensor mean = y.mean(last, true);
  const Tensor diff = y - mean;
  // Population variance: the squared deviations are summed and divided by d, not by d − 1.
  const Tensor var = ts::sum(ts::square(diff), last, true) / static_cast<int>(d);
  Tensor r = diff / ts::sqrt(var + o.eps);
  r = r.reshape(x.shape().data(), static_cast<int>(x.ndim()));
  // Without a weight the result is returned unscaled, and a bias alone is never added.
  if (o.weight.numel() < 1) return r;
  r = r * o.weight;
  return o.bias.defined() ? r + o.bias : r;
}

TEST(FusedLayerNorm, MatchesTheComposedSteps) {
  const int64_t flipDims[] = {2};
  const int64_t sizes[] = {3, 5, 19};
  struct Case {
    const char* name;
    Tensor x;
    std::vector<int64_t> ns;
  };
  // single normalises groups of one, whose deviation is 0, so every output is 0 before weight and
  // bias; empty has no rows to normalise.
  const Case cases[] = {
      {"dense", patterned({4, 768}, ScalarType::float32, 1), {768}},
      {"odd", source({11, 37}, ScalarType::float32, 2), {37}},
      {"two_dims", patterned({3, 5, 7}, ScalarType::float32, 3), {5, 7}},
      {"transposed", patterned({19, 6}, ScalarType::float32, 4).transpose(0, 1), {19}},
      {"flipped", patterned({2, 3, 19}, ScalarType::float32, 5).flip(flipDims, 1), {19}},
      {"broadcast", patterned({1, 5, 19}, ScalarType::float32, 6).expand(sizes, 3), {19}},
      {"single", patterned({9, 1}, ScalarType::float32, 7), {1}},
      {"empty", patterned({0, 19}, ScalarType::float32, 8), {19}},
  };
  for (const Case& c : cases) {
    // affine 0 uses neither tensor, 1 adds the weight, and 2 adds the weight and the bias.
    for (int affine = 0; affine < 3; ++affine) {
      SCOPED_TRACE(std::string(c.name) + " affine " + std::to_string(affine));
      LayerNormOptions o(c.ns);
      o.eps = 1e-3;
      if (affine >= 1) o.weight = patterned(c.ns, ScalarType::float32, 11);
      if (affine == 2) o.bias = patterned(c.ns, ScalarType::float32, 12);
      const Tensor got = ts::layer_norm(c.x, o);
      const Tensor want = composedLayerNorm(c.x, o);
      ASSERT_TRUE(got.defined());
      EXPECT_EQ(got.shape(), want.shape());
      EXPECT_EQ(got.dtype(), want.dtype());
      EXPECT_EQ(denseBytes(got), referenceBytes(want));
    }
  }
}

}  // namespace
