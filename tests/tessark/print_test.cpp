/*
 * Checks the exact text that toString produces for tensors of each element type, rank and layout,
 * in plain and verbose form. Each table case pairs a tensor, built by the local helpers or by
 * transpose, flip and expand, with its expected string. In verbose form the text is prefixed by
 * the shape, the byte strides and the dtype. A second test builds a strided view with a byte
 * offset directly through TensorInternals.
 */
#include <gtest/gtest.h>

#include <limits>

#include "tessark_test_util.h"

using namespace norvalis::tessark;
using namespace tessark_test;

namespace {

// Writes values.size() * sizeof(T) raw bytes, so T must match the dtype's width and the list must
// not exceed numel.
template <typename T>
Tensor filled(std::vector<int64_t> shape, ScalarType t, std::vector<T> values) {
  Tensor x = make(std::move(shape), t);
  std::memcpy(x.data(), values.data(), values.size() * sizeof(T));
  return x;
}

// Fills the values 1..numel in row-major order, so the printed positions are easy to follow; shape
// {2, 3} holds 1 to 6.
Tensor iota32(std::vector<int64_t> shape) {
  Tensor x = make(std::move(shape), ScalarType::int32);
  for (int64_t i = 0; i < x.numel(); ++i) static_cast<int32_t*>(x.data())[i] = static_cast<int32_t>(i + 1);
  return x;
}

}  // namespace

TEST(Print, ExactText) {
  // flip and expand take a pointer and a count, and these arrays outlive the whole table.
  const int64_t flipDims[] = {1};
  const int64_t expandTo[] = {2, 3};
  struct Case {
    const char* name;
    Tensor t;
    bool verbose;
    std::string text;
  };
  // Strides in the expected text are in bytes: int32 {2, 3} gives (12, 4). Transposing swaps them,
  // flipping negates the last, and expanding puts 0 on the broadcast dim. Any nonzero bool byte,
  // such as 7, prints as true. The float64 case prints 16777217 as 16777216, the nearest float32
  // value. Floats show four decimals, so 0.00004 prints as 0.0000.
  const Case cases[] = {
      {"1-d", iota32({3}), false, "tensor([1, 2, 3])"},
      {"2-d", iota32({2, 3}), false, "tensor([[1, 2, 3],\n        [4, 5, 6]])"},
      {"3-d", iota32({2, 2, 2}), false,
       "tensor([[[1, 2],\n         [3, 4]],\n        [[5, 6],\n         [7, 8]]])"},
      {"size-1 dim", iota32({1, 2}), false, "tensor([[1, 2]])"},
      {"0-d float", Tensor(1.5, ScalarType::float32), false, "tensor(1.5000)"},
      {"bool", filled<uint8_t>({2}, ScalarType::bool_, {1, 0}), false, "tensor([true, false])"},
      {"bool stray byte", filled<uint8_t>({1}, ScalarType::bool_, {7}), false, "tensor([true])"},
      {"empty 2-d", make({2, 0}, ScalarType::int32), false, "tensor([])"},
      {"empty 3-d verbose", make({2, 0, 3}, ScalarType::int32), true,
       "shape (2, 0, 3), strides (0, 12, 4), TensorOptions(dtype=int32)\ntensor([])"},
      {"undefined", Tensor(), false, "tensor(undefined)"},
      {"undefined verbose", Tensor(), true, "shape (0), strides (), TensorOptions(dtype=undefined)\ntensor(undefined)"},
      {"verbose float32", filled<float>({2, 3}, ScalarType::float32, {1, 2, 3, 4, 5, 6}), true,
       "shape (2, 3), strides (12, 4), TensorOptions(dtype=float32)\n"
       "tensor([[1.0000, 2.0000, 3.0000],\n        [4.0000, 5.0000, 6.0000]])"},
      {"transposed", iota32({2, 3}).transpose(0, 1), true,
       "shape (3, 2), strides (4, 12), TensorOptions(dtype=int32)\n"
       "tensor([[1, 4],\n        [2, 5],\n        [3, 6]])"},
      {"flipped", iota32({2, 3}).flip(flipDims, 1), true,
       "shape (2, 3), strides (12, -4), TensorOptions(dtype=int32)\n"
       "tensor([[3, 2, 1],\n        [6, 5, 4]])"},
      {"expanded", iota32({1, 3}).expand(expandTo, 2), true,
       "shape (2, 3), strides (0, 4), TensorOptions(dtype=int32)\n"
       "tensor([[1, 2, 3],\n        [1, 2, 3]])"},
      {"integers", filled<uint8_t>({2}, ScalarType::uint8, {255, 0}), false, "tensor([255, 0])"},
      {"int8", filled<int8_t>({2}, ScalarType::int8, {-1, -128}), false, "tensor([-1, -128])"},
      {"int64", filled<int64_t>({1}, ScalarType::int64, {-5000000000}), false, "tensor([-5000000000])"},
      {"int16 limits", filled<int16_t>({2}, ScalarType::int16, {-32768, 32767}), false, "tensor([-32768, 32767])"},
      {"int32 limits", filled<int32_t>({2}, ScalarType::int32, {INT32_MIN, INT32_MAX}), false,
       "tensor([-2147483648, 2147483647])"},
      {"int64 limits", filled<int64_t>({2}, ScalarType::int64, {INT64_MIN, INT64_MAX}), false,
       "tensor([-9223372036854775808, 9223372036854775807])"},
      {"uint8 past the int8 maximum", filled<uint8_t>({2}, ScalarType::uint8, {128, 127}), false, "tensor([128, 127])"},
      {"int8 maximum", filled<int8_t>({1}, ScalarType::int8, {127}), false, "tensor([127])"},
      {"zeros of both signs", filled<float>({2}, ScalarType::float32, {-0.0f, 0.0f}), false, "tensor([-0.0000, 0.0000])"},
      {"small floats", filled<float>({2}, ScalarType::float32, {0.00004f, -0.5f}), false,
       "tensor([0.0000, -0.5000])"},
      {"float64 at float32 precision", filled<double>({1}, ScalarType::float64, {16777217.0}), false,
       "tensor([16777216.0000])"},
      {"large floats", filled<float>({2}, ScalarType::float32, {-3.4028234663852886e38f, 1e30f}), false,
       "tensor([-340282346638528859811704183484516925440.0000, "
       "1000000015047466219876688855040.0000])"},
      {"non-finite", filled<double>({3}, ScalarType::float64, {1e300, -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}), false,
       "tensor([inf, -inf, nan])"},
  };
  // The case name is streamed so that a failure shows which row differs.
  for (const Case& c : cases) EXPECT_EQ(c.t.toString(c.verbose), c.text) << c.name;
}

TEST(Print, SlicedViewWithOffset) {
  // Rows of the int32 {3, 4} base are 16 bytes wide.
  Tensor base = iota32({3, 4});
  // An offset of 20 bytes is 5 int32 elements, which lands on row 1, column 1 (value 6). Strides
  // 16 and 4 step one row and one column, so the view reads 6, 7 and then 10, 11.
  Tensor v = TensorInternals::strided(base, {2, 2}, {16, 4}, 20);
  EXPECT_EQ(v.toString(true),
            "shape (2, 2), strides (16, 4), TensorOptions(dtype=int32)\ntensor([[6, 7],\n        [10, 11]])");
}
