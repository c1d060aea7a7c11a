// Sizes, byte offsets and run lengths past 2^31 (and 2^32) that the library reaches by adding
// or multiplying sizes that each fit in 32 bits: pieces and joins, slices and selections,
// merged dimensions, walks. Views of one element of caller memory stand in for the elements:
// a view with real strides is only addressed, never read; an expanded view reads that element
// alone. Results that own memory hold a few elements at most.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "tessark/free_functions.h"
#include "tessark/indexing.h"
#include "tessark/iter.h"
#include "tessark/tensor.h"

using namespace norvalis::tessark;
using norvalis::testing::LogCapture;

namespace {

using V = std::vector<int64_t>;

constexpr int64_t k2p30 = int64_t{1} << 30;
constexpr int64_t k2p31 = int64_t{1} << 31;
constexpr int64_t k3x2p30 = 3 * k2p30;  // 3,221,225,472

// The element every view points at.
alignas(8) int64_t gElement = 7;

Tensor over(const V& shape, ScalarType type = ScalarType::uint8) {
  return Tensor(&gElement, shape.data(), static_cast<int>(shape.size()), type);
}

// The int64 element repeated to `sizes` (every stride 0).
Tensor repeated(const V& sizes) {
  const V ones(sizes.size(), 1);
  return over(ones, ScalarType::int64).expand(sizes.data(), static_cast<int>(sizes.size()));
}

int64_t offsetOf(const void* p) {
  return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(&gElement));
}

template <typename Range>
std::string join(const Range& values) {
  std::string s;
  for (const auto& v : values) s += (s.empty() ? "" : ", ") + std::to_string(v);
  return s;
}

// Shape and strides; for a view of the element (it has no owner) also its byte offset.
std::string layout(const Tensor& t) {
  if (!t.defined()) return "undefined";
  std::string s = "[" + join(t.shape()) + "] strides [" + join(t.strides()) + "]";
  if (t.storage().use_count() == 0) s += " +" + std::to_string(offsetOf(t.data()));
  return s;
}

std::string layouts(const std::vector<Tensor>& pieces) {
  std::string s;
  for (const Tensor& t : pieces) s += (s.empty() ? "" : " | ") + layout(t);
  return s;
}

// The elements of a small dense int64 tensor.
std::string values(const Tensor& t) {
  if (!t.defined() || t.dtype() != ScalarType::int64 || t.ndim() != 1) return "not a 1-D int64 tensor";
  const auto* p = static_cast<const int64_t*>(t.data());
  return join(std::vector<int64_t>(p, p + t.numel()));
}

// The runs of a walk in order, as "steps@offset"; at most four, so a broken walk ends too.
std::string runs(const Tensor& t) {
  IterCore it(t, true);
  const IterCore end(t, false);
  std::string s;
  for (int i = 0; i < 4 && !(it == end); ++i) {
    const int64_t n = it.runLeft();
    s += (s.empty() ? "" : ", ") + std::to_string(n) + "@" + std::to_string(offsetOf(it.ptr()));
    it.advance(n);
  }
  return it == end ? s : s + ", ...";
}

// Each row reaches a size, offset or run length past 2^31 that a 32-bit sum or product
// would wrap; each is a valid request, so nothing may be logged.
TEST(WideSums, SizesPast31BitsFromSumsAndProducts) {
  struct Case {
    const char* name;
    std::function<std::string()> run;
    std::string expected;
  };
  const Case cases[] = {
      {"split of an expanded element into 2^31 and 2^30",
       [] {
         const V sizes = {k2p31, k2p30};
         return layouts(split(repeated({k3x2p30}), sizes.data(), 2, 0));
       },
       "[2147483648] strides [0] +0 | [1073741824] strides [0] +0"},
      {"split of a view: piece offsets 2^31 and 2^32",
       [] {
         const V sizes = {k2p31, k2p31, k2p31};
         return layouts(split(over({3 * k2p31}), sizes.data(), 3, 0));
       },
       "[2147483648] strides [1] +0 | [2147483648] strides [1] +2147483648 | "
       "[2147483648] strides [1] +4294967296"},
      {"concatenate of empty views, joined to 3 * 2^31",
       [] {
         const Tensor parts[] = {over({0, k2p31}), over({0, k2p31}), over({0, k2p31})};
         return layout(concatenate(parts, 3, 1));
       },
       "[0, 6442450944] strides [6442450944, 1]"},
      {"tile of an empty view to 2^32",
       [] {
         const V r = {1, k2p31};
         return layout(over({0, 2}).tile(r.data(), 2));
       },
       "[0, 4294967296] strides [4294967296, 1]"},
      {"view of 2^62 inferring -1 beside 2^31",
       [] {
         const V shape = {-1, k2p31};
         return layout(over({k2p31 * k2p31}).view(shape.data(), 2));
       },
       "[2147483648, 2147483648] strides [2147483648, 1] +0"},
      {"flatten of an expanded element to 3 * 2^31", [] { return layout(repeated({3, k2p31}).flatten(0, 1)); },
       "[6442450944] strides [0] +0"},
      {"select 3 * 2^31 bytes in", [] { return layout(over({4, k2p31}).select(0, 3)); },
       "[2147483648] strides [1] +6442450944"},
      {"slice from 2^31 to the end of 2^33",
       [] {
         const TensorIndex from = TensorIndex::slice(k2p31, -1);
         return layout(over({4 * k2p31}).index(&from, size_t{1}));
       },
       "[6442450944] strides [1] +2147483648"},
      {"select and slice of a flipped view start at its top",
       [] {
         const int64_t dim = 0;
         const Tensor f = over({k3x2p30}).flip(&dim, 1);
         const TensorIndex first = TensorIndex::slice(0, 1);
         return layout(f.select(0, 0)) + " | " + layout(f.index(&first, size_t{1}));
       },
       "[] strides [] +3221225471 | [1] strides [-1] +3221225471"},
      {"position tensor: offset and leading stride 2^31",
       [] {
         const TensorIndex at(Tensor(V{1}));
         return layout(over({2, k2p31}).index(&at, size_t{1}));
       },
       "[1, 2147483648] strides [2147483648, 1] +2147483648"},
      {"index_select past 2^31 of an expanded element",
       [] {
         const Tensor picked = repeated({k3x2p30}).index_select(0, Tensor(V{k2p31 + 5, 0, 1}));
         return layout(picked) + " = " + values(picked);
       },
       "[3] strides [8] = 7, 7, 7"},
      {"sort and topk of empty views beside and along 3 * 2^30",
       [] {
         const Tensor x = over({0, k3x2p30});
         const std::string inner = layout(std::get<0>(x.sort(0, false)));
         const std::string outer = layout(std::get<0>(over({k3x2p30, 0}).sort(1, false)));
         return inner + " | " + outer + " | " + layout(std::get<0>(x.topk(k2p31 + 1, 1, true, true)));
       },
       "[0, 3221225472] strides [3221225472, 1] | [3221225472, 0] strides [0, 1] | "
       "[0, 2147483649] strides [2147483649, 1]"},
      {"arange over spans of 2^32 - 1",
       [] {
         const std::string up = values(arange(INT32_MIN, INT32_MAX, 1 << 30));
         return up + " | " + values(arange(INT32_MAX, INT32_MIN, -(1 << 30)));
       },
       "-2147483648, -1073741824, 0, 1073741824 | 2147483647, 1073741823, -1, -1073741825"},
      {"walks: a run of 2^32 bytes, runs of 2^31 + 1 steps, a flipped start",
       [] {
         const int64_t dim = 0;
         return runs(over({2, k2p31})) + " | " + runs(over({k2p31 + 1, 2}).transpose(0, 1)) + " | " +
                runs(over({k3x2p30}).flip(&dim, 1));
       },
       "4294967296@0 | 2147483649@0, 2147483649@1 | 3221225472@3221225471"},
      {"layout tests over 2^32 and 2^33 bytes",
       [] {
         const int64_t order[] = {2, 0, 1};
         const Tensor p = over({2, 2, k2p31}).permute(order, 3);
         return "contiguous " + std::to_string(over({2, k2p31}).isContiguous()) + " | contiguous " +
                std::to_string(p.isContiguous()) + ", non-dense " + std::to_string(p.isNonDense()) + ", order [" +
                join(p.densePermutation().first) + "]";
       },
       "contiguous 1 | contiguous 0, non-dense 0, order [1, 2, 0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture cap;
    EXPECT_EQ(c.run(), c.expected);
    EXPECT_EQ(cap.texts(), std::vector<std::string>{});
  }
}

}  // namespace
