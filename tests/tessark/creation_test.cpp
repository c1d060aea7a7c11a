/*
 * Tests the creation functions that build new tensors (ones, zeros, full, arange, rand), combine
 * them (concatenate, stack) or cut them into views (split). Shapes are passed as a pointer plus a
 * count. valuesOf reads every element as a double, so one expected vector serves any dtype.
 * Failure paths are checked through errorsOf for the exact logged text and for what comes back
 * afterwards: an undefined tensor, a partly filled result, or a partial list of pieces.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "support/log_capture.h"
#include "support/tessark_values.h"
#include "tessark/free_functions.h"
#include "tessark/indexing.h"
#include "tessark_test_util.h"

namespace tt = norvalis::tessark;
using norvalis::testing::errorsOf;
using tessark_test::kAllTypes;
using tessark_values::tensorOf;
using tessark_values::valuesOf;
using tt::ScalarType;
using tt::Tensor;

namespace {

constexpr ScalarType I32 = ScalarType::int32, I64 = ScalarType::int64, F32 = ScalarType::float32,
                     F64 = ScalarType::float64;

TEST(Creation, OnesAndZeros) {
  const int64_t shape[] = {2, 3};
  for (ScalarType t : kAllTypes) {
    SCOPED_TRACE(tt::scalarTypeName(t));
    // ones must read back as 1.0 for every type, bool_ included.
    Tensor o = tt::ones(shape, 2, t);
    EXPECT_EQ(o.dtype(), t);
    EXPECT_EQ(o.shape(), (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(valuesOf(o), std::vector<double>(6, 1.0));
    Tensor z = tt::zeros(shape, 2, t);
    // All bits 0, so float zeros are +0.0.
    EXPECT_EQ(tessark_values::bytesOf(z), std::vector<uint8_t>(6 * z.itemsize(), 0));
  }
  // A null shape with count 0 gives a 0-d tensor holding one element.
  Tensor scalar = tt::ones(nullptr, 0, I32);
  EXPECT_EQ(scalar.ndim(), 0);
  EXPECT_EQ(valuesOf(scalar), (std::vector<double>{1}));
  // fillWith writes through a strided view only its elements.
  Tensor base = tt::zeros(shape, 2, F32);
  // Column 1 of the 2x3 base covers flat indices 1 and 4; fillWith writes only those two, so the
  // others stay 0.
  Tensor col = base.select(1, 1);
  col.fillWith(tt::onesFill);
  EXPECT_EQ(valuesOf(base), (std::vector<double>{0, 1, 0, 0, 1, 0}));
  EXPECT_STREQ(tt::onesFill.name, "ones");
  EXPECT_STREQ(tt::zerosFill.name, "zeros");
}

TEST(Creation, Full) {
  const int64_t shape[] = {2, 2};
  // The dtype follows the float argument, giving float32.
  Tensor f = tt::full(shape, 2, 2.5f);
  EXPECT_EQ(f.dtype(), F32);
  EXPECT_EQ(valuesOf(f), (std::vector<double>{2.5, 2.5, 2.5, 2.5}));
  const int64_t empty[] = {3, 0};
  EXPECT_EQ(tt::full(empty, 2, 1.0f).numel(), 0);
  Tensor neg;
  const int64_t bad[] = {-2};
  // A negative dimension logs an error (its text is not checked here) and leaves the result
  // undefined.
  errorsOf([&] { neg = tt::full(bad, 1, 1.0f); });
  EXPECT_FALSE(neg.defined());
}

TEST(Creation, Arange) {
  struct Case {
    int start, end, step;
    std::vector<double> values;
  };
  // Values run start, start+step and onward, stopping before end: {0, 10, 3} gives ceil(10/3) = 4
  // values, and a step pointing away from end gives none. In the near-limit case a fourth value,
  // 2147483660, would exceed both end and INT32_MAX, so the count needs arithmetic wider than
  // int32.
  const Case cases[] = {
      {0, 10, 3, {0, 3, 6, 9}},
      {2, 2, 1, {}},
      {0, 5, 1, {0, 1, 2, 3, 4}},
      {5, 0, -1, {5, 4, 3, 2, 1}},
      {5, 0, -2, {5, 3, 1}},
      {3, 0, 1, {}},
      {0, 3, -1, {}},
      {-3, 3, 4, {-3, 1}},
      {2147483600, 2147483647, 20, {2147483600, 2147483620, 2147483640}},
      {-2147483647 - 1, -2147483647, 1, {-2147483648.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " " + std::to_string(c.end) + " " + std::to_string(c.step));
    Tensor t = tt::arange(c.start, c.end, c.step);
    EXPECT_EQ(t.dtype(), I64);
    EXPECT_EQ(t.shape(), (std::vector<int64_t>{static_cast<int64_t>(c.values.size())}));
    EXPECT_EQ(valuesOf(t), c.values);
  }
  // A range wider than 2^31 has its full count.
  EXPECT_EQ(tt::arange(-2000000000, 2000000000, 1000000000).shape(), (std::vector<int64_t>{4}));
  Tensor z;
  // A zero step logs an error and returns an undefined tensor.
  EXPECT_EQ(errorsOf([&] { z = tt::arange(0, 5, 0); }), std::vector<std::string>{"arange: step must not be 0"});
  EXPECT_FALSE(z.defined());
}

TEST(Creation, Rand) {
  // 4096 float32 samples must lie in [0, 1] with a mean within 0.05 of 0.5.
  const int64_t shape[] = {64, 64};
  Tensor a = tt::rand(shape, 2), b = tt::rand(shape, 2);
  EXPECT_EQ(a.dtype(), F32);
  const auto av = valuesOf(a), bv = valuesOf(b);
  double sum = 0;
  for (double v : av) {
    EXPECT_GE(v, 0.0);
    EXPECT_LE(v, 1.0);
    sum += v;
  }
  EXPECT_NEAR(sum / av.size(), 0.5, 0.05);
  EXPECT_NE(av, bv);  // independently seeded
}

TEST(Creation, Concatenate) {
  Tensor a = tensorOf(I32, {2, 3}, {0, 1, 2, 3, 4, 5});
  Tensor rows[] = {a, tensorOf(I32, {4, 3}, {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17})};
  // Along dim 0 the row counts add, 2 + 4 = 6; along dim 1 each output row is a's row followed by
  // the other tensor's row.
  Tensor r = tt::concatenate(rows, 2, 0);
  EXPECT_EQ(r.shape(), (std::vector<int64_t>{6, 3}));
  EXPECT_EQ(valuesOf(r), (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}));
  Tensor cols[] = {a, tensorOf(I32, {2, 1}, {-1, -2})};
  EXPECT_EQ(valuesOf(tt::concatenate(cols, 2, 1)), (std::vector<double>{0, 1, 2, -1, 3, 4, 5, -2}));
  // The second tensor's row is broadcast into both rows of its slice.
  Tensor bc[] = {a, tensorOf(I32, {1, 3}, {7, 8, 9})};
  // The {1, 3} tensor takes its width of 3 from its own dim 1, so the result is 2x6.
  Tensor w = tt::concatenate(bc, 2, 1);
  EXPECT_EQ(w.shape(), (std::vector<int64_t>{2, 6}));
  EXPECT_EQ(valuesOf(w), (std::vector<double>{0, 1, 2, 7, 8, 9, 3, 4, 5, 7, 8, 9}));
  // A strided input.
  Tensor tr[] = {a.transpose(0, 1), a.transpose(0, 1)};
  // The transpose is 3x2, {{0, 3}, {1, 4}, {2, 5}}, and each output row repeats its row twice.
  EXPECT_EQ(valuesOf(tt::concatenate(tr, 2, 1)), (std::vector<double>{0, 3, 0, 3, 1, 4, 1, 4, 2, 5, 2, 5}));

  // A tensor copy_ refuses leaves its slice zero-filled.
  Tensor mixed[] = {a, tensorOf(F32, {2, 1}, {1, 1})};
  Tensor m;
  // Exactly one error is logged and the float32 column reads 0, while a's values still land in
  // place.
  auto errors = errorsOf([&] { m = tt::concatenate(mixed, 2, 1); });
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(valuesOf(m), (std::vector<double>{0, 1, 2, 0, 3, 4, 5, 0}));
  // Bad dims and counts.
  Tensor out;
  // dim is checked against the first tensor's ndim, then each tensor's ndim, and the message names
  // the offending tensor's index.
  EXPECT_EQ(errorsOf([&] { out = tt::concatenate(rows, 2, 2); }),
            std::vector<std::string>{"concatenate: dim (2) is out of range (ndim: 2)"});
  EXPECT_FALSE(out.defined());
  Tensor shortOne[] = {a, tensorOf(I32, {3}, {1, 2, 3})};
  EXPECT_EQ(errorsOf([&] { out = tt::concatenate(shortOne, 2, 1); }),
            std::vector<std::string>{"concatenate: dim (1) is out of range for tensor 1 (ndim: 1)"});
  EXPECT_EQ(errorsOf([&] { out = tt::concatenate(rows, 0, 0); }),
            std::vector<std::string>{"concatenate: no tensors given"});
}

TEST(Creation, Stack) {
  Tensor t[] = {tensorOf(F64, {2}, {1, 2}), tensorOf(F64, {2}, {3, 4}), tensorOf(F64, {2}, {5, 6})};
  // stack adds a new dimension at position dim: along 0 each input becomes a row, and along 1
  // element j of input i lands at [j][i].
  Tensor s0 = tt::stack(t, 3, 0);
  EXPECT_EQ(s0.shape(), (std::vector<int64_t>{3, 2}));
  EXPECT_EQ(valuesOf(s0), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  Tensor s1 = tt::stack(t, 3, 1);
  EXPECT_EQ(s1.shape(), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(valuesOf(s1), (std::vector<double>{1, 3, 5, 2, 4, 6}));
}

TEST(Creation, Split) {
  Tensor x = tensorOf(F32, {5, 2}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  const int64_t sizes[] = {2, 3};
  auto parts = tt::split(x, sizes, 2, 0);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].shape(), (std::vector<int64_t>{2, 2}));
  EXPECT_EQ(parts[1].shape(), (std::vector<int64_t>{3, 2}));
  // The pieces are views of x, so zeroing parts[1] clears rows 2 to 4 of x.
  parts[1].fillWith(tt::zerosFill);
  EXPECT_EQ(valuesOf(x), (std::vector<double>{0, 1, 2, 3, 0, 0, 0, 0, 0, 0}));

  // A different sum: the message, and the pieces that fit.
  const int64_t fewer[] = {2, 2};
  std::vector<Tensor> p;
  // When the sizes sum short of the dimension, the error is logged but pieces covering the first 4
  // rows are still returned.
  EXPECT_EQ(errorsOf([&] { p = tt::split(x, fewer, 2, 0); }),
            std::vector<std::string>{"Sum of split_size (4) does not equal to tensor's size (5)."});
  EXPECT_EQ(p.size(), 2u);
  EXPECT_TRUE(p[1].defined());
  const Tensor five = tensorOf(F32, {5}, {0, 1, 2, 3, 4});
  EXPECT_EQ(errorsOf([&] { p = tt::split(five, fewer, 2, 0); }),
            std::vector<std::string>{"Sum of split_size (4) does not equal to tensor's size (5)."});
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(valuesOf(p[0]), (std::vector<double>{0, 1}));
  EXPECT_EQ(valuesOf(p[1]), (std::vector<double>{2, 3}));
  const int64_t more[] = {3, 3};
  // With a sum of 6, the second slice [3, 6) fails, so a second error is logged and p[1] is
  // undefined while p[0] stays defined.
  auto errors = errorsOf([&] { p = tt::split(x, more, 2, 0); });
  EXPECT_EQ(errors, (std::vector<std::string>{"Sum of split_size (6) does not equal to tensor's size (5).",
                                              "index: slice [3, 6) is out of range for dimension 0 of size 5"}));
  ASSERT_EQ(p.size(), 2u);
  EXPECT_TRUE(p[0].defined());
  EXPECT_FALSE(p[1].defined());
  // Dim out of range: the message and nothing else.
  EXPECT_EQ(errorsOf([&] { p = tt::split(x, sizes, 2, 2); }),
            std::vector<std::string>{"Dim (2)is too big. Ndim is 2."});
  EXPECT_TRUE(p.empty());
  // A negative size is rejected before any piece is made, even though 6 + -1 matches the
  // dimension's size of 5.
  const int64_t negative[] = {6, -1};
  EXPECT_EQ(errorsOf([&] { p = tt::split(x, negative, 2, 0); }),
            std::vector<std::string>{"split: size (-1) of piece 1 is invalid"});
  EXPECT_TRUE(p.empty());
}

}  // namespace
