/*
 * Builds one layer description from a JSON layer record. The common fields are read first. A
 * switch on the layer type, which is matched without regard to case, then reads only the
 * attributes that type uses. Helpers in the anonymous namespace turn JSON number lists into
 * float32 tensors, reshaped by a companion shape key. readConstants fills the optional constant
 * operands of layer types that combine their inputs with record values. The status becomes OK or
 * NotImplemented, and a missing key or a wrong JSON type throws from the JSON library.
 */
#include "vekton/host_ops/op_desc.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "vekton/host_ops/json_numbers.h"

namespace norvalis {

namespace {

using nlohmann::json;
using tessark::ScalarType;
using tessark::Tensor;

// A one-dimensional float64 tensor holding `values`.
Tensor float64Tensor(const std::vector<double>& values) {
  // The tensor is one-dimensional with one float64 element per value.
  const int64_t n = static_cast<int64_t>(values.size());
  Tensor t(&n, 1, ScalarType::float64);
  // The copy is skipped for an empty list, which leaves a tensor of zero elements.
  if (t.defined() && n > 0) std::memcpy(t.data(), values.data(), values.size() * sizeof(double));
  return t;
}

Tensor reshaped(const Tensor& t, const std::vector<int64_t>& shape) {
  // An undefined tensor passes through unchanged, so toFloat32 below can also take it.
  if (!t.defined()) return t;
  return t.reshape(shape.data(), static_cast<int>(shape.size()));
}

Tensor toFloat32(const Tensor& t) { return t.defined() ? t.to(ScalarType::float32) : t; }

// The shape-and-values tensors of the exponent, scale and bias: values reshaped to the
// shape, as float32.
Tensor shapedTensor(const json& record, const char* shapeKey, const char* valuesKey) {
  // For example "scale_shape" [2, 3] with six "scale" values gives a 2x3 float32 tensor.
  const auto shape = jsonIntegers<int64_t>(record.at(shapeKey), shapeKey);
  const auto values = record.at(valuesKey).get<std::vector<double>>();
  return toFloat32(reshaped(float64Tensor(values), shape));
}

// Converts int32 shape entries to the int64 that reshape takes.
std::vector<int64_t> widen(const std::vector<int32_t>& v) { return {v.begin(), v.end()}; }

}  // namespace

// The dtype table is matched exactly, so a "data_type" such as "Float32" is not found, unlike
// layer types, which fromString lowercases.
OpDesc::OpDesc(const json& record, int defaultBundleIndex, StatusCode& status)
    : mDtypeTable{{"float64", ScalarType::float64}, {"float32", ScalarType::float32},
                  {"int64", ScalarType::int64},     {"int32", ScalarType::int32},
                  {"int8", ScalarType::int8},       {"uint8", ScalarType::uint8},
                  {"bool", ScalarType::bool_}} {
  mLayerName = record.at("layerName").get<std::string>();
  mLayerType = record.at("layerType").get<std::string>();
  mInputList = record.at("inputList").get<std::vector<std::string>>();
  mOutputList = record.at("outputList").get<std::vector<std::string>>();
  mIsUnsupported = record.at("isUnsupported").get<bool>();
  // Unsupported layers keep a source shape instead of a bundle index, and mBundleIndex stays -1.
  if (mIsUnsupported) {
    mSrcShape = jsonIntegers<int64_t>(record.at("srcShape"), "srcShape");
  } else if (record.contains("bundleIndex")) {
    mBundleIndex = jsonInteger<int32_t>(record.at("bundleIndex"), "bundleIndex");
  } else {
    // Records without their own "bundleIndex" take the caller's default.
    mBundleIndex = defaultBundleIndex;
  }
  if (record.contains("removeActList")) {
    mRemoveActList = record.at("removeActList").get<std::vector<std::string>>();
  } else {
    // A missing list is only warned about, and mRemoveActList stays empty.
    SPDLOG_WARN("No removeActList on \"{}\"", mLayerName);
  }
  // OK is set before the switch, so only the NotImplemented branches below change it.
  status = StatusCode::OK;

  auto readBool = [&](const char* key) { return record.at(key).get<bool>(); };
  auto readInt = [&](const char* key) { return jsonInteger<int32_t>(record.at(key), key); };
  auto readInt32List = [&](const char* key) { return jsonIntegers<int32_t>(record.at(key), key); };
  auto readInt64List = [&](const char* key) { return jsonIntegers<int64_t>(record.at(key), key); };
  // The normalisation layers share scale, bias and epsilon, and differ only in the attribute read
  // after them.
  auto readNormalisation = [&] {
    mScale = shapedTensor(record, "scale_shape", "scale");
    mBias = shapedTensor(record, "bias_shape", "bias");
    mEpsilon = record.at("epsilon").get<double>();
  };

  // Any text that fromString does not know maps to Unknown and lands in the not-implemented group.
  switch (fromString(mLayerType)) {
    case OpDescType::Adding:
    case OpDescType::Abs:
    case OpDescType::Div:
    case OpDescType::Exp:
    case OpDescType::Input:
    case OpDescType::MatMul:
    case OpDescType::Multiply:
    case OpDescType::NonZero:
    case OpDescType::Not:
    case OpDescType::Relu:
    case OpDescType::Sqrt:
    case OpDescType::Sigmoid:
    case OpDescType::Softplus:
    case OpDescType::Sub:
    case OpDescType::Tanh:
    case OpDescType::Log:
    case OpDescType::DeepLearning:
      // These types read no attributes beyond the common fields.
      break;
    case OpDescType::And:
    case OpDescType::Or:
    case OpDescType::Xor:
    case OpDescType::Equal:
    case OpDescType::Greater:
    case OpDescType::Less:
    case OpDescType::AddingConstant:
    case OpDescType::SubConstant:
    case OpDescType::MultiplyConstant:
    case OpDescType::DivConstant:
    case OpDescType::InputConstant:
    case OpDescType::Where:
    case OpDescType::Expand:
    case OpDescType::Range:
      // These types may take some of their operands from constants in the record.
      readConstants(record);
      break;
    case OpDescType::ArgMax:
      mAxis = readInt("axis");
      mKeepDims = readBool("keepdims");
      break;
    case OpDescType::Cast: {
      const auto name = record.at("data_type").get<std::string>();
      const auto it = mDtypeTable.find(name);
      // An unknown dtype name leaves mCastType undefined.
      if (it == mDtypeTable.end()) {
        SPDLOG_ERROR("Unsupported cast: {}", name);
        status = StatusCode::NotImplemented;
      } else {
        mCastType = it->second;
      }
      break;
    }
    case OpDescType::Concatenate:
    case OpDescType::Flatten:
    case OpDescType::Softmax:
      mAxis = readInt("axis");
      break;
    case OpDescType::GatherND:
      readConstants(record);
      mBatchDims = readInt("batch_dims");
      break;
    case OpDescType::Gather:
    case OpDescType::GatherConstant:
      readConstants(record);
      mAxis = readInt("axis");
      break;
    case OpDescType::GroupNormalization:
      readNormalisation();
      mNumGroup = readInt("num_group");
      break;
    case OpDescType::LayerNormalization:
      readNormalisation();
      mNormalizedShape = readInt64List("normalized_shape");
      break;
    case OpDescType::Mod:
      // A non-zero value selects fmod, zero selects remainder.
      mFmod = readInt("fmod");
      readConstants(record);
      break;
    case OpDescType::Pow:
      mPow = shapedTensor(record, "pow_shape", "pow");
      break;
    case OpDescType::ReduceMax:
    case OpDescType::ReduceMean:
    case OpDescType::ReduceProd:
    case OpDescType::ReduceSum:
    case OpDescType::ReduceMin:
      mKeepDims = readBool("keep_dims");
      mNoopWithEmptyAxes = readBool("noop_with_empty_axes");
      mAxes = readInt32List("reduce_axes");
      break;
    case OpDescType::Reshape:
      mAllowZero = readBool("allowzero");
      readConstants(record);
      break;
    case OpDescType::Resize:
      mResizeMode = record.at("resize_mode").get<std::string>();
      // Only these two modes are accepted; the text is stored either way.
      if (mResizeMode != "nearest" && mResizeMode != "linear") {
        SPDLOG_ERROR("Unsupported Resize Mode: {}", mResizeMode);
        status = StatusCode::NotImplemented;
      }
      break;
    case OpDescType::ScatterND:
      readConstants(record);
      mReduction = record.at("reduction").get<std::string>();
      break;
    case OpDescType::Slice:
      mAxes = readInt32List("axes");
      mStarts = readInt32List("starts");
      mEnds = readInt32List("ends");
      mSteps = readInt32List("steps");
      break;
    case OpDescType::Squeeze:
    case OpDescType::Unsqueeze:
      mAxes = readInt32List("axes");
      break;
    case OpDescType::Tile:
      // set stores the list and refreshes the (pointer, count) view in one step.
      mRepeats.set(readInt64List("repeats"));
      break;
    case OpDescType::TopKIndices:
    case OpDescType::TopKValues:
      readConstants(record);
      mAxis = readInt("axis");
      mLargest = readBool("largest");
      mSorted = readBool("sorted");
      break;
    case OpDescType::Transpose:
      mPerm.set(readInt64List("perm"));
      break;
    case OpDescType::Split:
      mSplit.set(readInt64List("split"));
      mAxis = readInt("axis");
      mSplitIndex = readInt("split_index");
      break;
    // Only the Nms spelling reads the suppression attributes; NonMaxSuppression falls into the
    // not-implemented group below.
    case OpDescType::Nms:
      mMaxOutput = readInt("max_output");
      mIouThres = record.at("iou_thres").get<double>();
      // A value equal to kNoScoreFilter turns off the score filter in predictNonMaxSuppression.
      mScoreThres = record.at("score_thres").get<double>();
      mIsCenter = readBool("is_center");
      break;
    case OpDescType::Shape:
      mStart = readInt("start");
      mEnd = readInt("end");
      break;
    case OpDescType::ConstantOfShape:
      mValue = record.at("value").get<float>();
      break;
    case OpDescType::Bridge:
      // Bridge stores its squeeze axes in the shared mAxes field.
      mAxes = readInt32List("squeeze_axes");
      mUnsqueezeAxes = readInt32List("unsqueeze_axes");
      mPerm.set(readInt64List("permute_axes"));
      break;
    case OpDescType::Reverse:
      mReverseAxes = readInt64List("reverse_axes");
      break;
    case OpDescType::Floor:
    case OpDescType::Minimum:
    case OpDescType::Rsqrt:
    case OpDescType::Erf:
    case OpDescType::HardSwish:
    case OpDescType::AddPartial:
    case OpDescType::Clip:
    case OpDescType::DeviceBridge:
    case OpDescType::GemmConstant:
    case OpDescType::InstanceNormalization:
    case OpDescType::NonMaxSuppression:
    case OpDescType::StridedSlice:
    case OpDescType::Unpack:
    case OpDescType::Unknown:
      // These types are known to the enum but have no host reader, and they report NotImplemented.
      SPDLOG_ERROR("Layer {} is not implemented yet in cpp.", mLayerType);
      status = StatusCode::NotImplemented;
      break;
  }
}

void OpDesc::readConstants(const json& record) {
  auto readOne = [&](const std::string& key) -> Tensor {
    // An absent key leaves that operand undefined.
    if (!record.contains(key)) return Tensor();
    // Values pass through a float64 tensor before conversion to float32.
    Tensor t = toFloat32(float64Tensor(record.at(key).get<std::vector<double>>()));
    const std::string shapeKey = key + "_shape";
    // For example "constant" [1, 2, 3, 4] with "constant_shape" [2, 2] gives a 2x2 tensor.
    if (record.contains(shapeKey)) t = reshaped(t, widen(jsonIntegers<int32_t>(record.at(shapeKey), shapeKey)));
    // An empty list or a shape with a zero extent leaves the constant undefined.
    if (t.defined() && (t.ndim() == 0 || t.numel() > 0)) return t;
    return Tensor();
  };
  mConstant = readOne("constant");
  mConstant2 = readOne("constant2");
  // Each flag is overwritten only when its key is present; otherwise it keeps its default of
  // false.
  if (record.contains("is_const_first")) mIsConstFirst = record.at("is_const_first").get<bool>();
  if (record.contains("is_const_second")) mIsConstSecond = record.at("is_const_second").get<bool>();
  if (record.contains("is_const_third")) mIsConstThird = record.at("is_const_third").get<bool>();
}

}  // namespace norvalis
