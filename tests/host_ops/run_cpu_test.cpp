// The host computation of every layer type, selected by its exact text.
#include <cmath>
#include <set>

#include "host_ops/fixtures.h"
#include "support/log_capture.h"

namespace norvalis::testing {
namespace {

// Twelve consecutive values, used where a result keeps row-major order, so the expected values
// equal the input's.
const std::vector<double> kIota12 = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// One runCPU expectation: the exact type text, its keys, the inputs, and the dtype, shape and
// values of the result, compared within tol (exact when 0).
struct RowCase {
  std::string label;
  std::string type;
  json extra;
  std::vector<Tensor> inputs;
  ScalarType outType;
  std::vector<int64_t> outShape;
  std::vector<double> outValues;
  double tol = 0.0;
  std::vector<std::string> errors = {};  // error lines the row logs and goes on after
};

// Identity scale, zero bias and zero epsilon, so a normalised group of two values comes out as
// exactly -1 and 1: for [1, 3] the mean is 2 and the variance 1.
json norm(json extra) {
  json r = {{"scale_shape", {2}}, {"scale", {1, 1}}, {"bias_shape", {2}}, {"bias", {0, 0}}, {"epsilon", 0.0}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}
// Reduce keys with noop_with_empty_axes off.
json reduce(std::vector<int> axes, bool keep = false) {
  return {{"reduce_axes", axes}, {"keep_dims", keep}, {"noop_with_empty_axes", false}};
}
// At most ten outputs, and a score threshold of -99999 so no box is dropped for its score, leaving
// only the overlap test.
json nms(double iou) { return {{"max_output", 10}, {"iou_thres", iou}, {"score_thres", -99999.0}, {"is_center", false}}; }

// Rows are built in a function so EveryRow and EveryRowNameIsCovered read the same list. Sigmoid,
// Log, Div, ReduceMean and AddingConstant give float32 for int64 inputs (Div is true division, 1 /
// 2 = 0.5), while Relu, Multiply, ReduceProd and Abs keep int64.
std::vector<RowCase> rowCases() {
  const auto F = ScalarType::float32;
  // int64 results come from ArgMax, TopKIndices, Range, NonZero and Shape, and from int64 inputs
  // that keep their type.
  const auto I = ScalarType::int64;
  // bool results come from And, Or, Xor, Not and the comparisons Less, Equal and Greater; Not of a
  // float treats a nonzero value as true.
  const auto B = ScalarType::bool_;
  // Slice rows: start -2 on a dimension of 5 is 3 and end 100 clamps to 5, giving [3, 4] and [8,
  // 9]. End -100 with step 2 runs to the end, giving 0, 2, 4. Step -1 from 4 to 1 gives 4, 3, 2.
  // Start 7 past the end gives a [0] result. Shape with end 0 reads to the last dimension.
  return {
      {"Input", "Input", json::object(), {f32({2}, {1, 2})}, F, {2}, {1, 2}},
      {"Relu", "Relu", json::object(), {f32({3}, {-1, 0, 2})}, F, {3}, {0, 0, 2}},
      {"Relu keeps int64", "Relu", json::object(), {i64({2}, {-3, 3})}, I, {2}, {0, 3}},
      {"Sigmoid", "Sigmoid", json::object(), {f32({1}, {0})}, F, {1}, {0.5}},
      {"Sigmoid of int64", "Sigmoid", json::object(), {i64({1}, {0})}, F, {1}, {0.5}},
      {"Tanh", "Tanh", json::object(), {f32({2}, {0, 100})}, F, {2}, {0, 1}, 1e-6},
      {"Softplus", "Softplus", json::object(), {f32({1}, {0})}, F, {1}, {std::log(2.0)}, 1e-6},
      {"Reshape keeps dim 0", "Reshape", {{"allowzero", false}, {"srcShape", {1, 3, 2}}}, {f32({2, 6}, kIota12)}, F,
       {2, 3, 2}, kIota12},
      {"Reshape zero takes the input dim", "Reshape", {{"allowzero", false}, {"srcShape", {1, 0, -1}}},
       {f32({2, 3, 2}, kIota12)}, F, {2, 3, 2}, kIota12},
      {"Expand by constant sizes", "Expand", {{"constant", {3, 2}}}, {f32({3, 1}, {1, 2, 3})}, F, {3, 2},
       {1, 1, 2, 2, 3, 3}},
      {"Transpose", "Transpose", {{"perm", {1, 0}}}, {f32({2, 3}, {0, 1, 2, 3, 4, 5})}, F, {3, 2}, {0, 3, 1, 4, 2, 5}},
      {"Split part 1", "Split", {{"split", {2, 3}}, {"axis", 0}, {"split_index", 1}}, {f32({5}, {1, 2, 3, 4, 5})}, F,
       {3}, {3, 4, 5}},
      {"Split sizes short of the dim", "Split", {{"split", {2, 2}}, {"axis", 0}, {"split_index", 1}},
       {f32({5}, {1, 2, 3, 4, 5})}, F, {2}, {3, 4}, 0.0,
       {"Sum of split_size (4) does not equal to tensor's size (5)."}},
      {"Pow", "Pow", {{"pow_shape", {1}}, {"pow", {2}}}, {f32({2}, {2, 3})}, F, {2}, {4, 9}},
      {"Concatenate", "Concatenate", {{"axis", 1}}, {f32({1, 2}, {1, 2}), f32({1, 1}, {3})}, F, {1, 3}, {1, 2, 3}},
      {"AddingConstant", "AddingConstant", {{"constant", {10}}}, {f32({2}, {1, 2})}, F, {2}, {11, 12}},
      {"AddingConstant of int64", "AddingConstant", {{"constant", {0.5}}}, {i64({2}, {1, 2})}, F, {2}, {1.5, 2.5}},
      {"MultiplyConstant", "MultiplyConstant", {{"constant", {10}}}, {f32({2}, {1, 2})}, F, {2}, {10, 20}},
      {"DivConstant constant first", "DivConstant", {{"constant", {10}}, {"is_const_first", true}},
       {f32({2}, {1, 2})}, F, {2}, {10, 5}},
      {"DivConstant", "DivConstant", {{"constant", {10}}}, {f32({2}, {1, 2})}, F, {2}, {0.1, 0.2}, 1e-7},
      {"SubConstant constant first", "SubConstant", {{"constant", {10}}, {"is_const_first", true}},
       {f32({2}, {1, 2})}, F, {2}, {9, 8}},
      {"SubConstant", "SubConstant", {{"constant", {10}}}, {f32({2}, {1, 2})}, F, {2}, {-9, -8}},
      {"InputConstant", "InputConstant", {{"constant", {1, 2, 3, 4, 5, 6}}, {"constant_shape", {3, 2}}}, {}, F, {3, 2},
       {1, 2, 3, 4, 5, 6}},
      {"inputConstant", "inputConstant", {{"constant", {7}}}, {}, F, {1}, {7}},
      {"GatherConstant wraps -1, squeezed to srcShape", "GatherConstant",
       {{"axis", 0}, {"constant", {-1}}, {"srcShape", {4}}}, {f32({3, 4}, kIota12)}, F, {4}, {8, 9, 10, 11}},
      {"GatherND rows", "GatherND", {{"batch_dims", 0}}, {f32({2, 3}, {0, 1, 2, 3, 4, 5}), i64({2, 1}, {1, 0})}, F,
       {2, 3}, {3, 4, 5, 0, 1, 2}},
      {"Unsqueeze in order", "Unsqueeze", {{"axes", {0, 3}}}, {f32({2, 3}, {0, 1, 2, 3, 4, 5})}, F, {1, 2, 3, 1},
       {0, 1, 2, 3, 4, 5}},
      {"Squeeze in order", "Squeeze", {{"axes", {2, 0}}}, {f32({1, 2, 1}, {1, 2})}, F, {2}, {1, 2}},
      {"Squeeze of a non-1 dim keeps it", "Squeeze", {{"axes", {0}}}, {f32({2}, {1, 2})}, F, {2}, {1, 2}},
      {"Softmax", "Softmax", {{"axis", 1}}, {f32({1, 2}, {0, std::log(3.0)})}, F, {1, 2}, {0.25, 0.75}, 1e-6},
      {"ArgMax keepdims", "ArgMax", {{"axis", 1}, {"keepdims", true}}, {f32({2, 3}, {1, 5, 2, 9, 0, 3})}, I, {2, 1},
       {1, 0}},
      {"ArgMax", "ArgMax", {{"axis", 0}, {"keepdims", false}}, {f32({2, 3}, {1, 5, 2, 2, 0, 3})}, I, {3}, {1, 0, 1}},
      {"Flatten axis 1", "Flatten", {{"axis", 1}}, {f32({2, 3, 2}, kIota12)}, F, {2, 6}, kIota12},
      {"Flatten axis 0", "Flatten", {{"axis", 0}}, {f32({2, 3, 2}, kIota12)}, F, {1, 12}, kIota12},
      {"Sqrt", "Sqrt", json::object(), {f32({2}, {4, 9})}, F, {2}, {2, 3}},
      {"Div is true division", "Div", json::object(), {i64({2}, {1, 3}), i64({2}, {2, 2})}, F, {2}, {0.5, 1.5}},
      {"Adding broadcasts", "Adding", json::object(), {f32({2, 2}, {1, 2, 3, 4}), f32({2}, {10, 20})}, F, {2, 2}, {11, 22, 13, 24}},
      {"Sub", "Sub", json::object(), {f32({2}, {5, 5}), f32({2}, {1, 2})}, F, {2}, {4, 3}},
      {"Multiply", "Multiply", json::object(), {i64({2}, {2, 3}), i64({2}, {4, 5})}, I, {2}, {8, 15}},
      {"Slice from the end", "Slice",
       {{"axes", {1}}, {"starts", {-2}}, {"ends", {100}}, {"steps", json::array()}},
       {f32({2, 5}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9})}, F, {2, 2}, {3, 4, 8, 9}},
      {"Slice end -100 is the end, step 2", "Slice", {{"axes", {-1}}, {"starts", {0}}, {"ends", {-100}}, {"steps", {2}}},
       {f32({5}, {0, 1, 2, 3, 4})}, F, {3}, {0, 2, 4}},
      {"Slice backwards", "Slice", {{"axes", {0}}, {"starts", {4}}, {"ends", {1}}, {"steps", {-1}}},
       {f32({5}, {0, 1, 2, 3, 4})}, F, {3}, {4, 3, 2}},
      {"Slice empty range", "Slice", {{"axes", {0}}, {"starts", {7}}, {"ends", {9}}, {"steps", {1}}},
       {f32({5}, {0, 1, 2, 3, 4})}, F, {0}, {}},
      {"ScatterND", "ScatterND", {{"reduction", "none"}},
       {f32({4}, {0, 0, 0, 0}), f32({2}, {5, 7}), i64({2, 1}, {1, 3})}, F, {4}, {0, 5, 0, 7}},
      {"GroupNormalization", "GroupNormalization", norm({{"num_group", 2}}), {f32({1, 2, 1, 2}, {1, 3, 5, 7})}, F,
       {1, 2, 1, 2}, {-1, 1, -1, 1}, 1e-5},
      {"LayerNormalization", "LayerNormalization", norm({{"normalized_shape", {2}}}), {f32({2, 2}, {1, 3, 0, 4})}, F,
       {2, 2}, {-1, 1, -1, 1}, 1e-5},
      {"ReduceSum", "ReduceSum", reduce({1}), {f32({2, 3}, {0, 1, 2, 3, 4, 5})}, F, {2}, {3, 12}},
      {"ReduceMin keepdims", "ReduceMin", reduce({0}, true), {f32({2, 2}, {3, 1, 2, 4})}, F, {1, 2}, {2, 1}},
      {"ReduceMax", "ReduceMax", reduce({1}), {f32({2, 3}, {3, 1, 2, 2, 4, 0})}, F, {2}, {3, 4}},
      {"ReduceProd", "ReduceProd", reduce({0}), {i64({2, 2}, {3, 1, 2, 4})}, I, {2}, {6, 4}},
      {"ReduceMean", "ReduceMean", reduce({1}), {i64({1, 2}, {1, 2})}, F, {1}, {1.5}},
      {"Tile", "Tile", {{"repeats", {2, 1}}}, {f32({1, 2}, {1, 2})}, F, {2, 2}, {1, 2, 1, 2}},
      {"MatMul", "MatMul", json::object(), {f32({1, 2}, {1, 2}), f32({2, 1}, {3, 4})}, F, {1, 1}, {11}},
      {"Exp", "Exp", json::object(), {f32({1}, {0})}, F, {1}, {1}},
      {"Log", "Log", json::object(), {i64({1}, {1})}, F, {1}, {0}},
      {"TopKValues clamps k", "TopKValues", {{"axis", -1}, {"largest", true}, {"sorted", true}, {"constant", {10}}},
       {f32({4}, {1, 4, 2, 3})}, F, {4}, {4, 3, 2, 1}},
      {"TopKIndices", "TopKIndices", {{"axis", 0}, {"largest", false}, {"sorted", true}, {"constant", {2}}},
       {f32({4}, {1, 4, 2, 3})}, I, {2}, {0, 2}},
      {"And", "And", json::object(), {boolean({3}, {0, 1, 1}), boolean({3}, {1, 1, 0})}, B, {3}, {0, 1, 0}},
      {"Or", "Or", json::object(), {boolean({3}, {0, 1, 0}), boolean({3}, {0, 0, 0})}, B, {3}, {0, 1, 0}},
      {"Xor with a constant", "Xor", {{"constant", {1, 0, 1}}}, {boolean({3}, {1, 1, 0})}, B, {3}, {0, 1, 1}},
      {"Less with a constant", "Less", {{"constant", {2}}}, {f32({3}, {1, 2, 3})}, B, {3}, {1, 0, 0}},
      {"Equal", "Equal", json::object(), {i64({3}, {1, 2, 3}), i64({3}, {1, 0, 3})}, B, {3}, {1, 0, 1}},
      {"Greater constant first", "Greater", {{"constant", {2}}, {"is_const_first", true}}, {f32({3}, {1, 2, 3})}, B,
       {3}, {1, 0, 0}},
      {"Mod fmod", "Mod", {{"fmod", 1}}, {f32({1}, {-7}), f32({1}, {3})}, F, {1}, {-1}},
      {"Mod remainder", "Mod", {{"fmod", 0}}, {f32({1}, {-7}), f32({1}, {3})}, F, {1}, {2}},
      {"Abs", "Abs", json::object(), {i64({2}, {-1, 2})}, I, {2}, {1, 2}},
      {"Not", "Not", json::object(), {f32({2}, {0, 3})}, B, {2}, {1, 0}},
      {"Cast", "Cast", {{"data_type", "int32"}}, {f32({2}, {1.7, -1.2})}, ScalarType::int32, {2}, {1, -1}},
      {"Resize nearest", "Resize", {{"resize_mode", "nearest"}, {"srcShape", {1, 1, 2, 4}}}, {f32({1, 1, 1, 2}, {1, 2})},
       F, {1, 1, 2, 4}, {1, 1, 1, 2, 1, 1, 1, 2}},
      {"Where", "Where", json::object(), {boolean({2}, {1, 0}), f32({2}, {1, 2}), f32({2}, {3, 4})}, F, {2}, {1, 4}},
      {"Where with a constant", "Where", {{"constant", {9}}, {"is_const_third", true}},
       {boolean({2}, {1, 0}), f32({2}, {1, 2})}, F, {2}, {1, 9}},
      {"Range truncates", "Range", json::object(), {f32({1}, {0}), f32({1}, {10}), f32({1}, {2.5})}, I, {5}, {0, 2, 4, 6, 8}},
      {"NonZero", "NonZero", json::object(), {f32({4}, {0, 3, 0, 5})}, I, {1, 2}, {1, 3}},
      {"NonZero of zeros", "NonZero", json::object(), {f32({3, 2}, {0, 0, 0, 0, 0, 0})}, I, {2, 0}, {}},
      {"Shape from -2", "Shape", {{"start", -2}, {"end", 0}}, {f32({2, 3, 4}, std::vector<double>(24, 0))}, I, {2},
       {3, 4}},
      {"Shape empty", "Shape", {{"start", 0}, {"end", -1}}, {f32({2, 3}, std::vector<double>(6, 0))}, I, {0}, {}},
      {"ConstantOfShape", "ConstantOfShape", {{"value", 1.5}}, {i64({2}, {2, 3})}, F, {2, 3},
       std::vector<double>(6, 1.5)},
      {"Bridge squeeze then permute", "Bridge",
       {{"squeeze_axes", {0}}, {"unsqueeze_axes", json::array()}, {"permute_axes", {1, 0}}, {"srcShape", {3, 2}}},
       {f32({1, 2, 3}, {0, 1, 2, 3, 4, 5})}, F, {3, 2}, {0, 3, 1, 4, 2, 5}},
      {"Bridge unsqueeze", "Bridge",
       {{"squeeze_axes", {0}}, {"unsqueeze_axes", {0}}, {"permute_axes", json::array()}, {"srcShape", {1, 2}}},
       {f32({2}, {1, 2})}, F, {1, 2}, {1, 2}},
      {"Reverse", "Reverse", {{"reverse_axes", {1}}}, {f32({2, 2}, {1, 2, 3, 4})}, F, {2, 2}, {2, 1, 4, 3}},
      {"Gather unsqueezed to srcShape", "Gather", {{"axis", 0}, {"srcShape", {1, 2, 6}}},
       {f32({5, 6}, iota(30)), i64({1, 2}, {1, -1})}, F, {1, 2, 6},
       {6, 7, 8, 9, 10, 11, 24, 25, 26, 27, 28, 29}},
      {"Nms", "Nms", nms(0.5),
       {f32({1, 2, 4}, {1, 3, 11, 23, 2, 5, 12, 25}), f32({1, 1, 2}, {0.9, 0.8})}, F, {1, 3}, {0, 0, 0}},
  };
}

TEST(RunCPU, EveryRow) {
  for (const auto& c : rowCases()) {
    SCOPED_TRACE(c.label);
    const OpDesc op = layer(c.type, c.extra);
    LogCapture log;
    // Starting from NotImplemented, an OK result proves runCPU wrote the status.
    StatusCode status = StatusCode::NotImplemented;
    // In the Nms row each box covers 200 and their overlap is 9 by 18 = 162, so IoU = 162 / 238,
    // about 0.68 > 0.5; only box 0 (score 0.9) is kept, giving one row of three zero indices.
    const Tensor out = op.runCPU(c.inputs, status);
    EXPECT_EQ(status, StatusCode::OK);
    // Split with sizes [2, 2] on a dimension of 5 logs the sum mismatch yet still returns part 1,
    // [3, 4]. Cast to int32 truncates 1.7 and -1.2 to 1 and -1.
    expectTensor(out, c.outType, c.outShape, c.outValues, c.tol);
    EXPECT_EQ(log.texts(spdlog::level::err), c.errors);
  }
}

TEST(RunCPU, EveryRowNameIsCovered) {
  // The type texts the rows must cover. Each must appear as some row's type, and the equal sizes
  // mean no row uses a text outside this list.
  const std::vector<std::string> names = {
      "Input", "Relu", "Sigmoid", "Tanh", "Softplus", "Reshape", "Expand", "Transpose", "Split", "Pow",
      "Concatenate", "AddingConstant", "MultiplyConstant", "DivConstant", "SubConstant", "InputConstant",
      "inputConstant", "GatherConstant", "GatherND", "Unsqueeze", "Squeeze", "Softmax", "ArgMax", "Flatten", "Sqrt",
      "Div", "Adding", "Sub", "Multiply", "Slice", "ScatterND", "GroupNormalization", "LayerNormalization",
      "ReduceMin", "ReduceMax", "ReduceProd", "ReduceMean", "ReduceSum", "Tile", "MatMul", "Exp", "Log",
      "TopKValues", "TopKIndices", "And", "Or", "Xor", "Less", "Equal", "Greater", "Mod", "Abs", "Not", "Cast",
      "Resize", "Where", "Range", "NonZero", "Shape", "ConstantOfShape", "Bridge", "Reverse", "Gather", "Nms"};
  std::set<std::string> covered;
  for (const auto& c : rowCases()) covered.insert(c.type);
  for (const auto& n : names) EXPECT_TRUE(covered.count(n)) << n;
  EXPECT_EQ(covered.size(), names.size());
}

// runCPU matches the type text exactly, unlike fromString: lower-case "reducemean" and "nms",
// "Nonmaxsuppression" and "Floor" have no row. Each returns an undefined tensor with
// NotImplemented and one error naming the text.
TEST(RunCPU, ExactTextSelectsTheRow) {
  const json reduceKeys = reduce({});
  const json nmsKeys = nms(0.5);
  for (const char* type : {"reducemean", "Nonmaxsuppression", "nms", "Floor"}) {
    SCOPED_TRACE(type);
    LogCapture log;
    StatusCode status = StatusCode::OK;
    // Built inline with one input and an empty removeActList. Both the reduce and NMS key sets are
    // merged in, so whichever keys the constructor reads for these texts are present.
    json r = {{"layerName", "L"}, {"layerType", type},      {"inputList", {"a"}},    {"outputList", {"L"}},
              {"isUnsupported", true}, {"srcShape", {1}},  {"removeActList", json::array()}};
    for (auto& [k, v] : reduceKeys.items()) r[k] = v;
    for (auto& [k, v] : nmsKeys.items()) r[k] = v;
    StatusCode readStatus = StatusCode::OK;
    // Bundle index -1. readStatus is not checked, and log.clear() drops the constructor's messages
    // so that only runCPU's line is compared.
    const OpDesc op(r, -1, readStatus);
    log.clear();
    const Tensor out = op.runCPU({f32({2}, {1, 2})}, status);
    EXPECT_EQ(status, StatusCode::NotImplemented);
    EXPECT_FALSE(out.defined());
    EXPECT_EQ(log.texts(spdlog::level::err),
              std::vector<std::string>{std::string("Predict Layer ") + type + " is not implemented yet in cpp."});
  }
}

// These results share the input's storage: Input, a Cast to the same float32, Squeeze and
// Unsqueeze of size-1 axes, and a Transpose that only moves a size-1 axis, [1, 2, 1] to [1, 1, 2].
TEST(RunCPU, PassThroughRowsShareStorage) {
  const Tensor in = f32({1, 2, 1}, {1, 2});
  StatusCode status;
  EXPECT_EQ(layer("Input").runCPU({in}, status).data(), in.data());
  EXPECT_EQ(layer("Cast", {{"data_type", "float32"}}).runCPU({in}, status).data(), in.data());
  EXPECT_EQ(layer("Squeeze", {{"axes", {0}}}).runCPU({in}, status).data(), in.data());
  EXPECT_EQ(layer("Unsqueeze", {{"axes", {0}}}).runCPU({in}, status).data(), in.data());
  EXPECT_EQ(layer("Transpose", {{"perm", {0, 2, 1}}}).runCPU({in}, status).data(), in.data());
  const Tensor five = f32({5}, {1, 2, 3, 4, 5});
  const Tensor part = layer("Split", {{"split", {2, 3}}, {"axis", 0}, {"split_index", 1}}).runCPU({five}, status);
  // Part 1 of sizes [2, 3] begins after two float32 elements, 8 bytes into the input.
  EXPECT_EQ(part.data(), static_cast<char*>(five.data()) + 8);
  const OpDesc constant = layer("InputConstant", {{"constant", {3}}});
  // InputConstant with no inputs hands back the storage of the stored constant.
  EXPECT_EQ(constant.runCPU({}, status).data(), constant.mConstant.data());
  // A transpose whose strides are not row-major copies.
  EXPECT_NE(layer("Transpose", {{"perm", {1, 0}}}).runCPU({f32({2, 2}, {1, 2, 3, 4})}, status).data(), in.data());
}

TEST(RunCPU, SplitIndexOutsideThePartsRaises) {
  // split_index 2 names a third part of a two-part split.
  const OpDesc op = layer("Split", {{"split", {2, 3}}, {"axis", 0}, {"split_index", 2}});
  StatusCode status;
  // runCPU throws std::out_of_range here instead of returning a status.
  EXPECT_THROW(op.runCPU({f32({5}, {1, 2, 3, 4, 5})}, status), std::out_of_range);
}

// The gather normalises the negative entries of its constant in place; later runs select
// the same rows.
TEST(RunCPU, GatherConstantWrapsItsConstantOnce) {
  // srcShape [2, 4] matches the two gathered rows, so no squeeze occurs.
  const OpDesc op = layer("GatherConstant", {{"axis", 0}, {"constant", {-1, 0}}, {"srcShape", {2, 4}}});
  const Tensor data = f32({3, 4}, kIota12);
  for (int run = 0; run < 2; ++run) {
    StatusCode status;
    // -1 on a dimension of 3 selects row 2, [8, 9, 10, 11], and 0 selects row 0, on both runs.
    expectTensor(op.runCPU({data}, status), ScalarType::float32, {2, 4}, {8, 9, 10, 11, 0, 1, 2, 3});
    EXPECT_EQ(status, StatusCode::OK);
    // The constant now holds [2, 0]: runCPU on a const layer rewrote the stored values, and the
    // second run reads the already wrapped 2.
    EXPECT_EQ(values(op.mConstant), (std::vector<double>{2, 0}));
  }
}

TEST(RunCPU, GatherRankFitting) {
  const Tensor data = f32({3, 4}, kIota12);
  StatusCode status;
  // Index -1 on axis 0 of [3, 4] selects row 2; the [4] result is unsqueezed to srcShape [1, 4].
  expectTensor(layer("Gather", {{"axis", 0}, {"srcShape", {1, 4}}}).runCPU({data, i64({1}, {-1})}, status),
               ScalarType::float32, {1, 4}, {8, 9, 10, 11});
  // No entry 1 in srcShape: the library refuses position -1 and the result keeps two dims.
  LogCapture log;
  // Columns 0 and 3 of each row give [0, 3], [4, 7], [8, 11]; srcShape [3, 2, 5] has rank 3, so
  // the result stays [3, 2] with status OK.
  expectTensor(layer("Gather", {{"axis", 1}, {"srcShape", {3, 2, 5}}}).runCPU({data, i64({2}, {0, 3})}, status),
               ScalarType::float32, {3, 2}, {0, 3, 4, 7, 8, 11});
  EXPECT_EQ(status, StatusCode::OK);
  const auto records = log.records();
  ASSERT_FALSE(records.empty());
  // The first record names both the message and the function that logged it.
  EXPECT_EQ(records.front().text, "Unsupported Gather, Cannot find unsqueeze axis");
  EXPECT_EQ(records.front().function, "runCPU");
}

TEST(RunCPU, GatherConstantFirstIsNotImplemented) {
  // A GatherConstant whose constant comes first is not handled: the result is undefined, the
  // status NotImplemented, with one error.
  const OpDesc op = layer("GatherConstant", {{"axis", 0}, {"constant", {0}}, {"is_const_first", true}});
  LogCapture log;
  StatusCode status;
  EXPECT_FALSE(op.runCPU({f32({2}, {1, 2})}, status).defined());
  EXPECT_EQ(status, StatusCode::NotImplemented);
  EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>{"Not Implemented yet"});
}

TEST(RunCPU, CentreFormSuppressionRewritesItsInput) {
  json attrs = nms(0.5);
  attrs["is_center"] = true;
  // With is_center set, this box is read as centre and size and converted in place to corners: 5 -
  // 10 / 2 = 0 and 5 + 10 / 2 = 10.
  const Tensor boxes = f32({1, 1, 4}, {5, 5, 10, 10});
  StatusCode status;
  expectTensor(layer("Nms", attrs).runCPU({boxes, f32({1, 1, 1}, {0.9})}, status), ScalarType::float32, {1, 3},
               {0, 0, 0});
  // The const input's values change because the result was computed in its shared storage.
  EXPECT_EQ(values(boxes), (std::vector<double>{0, 0, 10, 10}));
}

// Malformed layers: every refusal is status 36 with one message, and nothing is read
// outside the operands.
struct Refusal {
  // One refusal: the layer, its inputs, the error runCPU logs and, when operand preparation fails
  // first, the message it logs before that.
  std::string label;
  std::string type;
  json extra;
  std::vector<Tensor> inputs;
  std::string message;
  std::string earlier = "";  // a message the operand preparation logs first
};

// Negative indices and axes are reported after wrapping by the dimension or rank: Gather index -3
// on a dimension of 2 reports -1, Slice start -5 on 3 reports -2, and Slice axis -3 on rank 2
// reports -1. Softmax, ArgMax, Flatten, ReduceSum and Reverse refuse negative axes, TopK takes -1
// only, and Unsqueeze ranges over the output rank, [0, 3) for a rank-2 input.
TEST(RunCPU, Refusals) {
  // A [2, 3] input, so most axis ranges are [0, 2).
  const Tensor m23 = f32({2, 3}, {0, 1, 2, 3, 4, 5});
  // ReduceMax with axes [1, 1]: the first reduction leaves rank 1, so the repeated axis 1 is
  // refused against [0, 1). Gather's srcShape [2, 3, 4, 1] puts its 1 at position 3, past the [0,
  // 3) a rank-2 result allows.
  const std::vector<Refusal> cases = {
      {"Relu without input", "Relu", json::object(), {}, "Layer L of type Relu needs 1 defined input tensors, but 0 were given"},
      {"Adding with one input", "Adding", json::object(), {m23}, "Layer L of type Adding needs 2 defined input tensors, but 1 were given"},
      {"Relu of an undefined tensor", "Relu", json::object(), {Tensor()},
       "Layer L of type Relu needs 1 defined input tensors, but 1 were given"},
      {"AddingConstant without constant", "AddingConstant", json::object(), {m23}, "Layer L of type AddingConstant is missing an operand"},
      {"Expand without its shape", "Expand", json::object(), {m23}, "Layer L of type Expand is missing an operand",
       "Layer L of type Expand is expected to have two inputs, but only one input is provided from the previous "
       "layer. A constant value is required, but it cannot be found."},
      {"Softmax axis -1", "Softmax", {{"axis", -1}}, {m23}, "Layer L of type Softmax: axis -1 is out of range [0, 2)"},
      {"ArgMax axis 2", "ArgMax", {{"axis", 2}, {"keepdims", false}}, {m23},
       "Layer L of type ArgMax: axis 2 is out of range [0, 2)"},
      {"Concatenate axis 5", "Concatenate", {{"axis", 5}}, {m23, m23},
       "Layer L of type Concatenate: axis 5 is out of range [0, 2)"},
      {"Split axis 1 of a vector", "Split", {{"split", {1}}, {"axis", 1}, {"split_index", 0}}, {f32({2}, {1, 2})},
       "Layer L of type Split: axis 1 is out of range [0, 1)"},
      {"Split sizes with a negative", "Split", {{"split", {-1, 6}}, {"axis", 0}, {"split_index", 0}},
       {f32({5}, {1, 2, 3, 4, 5})}, "Layer L of type Split: split sizes [-1, 6] do not fit in a dimension of size 5"},
      {"Split sizes past the dim", "Split", {{"split", {3, 3}}, {"axis", 0}, {"split_index", 0}},
       {f32({5}, {1, 2, 3, 4, 5})}, "Layer L of type Split: split sizes [3, 3] do not fit in a dimension of size 5"},
      // Sizes whose sum is 2^64 + 5, 5 when it wraps.
      {"Split sizes past 2^64", "Split",
       {{"split", {INT64_MAX, INT64_MAX, 7}}, {"axis", 0}, {"split_index", 0}}, {f32({5}, {1, 2, 3, 4, 5})},
       "Layer L of type Split: split sizes [9223372036854775807, 9223372036854775807, 7] do not fit in a dimension of "
       "size 5"},
      {"Transpose perm repeats", "Transpose", {{"perm", {0, 0}}}, {m23},
       "Layer L of type Transpose: perm [0, 0] is not a permutation of 2 dimensions"},
      {"Transpose perm out of range", "Transpose", {{"perm", {0, 2}}}, {m23},
       "Layer L of type Transpose: perm [0, 2] is not a permutation of 2 dimensions"},
      {"Unsqueeze -1", "Unsqueeze", {{"axes", {-1}}}, {m23}, "Layer L of type Unsqueeze: axis -1 is out of range [0, 3)"},
      {"Squeeze after the last dim", "Squeeze", {{"axes", {2}}}, {m23},
       "Layer L of type Squeeze: axis 2 is out of range [0, 2)"},
      {"Flatten axis 2 of rank 2", "Flatten", {{"axis", 2}}, {m23}, "Layer L of type Flatten: axis 2 is out of range [0, 2)"},
      {"Flatten axis -1", "Flatten", {{"axis", -1}}, {m23}, "Layer L of type Flatten: axis -1 is out of range [0, 2)"},
      {"Reverse axis 3", "Reverse", {{"reverse_axes", {3}}}, {m23}, "Layer L of type Reverse: axis 3 is out of range [0, 2)"},
      {"Gather axis 2", "Gather", {{"axis", 2}}, {m23, i64({1}, {0})}, "Layer L of type Gather: axis 2 is out of range [0, 2)"},
      {"Gather index below -size", "Gather", {{"axis", 0}}, {m23, i64({1}, {-3})},
       "Layer L of type Gather: index -1 is out of range [0, 2)"},
      {"Gather unsqueeze position from srcShape past the rank", "Gather", {{"axis", 0}, {"srcShape", {2, 3, 4, 1}}},
       {m23, i64({2}, {0, 1})}, "Layer L of type Gather: axis 3 is out of range [0, 3)"},
      {"Gather index at size", "GatherConstant", {{"axis", 1}, {"constant", {3}}}, {m23},
       "Layer L of type GatherConstant: index 3 is out of range [0, 3)"},
      {"Slice start after the end", "Slice", {{"axes", {1}}, {"starts", {-5}}, {"ends", {3}}, {"steps", {1}}}, {m23},
       "Layer L of type Slice: index -2 is out of range [0, 3)"},
      {"Slice backwards from past the end", "Slice", {{"axes", {1}}, {"starts", {5}}, {"ends", {0}}, {"steps", {-1}}},
       {m23}, "Layer L of type Slice: index 5 is out of range [0, 3)"},
      {"Slice step 0", "Slice", {{"axes", {1}}, {"starts", {0}}, {"ends", {3}}, {"steps", {0}}}, {m23},
       "Layer L of type Slice: step 0 on axis 1"},
      {"Slice axis -3", "Slice", {{"axes", {-3}}, {"starts", {0}}, {"ends", {1}}, {"steps", json::array()}}, {m23},
       "Layer L of type Slice: axis -1 is out of range [0, 2)"},
      {"Slice short lists", "Slice", {{"axes", {0, 1}}, {"starts", {0}}, {"ends", {1, 1}}, {"steps", json::array()}},
       {m23}, "Layer L of type Slice: 2 axes, but 1 starts, 2 ends and 0 steps"},
      {"Shape start below -rank", "Shape", {{"start", -3}, {"end", 0}}, {m23},
       "Layer L of type Shape: axis -1 is out of range [0, 2)"},
      {"Shape end after rank", "Shape", {{"start", 0}, {"end", 3}}, {m23},
       "Layer L of type Shape: axis 2 is out of range [0, 2)"},
      {"TopK axis -2", "TopKValues", {{"axis", -2}, {"largest", true}, {"sorted", true}, {"constant", {1}}}, {m23},
       "Layer L of type TopKValues: axis -2 is below -1"},
      {"TopK axis 2", "TopKValues", {{"axis", 2}, {"largest", true}, {"sorted", true}, {"constant", {1}}}, {m23},
       "Layer L of type TopKValues: axis 2 is out of range [0, 2)"},
      {"TopK negative k", "TopKIndices", {{"axis", 0}, {"largest", true}, {"sorted", true}, {"constant", {-1}}}, {m23},
       "Layer L of type TopKIndices: k -1 is negative"},
      {"Range step 0", "Range", json::object(), {f32({1}, {0}), f32({1}, {10}), f32({1}, {0.5})}, "Layer L of type Range: step 0"},
      {"ReduceSum axis -1", "ReduceSum", reduce({-1}), {m23}, "Layer L of type ReduceSum: axis -1 is out of range [0, 2)"},
      {"ReduceMax axis removed earlier", "ReduceMax", reduce({1, 1}), {m23},
       "Layer L of type ReduceMax: axis 1 is out of range [0, 1)"},
      {"Bridge squeeze axis 3", "Bridge",
       {{"squeeze_axes", {3}}, {"unsqueeze_axes", json::array()}, {"permute_axes", json::array()}, {"srcShape", {3}}},
       {m23}, "Layer L of type Bridge: axis 3 is out of range [0, 2)"},
      {"Bridge unsqueeze axis -1", "Bridge",
       {{"squeeze_axes", json::array()}, {"unsqueeze_axes", {-1}}, {"permute_axes", json::array()}, {"srcShape", {1, 2, 3}}},
       {m23}, "Layer L of type Bridge: axis -1 is out of range [0, 3)"},
      {"Bridge permute not a permutation", "Bridge",
       {{"squeeze_axes", json::array()}, {"unsqueeze_axes", json::array()}, {"permute_axes", {1, 1}}, {"srcShape", {2, 3}}},
       {m23}, "BridgeLayer L has invalid permute axes."},
      {"Reshape without srcShape", "Reshape", {{"allowzero", false}, {"srcShape", json::array()}}, {m23},
       "Layer L of type Reshape has an empty srcShape"},
      {"Nms with wrong shapes", "Nms", nms(0.5), {f32({1, 2, 4}, std::vector<double>(8, 0)), f32({1, 1, 3}, {1, 1, 1})},
       "Layer L of type Nms: boxes of shape [1, 2, 4] and scores of shape [1, 1, 3] are not [B, N, 4] and [B, M, N]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const OpDesc op = layer(c.type, c.extra);
    LogCapture log;
    // Starting from OK proves runCPU writes the refusal status.
    StatusCode status = StatusCode::OK;
    const Tensor out = op.runCPU(c.inputs, status);
    EXPECT_EQ(status, StatusCode::Model_PredictError);
    // The reduce and bridge predictions hand back what they built before the refusal.
    if (c.type != "Bridge" && c.type.rfind("Reduce", 0) != 0) {
      EXPECT_FALSE(out.defined());
    }
    std::vector<std::string> expected = {c.message};
    // A preparation message, when given, is logged before the type's own refusal, so it goes first
    // in the expected list.
    if (!c.earlier.empty()) expected.insert(expected.begin(), c.earlier);
    EXPECT_EQ(log.texts(spdlog::level::err), expected);
  }
}

}  // namespace
}  // namespace norvalis::testing
