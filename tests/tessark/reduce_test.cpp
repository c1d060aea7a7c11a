/*
 * Tests sum, prod, max, min and argmax against sequential references. Coverage includes folds
 * along one dim over dense, transposed and flipped views; folds over all elements with wrapping,
 * bool and NaN rules; shapes with keepdim and with lists of dims; empty inputs; and exact error
 * messages. referenceAlong folds the logical values from valuesOf. checkAlong builds uneven data,
 * runs the library through runAlong, and compares the result bytes and the index positions with
 * the reference. errorsOf captures the logged errors, so each refusal is checked by its message
 * and by an undefined result.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>

#include "numeric_test_util.h"
#include "support/log_capture.h"
#include "tessark/reduce_ops.h"

using namespace norvalis::tessark;
using namespace tessark_test;
using norvalis::testing::errorsOf;

namespace {

// Selects the reduction in both runAlong and referenceAlong.
enum class Op { Sum, Prod, Max, Min };

// Produces the name used in failure messages; any Op other than Sum, Prod or Max gives "min".
const char* opName(Op op) {
  switch (op) {
    case Op::Sum: return "sum";
    case Op::Prod: return "prod";
    case Op::Max: return "max";
    default: return "min";
  }
}

// Reference fold along dim over the logical values, first element first (or last first
// when reversed, to show that the order matters). For max/min also the first position.
template <typename T>
std::vector<T> referenceAlong(const Tensor& x, int64_t dim, Op op, std::vector<int64_t>* positions = nullptr,
                              bool reversed = false) {
  const std::vector<T> v = valuesOf<T>(x);
  // The values from valuesOf are row-major, so for outer index i, reduced index k and inner index
  // j the element sits at (i * n + k) * inner + j. For shape {2, 30, 3} along dim 1, outer is 2, n
  // is 30 and inner is 3, so (1, 4, 2) is element 104.
  int64_t outer = 1, inner = 1;
  for (int64_t d = 0; d < dim; ++d) outer *= x.shape()[d];
  for (int64_t d = dim + 1; d < x.ndim(); ++d) inner *= x.shape()[d];
  const int64_t n = x.shape()[dim];
  std::vector<T> out;
  for (int64_t i = 0; i < outer; ++i) {
    for (int64_t j = 0; j < inner; ++j) {
      auto at = [&](int64_t k) { return v[(i * n + k) * inner + j]; };
      // best starts at 0, which is the starting index only for the forward fold; callers ask for
      // positions only from the forward fold.
      const int64_t first = reversed ? n - 1 : 0;
      T a = at(first);
      int64_t best = 0;
      for (int64_t s = 1; s < n; ++s) {
        const int64_t k = reversed ? n - 1 - s : s;
        const T e = at(k);
        switch (op) {
          // The cast brings promoted int16 arithmetic back to T, so the reference wraps as the
          // element type does.
          case Op::Sum: a = static_cast<T>(a + e); break;
          case Op::Prod: a = static_cast<T>(a * e); break;
          case Op::Max:
            // The strict comparison keeps the first of equal values. Any comparison with NaN is
            // false, so a later NaN is never taken and a leading NaN is never replaced.
            if (e > a) a = e, best = k;
            break;
          case Op::Min:
            if (e < a) a = e, best = k;
            break;
        }
      }
      // Outputs are pushed in row-major order of the reduced shape, which is the order valuesOf
      // reads the result with or without keepdim.
      out.push_back(a);
      if (positions != nullptr) positions->push_back(best);
    }
  }
  return out;
}

template <typename T>
bool sameBytes(const std::vector<T>& a, const std::vector<T>& b) {
  // Comparing bytes separates -0 from 0 and lets NaN results match, which == on the vectors would
  // not.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// max and min return a pair of values and indices; the indices are stored only when the caller
// passes a tensor for them.
Tensor runAlong(Op op, const Tensor& x, int64_t dim, bool keepdim, Tensor* positions = nullptr) {
  switch (op) {
    case Op::Sum: return sum(x, dim, keepdim);
    case Op::Prod: return prod(x, dim, keepdim);
    case Op::Max: {
      auto [v, i] = max(x, dim, keepdim);
      if (positions) *positions = i;
      return v;
    }
    default: {
      auto [v, i] = min(x, dim, keepdim);
      if (positions) *positions = i;
      return v;
    }
  }
}

// Views of a base tensor that every loop must read in logical order.
std::vector<std::pair<std::string, Tensor>> viewsOf(const Tensor& base) {
  std::vector<std::pair<std::string, Tensor>> out{{"dense", base}};
  const int64_t last = base.ndim() - 1;
  out.emplace_back("transposed", base.transpose(0, last));
  std::vector<int64_t> all(static_cast<size_t>(base.ndim()));
  for (int64_t d = 0; d <= last; ++d) all[d] = d;
  out.emplace_back("flipped", base.flip(all.data(), static_cast<int>(all.size())));
  return out;
}

template <typename T>
void checkAlong(ScalarType t, Op op, const std::vector<int64_t>& shape, uint32_t seed, bool* orderShown) {
  int64_t count = 1;
  for (int64_t s : shape) count *= s;
  std::vector<double> data = unevenValues(static_cast<size_t>(count), seed);
  if (op == Op::Max || op == Op::Min) {
    // Every seventh value is floored, so small magnitudes collapse to 0 or -1 and produce ties for
    // the first-position rule. The NaNs at index 3 and count / 2 need count above 3; the smallest
    // shape here has 63 elements.
    for (size_t i = 0; i < data.size(); i += 7) data[i] = std::floor(data[i]);  // ties
    if (isFloatingType(t)) data[3] = nanv(), data[count / 2] = nanv();
  }
  if (op == Op::Prod) {
    // Maps each value to 1 + d / 4096, so for |d| below 4096 each factor stays between 0 and 2.
    for (auto& d : data) d = 1.0 + d / 4096.0;  // stays finite
  }
  const Tensor base = fromValues(t, shape, data);
  for (const auto& [name, x] : viewsOf(base)) {
    for (int64_t dim = 0; dim < x.ndim(); ++dim) {
      const std::string where = std::string(opName(op)) + " " + scalarTypeName(t) + " " + name + " dim " +
                                std::to_string(dim) + " n " + std::to_string(x.shape()[dim]);
      std::vector<int64_t> refPos;
      // One reference serves both keepdim runs, because keepdim changes only the shape, not the
      // order of the values.
      const std::vector<T> expected = referenceAlong<T>(x, dim, op, &refPos);
      for (bool keepdim : {false, true}) {
        Tensor pos;
        Tensor r = runAlong(op, x, dim, keepdim, &pos);
        ASSERT_TRUE(r.defined()) << where;
        std::vector<int64_t> expectShape(x.shape());
        // For {5, 5, 5} along dim 1 the result shape is {5, 1, 5} with keepdim and {5, 5} without.
        if (keepdim) expectShape[dim] = 1;
        else expectShape.erase(expectShape.begin() + dim);
        EXPECT_EQ(r.shape(), expectShape) << where;
        EXPECT_EQ(r.dtype(), t) << where;
        // The byte comparison means that any change in fold order that flips a rounding bit fails
        // the test.
        EXPECT_TRUE(sameBytes(valuesOf<T>(r), expected)) << where;
        if (op == Op::Max || op == Op::Min) {
          EXPECT_EQ(pos.dtype(), ScalarType::int64);
          EXPECT_EQ(pos.shape(), expectShape) << where;
          EXPECT_EQ(valuesOf<int64_t>(pos), refPos) << where;
        }
      }
      // The flag records whether reversing the fold changes at least one result, so the test can
      // prove that its data would expose a wrong order.
      if (orderShown != nullptr && !sameBytes(referenceAlong<T>(x, dim, op, nullptr, true), expected)) {
        *orderShown = true;
      }
    }
  }
}

}  // namespace

// Both strategies (column when n * n > numel, slice otherwise), over dense, transposed and
// flipped views, fold each output in ascending order in the element type: bit-exact
// against a sequential reference, on data where a reversed fold differs.
TEST(Reduce, AlongDimFoldsInOrderWithBothStrategies) {
  // (600, 3) along dim 1 folds strided slices over several tiles of outputs.
  const std::vector<std::vector<int64_t>> shapes = {{2, 30, 3}, {40, 3}, {3, 40}, {5, 5, 5}, {7, 1, 9}, {600, 3}};
  // The flags are shared across all shapes, and each seed++ gives every call its own data.
  bool sumOrderShown = false, prodOrderShown = false;
  uint32_t seed = 1;
  for (const auto& shape : shapes) {
    checkAlong<float>(ScalarType::float32, Op::Sum, shape, seed++, &sumOrderShown);
    checkAlong<double>(ScalarType::float64, Op::Sum, shape, seed++, &sumOrderShown);
    checkAlong<float>(ScalarType::float32, Op::Prod, shape, seed++, &prodOrderShown);
    // Passing no flag means float64 products are not required to show an order difference.
    checkAlong<double>(ScalarType::float64, Op::Prod, shape, seed++, nullptr);
    checkAlong<float>(ScalarType::float32, Op::Max, shape, seed++, nullptr);
    checkAlong<double>(ScalarType::float64, Op::Min, shape, seed++, nullptr);
    checkAlong<int16_t>(ScalarType::int16, Op::Max, shape, seed++, nullptr);
    checkAlong<int32_t>(ScalarType::int32, Op::Min, shape, seed++, nullptr);
  }
  EXPECT_TRUE(sumOrderShown);
  EXPECT_TRUE(prodOrderShown);
}

// Every layout of the shared table (offsets, zero and negative strides) reduces as its
// logical values do, along every dimension and over all elements.
TEST(Reduce, EveryLayoutReducesAsItsLogicalValues) {
  for (const Layout& l : allLayouts()) {
    const Tensor x = l.make(ScalarType::float32, 3);
    const std::vector<float> v = valuesOf<float>(x);
    // The all-elements sum is checked against a left-to-right float fold of the logical values.
    if (!v.empty()) {
      float acc = v[0];
      for (size_t i = 1; i < v.size(); ++i) acc += v[i];
      EXPECT_EQ(valuesOf<float>(sum(x)), std::vector<float>{acc}) << l.name;
    }
    for (int64_t dim = 0; dim < x.ndim(); ++dim) {
      // referenceAlong reads the first element of every fold, so empty tensors are skipped.
      if (x.numel() == 0) continue;
      EXPECT_TRUE(sameBytes(valuesOf<float>(sum(x, dim, false)), referenceAlong<float>(x, dim, Op::Sum)))
          << l.name << " dim " << dim;
      std::vector<int64_t> pos;
      const auto ref = referenceAlong<float>(x, dim, Op::Max, &pos);
      // With keepdim the values keep the same row-major order, so the flat comparison with the
      // reference still holds.
      auto [values, indices] = max(x, dim, true);
      EXPECT_TRUE(sameBytes(valuesOf<float>(values), ref)) << l.name << " dim " << dim;
      EXPECT_EQ(valuesOf<int64_t>(indices), pos) << l.name << " dim " << dim;
    }
  }
}

// Over all elements: the fold order, the element type's wrapping and the bool rules.
TEST(Reduce, AllElementsTable) {
  using Fn = std::function<Tensor(const Tensor&)>;
  // The std::function wrappers let one table hold the all-elements overloads, which take only the
  // tensor.
  const Fn fSum = [](const Tensor& x) { return sum(x); };
  const Fn fProd = [](const Tensor& x) { return prod(x); };
  const Fn fMax = [](const Tensor& x) { return max(x); };
  const Fn fMin = [](const Tensor& x) { return min(x); };
  const Fn fArgmax = [](const Tensor& x) { return argmax(x); };
  struct Case {
    const char* name;
    Fn fn;
    ScalarType in;
    std::vector<double> values;
    ScalarType out;
    double expected;
  };
  const double nan = nanv();
  // In float32, 1e8 + 1 stays 1e8 because the spacing there is 8, so the left-to-right fold gives
  // 0 where another order would give 1. Wrapping cases: 300 mod 256 is 44; 200 - 256 is -56; 90000
  // mod 65536 is 24464; 16 * 17 = 272 wraps to 16; 32768 wraps to -32768; and 2^32 * 3 leaves 0 in
  // int32. Bool sums and products come back as int64, while bool max and min act as any and all.
  const Case cases[] = {
      {"sum f32 order", fSum, ScalarType::float32, {1e8, 1, -1e8}, ScalarType::float32, 0},
      {"sum f64 order", fSum, ScalarType::float64, {1e17, 1, -1e17}, ScalarType::float64, 0},
      {"sum u8 wraps", fSum, ScalarType::uint8, {200, 100}, ScalarType::uint8, 44},
      {"sum i8 wraps", fSum, ScalarType::int8, {100, 100}, ScalarType::int8, -56},
      {"sum i16 wraps", fSum, ScalarType::int16, {32767, 1}, ScalarType::int16, -32768},
      {"sum i32 wraps", fSum, ScalarType::int32, {2147483647, 2}, ScalarType::int32, -2147483647},
      {"sum i64", fSum, ScalarType::int64, {4e18, 4e18, -4e18}, ScalarType::int64, 4e18},
      {"sum bool", fSum, ScalarType::bool_, {1, 1, 0}, ScalarType::int64, 2},
      {"prod u8 wraps", fProd, ScalarType::uint8, {16, 17}, ScalarType::uint8, 16},
      {"prod i16 wraps", fProd, ScalarType::int16, {300, 300}, ScalarType::int16, 24464},
      {"prod i16 low bits", fProd, ScalarType::int16, {-32768, -1}, ScalarType::int16, -32768},
      {"prod i32 wraps", fProd, ScalarType::int32, {65536, 65536, 3}, ScalarType::int32, 0},
      {"prod f32", fProd, ScalarType::float32, {1.5, -2, 4}, ScalarType::float32, -12},
      {"prod bool", fProd, ScalarType::bool_, {1, 0, 1}, ScalarType::int64, 0},
      {"prod bool all", fProd, ScalarType::bool_, {1, 1}, ScalarType::int64, 1},
      {"max u8 unsigned", fMax, ScalarType::uint8, {1, 255, 3}, ScalarType::uint8, 255},
      {"max i8 signed", fMax, ScalarType::int8, {-1, -128, -3}, ScalarType::int8, -1},
      {"max f32 NaN first", fMax, ScalarType::float32, {nan, 1}, ScalarType::float32, nan},
      {"max f32 NaN later", fMax, ScalarType::float32, {1, nan}, ScalarType::float32, 1},
      {"min f64", fMin, ScalarType::float64, {3, -0.5, 2}, ScalarType::float64, -0.5},
      {"max bool any", fMax, ScalarType::bool_, {0, 1, 0}, ScalarType::bool_, 1},
      {"max bool none", fMax, ScalarType::bool_, {0, 0}, ScalarType::bool_, 0},
      {"min bool all", fMin, ScalarType::bool_, {1, 1}, ScalarType::bool_, 1},
      {"min bool not all", fMin, ScalarType::bool_, {1, 0, 1}, ScalarType::bool_, 0},
      {"argmax first of ties", fArgmax, ScalarType::int32, {1, 3, 3}, ScalarType::int64, 1},
      {"argmax NaN skipped", fArgmax, ScalarType::float32, {1, nan, 2}, ScalarType::int64, 2},
      {"argmax NaN first stays", fArgmax, ScalarType::float32, {nan, 5}, ScalarType::int64, 0},
      {"argmax u8", fArgmax, ScalarType::uint8, {3, 200, 100}, ScalarType::int64, 1},
      // The ends of each type's range.
      {"min u8 past the int8 maximum", fMin, ScalarType::uint8, {128, 255, 127}, ScalarType::uint8, 127},
      {"max u8 past the int8 maximum", fMax, ScalarType::uint8, {127, 128}, ScalarType::uint8, 128},
      {"min i8 limits", fMin, ScalarType::int8, {127, -128}, ScalarType::int8, -128},
      {"max i16 limits", fMax, ScalarType::int16, {-32768, 32767}, ScalarType::int16, 32767},
      {"min i32 limits", fMin, ScalarType::int32, {2147483647, -2147483648.0}, ScalarType::int32, -2147483648.0},
      {"max i64 limits", fMax, ScalarType::int64, {-9223372036854775808.0, 4611686018427387904.0}, ScalarType::int64,
       4611686018427387904.0},
      {"min i64 limits", fMin, ScalarType::int64, {4611686018427387904.0, -9223372036854775808.0}, ScalarType::int64,
       -9223372036854775808.0},
      {"sum u8 255 + 1 wraps", fSum, ScalarType::uint8, {255, 1}, ScalarType::uint8, 0},
      {"sum i8 -128 - 1 wraps", fSum, ScalarType::int8, {-128, -1}, ScalarType::int8, 127},
      {"sum i64 wraps", fSum, ScalarType::int64, {-9223372036854775808.0, -1}, ScalarType::int64,
       9223372036854775807.0},
      {"max f32 limits", fMax, ScalarType::float32, {-3.4028234663852886e38, 3.4028234663852886e38}, ScalarType::float32,
       3.4028234663852886e38},
      {"min f32 limits", fMin, ScalarType::float32, {3.4028234663852886e38, -3.4028234663852886e38}, ScalarType::float32,
       -3.4028234663852886e38},
      {"min f64 infinity", fMin, ScalarType::float64, {1e308, -infv()}, ScalarType::float64, -infv()},
      {"argmax u8 past the int8 maximum", fArgmax, ScalarType::uint8, {127, 128, 0}, ScalarType::int64, 1},
      {"argmax i8 limits", fArgmax, ScalarType::int8, {-128, 127, -1}, ScalarType::int64, 1},
      {"argmax i64 limits", fArgmax, ScalarType::int64, {-9223372036854775808.0, -1}, ScalarType::int64, 1},
  };
  for (const Case& c : cases) {
    // Each result must be 0-d; it is compared as doubles through sameValues, so an expected NaN
    // matches.
    Tensor r = c.fn(vec(c.in, c.values));
    ASSERT_TRUE(r.defined()) << c.name;
    EXPECT_EQ(r.ndim(), 0) << c.name;
    EXPECT_EQ(r.dtype(), c.out) << c.name;
    EXPECT_TRUE(sameValues(doublesOf(r), {c.expected})) << c.name << ": " << show(doublesOf(r));
  }
}

TEST(Reduce, ArgmaxAndExtremaAlongDim) {
  // The tensor is [[1, 5], [5, 1]]. Per column, max gives 5 at rows 1 and 0. Per row, min gives 1
  // at columns 0 and 1.
  const Tensor x = fromValues(ScalarType::int32, {2, 2}, {1, 5, 5, 1});
  auto [values, indices] = max(x, 0, false);
  EXPECT_EQ(doublesOf(values), (std::vector<double>{5, 5}));
  EXPECT_EQ(valuesOf<int64_t>(indices), (std::vector<int64_t>{1, 0}));
  auto [minValues, minIndices] = min(x, 1, true);
  EXPECT_EQ(minValues.shape(), (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(doublesOf(minValues), (std::vector<double>{1, 1}));
  EXPECT_EQ(valuesOf<int64_t>(minIndices), (std::vector<int64_t>{0, 1}));
  // Row {0, 7, 7} gives the first 7 at index 1. In row {9, NaN, 9}, the NaN is skipped and the
  // later 9 is not greater, so the result is 0.
  Tensor a = argmax(fromValues(ScalarType::float32, {2, 3}, {0, 7, 7, 9, nanv(), 9}), 1, false);
  EXPECT_EQ(a.dtype(), ScalarType::int64);
  EXPECT_EQ(valuesOf<int64_t>(a), (std::vector<int64_t>{1, 0}));
}

TEST(Reduce, ShapesOfSmallAndListedReductions) {
  // A 0-d tensor reduces to a copy of itself.
  Tensor s(2.5, ScalarType::float32);
  // Dim 0 is accepted on a 0-d tensor, and the result is a separate buffer holding the same value.
  Tensor r = sum(s, 0, false);
  EXPECT_EQ(r.ndim(), 0);
  EXPECT_NE(r.data(), s.data());
  EXPECT_EQ(doublesOf(r), std::vector<double>{2.5});
  auto [mv, mi] = max(s, 0, true);
  EXPECT_EQ(mv.ndim(), 0);
  EXPECT_EQ(valuesOf<int64_t>(mi), std::vector<int64_t>{0});

  // One element: keepdim keeps every extent, otherwise one extent goes.
  Tensor one = fromValues(ScalarType::int16, {1, 1, 1}, {7});
  EXPECT_EQ(sum(one, 0, false).shape(), (std::vector<int64_t>{1, 1}));
  EXPECT_EQ(sum(one, 2, true).shape(), (std::vector<int64_t>{1, 1, 1}));
  auto [ov, oi] = min(one, 1, false);
  EXPECT_EQ(ov.shape(), (std::vector<int64_t>{1, 1}));
  EXPECT_EQ(oi.shape(), (std::vector<int64_t>{1, 1}));

  // A list of dims is reduced from its last entry to its first.
  Tensor x = patterned({2, 3, 4}, ScalarType::float64);
  // For (2, 3, 4), dim 2 is reduced first, giving (2, 3), and then dim 0, giving (3); with keepdim
  // the shape is (1, 3, 1).
  const int64_t dims[] = {0, 2};
  Tensor l = sum(x, dims, 2, false);
  EXPECT_EQ(l.shape(), (std::vector<int64_t>{3}));
  EXPECT_EQ(doublesOf(l), doublesOf(sum(sum(x, 2, false), 0, false)));
  EXPECT_EQ(sum(x, dims, 2, true).shape(), (std::vector<int64_t>{1, 3, 1}));
  // A list of zero dims returns the input itself, sharing its data.
  Tensor same = sum(x, dims, 0, false);
  EXPECT_EQ(same.data(), x.data());  // the input itself
  const int64_t again[] = {1, 1};  // named at the moment of reduction: (2,3,4) -> (2,4) -> (2)
  Tensor twice = sum(x, again, 2, false);
  EXPECT_EQ(twice.shape(), (std::vector<int64_t>{2}));
  EXPECT_EQ(doublesOf(twice), doublesOf(sum(sum(x, 1, false), 1, false)));
}

// Folds over nothing: sum 0, prod 1 (the identity of each); max, min and argmax refuse.
TEST(Reduce, EmptyInputs) {
  // Reducing e along dim 1 has no outputs, while z along dim 1 has three outputs that each fold
  // nothing, giving the identity 0 for sum and 1 for prod.
  const Tensor e = make({0, 3}, ScalarType::float32);
  EXPECT_EQ(doublesOf(sum(e)), std::vector<double>{0});
  EXPECT_EQ(doublesOf(prod(e)), std::vector<double>{1});
  EXPECT_EQ(sum(make({0}, ScalarType::bool_)).dtype(), ScalarType::int64);
  EXPECT_EQ(sum(e, 1, false).shape(), (std::vector<int64_t>{0}));
  EXPECT_EQ(sum(e, 1, true).shape(), (std::vector<int64_t>{0, 1}));
  // max along dim 1 of e is allowed because the reduced extent is 3; there are simply no outputs.
  auto [ev, ei] = max(e, 1, false);
  EXPECT_EQ(ev.shape(), (std::vector<int64_t>{0}));
  EXPECT_EQ(ei.shape(), (std::vector<int64_t>{0}));

  const Tensor z = make({3, 0}, ScalarType::int32);
  Tensor zs = sum(z, 1, false);
  EXPECT_EQ(zs.shape(), (std::vector<int64_t>{3}));
  EXPECT_EQ(doublesOf(zs), (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(doublesOf(prod(z, 1, true)), (std::vector<double>{1, 1, 1}));

  struct Refusal {
    const char* name;
    std::function<bool()> run;  // true when the result is undefined
    const char* message;
  };
  const Refusal refusals[] = {
      {"max all", [&] { return !max(e).defined(); }, "Operator \"max\" cannot reduce an empty tensor."},
      {"min all", [&] { return !min(z).defined(); }, "Operator \"min\" cannot reduce an empty tensor."},
      {"argmax all", [&] { return !argmax(e).defined(); }, "Operator \"argmax\" cannot reduce an empty tensor."},
      {"max dim", [&] { return !std::get<0>(max(z, 1, false)).defined(); },
       "Operator \"max\" cannot reduce dimension 1 of extent 0."},
      {"min dim", [&] { return !std::get<1>(min(z, 1, true)).defined(); },
       "Operator \"min\" cannot reduce dimension 1 of extent 0."},
      {"argmax dim", [&] { return !argmax(z, 1, false).defined(); },
       "Operator \"argmax\" cannot reduce dimension 1 of extent 0."},
  };
  for (const Refusal& r : refusals) {
    bool undefined = false;
    // Exactly one logged message is expected for each refusal, and the run must report an
    // undefined result.
    EXPECT_EQ(errorsOf([&] { undefined = r.run(); }), std::vector<std::string>{r.message}) << r.name;
    EXPECT_TRUE(undefined) << r.name;
  }
}

TEST(Reduce, Refusals) {
  const Tensor b = vec(ScalarType::bool_, {1, 0});
  const Tensor x = patterned({2, 3}, ScalarType::float32);
  const Tensor u;
  struct Refusal {
    const char* name;
    std::function<bool()> run;
    const char* message;
  };
  // Negative dims are refused rather than counted from the end, as the expected messages show.
  const int64_t badList[] = {0, 2};
  const int64_t negList[] = {-1};
  const Refusal refusals[] = {
      {"argmax bool", [&] { return !argmax(b).defined(); }, "Operator \"argmax\" is not implemented for dtype \"bool\"."},
      {"argmax bool dim", [&] { return !argmax(b, 0, false).defined(); },
       "Operator \"argmax\" is not implemented for dtype \"bool\"."},
      {"max bool dim", [&] { return !std::get<0>(max(b, 0, false)).defined(); },
       "Operator \"max\" is not implemented for dtype \"bool\"."},
      {"min bool dim", [&] { return !std::get<1>(min(b, 0, false)).defined(); },
       "Operator \"min\" is not implemented for dtype \"bool\"."},
      {"sum undefined", [&] { return !sum(u).defined(); }, "Operator \"sum\" is not implemented for dtype \"undefined\"."},
      {"max undefined", [&] { return !max(u).defined(); }, "Operator \"max\" is not implemented for dtype \"undefined\"."},
      {"sum dim 2", [&] { return !sum(x, 2, false).defined(); }, "Operator \"sum\": dim (2) is out of range (ndim: 2)."},
      {"sum dim -1", [&] { return !sum(x, -1, true).defined(); }, "Operator \"sum\": dim (-1) is out of range (ndim: 2)."},
      {"prod dim", [&] { return !prod(x, 5, false).defined(); }, "Operator \"prod\": dim (5) is out of range (ndim: 2)."},
      {"max dim", [&] { return !std::get<0>(max(x, 2, false)).defined(); },
       "Operator \"max\": dim (2) is out of range (ndim: 2)."},
      {"min dim", [&] { return !std::get<1>(min(x, -2, false)).defined(); },
       "Operator \"min\": dim (-2) is out of range (ndim: 2)."},
      {"argmax dim", [&] { return !argmax(x, 3, false).defined(); },
       "Operator \"argmax\": dim (3) is out of range (ndim: 2)."},
      {"0-d dim 1", [&] { return !sum(Tensor(1, ScalarType::int32), 1, false).defined(); },
       "Operator \"sum\": dim (1) is out of range (ndim: 0)."},
      // (2,3) without keepdim: dim 2 is reduced first and does not exist.
      {"list", [&] { return !sum(x, badList, 2, false).defined(); }, "Operator \"sum\": dim (2) is out of range (ndim: 2)."},
      {"list negative", [&] { return !sum(x, negList, 1, true).defined(); },
       "Operator \"sum\": dim (-1) is out of range (ndim: 2)."},
      {"list count", [&] { return !sum(x, badList, -1, true).defined(); }, "Operator \"sum\": invalid list of -1 dimensions."},
  };
  for (const Refusal& r : refusals) {
    bool undefined = false;
    EXPECT_EQ(errorsOf([&] { undefined = r.run(); }), std::vector<std::string>{r.message}) << r.name;
    EXPECT_TRUE(undefined) << r.name;
  }
  // The second listed dim is checked against the rank left after the first reduction.
  const int64_t shrinking[] = {1, 1};
  // On (2, 3), the first 1 leaves (2), so the second 1 exceeds the remaining rank, unlike {1, 1}
  // on the rank-3 tensor earlier.
  EXPECT_EQ(errorsOf([&] { sum(x, shrinking, 2, false); }),
            std::vector<std::string>{"Operator \"sum\": dim (1) is out of range (ndim: 1)."});
}
