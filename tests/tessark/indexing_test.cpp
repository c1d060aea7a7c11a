/*
 * Tests Tensor indexing and its relatives: views from integer, slice and position entries, boolean
 * masks, index_put_, index_select, tile, nonzero and where. Each test builds small tensors with
 * tensorOf and vec and reads them back with valuesOf in logical row-major order. Refused calls are
 * run inside errorsOf, which collects the logged messages so the test can compare them word for
 * word. A refused call returns an undefined tensor, and a refused index_put_ leaves its target
 * unchanged. Views are checked against their base through the shared storage() and byte offsets
 * from data().
 */
#include "tessark/indexing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/log_capture.h"
#include "support/tessark_values.h"
#include "tessark_test_util.h"

namespace tt = norvalis::tessark;
using norvalis::testing::errorsOf;
using tessark_test::kAllTypes;
using tessark_values::tensorOf;
using tessark_values::valuesOf;
using tessark_values::vec;
using tt::ScalarType;
using tt::Tensor;
using tt::TensorIndex;

namespace {

constexpr ScalarType I32 = ScalarType::int32, I64 = ScalarType::int64, F32 = ScalarType::float32,
                     F64 = ScalarType::float64, B = ScalarType::bool_;

// Values 0, 1, ..., n-1, so each element's value is its row-major position in a contiguous tensor.
std::vector<double> iota(int n) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(i);
  return v;
}

// A default entry is Whole: start 0, stop -1, no tensor (see TensorIndexEntries).
TensorIndex whole() { return TensorIndex(); }
// A stop of -1 means up to the end of the dimension, as in the "slice to end" case.
TensorIndex slice(int64_t a, int64_t b) { return TensorIndex::slice(a, b); }

Tensor idx(const Tensor& t, std::vector<TensorIndex> e) { return t.index(e.data(), e.size()); }

// A char pointer, so subtracting two of them gives a distance in bytes.
char* at(const Tensor& t) { return static_cast<char*>(t.data()); }

TEST(Indexing, Views) {
  struct Case {
    const char* name;
    std::vector<int64_t> shape;
    std::vector<TensorIndex> entries;
    std::vector<int64_t> viewShape;
    std::vector<double> values;
  };
  // Every case uses iota(15), which covers the largest shape here, (5, 3). A 0-d position drops
  // the dimension, while a 1-element position tensor keeps it with size 1. The float position 1.9
  // selects row 1 (values 3, 4, 5), so it is truncated. In "extra entries ignored", a[1][2] =
  // 1*3+2 = 5 and the third entry is never read.
  const Case cases[] = {
      {"integer", {3, 4}, {TensorIndex(1)}, {4}, {4, 5, 6, 7}},
      {"slice to end", {5, 2}, {slice(1, -1)}, {4, 2}, {2, 3, 4, 5, 6, 7, 8, 9}},
      {"slice", {5, 2}, {slice(1, 3)}, {2, 2}, {2, 3, 4, 5}},
      {"empty slice at end", {5, 2}, {slice(5, 5)}, {0, 2}, {}},
      {"0-d position", {5, 3}, {TensorIndex(tensorOf(I64, {}, {2}))}, {3}, {6, 7, 8}},
      {"1-d position", {5, 3}, {TensorIndex(tensorOf(I64, {1}, {2}))}, {1, 3}, {6, 7, 8}},
      {"float position", {5, 3}, {TensorIndex(tensorOf(F32, {1}, {1.9}))}, {1, 3}, {3, 4, 5}},
      {"extra entries ignored", {2, 3}, {TensorIndex(1), TensorIndex(2), TensorIndex(7)}, {}, {5}},
      {"inner column", {2, 3}, {whole(), TensorIndex(1)}, {2}, {1, 4}},
      {"none", {2, 2}, {}, {2, 2}, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tensor base = tensorOf(F32, c.shape, iota(15));
    Tensor v = idx(base, c.entries);
    ASSERT_TRUE(v.defined());
    EXPECT_EQ(v.shape(), c.viewShape);
    // Same storage shows every result is a view into base, not a copy.
    EXPECT_EQ(v.storage(), base.storage());
    EXPECT_EQ(valuesOf(v), c.values);
  }
  // Views keep the base's strides and start at the selected element.
  Tensor a = tensorOf(F32, {3, 4}, iota(12));
  Tensor row = idx(a, {TensorIndex(1)});
  // Strides are in bytes: one float32 element is 4.
  EXPECT_EQ(row.strides(), (std::vector<int64_t>{4}));
  // Row 1 of a (3, 4) float32 tensor starts 1 * 4 elements * 4 bytes = 16 bytes in.
  EXPECT_EQ(at(row) - at(a), 16);
  Tensor b = tensorOf(F32, {5, 3}, iota(15));
  // The kept dimension of size 1 has the base's row stride, 3 elements * 4 bytes = 12.
  EXPECT_EQ(idx(b, {TensorIndex(tensorOf(I64, {1}, {2}))}).strides(), (std::vector<int64_t>{12, 4}));
  EXPECT_EQ(b.select(1, 0).strides(), (std::vector<int64_t>{12}));
  // select(1, 2) takes column 2 of the (5, 3) base: positions 2, 5, 8, 11, 14.
  EXPECT_EQ(valuesOf(b.select(1, 2)), (std::vector<double>{2, 5, 8, 11, 14}));
}

// Positions and slices along flipped dimensions address logical positions, inside the block.
TEST(Indexing, FlippedDimensions) {
  Tensor base = tensorOf(I32, {4, 3}, iota(12));
  Tensor f = base.flip(std::vector<int64_t>{0, 1}.data(), 2);  // logical f[i][j] = base[3-i][2-j]
  // f[0] is base row 3 reversed: 11, 10, 9.
  EXPECT_EQ(valuesOf(idx(f, {TensorIndex(0)})), (std::vector<double>{11, 10, 9}));
  // f[3][0] = base[0][2] = 2.
  EXPECT_EQ(valuesOf(idx(f, {TensorIndex(3), TensorIndex(0)})), (std::vector<double>{2}));
  // Rows 1 to 2 of f are base rows 2 and 1, and columns 0 to 1 are base columns 2 and 1. This
  // gives base[2][2], base[2][1], base[1][2], base[1][1] = 8, 7, 5, 4.
  EXPECT_EQ(valuesOf(idx(f, {slice(1, 3), slice(0, 2)})), (std::vector<double>{8, 7, 5, 4}));
  // Column 2 of f is base column 0 read bottom up: 9, 6, 3, 0.
  EXPECT_EQ(valuesOf(f.select(1, 2)), (std::vector<double>{9, 6, 3, 0}));
  Tensor put = base.clone();
  // Only dimension 0 is flipped, so pf[0] is the last row of put in its own column order, and
  // writes through pf land in put.
  Tensor pf = put.flip(std::vector<int64_t>{0}.data(), 1);
  std::vector<TensorIndex> e = {TensorIndex(0)};
  pf.index_put_(e.data(), e.size(), vec(I32, {-1, -2, -3}));
  EXPECT_EQ(valuesOf(put), (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 8, -1, -2, -3}));
}

TEST(Indexing, BadPositionsAreRefused) {
  Tensor a = tensorOf(F32, {3, 4}, iota(12));
  struct Case {
    std::vector<TensorIndex> entries;
    std::string message;
  };
  // A slice passes only with 0 <= start <= stop <= size, or with stop -1 for the end. [4, -1)
  // still fails because its start 4 exceeds size 3. A 0-d tensor position is checked like an
  // integer.
  const Case cases[] = {
      {{TensorIndex(3)}, "index: position 3 is out of range for dimension 0 of size 3"},
      {{TensorIndex(-1)}, "index: position -1 is out of range for dimension 0 of size 3"},
      {{whole(), TensorIndex(4)}, "index: position 4 is out of range for dimension 1 of size 4"},
      {{slice(2, 1)}, "index: slice [2, 1) is out of range for dimension 0 of size 3"},
      {{slice(1, 4)}, "index: slice [1, 4) is out of range for dimension 0 of size 3"},
      {{slice(-1, 2)}, "index: slice [-1, 2) is out of range for dimension 0 of size 3"},
      {{slice(4, -1)}, "index: slice [4, -1) is out of range for dimension 0 of size 3"},
      {{TensorIndex(tensorOf(I64, {}, {5}))}, "index: position 5 is out of range for dimension 0 of size 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Tensor v;
    // Exactly one message is expected, and the failed view comes back undefined.
    EXPECT_EQ(errorsOf([&] { v = idx(a, c.entries); }), std::vector<std::string>{c.message});
    EXPECT_FALSE(v.defined());
    // index_put_ writes nothing.
    Tensor target = a.clone();
    auto entries = c.entries;
    // The messages are not checked here; the values below show that nothing was written.
    errorsOf([&] { target.index_put_(entries.data(), entries.size(), tensorOf(F32, {}, {99})); });
    EXPECT_EQ(valuesOf(target), valuesOf(a));
  }
  Tensor v;
  EXPECT_EQ(errorsOf([&] { v = a.select(2, 0); }), std::vector<std::string>{"select: dim (2) is out of range (ndim: 2)"});
  EXPECT_FALSE(v.defined());
  // An int32 position is read as 0 (only float32, bool and int64 are read).
  EXPECT_EQ(errorsOf([&] { v = idx(a, {TensorIndex(tensorOf(I32, {}, {2}))}); }),
            std::vector<std::string>{"Not yet implemented."});
  // Position 0 selects row 0, so the call still yields a view even though an error was logged.
  EXPECT_EQ(valuesOf(v), (std::vector<double>{0, 1, 2, 3}));
  // An empty position tensor: the entry's message, then the read's, then position 0.
  auto errors = errorsOf([&] { v = idx(a, {TensorIndex(tensorOf(I64, {0}, {}))}); });
  // Only the first message is checked.
  EXPECT_EQ(errors.front(), "Slicing with a tensor, which has other than 1 element, is only supported for bool tensor.");
  EXPECT_EQ(valuesOf(v), (std::vector<double>{0, 1, 2, 3}));
  // The view constructor given more entries than dimensions reads only ndim of them.
  std::vector<TensorIndex> three = {TensorIndex(1), TensorIndex(2), TensorIndex(9)};
  // Unlike index(), which ignores extra entries silently, the constructor logs the mismatch and
  // still builds a[1][2] = 1*4+2 = 6.
  errors = errorsOf([&] { v = Tensor(a, three.data(), 3); });
  EXPECT_EQ(errors, std::vector<std::string>{"Shape mismatch: the tensor has 2 dimensions, the index has 3 entries"});
  EXPECT_EQ(valuesOf(v), (std::vector<double>{6}));
}

TEST(Indexing, MaskIndex) {
  // The mask keeps elements where it is true, in row-major order, giving a 1-D result of the true
  // count. Here that is a[0][0] = 1 and a[1][1] = 4, and the element type is preserved.
  for (ScalarType t : kAllTypes) {
    SCOPED_TRACE(tt::scalarTypeName(t));
    Tensor a = tensorOf(t, {2, 2}, {1, 2, 3, 4});
    Tensor m = tensorOf(B, {2, 2}, {1, 0, 0, 1});
    Tensor r = idx(a, {TensorIndex(m)});
    EXPECT_EQ(r.dtype(), t);
    EXPECT_EQ(r.shape(), (std::vector<int64_t>{2}));
    EXPECT_EQ(valuesOf(r), valuesOf(tensorOf(t, {2}, {1, 4})));
  }
  Tensor a = tensorOf(F32, {2, 3}, iota(6));
  // A transposed tensor with a transposed mask: logical order of both.
  Tensor at = a.transpose(0, 1);
  Tensor mt = tensorOf(B, {2, 3}, {0, 1, 1, 1, 0, 0}).transpose(0, 1);
  // at is [[0,3],[1,4],[2,5]] and mt is [[0,1],[1,0],[1,0]]. Walking both in logical order picks
  // at[0][1], at[1][0] and at[2][0], which are 3, 1, 2.
  EXPECT_EQ(valuesOf(idx(at, {TensorIndex(mt)})), (std::vector<double>{3, 1, 2}));
  // An all-false mask gives an empty 1-D result of shape (0), which is still defined.
  EXPECT_EQ(idx(a, {TensorIndex(tensorOf(B, {2, 3}, std::vector<double>(6, 0)))}).shape(),
            (std::vector<int64_t>{0}));

  Tensor v;
  // A bool tensor must be the only entry, even when the other entry is Whole.
  auto errors = errorsOf([&] { v = idx(a, {TensorIndex(tensorOf(B, {2, 3}, iota(6))), whole()}); });
  EXPECT_EQ(errors,
            std::vector<std::string>{"index: For indexing by bool tensor, the size of indices must be 1. But the size is 2"});
  EXPECT_FALSE(v.defined());
  // A (3, 2) mask is refused on a (2, 3) tensor, although both have 6 elements.
  errors = errorsOf([&] { v = idx(a, {TensorIndex(tensorOf(B, {3, 2}, iota(6)))}); });
  EXPECT_EQ(errors, std::vector<std::string>{"index: For indexing by bool tensor, the shape of bool tensor must match "
                                             "this tensor which is indexed."});
  EXPECT_FALSE(v.defined());
}

TEST(Indexing, IndexPut) {
  // The mask selects flat positions 0, 2 and 5, so the value must broadcast to shape [3].
  Tensor m = tensorOf(B, {2, 3}, {1, 0, 1, 0, 0, 1});
  std::vector<TensorIndex> e = {TensorIndex(m)};
  // Mask with a 0-d value, a value of the count, and a value of another type (converted).
  Tensor a = tensorOf(F64, {2, 3}, iota(6));
  a.index_put_(e.data(), e.size(), tensorOf(F64, {}, {-1}));
  EXPECT_EQ(valuesOf(a), (std::vector<double>{-1, 1, -1, 3, 4, -1}));
  a.index_put_(e.data(), e.size(), vec(F64, {7, 8, 9}));
  EXPECT_EQ(valuesOf(a), (std::vector<double>{7, 1, 8, 3, 4, 9}));
  // A (1, 3) float32 value broadcasts to [3] and is converted to float64 on write.
  a.index_put_(e.data(), e.size(), tensorOf(F32, {1, 3}, {0.5, 1.5, 2.5}));
  EXPECT_EQ(valuesOf(a), (std::vector<double>{0.5, 1, 1.5, 3, 4, 2.5}));
  // A 1-element int32 value broadcasts to all three positions.
  a.index_put_(e.data(), e.size(), vec(I32, {-5}));
  EXPECT_EQ(valuesOf(a), (std::vector<double>{-5, 1, -5, 3, 4, -5}));

  // Refusals leave the tensor unchanged.
  const auto before = valuesOf(a);
  // Length 2 and shape (3, 3) cannot broadcast to [3].
  auto errors = errorsOf([&] { a.index_put_(e.data(), e.size(), vec(F64, {1, 2})); });
  EXPECT_EQ(errors,
            std::vector<std::string>{"index_put_: rhs tensor must be broadcastable to shape [3]. But it is not."});
  errors = errorsOf([&] { a.index_put_(e.data(), e.size(), tensorOf(F64, {3, 3}, iota(9))); });
  EXPECT_EQ(errors,
            std::vector<std::string>{"index_put_: rhs tensor must be broadcastable to shape [3]. But it is not."});
  std::vector<TensorIndex> two = {TensorIndex(m), whole()};
  // index_put_ spells "bool Tensor" with a capital T here, unlike index().
  errors = errorsOf([&] { a.index_put_(two.data(), two.size(), vec(F64, {1})); });
  EXPECT_EQ(errors, std::vector<std::string>{
                        "index_put_: For indexing by bool Tensor, the size of indices must be 1. But the size is 2"});
  std::vector<TensorIndex> other = {TensorIndex(tensorOf(B, {3, 2}, iota(6)))};
  errors = errorsOf([&] { a.index_put_(other.data(), other.size(), vec(F64, {1})); });
  EXPECT_EQ(errors, std::vector<std::string>{"index_put_: For indexing by bool tensor, the shape of bool tensor must "
                                             "match this tensor which is indexed."});
  // None of the four refusals wrote anything.
  EXPECT_EQ(valuesOf(a), before);

  // View path: value broadcast into a slice; another type is refused by copy_.
  Tensor b = tensorOf(I32, {3, 4}, iota(12));
  // Rows 1 to 2 and columns 2 to end of the (3, 4) tensor form a 2x2 block at flat positions 6, 7,
  // 10, 11. The value {-1, -2} is broadcast over both rows.
  std::vector<TensorIndex> rows = {slice(1, 3), slice(2, -1)};
  b.index_put_(rows.data(), rows.size(), vec(I32, {-1, -2}));
  EXPECT_EQ(valuesOf(b), (std::vector<double>{0, 1, 2, 3, 4, 5, -1, -2, 8, 9, -1, -2}));
  errors = errorsOf([&] { b.index_put_(rows.data(), rows.size(), vec(F32, {0, 0})); });
  // One message from copy_, and the block keeps its earlier values.
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(valuesOf(b), (std::vector<double>{0, 1, 2, 3, 4, 5, -1, -2, 8, 9, -1, -2}));
}

TEST(Indexing, IndexSelect) {
  Tensor a = tensorOf(I32, {4, 5}, iota(20));
  // Rows 2, 3, 0 are copied in the order given, so the output's first dimension is the index
  // length.
  Tensor r = a.index_select(0, vec(I64, {2, 3, 0}));
  EXPECT_EQ(r.shape(), (std::vector<int64_t>{3, 5}));
  EXPECT_EQ(valuesOf(r), (std::vector<double>{10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0, 1, 2, 3, 4}));
  // A repeated position copies the same row twice.
  EXPECT_EQ(valuesOf(a.index_select(0, vec(I64, {1, 1}))), (std::vector<double>{5, 6, 7, 8, 9, 5, 6, 7, 8, 9}));
  // Positions of any type: floats truncate, bool is 0 or 1; along an inner dimension.
  EXPECT_EQ(valuesOf(a.index_select(1, vec(F32, {4.9, 0.2}))), (std::vector<double>{4, 0, 9, 5, 14, 10, 19, 15}));
  EXPECT_EQ(valuesOf(a.index_select(1, vec(B, {1}))), (std::vector<double>{1, 6, 11, 16}));
  EXPECT_EQ(valuesOf(a.index_select(1, vec(ScalarType::uint8, {3, 4}))),
            (std::vector<double>{3, 4, 8, 9, 13, 14, 18, 19}));
  // An empty index gives size 0 along dim and keeps the other sizes.
  EXPECT_EQ(a.index_select(0, vec(I64, {})).shape(), (std::vector<int64_t>{0, 5}));

  struct Bad {
    int64_t dim;
    Tensor index;
    std::string message;
  };
  // A NaN float position reaches the range check as the minimum int64 shown in the message. A
  // negative dim is refused, not counted from the end. The index tensor must be 1-D.
  const Bad bad[] = {
      {0, vec(I64, {1, 4}), "index_select: position 4 is out of range for dimension 0 of size 4"},
      {1, vec(I64, {-1}), "index_select: position -1 is out of range for dimension 1 of size 5"},
      {0, vec(F32, {std::numeric_limits<double>::quiet_NaN()}),
       "index_select: position -9223372036854775808 is out of range for dimension 0 of size 4"},
      {2, vec(I64, {0}), "index_select: dim (2) is out of range (ndim: 2)"},
      {-1, vec(I64, {0}), "index_select: dim (-1) is out of range (ndim: 2)"},
      {0, tensorOf(I64, {1, 1}, {0}), "Index is in unexpected form, ndim is 2."},
      {0, tensorOf(I64, {}, {0}), "Index is in unexpected form, ndim is 0."},
  };
  for (const Bad& c : bad) {
    Tensor out;
    EXPECT_EQ(errorsOf([&] { out = a.index_select(c.dim, c.index); }), std::vector<std::string>{c.message});
    EXPECT_FALSE(out.defined());
  }
}

TEST(Indexing, Tile) {
  Tensor a = tensorOf(I32, {2}, {1, 2});
  const int64_t r22[] = {2, 2};
  // Each repeat multiplies its dimension: (2) becomes (1, 2) then (2, 4).
  Tensor t = a.tile(r22, 2);
  EXPECT_EQ(t.shape(), (std::vector<int64_t>{2, 4}));
  EXPECT_EQ(valuesOf(t), (std::vector<double>{1, 2, 1, 2, 1, 2, 1, 2}));
  const int64_t r11[] = {1, 1};
  // All repeats of 1 return a tensor on the same storage.
  EXPECT_EQ(a.tile(r11, 2).storage(), a.storage());
  Tensor b = tensorOf(F32, {2, 3}, iota(6)).transpose(0, 1);  // (3, 2), strided
  const int64_t r2[] = {2};
  // With fewer repeats than dimensions, the repeat applies to the last dimension. Each row [x, y]
  // of the (3, 2) transpose becomes [x, y, x, y].
  EXPECT_EQ(valuesOf(b.tile(r2, 1)), (std::vector<double>{0, 3, 0, 3, 1, 4, 1, 4, 2, 5, 2, 5}));
  const int64_t r312[] = {3, 1, 2};
  // With more repeats than dimensions, leading dimensions are added: (1, 2) is treated as (1, 1,
  // 2) and becomes (3, 1, 4).
  Tensor c = tensorOf(B, {1, 2}, {1, 0}).tile(r312, 3);
  EXPECT_EQ(c.shape(), (std::vector<int64_t>{3, 1, 4}));
  EXPECT_EQ(valuesOf(c), (std::vector<double>{1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0}));
  const int64_t r02[] = {0, 2};
  // A repeat of 0 gives size 0 in that dimension.
  EXPECT_EQ(a.tile(r02, 2).shape(), (std::vector<int64_t>{0, 4}));
  const int64_t r3[] = {2, 3};
  EXPECT_EQ(tensorOf(F32, {2, 3}, iota(6)).tile(r2, 1).shape(), (std::vector<int64_t>{2, 6}));
  // A 0-d tensor tiled by {2, 3} gives shape (2, 3).
  EXPECT_EQ(tensorOf(F32, {}, {7}).tile(r3, 2).shape(), (std::vector<int64_t>{2, 3}));

  Tensor out;
  const int64_t neg[] = {2, -1};
  EXPECT_EQ(errorsOf([&] { out = a.tile(neg, 2); }),
            std::vector<std::string>{"tile: repeat (-1) for dimension 1 is negative"});
  EXPECT_FALSE(out.defined());
}

TEST(Indexing, Nonzero) {
  Tensor a = tensorOf(I32, {2, 3}, {0, 1, 0, 0, 0, 2});
  // One int64 row per nonzero element holding its coordinates in row-major order: (0, 1) and (1,
  // 2).
  Tensor n = a.nonzero();
  EXPECT_EQ(n.dtype(), I64);
  EXPECT_EQ(n.shape(), (std::vector<int64_t>{2, 2}));
  EXPECT_EQ(valuesOf(n), (std::vector<double>{0, 1, 1, 2}));
  // A 0-d tensor has no coordinates, so a nonzero value gives shape (1, 0) and a zero gives (0,
  // 0).
  EXPECT_EQ(tensorOf(I32, {}, {5}).nonzero().shape(), (std::vector<int64_t>{1, 0}));
  EXPECT_EQ(tensorOf(I32, {}, {0}).nonzero().shape(), (std::vector<int64_t>{0, 0}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN counts as nonzero, while -0.0 and 0.0 do not, leaving one row.
  EXPECT_EQ(vec(F32, {nan, -0.0, 0.0}).nonzero().shape(), (std::vector<int64_t>{1, 1}));
  // Every type, through a transposed view: positions in logical order.
  for (ScalarType t : kAllTypes) {
    Tensor x = tensorOf(t, {2, 3}, {0, 1, 0, 1, 0, 1}).transpose(0, 1);  // (3, 2)
    // The transpose is [[0,1],[1,0],[0,1]], so its nonzero coordinates are (0,1), (1,0), (2,1).
    EXPECT_EQ(valuesOf(x.nonzero()), (std::vector<double>{0, 1, 1, 0, 2, 1})) << tt::scalarTypeName(t);
  }
  // The kernel table is indexed by the ScalarType value.
  EXPECT_TRUE(tt::nonzeroKernels[static_cast<int>(F64)] != nullptr);
}

TEST(Indexing, Where) {
  Tensor cond = tensorOf(B, {2, 1}, {1, 0});
  Tensor x = tensorOf(I32, {1, 3}, {1, 2, 3});
  Tensor y = tensorOf(F32, {}, {0.5});
  // The result takes this where cond is true and other elsewhere. Shapes (1, 3), (2, 1) and ()
  // broadcast to (2, 3), and int32 with float32 gives float32.
  Tensor r = x.where(cond, y);
  EXPECT_EQ(r.dtype(), F32);
  EXPECT_EQ(r.shape(), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(valuesOf(r), (std::vector<double>{1, 2, 3, 0.5, 0.5, 0.5}));
  // Result type: bool yields, otherwise the higher type, this tensor on a tie.
  EXPECT_EQ(vec(B, {1}).where(vec(B, {1}), vec(ScalarType::int8, {2})).dtype(), ScalarType::int8);
  EXPECT_EQ(vec(F64, {1}).where(vec(B, {1}), vec(B, {0})).dtype(), F64);
  EXPECT_EQ(vec(F64, {1}).where(vec(B, {1}), vec(F32, {0})).dtype(), F64);
  for (ScalarType t : kAllTypes) {
    Tensor a = tensorOf(t, {3}, {1, 0, 1}), b = tensorOf(t, {3}, {0, 1, 0});
    Tensor c = tensorOf(B, {3}, {1, 1, 0}).flip(std::vector<int64_t>{0}.data(), 1);  // {0, 1, 1}
    // c reads {0, 1, 1} after the flip, so the result is b[0], a[1], a[2] = 0, 0, 1.
    EXPECT_EQ(valuesOf(a.where(c, b)), (std::vector<double>{0, 0, 1})) << tt::scalarTypeName(t);
  }

  Tensor out;
  EXPECT_EQ(errorsOf([&] { out = x.where(tensorOf(I32, {2, 1}, {1, 0}), y); }),
            std::vector<std::string>{"where: `cond` is not boolean."});
  EXPECT_FALSE(out.defined());
  // A (2, 2) cond cannot broadcast with x's (1, 3).
  EXPECT_EQ(errorsOf([&] { out = x.where(tensorOf(B, {2, 2}, {1, 0, 1, 0}), y); }),
            std::vector<std::string>{"where: `cond`, `this` and `other` cannot be broadcasted together."});
  EXPECT_FALSE(out.defined());
}

TEST(Indexing, TensorIndexEntries) {
  TensorIndex w;
  EXPECT_EQ(w.mType, tt::TensorIndexType::Whole);
  EXPECT_EQ(w.mStart, 0);
  EXPECT_EQ(w.mStop, -1);
  EXPECT_FALSE(w.mTensor.defined());
  TensorIndex i(int64_t{4});
  EXPECT_EQ(i.mType, tt::TensorIndexType::Integer);
  EXPECT_EQ(i.mInteger, 4);
  // The check runs when the entry is built, before any indexing: a non-bool tensor needs exactly
  // one element.
  auto errors = errorsOf([] { TensorIndex t(vec(F32, {1, 2})); });
  EXPECT_EQ(errors, std::vector<std::string>{
                        "Slicing with a tensor, which has other than 1 element, is only supported for bool tensor."});
  EXPECT_TRUE(errorsOf([] { TensorIndex t(vec(B, {1, 0})); }).empty());
}

// The undefined tensor (shape (0), no strides) goes through every operation safely.
TEST(Indexing, UndefinedTensor) {
  Tensor u;
  // The messages are collected and ignored; only the undefined results are checked.
  errorsOf([&] {
    std::vector<TensorIndex> one = {TensorIndex(0)};
    EXPECT_FALSE(u.index(one.data(), one.size()).defined());
    EXPECT_FALSE(u.select(0, 0).defined());
    EXPECT_FALSE(Tensor(u, one.data(), 1).defined());
    // index_put_ on an undefined tensor returns nothing to check, and u stays undefined below.
    u.index_put_(one.data(), one.size(), vec(F32, {1}));
    std::vector<TensorIndex> mask = {TensorIndex(tensorOf(B, {0}, {}))};
    EXPECT_FALSE(u.index(mask.data(), mask.size()).defined());
    u.index_put_(mask.data(), mask.size(), vec(F32, {1}));
    EXPECT_FALSE(u.index_select(0, vec(I64, {0})).defined());
    const int64_t r[] = {2};
    EXPECT_FALSE(u.tile(r, 1).defined());
    EXPECT_FALSE(u.nonzero().defined());
    EXPECT_FALSE(u.where(vec(B, {1}), vec(F32, {1})).defined());
  });
  EXPECT_FALSE(u.defined());
}

}  // namespace
