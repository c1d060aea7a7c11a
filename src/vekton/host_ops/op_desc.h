#pragma once

// One layer of a model variant's layer graph, read from a layer record of the
// model-description document.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "basekit/log.h"
#include "tessark/indexing.h"
#include "tessark/tensor.h"
#include "vekton/status.h"

namespace norvalis {

// Layer types a layer record may name. The values are fixed by this order.
enum class OpDescType : int32_t {
  Adding = 0,
  Abs = 1,
  And = 2,
  Div = 3,
  Exp = 4,
  Floor = 5,
  Input = 6,
  MatMul = 7,
  Minimum = 8,
  Multiply = 9,
  NonZero = 10,
  Not = 11,
  Relu = 12,
  Rsqrt = 13,
  Sqrt = 14,
  Sigmoid = 15,
  Softplus = 16,
  Sub = 17,
  Tanh = 18,
  Erf = 19,
  HardSwish = 20,
  AddPartial = 21,
  AddingConstant = 22,
  ArgMax = 23,
  Cast = 24,
  Concatenate = 25,
  Clip = 26,
  DeviceBridge = 27,
  DivConstant = 28,
  Equal = 29,
  Flatten = 30,
  GatherND = 31,
  Gather = 32,
  GatherConstant = 33,
  GemmConstant = 34,
  InstanceNormalization = 35,
  Greater = 36,
  GroupNormalization = 37,
  LayerNormalization = 38,
  Less = 39,
  Mod = 40,
  MultiplyConstant = 41,
  NonMaxSuppression = 42,
  Or = 43,
  Pow = 44,
  ReduceMax = 45,
  ReduceMean = 46,
  ReduceProd = 47,
  ReduceSum = 48,
  Reshape = 49,
  Resize = 50,
  ScatterND = 51,
  Slice = 52,
  Softmax = 53,
  Squeeze = 54,
  StridedSlice = 55,
  SubConstant = 56,
  Tile = 57,
  TopKIndices = 58,
  TopKValues = 59,
  Transpose = 60,
  Unpack = 61,
  Unsqueeze = 62,
  Where = 63,
  Xor = 64,
  Log = 65,
  Split = 66,
  Expand = 67,
  Range = 68,
  InputConstant = 69,
  ReduceMin = 70,
  Nms = 71,
  Shape = 72,
  ConstantOfShape = 73,
  Bridge = 74,
  Reverse = 75,
  DeepLearning = 76,
  Unknown = 77,
};

// The type of a layer-type text, matched without regard to ASCII case; Unknown (logged)
// for any other text.
inline OpDescType fromString(const std::string& text) {
  // Never destroyed: a caller's thread may still look a type up while the program exits.
  static const std::unordered_map<std::string, OpDescType>& kNames = *[] {
    static const char* const kSpelling[] = {
        "adding", "abs", "and", "div", "exp", "floor", "input", "matmul", "minimum", "multiply",
        "nonzero", "not", "relu", "rsqrt", "sqrt", "sigmoid", "softplus", "sub", "tanh", "erf",
        "hardswish", "addpartial", "addingconstant", "argmax", "cast", "concatenate", "clip",
        "devicebridge", "divconstant", "equal", "flatten", "gathernd", "gather", "gatherconstant",
        "gemmconstant", "instancenormalization", "greater", "groupnormalization", "layernormalization",
        "less", "mod", "multiplyconstant", "nonmaxsuppression", "or", "pow", "reducemax", "reducemean",
        "reduceprod", "reducesum", "reshape", "resize", "scatternd", "slice", "softmax", "squeeze",
        "stridedslice", "subconstant", "tile", "topkindices", "topkvalues", "transpose", "unpack",
        "unsqueeze", "where", "xor", "log", "split", "expand", "range", "inputconstant", "reducemin",
        "nms", "shape", "constantofshape", "bridge", "reverse", "deeplearning"};
    static_assert(std::size(kSpelling) == static_cast<size_t>(OpDescType::Unknown));
    auto* names = new std::unordered_map<std::string, OpDescType>();
    for (size_t i = 0; i < std::size(kSpelling); ++i) names->emplace(kSpelling[i], static_cast<OpDescType>(i));
    return names;
  }();
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto it = kNames.find(lower);
  if (it != kNames.end()) return it->second;
  SPDLOG_ERROR("Unknown string representation of OpDescType: {}", text);
  return OpDescType::Unknown;
}

// A list of int64 together with the (pointer, count) view that the tensor library takes.
// The view is set with the list and follows it through copies and moves.
class Int64ListView {
 public:
  Int64ListView() = default;
  Int64ListView(const Int64ListView& other) : mValues(other.mValues) { refresh(); }
  Int64ListView(Int64ListView&& other) noexcept : mValues(std::move(other.mValues)) {
    refresh();
    other.refresh();
  }
  Int64ListView& operator=(const Int64ListView& other) {
    if (this != &other) {
      mValues = other.mValues;
      refresh();
    }
    return *this;
  }
  Int64ListView& operator=(Int64ListView&& other) noexcept {
    if (this != &other) {
      mValues = std::move(other.mValues);
      refresh();
      other.refresh();
    }
    return *this;
  }

  void set(std::vector<int64_t> values) {
    mValues = std::move(values);
    refresh();
  }
  const std::vector<int64_t>& values() const { return mValues; }
  const int64_t* data() const { return mData; }
  int count() const { return mCount; }
  bool empty() const { return mValues.empty(); }

 private:
  void refresh() {
    mData = mValues.data();
    mCount = static_cast<int>(mValues.size());
  }

  std::vector<int64_t> mValues;
  const int64_t* mData = nullptr;
  int mCount = 0;
};

// One layer record. Fields that only some layer types read keep their initial value in
// the records of other types. After construction the record is only read, except that
// a gather layer may normalise the negative entries of its first constant in place.
class OpDesc {
 public:
  // Reads `record`. `status` is OK, or NotImplemented for a layer type (or an attribute
  // value) that the host cannot handle. A value of the wrong JSON type, or a key that the
  // layer's type needs but the record lacks, raises the JSON library's error.
  OpDesc(const nlohmann::json& record, int defaultBundleIndex, StatusCode& status);

  std::string mLayerName;
  std::string mLayerType;
  std::vector<std::string> mInputList;
  std::vector<std::string> mOutputList;
  std::vector<int64_t> mSrcShape;
  std::vector<std::string> mRemoveActList;
  bool mIsUnsupported = false;
  int32_t mBundleIndex = -1;
  // Every tensor built from the record is float32.
  tessark::ScalarType mDtype = tessark::ScalarType::float32;
  Int64ListView mPerm;     // "perm" or "permute_axes"
  Int64ListView mSplit;    // "split"
  Int64ListView mRepeats;  // "repeats"
  bool mAllowZero = false;
  int32_t mAxis = 0;
  int32_t mBatchDims = 0;
  bool mKeepDims = false;
  std::vector<int32_t> mAxes;  // "reduce_axes", "axes" or "squeeze_axes"
  std::vector<int32_t> mUnsqueezeAxes;
  std::vector<int32_t> mStarts;
  std::vector<int32_t> mEnds;
  std::vector<int32_t> mSteps;
  std::vector<int64_t> mReverseAxes;
  bool mNoopWithEmptyAxes = false;
  int32_t mSplitIndex = 0;
  tessark::Tensor mPow;
  tessark::Tensor mConstant;
  tessark::Tensor mConstant2;
  tessark::Tensor mScale;
  tessark::Tensor mBias;
  bool mIsConstFirst = false;
  bool mIsConstSecond = false;
  bool mIsConstThird = false;
  int32_t mMaxOutput = 0;
  double mIouThres = 0.0;
  // kNoScoreFilter disables the score filter of the suppression layer.
  double mScoreThres = kNoScoreFilter;
  bool mIsCenter = false;
  double mEpsilon = 0.0;
  int32_t mNumGroup = 0;
  std::vector<int64_t> mNormalizedShape;
  bool mLargest = false;
  bool mSorted = false;
  std::string mReduction;
  int32_t mFmod = 0;  // non-zero: fmod, else remainder
  int32_t mStart = 0;
  int32_t mEnd = 0;
  float mValue = 0.0f;
  tessark::ScalarType mCastType = tessark::ScalarType::undefined;  // "data_type"
  std::string mResizeMode;
  std::unordered_map<std::string, tessark::ScalarType> mDtypeTable;

  static constexpr double kNoScoreFilter = -99999.0;

  // The output of this host layer over its input tensors (in the order of the input
  // names). `status` is OK, NotImplemented for a layer type without a host computation,
  // or Model_PredictError for malformed operands or attributes (after one message).
  // Gather layers normalise negative entries of their index operand in place; runs of
  // one such layer must not overlap. A "split_index" outside the parts raises
  // std::out_of_range.
  tessark::Tensor runCPU(const std::vector<tessark::Tensor>& inputs, StatusCode& status) const;

  // Two or three operands from the input tensors and the record's constants; problems
  // are logged and leave operands undefined. Operands share storage with their sources.
  std::pair<tessark::Tensor, tessark::Tensor> prepareInputs2(const std::vector<tessark::Tensor>& inputs) const;
  std::tuple<tessark::Tensor, tessark::Tensor, tessark::Tensor> prepareInputs3(
      const std::vector<tessark::Tensor>& inputs) const;

  // Outputs of the reduce, bridge, reshape and resize layers from input 0.
  StatusCode predictReduce(const std::vector<tessark::Tensor>& inputs, tessark::Tensor& out) const;
  StatusCode predictBridge(const std::vector<tessark::Tensor>& inputs, tessark::Tensor& out) const;
  StatusCode predictReshape(const std::vector<tessark::Tensor>& inputs, tessark::Tensor& out) const;
  StatusCode predictResize(const std::vector<tessark::Tensor>& inputs, tessark::Tensor& out) const;

  // Slices of `data` at the index tuples of `indices` (last dimension), after
  // `batchDims` leading batch dimensions; out is untouched on failure.
  StatusCode predictGatherND(tessark::Tensor data, tessark::Tensor indices, int32_t batchDims,
                             tessark::Tensor& out) const;
  // A copy of the data with single update values written at the index tuples.
  StatusCode predictScatterND(const std::vector<tessark::Tensor>& inputs, tessark::Tensor& out) const;
  // Writes updates[p] at indices[p] into `data` for every position p of `shape`, in
  // row-major order; stops at the first malformed tuple or update.
  static StatusCode updateScatterNDtensor(tessark::Tensor& data, const tessark::Tensor& indices,
                                          const tessark::Tensor& updates, const std::vector<int64_t>& shape);
  // One integer tensor entry per value of `t` (a single entry holding t when 0-d).
  static std::vector<tessark::TensorIndex> makeTensorIndices(const tessark::Tensor& t);
  // Adds `size` to every negative value of `idx`, in its own storage.
  static void wrapNegativeIndices(tessark::Tensor& idx, int32_t size);
  // Whether the index tuples enumerate their own positions (ranks 2 to 6).
  static bool checkSimpleScatterND(const tessark::Tensor& indices);

  // Kept (batch, class, box) triples of non-maximum suppression over boxes [B, N, 4]
  // and scores [B, M, N]. Centre-form boxes are rewritten to corners in place.
  StatusCode predictNonMaxSuppression(const std::vector<tessark::Tensor>& inputs, tessark::Tensor& out) const;

 private:
  void readConstants(const nlohmann::json& record);
};

}  // namespace norvalis
