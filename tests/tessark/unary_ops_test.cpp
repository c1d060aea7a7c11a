/*
 * Checks the element-wise unary operators against fixed value tables and against each other. A
 * name-to-callable map lets every test loop over one shared set of functions, and `serves` skips
 * the type pairs that have no kernel. The tables pin values and result types, including integer
 * wraparound, signed zeros and NaN. Other tests cover result dtypes, logged refusals, output
 * strides for transposed and flipped inputs, bit-exact agreement of the eight-lane reciprocal
 * kernel with division, and agreement of long runs with single-element calls.
 */
#include "tessark/unary_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>

#include "support/log_capture.h"
#include "support/tessark_values.h"
#include "tessark/indexing.h"
#include "tessark_test_util.h"

namespace tt = norvalis::tessark;
using norvalis::testing::errorsOf;
using tessark_test::allLayouts;
using tessark_test::kAllTypes;
using tessark_values::sameValues;
using tessark_values::show;
using tessark_values::tensorOf;
using tessark_values::valuesOf;
using tessark_values::vec;
using tt::ScalarType;
using tt::Tensor;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Short aliases keep each row of the case table on one line.
constexpr ScalarType U8 = ScalarType::uint8, I8 = ScalarType::int8, I16 = ScalarType::int16,
                     I32 = ScalarType::int32, I64 = ScalarType::int64, F32 = ScalarType::float32,
                     F64 = ScalarType::float64, B = ScalarType::bool_;

using UnaryFn = std::function<Tensor(const Tensor&)>;

// Built once on first call as a function-local static. Every test then iterates the same twelve
// entries in the map's key order and looks up rows by name with `at`, which throws on a misspelt
// name.
const std::map<std::string, UnaryFn>& unaryFunctions() {
  static const std::map<std::string, UnaryFn> fns = {
      {"abs", [](const Tensor& x) { return tt::abs(x); }},
      {"negate", [](const Tensor& x) { return -x; }},
      {"square", [](const Tensor& x) { return tt::square(x); }},
      {"logical_not", [](const Tensor& x) { return tt::logical_not(x); }},
      {"reciprocal", [](const Tensor& x) { return tt::reciprocal(x); }},
      {"erf", [](const Tensor& x) { return tt::erf(x); }},
      {"exp", [](const Tensor& x) { return tt::exp(x); }},
      {"log", [](const Tensor& x) { return tt::log(x); }},
      {"sqrt", [](const Tensor& x) { return tt::sqrt(x); }},
      {"tanh", [](const Tensor& x) { return tt::tanh(x); }},
      {"sigmoid", [](const Tensor& x) { return tt::sigmoid(x); }},
      {"hardswish", [](const Tensor& x) { return tt::hardswish(x); }},
  };
  return fns;
}

// Reports whether `fn` has a kernel for `t`. abs and negate refuse bool, hardswish takes only
// float32 and float64, and the rest take every type. Loops over all types call this to skip the
// pairs whose refusals are checked separately.
bool serves(const std::string& fn, ScalarType t) {
  if (fn == "abs" || fn == "negate") return t != B;
  if (fn == "hardswish") return t == F32 || t == F64;
  return true;
}

// Widens a single-precision result into the double-valued table. For example, f(1.0f / 3.0f) keeps
// float rounding, which differs from the double 1.0 / 3.0.
double f(float v) { return static_cast<double>(v); }

// One table row: function name, input dtype, input values as doubles, expected result dtype, and
// expected values compared through sameValues.
struct UnaryCase {
  const char* fn;
  ScalarType type;
  std::vector<double> in;
  ScalarType resultType;
  std::vector<double> expected;
};

// Integer results wrap in their own type: abs(-128) and negate(-128) stay -128 as int8, negate(1)
// as uint8 is 255, square(16) as uint8 is 256 mod 256 = 0, square(12) as int8 is 144 - 256 = -112,
// and square(300) as int16 is 90000 - 65536 = 24464. Bool squares to int64. Integer and bool
// inputs to the floating functions give float32, so int64 16777217 is first rounded to float
// 16777216 before the reciprocal.
const UnaryCase kUnaryCases[] = {
    {"abs", U8, {200, 0}, U8, {200, 0}},
    {"abs", I8, {-128, -5, 5}, I8, {-128, 5, 5}},
    {"abs", I16, {-32768, -1}, I16, {-32768, 1}},
    {"abs", I32, {-2147483648.0, -7}, I32, {-2147483648.0, 7}},
    {"abs", I64, {-4e15}, I64, {4e15}},
    {"abs", F32, {-0.0, kNaN, -2.5, -kInf}, F32, {-0.0, kNaN, 2.5, kInf}},
    {"abs", F64, {-1.25}, F64, {1.25}},
    {"negate", U8, {1, 0, 255}, U8, {255, 0, 1}},
    {"negate", I8, {-128, 5}, I8, {-128, -5}},
    {"negate", I16, {-32768, 7}, I16, {-32768, -7}},
    {"negate", I32, {-2147483648.0, 0}, I32, {-2147483648.0, 0}},
    {"negate", I64, {3}, I64, {-3}},
    {"negate", F32, {0.0, -0.0, kNaN, 1}, F32, {-0.0, 0.0, kNaN, -1}},
    {"negate", F64, {0.0}, F64, {-0.0}},
    {"square", U8, {16, 3}, U8, {0, 9}},
    {"square", I8, {12, -11}, I8, {-112, 121}},
    {"square", I16, {300}, I16, {24464}},
    {"square", I32, {65536, -3}, I32, {0, 9}},
    {"square", I64, {-3037000}, I64, {9223369000000.0}},
    {"square", F32, {-1.5}, F32, {2.25}},
    {"square", F64, {-0.1}, F64, {0.1 * 0.1}},
    {"square", B, {1, 0}, I64, {1, 0}},
    {"logical_not", U8, {0, 7}, B, {1, 0}},
    {"logical_not", I8, {0, -1}, B, {1, 0}},
    {"logical_not", I16, {0, 2}, B, {1, 0}},
    {"logical_not", I32, {0, 2}, B, {1, 0}},
    {"logical_not", I64, {0, 2}, B, {1, 0}},
    {"logical_not", F32, {0.0, -0.0, kNaN, 2.0}, B, {1, 1, 0, 0}},
    {"logical_not", F64, {0.0, kNaN}, B, {1, 0}},
    {"logical_not", B, {0, 1}, B, {1, 0}},
    {"reciprocal", F32, {0.0, -0.0, 3, 0.1}, F32, {kInf, -kInf, f(1.0f / 3.0f), f(1.0f / 0.1f)}},
    {"reciprocal", I32, {0, 3}, F32, {kInf, f(1.0f / 3.0f)}},
    {"reciprocal", U8, {200}, F32, {f(1.0f / 200.0f)}},
    {"reciprocal", B, {1, 0}, F32, {1, kInf}},
    {"reciprocal", F64, {3}, F64, {1.0 / 3.0}},
    {"reciprocal", I64, {16777217}, F32, {f(1.0f / 16777216.0f)}},
    {"erf", F32, {0.5}, F32, {f(std::erf(0.5f))}},
    {"erf", F64, {0.5}, F64, {std::erf(0.5)}},
    {"erf", I16, {1}, F32, {f(std::erf(1.0f))}},
    {"exp", I8, {-1}, F32, {f(std::exp(-1.0f))}},
    {"exp", F32, {1, -kInf}, F32, {f(std::exp(1.0f)), 0}},
    {"exp", F64, {1}, F64, {std::exp(1.0)}},
    {"exp", B, {1}, F32, {f(std::exp(1.0f))}},
    {"log", I32, {0}, F32, {-kInf}},
    {"log", F32, {-1, 2}, F32, {kNaN, f(std::log(2.0f))}},
    {"log", F64, {2}, F64, {std::log(2.0)}},
    {"log", U8, {255}, F32, {f(std::log(255.0f))}},
    {"sqrt", F32, {-1, 2}, F32, {kNaN, f(std::sqrt(2.0f))}},
    {"sqrt", F64, {2}, F64, {std::sqrt(2.0)}},
    {"sqrt", I64, {4}, F32, {2}},
    {"tanh", F32, {0.5}, F32, {f(std::tanh(0.5f))}},
    {"tanh", F64, {0.5}, F64, {std::tanh(0.5)}},
    {"tanh", I8, {-2}, F32, {f(std::tanh(-2.0f))}},
    {"sigmoid", I32, {0}, F32, {0.5}},
    {"sigmoid", F32, {2}, F32, {f(1.0f / (1.0f + std::exp(-2.0f)))}},
    {"sigmoid", F64, {2}, F64, {1.0 / (1.0 + std::exp(-2.0))}},
    {"hardswish", F32, {-4, 1, 5, -3, kNaN, -kInf}, F32, {-0.0, f(1.0f * 4.0f / 6.0f), 5, -0.0, kNaN, kNaN}},
    {"hardswish", F64, {-4, 1, 2}, F64, {-0.0, 4.0 / 6.0, 2.0 * 5.0 / 6.0}},
};

// SCOPED_TRACE names the function and type so a failure points at its row. The ASSERT ends the
// whole test before an undefined result's dtype is read.
TEST(UnaryOps, PerFunctionAndType) {
  for (const UnaryCase& c : kUnaryCases) {
    SCOPED_TRACE(std::string(c.fn) + " " + tt::scalarTypeName(c.type));
    Tensor r = unaryFunctions().at(c.fn)(vec(c.type, c.in));
    ASSERT_TRUE(r.defined());
    EXPECT_EQ(r.dtype(), c.resultType);
    EXPECT_TRUE(sameValues(valuesOf(r), c.expected)) << show(valuesOf(r)) << " vs " << show(c.expected);
  }
}

// Result types over every input type.
TEST(UnaryOps, ResultTypes) {
  for (ScalarType t : kAllTypes) {
    Tensor x = vec(t, {1});
    // Expected type rule: logical_not always gives bool, and square keeps the type except bool to
    // int64. abs and negate keep the type, and every other function gives float64 only for float64
    // input and float32 for all others, int64 and bool included.
    const ScalarType floating = t == F64 ? F64 : F32;
    for (const auto& [name, fn] : unaryFunctions()) {
      if (!serves(name, t)) continue;
      SCOPED_TRACE(name + " " + tt::scalarTypeName(t));
      ScalarType expected = t;
      if (name == "logical_not") expected = B;
      else if (name == "square") expected = t == B ? I64 : t;
      else if (name != "abs" && name != "negate") expected = floating;
      EXPECT_EQ(fn(x).dtype(), expected);
    }
  }
}

TEST(UnaryOps, Refusals) {
  Tensor r;
  // abs and negate on bool each log exactly one error and return an undefined tensor.
  auto errors = errorsOf([&] { r = tt::abs(vec(B, {1})); });
  EXPECT_EQ(errors, std::vector<std::string>{"Operator \"abs\" is not implemented for dtype \"bool\"."});
  EXPECT_FALSE(r.defined());
  errors = errorsOf([&] { r = -vec(B, {1}); });
  EXPECT_EQ(errors, std::vector<std::string>{"Operator \"negate\" is not implemented for dtype \"bool\"."});
  EXPECT_FALSE(r.defined());
  // No kernel: the driver's wording, and a zero-filled float32 result of the input's shape.
  for (ScalarType t : {U8, I8, I16, I32, I64, B}) {
    // The hardswish message reads "for the dtype", while abs and negate read "for dtype". Unlike
    // them, hardswish still returns a defined tensor.
    errors = errorsOf([&] { r = tt::hardswish(tensorOf(t, {2, 3}, {1, 2, 3, 4, 5, 6})); });
    EXPECT_EQ(errors, std::vector<std::string>{"Operator \"hardswish\" is not implemented for the dtype \"" +
                                               std::string(tt::scalarTypeName(t)) + "\"."});
    ASSERT_TRUE(r.defined());
    EXPECT_EQ(r.dtype(), F32);
    EXPECT_EQ(r.shape(), (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(valuesOf(r), std::vector<double>(6, 0.0));
  }
  // An undefined input reaches exp's refusal with the dtype name "undefined" and, unlike
  // hardswish, yields an undefined result.
  errors = errorsOf([&] { r = tt::exp(Tensor()); });
  EXPECT_EQ(errors, std::vector<std::string>{"Operator \"exp\" is not implemented for the dtype \"undefined\"."});
  EXPECT_FALSE(r.defined());
}

// Dense inputs keep their memory order; non-dense ones give row-major results. Values
// always follow logical order.
TEST(UnaryOps, ResultLayout) {
  // Transposing a row-major 2x3 int8 tensor gives element strides {1, 3}, which for one-byte
  // elements are also the byte strides.
  Tensor x = tensorOf(I8, {2, 3}, {1, -2, 3, -4, 5, -6}).transpose(0, 1);
  ASSERT_EQ(x.strides(), (std::vector<int64_t>{1, 3}));
  Tensor e = tt::exp(x);
  EXPECT_EQ(e.dtype(), F32);
  // Strides are in bytes: exp produces float32, so the same column-major order appears as 4 and
  // 12.
  EXPECT_EQ(e.strides(), (std::vector<int64_t>{4, 12}));
  // Comparing with exp of a row-major clone shows that values follow logical order whatever the
  // memory order.
  EXPECT_TRUE(sameValues(valuesOf(e), valuesOf(tt::exp(x.clone()))));
  Tensor a = tt::abs(x);
  EXPECT_EQ(a.strides(), (std::vector<int64_t>{1, 3}));
  // abs keeps strides {1, 3}. The logical rows of x are (1, -4), (-2, 5), (3, -6), so reading in
  // logical order gives 1, 4, 2, 5, 3, 6.
  EXPECT_EQ(valuesOf(a), (std::vector<double>{1, 4, 2, 5, 3, 6}));

  Tensor flipped = tensorOf(F32, {2, 3}, {1, 2, 3, 4, 5, 6}).flip(std::vector<int64_t>{1}.data(), 1);
  Tensor s = tt::square(flipped);
  // The flipped input has rows (3, 2, 1) and (6, 5, 4), but the squares come back with positive
  // row-major strides 12 and 4, not the input's negative stride.
  EXPECT_EQ(s.strides(), (std::vector<int64_t>{12, 4}));
  EXPECT_EQ(valuesOf(s), (std::vector<double>{9, 4, 1, 36, 25, 16}));

  // A 0-d int32 zero stays 0-d and gives sigmoid(0) = 0.5.
  Tensor scalar = tt::sigmoid(tensorOf(I32, {}, {0}));
  EXPECT_EQ(scalar.ndim(), 0);
  EXPECT_EQ(valuesOf(scalar), (std::vector<double>{0.5}));
}

// For each served pair and each layout from allLayouts, the result must keep the input's shape and
// match, byte for byte, the same function applied to a contiguous clone.
TEST(UnaryOps, LayoutsMatchContiguousInput) {
  for (const auto& [name, fn] : unaryFunctions()) {
    for (ScalarType t : kAllTypes) {
      if (!serves(name, t)) continue;
      for (const auto& layout : allLayouts()) {
        SCOPED_TRACE(name + " " + tt::scalarTypeName(t) + " " + layout.name);
        Tensor x = layout.make(t, 1);
        Tensor r = fn(x);
        EXPECT_EQ(r.shape(), x.shape());
        EXPECT_EQ(tessark_values::bytesOf(r), tessark_values::bytesOf(fn(x.clone())));
      }
    }
  }
}

// Copies the float's bits into an integer so EXPECT_EQ compares exact bit patterns. This separates
// 0 from -0 and catches last-bit rounding differences that float == would hide.
uint32_t bitsOf(float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  return u;
}

// Values whose approximate reciprocal differs from the division in the last bits.
std::vector<float> reciprocalInputs(int n) {
  std::vector<float> v;
  // A ramp where every third value is shifted down by 50 to mix signs: i = 0 gives -49.63 and i =
  // 7 gives 13.761. Indices 1 to 5 are then overwritten with special values, so n must be at least
  // 6.
  for (int i = 0; i < n; ++i) v.push_back(0.37f + 1.913f * static_cast<float>(i) - (i % 3 == 0 ? 50.0f : 0.0f));
  v[1] = 0.0f;
  v[2] = -0.0f;
  v[3] = std::numeric_limits<float>::infinity();
  v[4] = std::numeric_limits<float>::quiet_NaN();
  v[5] = 1e-40f;  // subnormal: its reciprocal overflows
  return v;
}

// Calls the block kernel directly on eight floats at a time. 64 inputs make eight whole blocks
// with no tail. NaN results are checked with isnan rather than by bits.
TEST(UnaryOps, EightLaneReciprocalIsATrueDivision) {
  const std::vector<float> in = reciprocalInputs(64);
  for (size_t k = 0; k < in.size(); k += 8) {
    float out[8];
    tt::reciprocalBlockKernel.kernel(out, in.data() + k);
    for (int i = 0; i < 8; ++i) {
      const float want = 1.0f / in[k + i];
      if (std::isnan(want)) EXPECT_TRUE(std::isnan(out[i]));
      else EXPECT_EQ(bitsOf(out[i]), bitsOf(want)) << in[k + i];
    }
  }
  EXPECT_STREQ(tt::reciprocalBlockKernel.name, "reciprocal");
}

// Inputs that take the eight-lane road and inputs that do not give the division's bits.
TEST(UnaryOps, ReciprocalRoadsAgree) {
  const std::vector<float> values = reciprocalInputs(32);
  std::vector<double> d(values.begin(), values.end());
  // Every case shares the same 32 values as data, converted to the tensor's dtype.
  auto make = [&](std::vector<int64_t> shape, ScalarType t = F32) { return tensorOf(t, shape, d); };
  // Indexes with two entries: the first is left default and the second keeps columns [0, cols).
  // Each row of the result is therefore shorter than the row stride it inherits.
  auto left = [](const Tensor& t, int64_t cols) {
    std::vector<tt::TensorIndex> e(2);
    e[1] = tt::TensorIndex::slice(0, cols);
    return t.index(e.data(), e.size());
  };
  struct Case {
    const char* name;
    Tensor x;
  };
  // (2, 8) holds rows of eight dense floats. (2, 4), (2, 3) and the left-half slices give shorter
  // or gapped rows. "stride 8 bytes" picks every second float from the reshaped (8, 2). Int32
  // input is converted before dividing, float64 is checked against double division, and the 0-d
  // and empty cases cover the degenerate sizes.
  const Case cases[] = {
      {"(2, 4)", make({2, 4})},
      {"(2, 8)", make({2, 8})},
      {"int32 (16)", make({16}, I32)},
      {"left half (2, 8) of (2, 16)", left(make({2, 16}), 8)},
      {"(2, 3)", make({2, 3})},
      {"left half (2, 4) of (2, 8)", left(make({2, 8}), 4)},
      {"stride 8 bytes", make({16}).reshape(std::vector<int64_t>{8, 2}.data(), 2).select(1, 0)},
      {"0-d", make({})},
      {"float64 (8)", make({8}, F64)},
      {"empty (0, 8)", make({0, 8})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tensor r = tt::reciprocal(c.x);
    ASSERT_EQ(r.shape(), c.x.shape());
    const auto got = valuesOf(r);
    const auto in = valuesOf(c.x);
    for (size_t i = 0; i < in.size(); ++i) {
      // The expected value is the division in the result's precision: double for float64, and
      // float division widened to double for every other input.
      const double want = c.x.dtype() == F64 ? 1.0 / in[i] : static_cast<double>(1.0f / static_cast<float>(in[i]));
      EXPECT_TRUE(sameValues({got[i]}, {want})) << in[i] << " -> " << got[i];
    }
  }
}

// The chunked dense loops agree with one element at a time, tails included.
TEST(UnaryOps, LongRunsMatchSingleElements) {
  for (ScalarType t : {U8, I8, I32, I64, F32, F64}) {
    // 53 is prime, so any chunk width above 1 leaves a tail. The int16 and bool types are not in
    // this list.
    Tensor x = tessark_test::patterned({53}, t, 3);
    const auto xv = valuesOf(x);
    for (const auto& [name, fn] : unaryFunctions()) {
      if (!serves(name, t)) continue;
      SCOPED_TRACE(name + " " + tt::scalarTypeName(t));
      const auto all = valuesOf(fn(x));
      // Each element of the full result must equal the function applied to a one-element vector
      // holding the same input.
      for (size_t i = 0; i < xv.size(); ++i) EXPECT_TRUE(sameValues({all[i]}, valuesOf(fn(vec(t, {xv[i]})))));
    }
  }
}

}  // namespace
