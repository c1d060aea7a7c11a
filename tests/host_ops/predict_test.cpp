// Operand preparation and the reduce, bridge, reshape and resize predictions.
#include <algorithm>
#include <cmath>

#include "host_ops/fixtures.h"
#include "support/log_capture.h"

namespace norvalis::testing {
namespace {

// With two inputs the constant is ignored and both are returned as given. With one input the
// constant fills the missing slot, first when is_const_first is set and second otherwise. One
// input and no constant, or three inputs, log an error and leave the missing operands undefined.
TEST(PrepareInputs, TwoOperands) {
  const Tensor a = f32({1}, {1}), b = f32({1}, {2});
  const OpDesc constFirst = layer("Less", {{"constant", {9}}, {"is_const_first", true}});
  {
    LogCapture log;
    auto [x, y] = constFirst.prepareInputs2({a, b});  // two inputs ignore the constant
    EXPECT_EQ(x.data(), a.data());
    EXPECT_EQ(y.data(), b.data());
    std::tie(x, y) = constFirst.prepareInputs2({a});
    // The constant is handed out as the stored tensor itself, so x shares its storage.
    EXPECT_EQ(x.data(), constFirst.mConstant.data());
    EXPECT_EQ(y.data(), a.data());
    // Without is_const_first the constant goes second: y holds 9.
    std::tie(x, y) = layer("Less", {{"constant", {9}}}).prepareInputs2({a});
    EXPECT_EQ(values(y), std::vector<double>{9});
    EXPECT_TRUE(log.texts().empty());
  }
  LogCapture log;
  auto [x, y] = layer("Less").prepareInputs2({a});
  EXPECT_EQ(x.data(), a.data());
  EXPECT_FALSE(y.defined());
  // Three inputs are refused outright: neither operand is defined, not even the first.
  std::tie(x, y) = layer("Less").prepareInputs2({a, a, a});
  EXPECT_FALSE(x.defined());
  EXPECT_FALSE(y.defined());
  EXPECT_EQ(log.texts(spdlog::level::err),
            (std::vector<std::string>{
                "Layer L of type Less is expected to have two inputs, but only one input is provided from the previous "
                "layer. A constant value is required, but it cannot be found.",
                "The size of inputTensors is not 1 or 2, but 3"}));
}

// The is_const flags name which of the three slots take constants, in order: the first flagged
// slot gets constant, the next gets constant2, and the inputs fill the remaining slots left to
// right.
TEST(PrepareInputs, ThreeOperandsFollowTheFlags) {
  const Tensor a = f32({1}, {1}), b = f32({1}, {2});
  {
    LogCapture log;
    const OpDesc op = layer("Where", {{"constant", {7}}, {"constant2", {8}}, {"is_const_first", true},
                                      {"is_const_third", true}});
    // First and third are flagged, so x = 7, y = the single input and z = 8.
    auto [x, y, z] = op.prepareInputs3({a});
    EXPECT_EQ(values(x), std::vector<double>{7});
    EXPECT_EQ(y.data(), a.data());
    EXPECT_EQ(values(z), std::vector<double>{8});
    const OpDesc middle = layer("Where", {{"constant", {7}}, {"is_const_second", true}});
    std::tie(x, y, z) = middle.prepareInputs3({a, b});
    EXPECT_EQ(x.data(), a.data());
    EXPECT_EQ(values(y), std::vector<double>{7});
    EXPECT_EQ(z.data(), b.data());
    EXPECT_TRUE(log.texts().empty());
  }
  LogCapture log;
  const OpDesc op = layer("Where", {{"constant", {7}}});  // a constant but no flag
  // Four inputs exceed three, and with the unflagged constant the total counted is 5; both lines
  // are logged, yet x and z still hold the first and third inputs.
  auto [x, y, z] = op.prepareInputs3({a, b, a, b});
  EXPECT_EQ(x.data(), a.data());
  EXPECT_EQ(z.data(), a.data());
  // One input and no constant: the checks log zero constants and a total of 1, and y and z stay
  // undefined.
  std::tie(x, y, z) = layer("Where").prepareInputs3({a});
  EXPECT_FALSE(y.defined());
  EXPECT_FALSE(z.defined());
  EXPECT_EQ(log.texts(spdlog::level::err),
            (std::vector<std::string>{"inputTensor is expected to have 1, 2, or 3 elements, but it has 4 elements.",
                                      "Total number of constant and nonconstant inputs is expected to be 3, but it is 5.",
                                      "Number of constant inputs is expected to be 1, but it is 0.",
                                      "Total number of constant and nonconstant inputs is expected to be 3, but it is 1."}));
}

// Reduce keys: the axes list, keep_dims and noop_with_empty_axes.
json reduce(std::vector<int> axes, bool keep, bool noop) {
  return {{"reduce_axes", axes}, {"keep_dims", keep}, {"noop_with_empty_axes", noop}};
}

TEST(PredictReduce, AxesAndEmptyLists) {
  const Tensor x4 = f32({2, 3, 4, 5}, iota(120));
  Tensor out;
  // Each step works on the shape the previous one left: axis 1, then axis 2 of [2, 4, 5].
  EXPECT_EQ(layer("ReduceSum", reduce({1, 2}, false, false)).predictReduce({x4}, out), StatusCode::OK);
  // Expected sums for out[a][c], taken over b and d. For a = 0, c = 0 the elements are b*20 + d
  // for b < 3 and d < 5, giving 10 + 110 + 210 = 330.
  std::vector<double> sums(8, 0.0);
  for (size_t a = 0; a < 2; ++a)
    for (size_t b = 0; b < 3; ++b)
      for (size_t c = 0; c < 4; ++c)
        for (size_t d = 0; d < 5; ++d) sums[a * 4 + c] += static_cast<double>(((a * 3 + b) * 4 + c) * 5 + d);
  expectTensor(out, ScalarType::float32, {2, 4}, sums);
  const Tensor i8 = make(ScalarType::int8, {2}, {1, 2});
  // Empty axes with noop set return the input tensor itself: same storage and int8 dtype.
  EXPECT_EQ(layer("ReduceMean", reduce({}, false, true)).predictReduce({i8}, out), StatusCode::OK);
  EXPECT_EQ(out.data(), i8.data());
  // Empty axes without noop reduce every axis; even with keep_dims the expected result is
  // zero-dimensional, here the maximum, 7.
  EXPECT_EQ(layer("ReduceMax", reduce({}, true, false)).predictReduce({f32({2, 2}, {1, 7, 3, 4})}, out),
            StatusCode::OK);
  expectTensor(out, ScalarType::float32, {}, {7});
  // An int32 mean comes back as float32: (1 + 2) / 2 = 1.5.
  EXPECT_EQ(layer("ReduceMean", reduce({}, false, false)).predictReduce({make(ScalarType::int32, {2}, {1, 2})}, out),
            StatusCode::OK);
  expectTensor(out, ScalarType::float32, {}, {1.5});
  // keep_dims on axis 0 of a [2] tensor leaves shape [1].
  EXPECT_EQ(layer("ReduceMean", reduce({0}, true, false)).predictReduce({make(ScalarType::int32, {2}, {1, 2})}, out),
            StatusCode::OK);
  expectTensor(out, ScalarType::float32, {1}, {1.5});

  // A layer of another type; the noop case returns before the type is looked at.
  LogCapture log;
  // The reduction is chosen by mLayerType's text, so a copy renamed to "ReduceL2" is refused, both
  // with axes and with empty axes. Only the noop case succeeds, and two errors are logged in all.
  const OpDesc other = layer("ReduceSum", reduce({0}, false, false));
  OpDesc renamed = other;
  renamed.mLayerType = "ReduceL2";
  EXPECT_EQ(renamed.predictReduce({x4}, out), StatusCode::Model_PredictError);
  renamed.mAxes.clear();
  EXPECT_EQ(renamed.predictReduce({x4}, out), StatusCode::Model_PredictError);
  renamed.mNoopWithEmptyAxes = true;
  EXPECT_EQ(renamed.predictReduce({x4}, out), StatusCode::OK);
  EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>(2, "This layer is invalid for Reduce Operations."));
}

// Bridge keys; srcShape is the shape the layer should produce, and its rank decides whether the
// squeeze applies.
json bridge(std::vector<int> squeeze, std::vector<int> unsqueeze, std::vector<int64_t> perm, std::vector<int64_t> src) {
  return {{"squeeze_axes", squeeze}, {"unsqueeze_axes", unsqueeze}, {"permute_axes", perm}, {"srcShape", src}};
}

TEST(PredictBridge, StepsAndRefusals) {
  const Tensor x = f32({1, 2, 1, 3}, {0, 1, 2, 3, 4, 5});
  Tensor out;
  // An identity permutation with no squeeze or unsqueeze returns the input's own storage and
  // shape.
  EXPECT_EQ(layer("Bridge", bridge({}, {}, {0, 1, 2, 3}, {1, 2, 1, 3})).predictBridge({x}, out), StatusCode::OK);
  EXPECT_EQ(out.data(), x.data());
  EXPECT_EQ(out.shape(), x.shape());
  // The length test is made once: both axes are squeezed.
  EXPECT_EQ(layer("Bridge", bridge({2, 0}, {}, {1, 0}, {3, 2})).predictBridge({x}, out), StatusCode::OK);
  // [1, 2, 1, 3] loses axes 2 and 0 to become [2, 3], and perm [1, 0] transposes it to [3, 2], so
  // the values read down the original columns.
  expectTensor(out, ScalarType::float32, {3, 2}, {0, 3, 1, 4, 2, 5});
  // srcShape not shorter: no squeeze.
  EXPECT_EQ(layer("Bridge", bridge({0}, {}, {}, {1, 1, 1, 1})).predictBridge({x}, out), StatusCode::OK);
  // With no permutation either, the shape stays [1, 2, 1, 3].
  EXPECT_EQ(out.shape(), x.shape());
  LogCapture log;
  // Three permute axes for a rank-4 input is an error; out is left pointing at the input rather
  // than cleared.
  EXPECT_EQ(layer("Bridge", bridge({}, {}, {0, 1, 2}, {1})).predictBridge({x}, out), StatusCode::Model_PredictError);
  EXPECT_EQ(out.data(), x.data());
  EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>{"BridgeLayer L has invalid permute axes."});
}

// srcShape's first entry is replaced by the input's first dimension. With allowzero false a 0
// copies the input's dimension at that position and -1 is inferred: [1, 0, -1] on [2, 3, 4] gives
// [2, 3, 4].
TEST(PredictReshape, LeadingDimensionFollowsTheInput) {
  Tensor out;
  const Tensor x = f32({2, 3, 4}, std::vector<double>(24, 0));
  EXPECT_EQ(layer("Reshape", {{"allowzero", false}, {"srcShape", {1, 0, -1}}}).predictReshape({x}, out),
            StatusCode::OK);
  EXPECT_EQ(out.shape(), (std::vector<int64_t>{2, 3, 4}));
  // With allowzero true, [1, 4, 3] becomes [2, 4, 3].
  EXPECT_EQ(layer("Reshape", {{"allowzero", true}, {"srcShape", {1, 4, 3}}}).predictReshape({x}, out),
            StatusCode::OK);
  EXPECT_EQ(out.shape(), (std::vector<int64_t>{2, 4, 3}));
  {
    // [5, 6] to srcShape [1, 30] targets [5, 30]: the library reports the count mismatch.
    LogCapture log;
    // The refusal still returns OK; out is undefined and the error log carries the reason.
    EXPECT_EQ(layer("Reshape", {{"allowzero", false}, {"srcShape", {1, 30}}})
                  .predictReshape({f32({5, 6}, std::vector<double>(30, 0))}, out),
              StatusCode::OK);
    EXPECT_FALSE(out.defined());
    ASSERT_FALSE(log.texts(spdlog::level::err).empty());
    EXPECT_EQ(log.texts(spdlog::level::err).front(),
              "reshape: The number of elements in the target shape is not the same as in the original shape");
  }
  LogCapture log;
  // The 0 at position 2 has no input dimension to copy because the input is rank 2, so the shape
  // cannot be inferred; the status stays OK and out is undefined.
  EXPECT_EQ(layer("Reshape", {{"allowzero", false}, {"srcShape", {1, 2, 0}}})
                .predictReshape({f32({2, 2}, {1, 2, 3, 4})}, out),
            StatusCode::OK);
  EXPECT_FALSE(out.defined());
  ASSERT_FALSE(log.texts(spdlog::level::err).empty());
  EXPECT_EQ(log.texts(spdlog::level::err).front(),
            "AllowZero attribute is set to false for layer L of type Reshape, but shape cannot be inferred from "
            "input_shape.");
}

// The output shape is srcShape and may be a non-contiguous view; its values follow the half-pixel
// nearest rule written out below.
TEST(PredictResize, ChangedDimensionsComeLast) {
  Tensor out;
  // NHWC: ordering [0, 3, 1, 2], a [1, 20, 6, 3] view of the resized [1, 3, 20, 6]; height
  // doubles, width triples, and every element differs.
  const std::vector<double> v = iota(60);
  const OpDesc nhwc = layer("Resize", {{"resize_mode", "nearest"}, {"srcShape", {1, 20, 40, 3}}});
  const OpDesc nhwcSmall = layer("Resize", {{"resize_mode", "nearest"}, {"srcShape", {1, 20, 6, 3}}});
  EXPECT_EQ(nhwcSmall.predictResize({f32({1, 10, 2, 3}, v)}, out), StatusCode::OK);
  ASSERT_TRUE(out.defined());
  EXPECT_EQ(out.shape(), (std::vector<int64_t>{1, 20, 6, 3}));
  EXPECT_FALSE(out.isContiguous());
  // Nearest source of destination d: floor((d + 0.5) * in / out - 0.5), at least 0.
  const auto source = [](size_t d, double in, double out) {
    // E.g. height 10 to 20: d = 0 gives floor(-0.25), clamped to 0, and d = 3 gives floor(1.25) =
    // 1. Width 2 to 6: d = 4 gives floor(1.0) = 1.
    return static_cast<size_t>(std::max(0.0, std::floor((static_cast<double>(d) + 0.5) * in / out - 0.5)));
  };
  std::vector<double> want;
  for (size_t y = 0; y < 20; ++y)
    for (size_t x = 0; x < 6; ++x)
      for (size_t c = 0; c < 3; ++c) want.push_back(v[(source(y, 10, 20) * 2 + source(x, 2, 6)) * 3 + c]);
  EXPECT_EQ(values(out), want);
  // Only the last dimension changes: two sizes are still passed (the kept 1 and the new 4).
  EXPECT_EQ(layer("Resize", {{"resize_mode", "linear"}, {"srcShape", {1, 1, 2, 4}}})
                .predictResize({f32({1, 1, 2, 2}, {0, 2, 4, 6})}, out),
            StatusCode::OK);
  // Half-pixel linear, clamped at the edges: [0, 2] becomes [0, 0.5, 1.5, 2]; destination 1 maps
  // to source 0.25, giving 0.5.
  expectTensor(out, ScalarType::float32, {1, 1, 2, 4}, {0, 0.5, 1.5, 2, 4, 4.5, 5.5, 6}, 1e-6);
  LogCapture log;
  // A rank-2 input against the rank-4 srcShape is refused, and the message names both ranks.
  EXPECT_EQ(nhwc.predictResize({f32({2, 2}, {1, 2, 3, 4})}, out), StatusCode::Model_PredictError);
  EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>{"Input nDim (2) and Target nDim (4) are different."});
}

}  // namespace
}  // namespace norvalis::testing
