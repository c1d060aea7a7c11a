// Layer-type names and layer records.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "support/log_capture.h"
#include "vekton/host_ops/json_numbers.h"
#include "vekton/host_ops/op_desc.h"

namespace norvalis::testing {
namespace {

using nlohmann::json;
using tessark::ScalarType;
using tessark::Tensor;

// Lower-case names in the order of the OpDescType enumerators: the test below requires each name's
// position to equal its enumerator's integer value, so an entry moved, added or dropped here must
// be matched in the enum. The order is not alphabetical, and the list holds 77 names ending with
// "deeplearning".
const char* const kTypeNames[] = {
    "adding", "abs", "and", "div", "exp", "floor", "input", "matmul", "minimum", "multiply", "nonzero", "not",
    "relu", "rsqrt", "sqrt", "sigmoid", "softplus", "sub", "tanh", "erf", "hardswish", "addpartial",
    "addingconstant", "argmax", "cast", "concatenate", "clip", "devicebridge", "divconstant", "equal", "flatten",
    "gathernd", "gather", "gatherconstant", "gemmconstant", "instancenormalization", "greater",
    "groupnormalization", "layernormalization", "less", "mod", "multiplyconstant", "nonmaxsuppression", "or", "pow",
    "reducemax", "reducemean", "reduceprod", "reducesum", "reshape", "resize", "scatternd", "slice", "softmax",
    "squeeze", "stridedslice", "subconstant", "tile", "topkindices", "topkvalues", "transpose", "unpack",
    "unsqueeze", "where", "xor", "log", "split", "expand", "range", "inputconstant", "reducemin", "nms", "shape",
    "constantofshape", "bridge", "reverse", "deeplearning"};

// For each of the 77 names, both the lower-case text and its upper-case copy must convert to the
// enumerator numbered by its position, and none may log anything. Mixed-case spellings such as
// "ReduceMean" and "nMs" are checked after the loop.
TEST(OpDescType, EveryNameHasItsValueInAnyCase) {
  // ASSERT rather than EXPECT: with a wrong count the index loop would compare names against the
  // wrong enumerators, so the test stops here.
  ASSERT_EQ(std::size(kTypeNames), 77u);
  LogCapture log;
  for (size_t i = 0; i < std::size(kTypeNames); ++i) {
    std::string upper = kTypeNames[i];
    // std::toupper is given the byte as unsigned char because passing a negative char is undefined
    // behaviour; the result is cast back to char to store it.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The enumerator is cast to size_t so it compares directly with the array position, e.g.
    // "matmul" at position 7 must give value 7.
    EXPECT_EQ(static_cast<size_t>(fromString(kTypeNames[i])), i) << kTypeNames[i];
    EXPECT_EQ(static_cast<size_t>(fromString(upper)), i) << upper;
  }
  EXPECT_EQ(fromString("ReduceMean"), OpDescType::ReduceMean);
  // Both "nms" and "nonmaxsuppression" are in the table, and these two lines check that each maps
  // to its own enumerator.
  EXPECT_EQ(fromString("nMs"), OpDescType::Nms);
  EXPECT_EQ(fromString("NonMaxSuppression"), OpDescType::NonMaxSuppression);
  EXPECT_EQ(fromString("TopKValues"), OpDescType::TopKValues);
  // One capture spans the whole loop, so a single log line from any of the conversions above fails
  // this check.
  EXPECT_TRUE(log.texts().empty());
}

// Matching is on the whole text: a leading space, a prefix such as "topk", a longer name such as
// "ReLU6" or a word that is no layer type gives Unknown, with exactly one error line carrying the
// text unchanged.
TEST(OpDescType, UnknownTextsAreNamedAsWritten) {
  for (const char* text : {"topk", "", " relu", "Output", "ReLU6"}) {
    // A fresh capture per text, so the expected list holds exactly that text's single error.
    LogCapture log;
    EXPECT_EQ(fromString(text), OpDescType::Unknown) << text;
    EXPECT_EQ(log.texts(spdlog::level::err),
              std::vector<std::string>{std::string("Unknown string representation of OpDescType: ") + text});
  }
}

// Builds a minimal layer record carrying the common keys every layer reads. Type-specific keys
// come in through extra, which is merged last so it can also replace a default such as srcShape or
// inputList. isUnsupported defaults to true, the host-computed case.
json layerJson(const std::string& type, json extra = json::object(), bool unsupported = true) {
  json r = {{"layerName", "L"},
            {"layerType", type},
            {"inputList", {"a", "b"}},
            {"outputList", {"L"}},
            {"isUnsupported", unsupported},
            {"srcShape", {1, 2}},
            {"removeActList", {"a"}}};
  // A top-level overwrite: an extra key with the same name replaces the default value instead of
  // being merged into it.
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

// Reads the tensor's buffer as float, so it is only meaningful for a float32 tensor laid out
// densely; numel() elements are copied starting at data().
std::vector<float> floatValues(const Tensor& t) {
  const auto* p = static_cast<const float*>(t.data());
  return std::vector<float>(p, p + t.numel());
}

// One row of the record table: the layer-type text, the type-specific keys, and a check run on the
// constructed OpDesc.
struct RecordCase {
  const char* type;
  json extra;
  std::function<void(const OpDesc&)> check;
};

// Each type reads its own keys into its fields.
TEST(OpDesc, RecordTablePerLayerType) {
  // No constant_shape key is given, so these rows also check that a bare list of two numbers
  // becomes a two-element float tensor.
  const json constants = {{"constant", {1, 2}}, {"is_const_first", true}};
  auto hasConstant = [](const OpDesc& op) {
    EXPECT_EQ(floatValues(op.mConstant), (std::vector<float>{1, 2}));
    EXPECT_TRUE(op.mIsConstFirst);
  };
  // The bias shape [1, 2] differs from the [2] its two values would suggest, so the check shows
  // the given shape is kept rather than inferred.
  const json norm = {{"scale_shape", {2}}, {"scale", {0.5, 2}}, {"bias_shape", {1, 2}}, {"bias", {1, -1}},
                     {"epsilon", 1e-3}};
  auto hasNorm = [](const OpDesc& op) {
    EXPECT_EQ(op.mScale.shape(), (std::vector<int64_t>{2}));
    EXPECT_EQ(floatValues(op.mScale), (std::vector<float>{0.5f, 2.0f}));
    EXPECT_EQ(op.mBias.shape(), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(op.mBias.dtype(), ScalarType::float32);
    EXPECT_DOUBLE_EQ(op.mEpsilon, 1e-3);
  };
  // Merges b's keys into a copy of a, letting a row add its own keys to the shared constant or
  // normalisation set.
  auto with = [](json a, const json& b) {
    for (auto& [k, v] : b.items()) a[k] = v;
    return a;
  };
  // Several types share fields: Concatenate, GatherConstant, TopKValues, Split and ArgMax all read
  // axis into mAxis, while Slice, Unsqueeze, ReduceMin (from reduce_axes) and Bridge (from
  // squeeze_axes) all fill mAxes.
  const std::vector<RecordCase> cases = {
      {"Relu", json::object(), [](const OpDesc& op) { EXPECT_FALSE(op.mConstant.defined()); }},
      {"DeepLearning", json::object(), [](const OpDesc& op) { EXPECT_TRUE(op.mAxes.empty()); }},
      {"Equal", constants, hasConstant},
      {"Range", constants, hasConstant},
      {"ArgMax", {{"axis", 2}, {"keepdims", true}},
       [](const OpDesc& op) {
         EXPECT_EQ(op.mAxis, 2);
         EXPECT_TRUE(op.mKeepDims);
       }},
      {"Cast", {{"data_type", "uint8"}}, [](const OpDesc& op) { EXPECT_EQ(op.mCastType, ScalarType::uint8); }},
      {"Concatenate", {{"axis", -1}}, [](const OpDesc& op) { EXPECT_EQ(op.mAxis, -1); }},
      {"GatherND", with(constants, {{"batch_dims", 1}}),
       [&](const OpDesc& op) {
         hasConstant(op);
         EXPECT_EQ(op.mBatchDims, 1);
       }},
      {"GatherConstant", with(constants, {{"axis", 3}}),
       [&](const OpDesc& op) {
         hasConstant(op);
         EXPECT_EQ(op.mAxis, 3);
       }},
      {"GroupNormalization", with(norm, {{"num_group", 4}}),
       [&](const OpDesc& op) {
         hasNorm(op);
         EXPECT_EQ(op.mNumGroup, 4);
       }},
      {"LayerNormalization", with(norm, {{"normalized_shape", {2}}}),
       [&](const OpDesc& op) {
         hasNorm(op);
         EXPECT_EQ(op.mNormalizedShape, (std::vector<int64_t>{2}));
       }},
      {"Mod", with(constants, {{"fmod", 1}}),
       [&](const OpDesc& op) {
         hasConstant(op);
         EXPECT_EQ(op.mFmod, 1);
       }},
      {"Pow", {{"pow_shape", {1}}, {"pow", {3}}},
       [](const OpDesc& op) {
         EXPECT_EQ(floatValues(op.mPow), std::vector<float>{3});
         EXPECT_EQ(op.mPow.shape(), std::vector<int64_t>{1});
       }},
      {"ReduceMin", {{"keep_dims", true}, {"noop_with_empty_axes", true}, {"reduce_axes", {1, -1}}},
       [](const OpDesc& op) {
         // ReduceMin reads the key keep_dims, whereas ArgMax reads keepdims; both land in
         // mKeepDims.
         EXPECT_TRUE(op.mKeepDims);
         EXPECT_TRUE(op.mNoopWithEmptyAxes);
         EXPECT_EQ(op.mAxes, (std::vector<int32_t>{1, -1}));
       }},
      {"Reshape", with(constants, {{"allowzero", true}}),
       [&](const OpDesc& op) {
         hasConstant(op);
         EXPECT_TRUE(op.mAllowZero);
       }},
      {"Resize", {{"resize_mode", "linear"}}, [](const OpDesc& op) { EXPECT_EQ(op.mResizeMode, "linear"); }},
      {"ScatterND", with(constants, {{"reduction", "none"}}),
       [&](const OpDesc& op) {
         hasConstant(op);
         EXPECT_EQ(op.mReduction, "none");
       }},
      {"Slice", {{"axes", {1}}, {"starts", {0}}, {"ends", {-1}}, {"steps", {2}}},
       [](const OpDesc& op) {
         EXPECT_EQ(op.mAxes, std::vector<int32_t>{1});
         EXPECT_EQ(op.mStarts, std::vector<int32_t>{0});
         EXPECT_EQ(op.mEnds, std::vector<int32_t>{-1});
         EXPECT_EQ(op.mSteps, std::vector<int32_t>{2});
       }},
      {"Unsqueeze", {{"axes", {0, 3}}},
       [](const OpDesc& op) { EXPECT_EQ(op.mAxes, (std::vector<int32_t>{0, 3})); }},
      {"Tile", {{"repeats", {2, 3}}},
       [](const OpDesc& op) {
         // mRepeats is a (pointer, count) view: count matches the two values and data() points
         // into the view's own values() vector.
         EXPECT_EQ(op.mRepeats.values(), (std::vector<int64_t>{2, 3}));
         EXPECT_EQ(op.mRepeats.count(), 2);
         EXPECT_EQ(op.mRepeats.data(), op.mRepeats.values().data());
       }},
      {"TopKValues", with(constants, {{"axis", -1}, {"largest", true}, {"sorted", false}}),
       [&](const OpDesc& op) {
         hasConstant(op);
         EXPECT_EQ(op.mAxis, -1);
         EXPECT_TRUE(op.mLargest);
         EXPECT_FALSE(op.mSorted);
       }},
      {"Transpose", {{"perm", {0, 2, 1}}},
       [](const OpDesc& op) { EXPECT_EQ(op.mPerm.values(), (std::vector<int64_t>{0, 2, 1})); }},
      {"Split", {{"split", {1, 3}}, {"axis", 1}, {"split_index", 1}},
       [](const OpDesc& op) {
         EXPECT_EQ(op.mSplit.values(), (std::vector<int64_t>{1, 3}));
         EXPECT_EQ(op.mAxis, 1);
         EXPECT_EQ(op.mSplitIndex, 1);
       }},
      {"NMS", {{"max_output", 100}, {"iou_thres", 0.5}, {"score_thres", 0.25}, {"is_center", true}},
       [](const OpDesc& op) {
         EXPECT_EQ(op.mMaxOutput, 100);
         EXPECT_DOUBLE_EQ(op.mIouThres, 0.5);
         EXPECT_DOUBLE_EQ(op.mScoreThres, 0.25);
         EXPECT_TRUE(op.mIsCenter);
       }},
      {"Shape", {{"start", 1}, {"end", -1}},
       [](const OpDesc& op) {
         EXPECT_EQ(op.mStart, 1);
         EXPECT_EQ(op.mEnd, -1);
       }},
      {"ConstantOfShape", {{"value", true}}, [](const OpDesc& op) { EXPECT_EQ(op.mValue, 1.0f); }},
      {"Bridge", {{"squeeze_axes", {0}}, {"unsqueeze_axes", {2}}, {"permute_axes", {1, 0}}},
       [](const OpDesc& op) {
         // Bridge stores squeeze_axes in the same mAxes field that other types use for axes, and
         // permute_axes in mPerm like Transpose's perm.
         EXPECT_EQ(op.mAxes, std::vector<int32_t>{0});
         EXPECT_EQ(op.mUnsqueezeAxes, std::vector<int32_t>{2});
         EXPECT_EQ(op.mPerm.values(), (std::vector<int64_t>{1, 0}));
       }},
      {"Reverse", {{"reverse_axes", {1}}},
       [](const OpDesc& op) { EXPECT_EQ(op.mReverseAxes, std::vector<int64_t>{1}); }},
  };
  // Each row starts from InternalError so an OK result proves the constructor wrote the status.
  // The layer-type text is kept exactly as written rather than normalised, and mDtype is float32
  // for every row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    LogCapture log;
    StatusCode status = StatusCode::InternalError;
    OpDesc op(layerJson(c.type, c.extra), 0, status);
    EXPECT_EQ(status, StatusCode::OK);
    EXPECT_TRUE(log.texts().empty());
    EXPECT_EQ(op.mLayerType, c.type);
    EXPECT_EQ(op.mDtype, ScalarType::float32);
    c.check(op);
  }
}

TEST(OpDesc, CommonKeysAndBundleIndex) {
  StatusCode status;
  // Even with a bundleIndex key of 3 and a fallback argument of 5, an unsupported (host) record
  // ends with mBundleIndex -1.
  OpDesc host(layerJson("Relu", {{"bundleIndex", 3}}), 5, status);
  EXPECT_EQ(host.mLayerName, "L");
  EXPECT_EQ(host.mInputList, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(host.mOutputList, std::vector<std::string>{"L"});
  EXPECT_EQ(host.mSrcShape, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(host.mRemoveActList, std::vector<std::string>{"a"});
  EXPECT_EQ(host.mBundleIndex, -1);
  // A layer that is not NMS still carries the score threshold's default of -99999.0.
  EXPECT_EQ(host.mScoreThres, -99999.0);
  // The dtype table has seven names, and float16 is not among them, as the later Cast refusal of
  // float16 also shows.
  EXPECT_EQ(host.mDtypeTable.size(), 7u);
  EXPECT_EQ(host.mDtypeTable.count("float16"), 0u);

  json npu = layerJson("DeepLearning", json::object(), false);
  npu.erase("srcShape");  // an NPU layer's source shape is not read
  OpDesc byDefault(npu, 5, status);
  // Without a bundleIndex key a supported record takes the constructor's argument, here 5, and
  // leaves mSrcShape empty.
  EXPECT_EQ(byDefault.mBundleIndex, 5);
  EXPECT_TRUE(byDefault.mSrcShape.empty());
  npu["bundleIndex"] = 1.9;  // integer keys truncate numbers
  // 1.9 becomes 1, not 2: the fraction is dropped rather than rounded.
  EXPECT_EQ(OpDesc(npu, 5, status).mBundleIndex, 1);
}

// Unlike a missing layerType, which throws, a missing removeActList leaves the status OK and the
// list empty, and logs a single warning naming the layer.
TEST(OpDesc, MissingReleaseListIsAWarning) {
  json r = layerJson("Relu");
  r.erase("removeActList");
  LogCapture log;
  StatusCode status = StatusCode::InternalError;
  OpDesc op(r, 0, status);
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_TRUE(op.mRemoveActList.empty());
  // The third LogRecord field is empty here; the gather test reads the same field as the name of
  // the logging function.
  EXPECT_EQ(log.records(), (std::vector<LogRecord>{{spdlog::level::warn, "No removeActList on \"L\"", ""}}));
}

// Refusals at construction set NotImplemented; status starts from OK to prove the write. TopK logs
// two lines, first the failed name conversion, then the refusal. Cast and Resize values are
// checked on the text as given, so "Nearest" with a capital is refused.
TEST(OpDesc, RefusedTypesAndValues) {
  struct Case {
    json record;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {layerJson("Erf"), {"Layer Erf is not implemented yet in cpp."}},
      {layerJson("Clip"), {"Layer Clip is not implemented yet in cpp."}},
      {layerJson("NonMaxSuppression"), {"Layer NonMaxSuppression is not implemented yet in cpp."}},
      {layerJson("TopK"),
       {"Unknown string representation of OpDescType: TopK", "Layer TopK is not implemented yet in cpp."}},
      {layerJson("Cast", {{"data_type", "float16"}}), {"Unsupported cast: float16"}},
      {layerJson("Cast", {{"data_type", "int16"}}), {"Unsupported cast: int16"}},
      {layerJson("Resize", {{"resize_mode", "Nearest"}}), {"Unsupported Resize Mode: Nearest"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.dump());
    LogCapture log;
    StatusCode status = StatusCode::OK;
    OpDesc op(c.record, 0, status);
    EXPECT_EQ(status, StatusCode::NotImplemented);
    EXPECT_EQ(log.texts(spdlog::level::err), c.errors);
  }
  StatusCode status;
  LogCapture log;
  // Unlike the capitalised "Nearest", "Bicubic" is stored in mResizeMode unchanged; only the field
  // is checked here, not the status.
  EXPECT_EQ(OpDesc(layerJson("Resize", {{"resize_mode", "Bicubic"}}), 0, status).mResizeMode, "Bicubic");
}

// Each row shows when a constant tensor is built. Six values with constant_shape [2, 3] give a [2,
// 3] float32 tensor, and one value with an empty shape gives a zero-dimensional one. An empty
// list, three values against [2, 2] (four elements), or no key at all leave it undefined, all with
// status OK.
TEST(OpDesc, Constants) {
  StatusCode status;
  struct Case {
    json extra;
    bool defined;
    std::vector<int64_t> shape;
  };
  const std::vector<Case> cases = {
      {{{"constant", json::array()}}, false, {}},
      {{{"constant", {1, 2, 3, 4, 5, 6}}, {"constant_shape", {2, 3}}}, true, {2, 3}},
      {{{"constant", {7}}, {"constant_shape", json::array()}}, true, {}},
      {{{"constant", json::array()}, {"constant_shape", {2, 0}}}, false, {}},
      {{{"constant", {1, 2, 3}}, {"constant_shape", {2, 2}}}, false, {}},  // wrong count
      {json::object(), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    LogCapture log;
    OpDesc op(layerJson("AddingConstant", c.extra), 0, status);
    EXPECT_EQ(status, StatusCode::OK);
    EXPECT_EQ(op.mConstant.defined(), c.defined);
    if (c.defined) {
      EXPECT_EQ(op.mConstant.shape(), c.shape);
      EXPECT_EQ(op.mConstant.dtype(), ScalarType::float32);
    }
    // AddingConstant never fills the second constant or any of the three position flags, whatever
    // the constant keys.
    EXPECT_FALSE(op.mConstant2.defined());
    EXPECT_FALSE(op.mIsConstFirst || op.mIsConstSecond || op.mIsConstThird);
  }
  // Where also reads constant2 and the second and third position flags; a single value with an
  // empty constant_shape becomes a zero-dimensional tensor holding that one value.
  OpDesc zeroD(layerJson("Where", {{"constant", {7}}, {"constant_shape", json::array()}, {"constant2", {0.5, 1.5}},
                               {"is_const_second", true}, {"is_const_third", false}}),
               0, status);
  EXPECT_EQ(zeroD.mConstant.ndim(), 0);
  EXPECT_EQ(floatValues(zeroD.mConstant), std::vector<float>{7});
  EXPECT_EQ(floatValues(zeroD.mConstant2), (std::vector<float>{0.5f, 1.5f}));
  EXPECT_TRUE(zeroD.mIsConstSecond);
  EXPECT_FALSE(zeroD.mIsConstThird);
}

// Wrong JSON types and missing keys leave as the JSON library's errors.
TEST(OpDesc, MalformedRecordsRaiseJsonErrors) {
  StatusCode status;
  // Type errors: a number for the boolean keepdims, a boolean for the double iou_thres, a string
  // for the inputList list, a number for layerName, and a whole record that is an array or null.
  const std::vector<json> typeErrors = {
      layerJson("ArgMax", {{"axis", 1}, {"keepdims", 1}}),
      layerJson("Nms", {{"max_output", 1}, {"iou_thres", true}, {"score_thres", 0}, {"is_center", false}}),
      layerJson("Relu", {{"inputList", "a"}}),
      layerJson("Relu", {{"layerName", 5}}),
      json::array({1, 2}),
      json(nullptr),
  };
  for (const auto& r : typeErrors) EXPECT_THROW(OpDesc(r, 0, status), json::type_error) << r.dump();
  // A Split record with only its split list throws out_of_range for the axis and split_index keys
  // it lacks.
  EXPECT_THROW(OpDesc(layerJson("Split", {{"split", {1}}}), 0, status), json::out_of_range);
  json noType = layerJson("Relu");
  noType.erase("layerType");
  EXPECT_THROW(OpDesc(noType, 0, status), json::out_of_range);
  // The reverse does not throw: a boolean true for the integer axis is read as 1.
  EXPECT_EQ(OpDesc(layerJson("ArgMax", {{"axis", true}, {"keepdims", false}}), 0, status).mAxis, 1);
  // Integers are range-checked before they are converted.
  const std::vector<json> outOfRange = {
      layerJson("ArgMax", {{"axis", 3.4e38}, {"keepdims", false}}),
      layerJson("ArgMax", {{"axis", -2147483649LL}, {"keepdims", false}}),
      layerJson("Squeeze", {{"axes", {0, 2147483648LL}}}),
      layerJson("Transpose", {{"perm", {0, -1e300}}}),
      layerJson("Pow", {{"pow_shape", {9.3e18}}, {"pow", {2.0}}}),
      layerJson("Relu", {{"isUnsupported", true}, {"srcShape", {1, 1e19}}}),
  };
  // 3.4e38 and -2147483649 lie outside int32 for axis, and 2147483648 lies outside int32 for an
  // axes entry; -1e300, 9.3e18 and 1e19 lie outside int64 for perm, pow_shape and srcShape.
  for (const auto& r : outOfRange) EXPECT_THROW(OpDesc(r, 0, status), json::out_of_range) << r.dump();
  // Truncation comes first: -2147483648.5 truncates toward zero to -2147483648, which fits, so the
  // axis becomes INT32_MIN instead of being refused.
  EXPECT_EQ(OpDesc(layerJson("ArgMax", {{"axis", -2147483648.5}, {"keepdims", false}}), 0, status).mAxis, INT32_MIN);
}

// Each number form at both edges of a 32-bit and a 64-bit field: the value read, or refused.
TEST(JsonInteger, EachNumberFormAtTheEdgesOfItsRange) {
  // Each row gives the expected int32 and int64 results; an empty optional means that conversion
  // must throw out_of_range.
  struct Case {
    const char* name;
    json value;
    std::optional<int32_t> as32;
    std::optional<int64_t> as64;
  };
  const std::optional<int32_t> refused32;
  const std::optional<int64_t> refused64;
  // 9223372036854774784 is 2^63 - 1024, the largest double below 2^63, so it converts, while 2^63
  // itself does not fit int64. Likewise -9223372036854777856 is the next double below -2^63 and is
  // refused, while -2^63 is accepted.
  const Case cases[] = {
      // A read document holds its non-negative integers as unsigned numbers.
      {"unsigned 2^31 - 1", json(2147483647ULL), INT32_MAX, 2147483647},
      {"unsigned 2^31", json(2147483648ULL), refused32, 2147483648},
      {"unsigned 2^63 - 1", json(9223372036854775807ULL), refused32, INT64_MAX},
      {"unsigned 2^63", json(9223372036854775808ULL), refused32, refused64},
      {"signed 2^31", json(int64_t{2147483648}), refused32, 2147483648},
      {"signed -2^31", json(int64_t{-2147483648}), INT32_MIN, -2147483648},
      {"signed -2^31 - 1", json(int64_t{-2147483649}), refused32, -2147483649},
      {"signed -2^63", json(INT64_MIN), refused32, INT64_MIN},
      // Floating-point values truncate toward zero.
      {"float below 2^31", json(2147483647.75), INT32_MAX, 2147483647},
      {"float 2^31", json(2147483648.0), refused32, 2147483648},
      {"float above -2^31 - 1", json(-2147483648.75), INT32_MIN, -2147483648},
      {"float -2^31 - 1", json(-2147483649.0), refused32, -2147483649},
      {"float below 2^63", json(9223372036854774784.0), refused32, 9223372036854774784},
      {"float 2^63", json(9223372036854775808.0), refused32, refused64},
      {"float -2^63", json(-9223372036854775808.0), refused32, INT64_MIN},
      {"float below -2^63", json(-9223372036854777856.0), refused32, refused64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as32) {
      EXPECT_EQ(jsonInteger<int32_t>(c.value, "k"), *c.as32);
    } else {
      EXPECT_THROW(jsonInteger<int32_t>(c.value, "k"), json::out_of_range);
    }
    if (c.as64) {
      EXPECT_EQ(jsonInteger<int64_t>(c.value, "k"), *c.as64);
    } else {
      EXPECT_THROW(jsonInteger<int64_t>(c.value, "k"), json::out_of_range);
    }
  }
}

// The (pointer, count) views that the tensor library takes follow each copy.
TEST(OpDesc, ListViewsFollowCopiesAndMoves) {
  // Each copy, assignment and move must rebind the view to the new object's own values instead of
  // keeping the source's pointer.
  StatusCode status;
  std::vector<OpDesc> ops;
  ops.emplace_back(layerJson("Transpose", {{"perm", {2, 0, 1}}}), 0, status);
  OpDesc copy = ops[0];
  ops.clear();  // the source's lists are gone
  // A pointer kept from the source would now point into a destroyed vector; it must point into
  // copy's own values.
  EXPECT_EQ(copy.mPerm.data(), copy.mPerm.values().data());
  EXPECT_EQ(std::vector<int64_t>(copy.mPerm.data(), copy.mPerm.data() + copy.mPerm.count()),
            (std::vector<int64_t>{2, 0, 1}));
  // A Tile record gives assigned a different list first, so the assignment must replace that list
  // and rebind the view.
  OpDesc assigned(layerJson("Tile", {{"repeats", {4}}}), 0, status);
  assigned = copy;
  EXPECT_EQ(assigned.mPerm.data(), assigned.mPerm.values().data());
  // After assignment the two objects own separate vectors, so their data pointers differ.
  EXPECT_NE(assigned.mPerm.data(), copy.mPerm.data());
  OpDesc moved = std::move(assigned);
  EXPECT_EQ(moved.mPerm.data(), moved.mPerm.values().data());
  EXPECT_EQ(moved.mPerm.count(), 3);
  for (int i = 0; i < 64; ++i) ops.push_back(moved);  // reallocations copy or move
  // Every element, including those relocated during growth, must still point into its own values.
  for (const auto& op : ops) EXPECT_EQ(op.mPerm.data(), op.mPerm.values().data());
}

}  // namespace
}  // namespace norvalis::testing
