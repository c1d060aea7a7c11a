/*
 * Tests the sort and top-k operators against a reference built here. checkOrdered uses linesOf to
 * cut the input, values and indices into lines along the chosen dim. It then checks shape and
 * dtype, that each index is in range, unrepeated and points at its value, the order of neighbours
 * under the NaN-last rule, and that the values are the k best of the line. The tests cover fixed
 * cases per element type, every dim through dense, transposed and flipped views, NaN placement and
 * results that do not alias the input. Refusals must log one message and return two undefined
 * tensors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "numeric_test_util.h"
#include "support/log_capture.h"

using namespace norvalis::tessark;
using namespace tessark_test;
using norvalis::testing::errorsOf;

namespace {

// NaN after every number; the order the results must follow.
bool before(double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; }

// Line (i, j) of a tensor viewed as (outer, n, inner) around dim, from logical values.
std::vector<std::vector<double>> linesOf(const Tensor& t, int64_t dim) {
  // The values come back in logical row-major order whatever the layout, so the indexing below
  // does not depend on strides.
  const std::vector<double> v = doublesOf(t);
  // outer is the product of the extents before dim and inner the product after it; at either end
  // the empty product stays 1.
  int64_t outer = 1, inner = 1;
  for (int64_t d = 0; d < dim; ++d) outer *= t.shape()[d];
  for (int64_t d = dim + 1; d < t.ndim(); ++d) inner *= t.shape()[d];
  const int64_t n = t.shape()[dim];
  std::vector<std::vector<double>> out;
  // Lines come out with i outer and j inner, so line l names the same (i, j) in the input, the
  // values and the indices, which differ only in the extent of dim.
  for (int64_t i = 0; i < outer; ++i) {
    for (int64_t j = 0; j < inner; ++j) {
      std::vector<double> line;
      // Element (i, k, j) sits at (i*n + k)*inner + j; for shape {2, 3, 4} and dim 1 (outer 2, n
      // 3, inner 4), line (1, 2) reads v[14], v[18], v[22].
      for (int64_t k = 0; k < n; ++k) line.push_back(v[(i * n + k) * inner + j]);
      out.push_back(line);
    }
  }
  return out;
}

// Values ordered (best first), each index pointing at its value in the input line, no
// index repeated; for top-k the values are the k best of the line.
void checkOrdered(const Tensor& x, int64_t dim, const Tensor& values, const Tensor& indices, bool descending,
                  int64_t k, const std::string& where) {
  // ASSERT leaves the function early, because reading an undefined result below would fail.
  ASSERT_TRUE(values.defined() && indices.defined()) << where;
  // The expected result shape is the input shape with the extent of dim replaced by k; for a full
  // sort k is that extent.
  std::vector<int64_t> shape(x.shape());
  shape[dim] = k;
  EXPECT_EQ(values.shape(), shape) << where;
  EXPECT_EQ(indices.shape(), shape) << where;
  EXPECT_EQ(values.dtype(), x.dtype()) << where;
  EXPECT_EQ(indices.dtype(), ScalarType::int64) << where;
  const auto in = linesOf(x, dim), vs = linesOf(values, dim), is = linesOf(indices, dim);
  ASSERT_EQ(in.size(), vs.size()) << where;
  for (size_t l = 0; l < in.size(); ++l) {
    std::set<int64_t> seen;
    for (size_t s = 0; s < vs[l].size(); ++s) {
      // Indices are read back as doubles and cast to int64, exact for any line length used here.
      const auto idx = static_cast<int64_t>(is[l][s]);
      // Guards the subscript in[l][idx] that follows, so a bad index fails instead of reading out
      // of bounds.
      ASSERT_TRUE(idx >= 0 && idx < static_cast<int64_t>(in[l].size())) << where;
      // insert reports false for an index already taken, which catches one input element returned
      // twice.
      EXPECT_TRUE(seen.insert(idx).second) << where;
      EXPECT_TRUE(sameValues({in[l][idx]}, {vs[l][s]})) << where;
      if (s > 0) {
        const double a = vs[l][s - 1], b = vs[l][s];
        // Only a strict inversion fails, so equal neighbours pass; descending rejects a pair whose
        // earlier value belongs before the later one.
        EXPECT_FALSE(descending ? before(a, b) : before(b, a)) << where << " line " << l << " at " << s;
      }
    }
    // Reference: sort the whole input line best first and keep the first k.
    std::vector<double> all = in[l];
    std::sort(all.begin(), all.end(), [&](double a, double b) { return descending ? before(b, a) : before(a, b); });
    all.resize(static_cast<size_t>(k));
    std::vector<double> got = vs[l];
    // The results are sorted the same way so only the multiset is compared; the order was checked
    // pair by pair above.
    std::sort(got.begin(), got.end(), [&](double a, double b) { return descending ? before(b, a) : before(a, b); });
    EXPECT_TRUE(sameValues(got, all)) << where << " line " << l;
  }
}

std::vector<int64_t> ints(const Tensor& t) { return valuesOf<int64_t>(t); }

}  // namespace

TEST(Sort, SmallCases) {
  // Ascending {3, 1, 2} gives {1, 2, 3}, and each index is where that value stood: 1 at 1, 2 at 2,
  // 3 at 0.
  auto [v, i] = vec(ScalarType::int32, {3, 1, 2}).sort(0, false);
  EXPECT_EQ(doublesOf(v), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(ints(i), (std::vector<int64_t>{1, 2, 0}));
  auto [dv, di] = vec(ScalarType::int32, {3, 1, 2}).sort(0, true);
  EXPECT_EQ(doublesOf(dv), (std::vector<double>{3, 2, 1}));
  EXPECT_EQ(ints(di), (std::vector<int64_t>{0, 2, 1}));

  // Per element type: unsigned, signed and bool orders.
  struct Case {
    ScalarType t;
    std::vector<double> in, ascending;
  };
  // Each case lists an input and its expected ascending order, including negative zero-free
  // extremes, infinities and the smallest subnormals.
  const Case cases[] = {
      {ScalarType::uint8, {200, 100, 0}, {0, 100, 200}},
      {ScalarType::int8, {1, -1, -128}, {-128, -1, 1}},
      {ScalarType::int16, {300, -300, 0}, {-300, 0, 300}},
      {ScalarType::int32, {-70000, 70000, 1}, {-70000, 1, 70000}},
      {ScalarType::int64, {5e15, -5e15, 0}, {-5e15, 0, 5e15}},
      {ScalarType::float32, {0.5, -infv(), infv(), -0.25}, {-infv(), -0.25, 0.5, infv()}},
      {ScalarType::float64, {1e-300, -1e300, 0}, {-1e300, 0, 1e-300}},
      {ScalarType::bool_, {1, 0, 1, 0}, {0, 0, 1, 1}},
      // The ends of each type's range.
      {ScalarType::uint8, {128, 255, 0, 127}, {0, 127, 128, 255}},
      {ScalarType::int8, {127, -128, 0, -1}, {-128, -1, 0, 127}},
      {ScalarType::int16, {32767, -32768, -1, 0}, {-32768, -1, 0, 32767}},
      {ScalarType::int32, {2147483647, -2147483648.0, -1}, {-2147483648.0, -1, 2147483647}},
      {ScalarType::int64, {4611686018427387904.0, -9223372036854775808.0, -1},
       {-9223372036854775808.0, -1, 4611686018427387904.0}},
      {ScalarType::float32, {3.4028234663852886e38, 1.401298464324817e-45, -3.4028234663852886e38, -1.401298464324817e-45},
       {-3.4028234663852886e38, -1.401298464324817e-45, 1.401298464324817e-45, 3.4028234663852886e38}},
      {ScalarType::float64, {std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(),
                             std::numeric_limits<double>::denorm_min()},
       {std::numeric_limits<double>::lowest(), std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::max()}},
  };
  for (const Case& c : cases) {
    Tensor x = vec(c.t, c.in);
    // In 1-D, dim -1 and dim 0 name the same axis, so both spellings are exercised.
    auto [sv, si] = x.sort(-1, false);
    EXPECT_EQ(doublesOf(sv), c.ascending) << scalarTypeName(c.t);
    checkOrdered(x, 0, sv, si, false, x.numel(), scalarTypeName(c.t));
    auto [rv, ri] = x.sort(0, true);
    checkOrdered(x, 0, rv, ri, true, x.numel(), scalarTypeName(c.t));
    // Only the top-k calls are skipped for bool; its sorts above still run.
    if (c.t == ScalarType::bool_) continue;  // top-k takes no bool
    // topk takes k, dim, largest, sorted, as the calls in this file use them.
    auto [tv, ti] = x.topk(2, 0, true, true);
    checkOrdered(x, 0, tv, ti, true, 2, scalarTypeName(c.t));
    auto [bv, bi] = x.topk(2, 0, false, true);
    checkOrdered(x, 0, bv, bi, false, 2, scalarTypeName(c.t));
  }
}

TEST(Topk, SmallCases) {
  const Tensor x = vec(ScalarType::float32, {1, 5, 3, 4});
  // The two largest of {1, 5, 3, 4} are 5 at index 1 and 4 at index 3.
  auto [v, i] = x.topk(2, 0, true, true);
  EXPECT_EQ(doublesOf(v), (std::vector<double>{5, 4}));
  EXPECT_EQ(ints(i), (std::vector<int64_t>{1, 3}));
  auto [sv, si] = x.topk(2, 0, false, true);
  EXPECT_EQ(doublesOf(sv), (std::vector<double>{1, 3}));
  EXPECT_EQ(ints(si), (std::vector<int64_t>{0, 2}));

  // Unsorted: the k-th best is in place, the others before it in any order.
  auto [uv, ui] = x.topk(3, 0, true, false);
  const auto uvs = doublesOf(uv);
  const auto uis = ints(ui);
  // The third largest of {1, 5, 3, 4} is 3, at input index 2.
  EXPECT_EQ(uvs[2], 3);
  EXPECT_EQ(uis[2], 2);
  EXPECT_EQ(std::multiset<double>(uvs.begin(), uvs.begin() + 2), (std::multiset<double>{5, 4}));
  EXPECT_EQ(std::set<int64_t>(uis.begin(), uis.begin() + 2), (std::set<int64_t>{1, 3}));

  // Equal values: the earliest are selected.
  auto [tv, ti] = vec(ScalarType::int8, {7, 7, 7}).topk(2, 0, true, true);
  EXPECT_EQ(doublesOf(tv), (std::vector<double>{7, 7}));
  const auto tis = ints(ti);
  // Only the set {0, 1} is checked, so either tied index may come first.
  EXPECT_EQ(std::set<int64_t>(tis.begin(), tis.end()), (std::set<int64_t>{0, 1}));

  // k 0: nothing along dim.
  auto [zv, zi] = x.topk(0, 0, true, true);
  // k 0 keeps the tensor's rank with extent 0 along dim.
  EXPECT_EQ(zv.shape(), std::vector<int64_t>{0});
  EXPECT_EQ(zi.shape(), std::vector<int64_t>{0});
}

// Every dim of a 3-D tensor, dense and through transposed and flipped views, for every
// element type the kernels serve; top-k sorted and not, largest and smallest.
TEST(SortTopk, AlongEveryDimAndLayout) {
  for (ScalarType t : kAllTypes) {
    // Floats of uneven magnitude; integers and bools from the shared pattern (with ties).
    const Tensor base = isFloatingType(t) ? fromValues(t, {2, 3, 4}, unevenValues(24, 5)) : patterned({2, 3, 4}, t, 2);
    const int64_t dims01[] = {0, 1};
    // transpose(0, 2) gives shape {4, 3, 2} with swapped strides, and flipping dims 0 and 1 gives
    // negative strides.
    const Tensor views[] = {base, base.transpose(0, 2), base.flip(dims01, 2)};
    for (const Tensor& x : views) {
      for (int64_t dim = 0; dim < 3; ++dim) {
        const std::string where = std::string(scalarTypeName(t)) + " dim " + std::to_string(dim);
        for (bool desc : {false, true}) {
          auto [v, i] = x.sort(dim, desc);
          checkOrdered(x, dim, v, i, desc, x.shape()[dim], where + " sort");
        }
        // This continue skips only the top-k part of the current dim for bool.
        if (t == ScalarType::bool_) continue;
        for (bool largest : {true, false}) {
          for (bool sorted : {true, false}) {
            auto [v, i] = x.topk(2, dim, largest, sorted);
            if (sorted) {
              checkOrdered(x, dim, v, i, largest, 2, where + " topk");
            } else {
              // Only the set of chosen values is fixed; sort them to check it.
              Tensor s = std::get<0>(v.sort(dim, largest));
              auto [ref, refIdx] = x.topk(2, dim, largest, true);
              EXPECT_TRUE(sameValues(doublesOf(s), doublesOf(ref))) << where;
            }
          }
        }
      }
      // dim -1 is the last dimension.
      EXPECT_EQ(doublesOf(std::get<0>(x.sort(-1, false))), doublesOf(std::get<0>(x.sort(2, false))));
    }
  }
}

// NaN orders after every number: last ascending, first descending, chosen first by
// top-k largest and last by smallest; long inputs full of NaN stay within their lines.
TEST(SortTopk, NaNHasAPlaceInTheOrder) {
  // Both NaNs land after 2 in ascending order.
  auto [v, i] = vec(ScalarType::float32, {2, nanv(), -1, nanv(), 0}).sort(0, false);
  EXPECT_TRUE(sameValues(doublesOf(v), {-1, 0, 2, nanv(), nanv()}));
  auto [dv, di] = vec(ScalarType::float64, {2, nanv(), -1}).sort(0, true);
  EXPECT_TRUE(sameValues(doublesOf(dv), {nanv(), 2, -1}));
  // Descending puts the NaN at input index 1 first, then 2 at index 0 and -1 at index 2.
  EXPECT_EQ(ints(di), (std::vector<int64_t>{1, 0, 2}));
  auto [tv, ti] = vec(ScalarType::float32, {1, nanv(), 3}).topk(2, 0, true, true);
  EXPECT_TRUE(sameValues(doublesOf(tv), {nanv(), 3}));
  auto [sv, si] = vec(ScalarType::float32, {1, nanv(), 3}).topk(2, 0, false, true);
  EXPECT_TRUE(sameValues(doublesOf(sv), {1, 3}));

  std::vector<double> data = unevenValues(10000, 9);
  // Every third element becomes NaN, giving 1667 per row of 5000, so k 1700 forces largest top-k
  // to take every NaN plus 33 numbers.
  for (size_t k = 0; k < data.size(); k += 3) data[k] = nanv();
  for (ScalarType t : {ScalarType::float32, ScalarType::float64}) {
    const Tensor x = fromValues(t, {2, 5000}, data);
    for (bool desc : {false, true}) {
      auto [a, b] = x.sort(1, desc);
      checkOrdered(x, 1, a, b, desc, 5000, "sort nan");
    }
    for (bool largest : {false, true}) {
      auto [a, b] = x.topk(1700, 1, largest, true);
      checkOrdered(x, 1, a, b, largest, 1700, "topk nan");
      auto [c, d] = x.topk(1700, 1, largest, false);
      // The unsorted result gets only a shape check here.
      EXPECT_EQ(c.shape(), (std::vector<int64_t>{2, 1700}));
    }
  }
}

TEST(SortTopk, ResultsAreFreshAndInputUnchanged) {
  Tensor x = vec(ScalarType::int32, {4, 2, 9});
  auto [v, i] = x.sort(0, false);
  auto [tv, ti] = x.topk(1, 0, true, true);
  // Writing into the results must leave x intact, which shows the results own their own memory.
  static_cast<int32_t*>(v.data())[0] = 100;
  static_cast<int32_t*>(tv.data())[0] = 100;
  EXPECT_EQ(doublesOf(x), (std::vector<double>{4, 2, 9}));
  EXPECT_NE(v.storage(), x.storage());

  // A zero extent other than dim gives empty results of the target shape.
  auto [ev, ei] = make({0, 3}, ScalarType::float32).sort(1, false);
  EXPECT_EQ(ev.shape(), (std::vector<int64_t>{0, 3}));
  // Sorting along dim 2 (extent 5) with k 2 gives {3, 0, 2}, even though there are no rows to
  // fill.
  auto [kv, ki] = make({3, 0, 5}, ScalarType::int16).topk(2, 2, true, true);
  EXPECT_EQ(kv.shape(), (std::vector<int64_t>{3, 0, 2}));
  EXPECT_EQ(ki.shape(), (std::vector<int64_t>{3, 0, 2}));
}

TEST(SortTopk, Refusals) {
  // x has shape {2, 3}, so dim 1 has 3 elements and valid k runs from 0 to 3.
  const Tensor x = patterned({2, 3}, ScalarType::float32);
  struct Refusal {
    const char* name;
    std::function<std::tuple<Tensor, Tensor>()> run;
    const char* message;
  };
  // The messages show that dim -1 is reported as dim 1, that -2 is refused at ndim 2, and that a
  // 0-d tensor accepts no dim at all.
  const Refusal refusals[] = {
      {"topk bool", [] { return vec(ScalarType::bool_, {1, 0}).topk(1, 0, true, true); },
       "Operator \"topk\" is not implemented for dtype \"bool\"."},
      {"sort undefined", [] { return Tensor().sort(0, false); },
       "Operator \"sort\" is not implemented for dtype \"undefined\"."},
      {"topk negative k", [&] { return x.topk(-1, 1, true, true); },
       "Operator \"topk\": k (-1) is out of range (size of dim 1: 3)."},
      {"topk k too big", [&] { return x.topk(4, -1, true, false); },
       "Operator \"topk\": k (4) is out of range (size of dim 1: 3)."},
      {"sort dim", [&] { return x.sort(2, false); }, "Operator \"sort\": dim (2) is out of range (ndim: 2)."},
      {"sort dim -2", [&] { return x.sort(-2, true); }, "Operator \"sort\": dim (-2) is out of range (ndim: 2)."},
      {"topk dim", [&] { return x.topk(1, 5, true, true); }, "Operator \"topk\": dim (5) is out of range (ndim: 2)."},
      {"sort 0-d", [] { return Tensor(1.0, ScalarType::float32).sort(-1, false); },
       "Operator \"sort\": dim (-1) is out of range (ndim: 0)."},
  };
  for (const Refusal& r : refusals) {
    std::tuple<Tensor, Tensor> result;
    // The message must be the only error logged, and result keeps its default, undefined tensors
    // if the call returns them.
    EXPECT_EQ(errorsOf([&] { result = r.run(); }), std::vector<std::string>{r.message}) << r.name;
    EXPECT_FALSE(std::get<0>(result).defined()) << r.name;
    EXPECT_FALSE(std::get<1>(result).defined()) << r.name;
  }
}
