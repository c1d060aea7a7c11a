/*
 * Holds the helpers shared by host layer computations: shape text, reading single elements,
 * conversion to int64 lists, and range and operand checks that log one message naming the layer
 * and return false. The OpDesc methods here build operands from the input tensors plus the
 * record's constants, and compute the reduce, bridge, reshape and resize outputs from input 0.
 * Each predict method first checks its inputs with checkInputs, then writes `out`. It logs and
 * returns Model_PredictError for bad attributes.
 */
#include "vekton/host_ops/op_desc_predict.h"

#include <algorithm>
#include <cstring>

#include "tessark/functional.h"
#include "tessark/reduce_ops.h"

namespace norvalis {

using tessark::ScalarType;
using tessark::Tensor;

namespace hostops {

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string s = "[";
  // For example {2, 3} gives "[2, 3]", and an empty shape gives "[]".
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// Reads one element of type `t` at `p` as a double; memcpy avoids assuming alignment for
// multi-byte types, and unlisted types read as 0.0.
double readAsDouble(const void* p, ScalarType t) {
  switch (t) {
    case ScalarType::uint8: return *static_cast<const uint8_t*>(p);
    case ScalarType::int8: return *static_cast<const int8_t*>(p);
    case ScalarType::int16: { int16_t v; std::memcpy(&v, p, 2); return v; }
    case ScalarType::int32: { int32_t v; std::memcpy(&v, p, 4); return v; }
    case ScalarType::int64: { int64_t v; std::memcpy(&v, p, 8); return static_cast<double>(v); }
    case ScalarType::float32: { float v; std::memcpy(&v, p, 4); return v; }
    case ScalarType::float64: { double v; std::memcpy(&v, p, 8); return v; }
    // Any non-zero byte counts as true.
    case ScalarType::bool_: return *static_cast<const uint8_t*>(p) != 0 ? 1.0 : 0.0;
    default: return 0.0;
  }
}

std::vector<int64_t> toInt64Values(const Tensor& t) {
  std::vector<int64_t> out;
  if (!t.defined()) return out;
  // The clamp keeps a negative count from reaching the size arithmetic below.
  const int64_t n = std::max<int64_t>(t.numel(), 0);
  // A contiguous int64 tensor is copied in one block.
  if (t.dtype() == ScalarType::int64 && t.isContiguous()) {
    out.resize(static_cast<size_t>(n));
    if (n > 0) std::memcpy(out.data(), t.data(), static_cast<size_t>(n) * sizeof(int64_t));
    return out;
  }
  out.reserve(static_cast<size_t>(n));
  const ScalarType type = t.dtype();
  // An int64 element is copied as is, so values beyond the exact range of a double stay exact;
  // other types pass through double first.
  forEachElement(t, [&](const char* p) {
    if (type == ScalarType::int64) {
      int64_t v;
      std::memcpy(&v, p, 8);
      out.push_back(v);
    } else {
      out.push_back(tessark::truncToInt64(readAsDouble(p, type)));
    }
  });
  return out;
}

bool checkAxis(const char* function, const OpDesc& op, int64_t axis, int64_t limit) {
  // The valid range is half-open: 0 up to limit minus 1.
  if (axis >= 0 && axis < limit) return true;
  VEKTON_ERROR_IN(function, "Layer {} of type {}: axis {} is out of range [0, {})", op.mLayerName, op.mLayerType, axis, limit);
  return false;
}

bool checkIndex(const char* function, const OpDesc& op, int64_t index, int64_t size) {
  if (index >= 0 && index < size) return true;
  VEKTON_ERROR_IN(function, "Layer {} of type {}: index {} is out of range [0, {})", op.mLayerName, op.mLayerType, index, size);
  return false;
}

bool checkInputs(const char* function, const OpDesc& op, const std::vector<Tensor>& inputs, size_t count) {
  // Extra inputs beyond `count` are allowed; only the first `count` must be defined.
  bool ok = inputs.size() >= count;
  for (size_t i = 0; ok && i < count; ++i) ok = inputs[i].defined();
  if (!ok)
    VEKTON_ERROR_IN(function, "Layer {} of type {} needs {} defined input tensors, but {} were given", op.mLayerName,
                 op.mLayerType, count, inputs.size());
  return ok;
}

// Stops at the first undefined operand, so at most one message is logged.
bool checkOperands(const char* function, const OpDesc& op, std::initializer_list<const Tensor*> operands) {
  for (const Tensor* t : operands) {
    if (!t->defined()) {
      VEKTON_ERROR_IN(function, "Layer {} of type {} is missing an operand", op.mLayerName, op.mLayerType);
      return false;
    }
  }
  return true;
}

}  // namespace hostops

using hostops::checkAxis;

std::pair<Tensor, Tensor> OpDesc::prepareInputs2(const std::vector<Tensor>& inputs) const {
  Tensor first, second;
  // A single input is paired with the record constant; mIsConstFirst decides which side the
  // constant takes.
  if (inputs.size() == 1) {
    // A missing constant is only logged, and the constant operand stays undefined.
    if (!mConstant.defined())
      SPDLOG_ERROR(
          "Layer {} of type {} is expected to have two inputs, but only one input is provided from the previous "
          "layer. A constant value is required, but it cannot be found.",
          mLayerName, mLayerType);
    if (mIsConstFirst) {
      first = mConstant;
      second = inputs[0];
    } else {
      first = inputs[0];
      second = mConstant;
    }
  } else if (inputs.size() == 2) {
    first = inputs[0];
    second = inputs[1];
  } else {
    // With zero or more than two inputs, both operands stay undefined.
    SPDLOG_ERROR("The size of inputTensors is not 1 or 2, but {}", inputs.size());
  }
  // Default TensorOptions are applied to both operands; an undefined operand stays undefined.
  return {first.to(tessark::TensorOptions()), second.to(tessark::TensorOptions())};
}

std::tuple<Tensor, Tensor, Tensor> OpDesc::prepareInputs3(const std::vector<Tensor>& inputs) const {
  if (inputs.empty() || inputs.size() > 3)
    SPDLOG_ERROR("inputTensor is expected to have 1, 2, or 3 elements, but it has {} elements.", inputs.size());
  std::vector<const Tensor*> constants;
  if (mConstant.defined()) constants.push_back(&mConstant);
  if (mConstant2.defined()) constants.push_back(&mConstant2);
  // Count mismatches are only logged; assembly goes on with what is there.
  if (inputs.size() + constants.size() != 3)
    SPDLOG_ERROR("Total number of constant and nonconstant inputs is expected to be 3, but it is {}.",
                 inputs.size() + constants.size());
  // The flags mark which of the three positions take constants, in the order mConstant then
  // mConstant2; for example flags {false, true, false}, inputs [a, b] and constant c give (a, c,
  // b).
  const bool flags[3] = {mIsConstFirst, mIsConstSecond, mIsConstThird};
  const size_t flagCount = static_cast<size_t>(std::count(std::begin(flags), std::end(flags), true));
  if (flagCount != constants.size())
    SPDLOG_ERROR("Number of constant inputs is expected to be {}, but it is {}.", constants.size(), flagCount);
  Tensor ops[3];
  size_t nextInput = 0, nextConstant = 0;
  for (int k = 0; k < 3; ++k) {
    // A position whose source list is used up stays undefined.
    if (flags[k]) {
      if (nextConstant < constants.size()) ops[k] = constants[nextConstant++]->to(tessark::TensorOptions());
    } else if (nextInput < inputs.size()) {
      ops[k] = inputs[nextInput++].to(tessark::TensorOptions());
    }
  }
  return {ops[0], ops[1], ops[2]};
}

StatusCode OpDesc::predictReduce(const std::vector<Tensor>& inputs, Tensor& out) const {
  if (!hostops::checkInputs("predictReduce", *this, inputs, 1)) return StatusCode::Model_PredictError;
  out = inputs[0];
  enum class Kind { Min, Max, Sum, Prod, Mean, None };
  // The kind is chosen by exact spelling of the type text, so only these five spellings select a
  // reduction.
  const Kind kind = mLayerType == "ReduceMin"    ? Kind::Min
                    : mLayerType == "ReduceMax"  ? Kind::Max
                    : mLayerType == "ReduceSum"  ? Kind::Sum
                    : mLayerType == "ReduceProd" ? Kind::Prod
                    : mLayerType == "ReduceMean" ? Kind::Mean
                                                 : Kind::None;
  // This check comes before the kind check, so any layer with empty axes and the no-op flag
  // returns its input unchanged.
  if (mAxes.empty() && mNoopWithEmptyAxes) return StatusCode::OK;
  if (kind == Kind::None) {
    SPDLOG_ERROR("This layer is invalid for Reduce Operations.");
    return StatusCode::Model_PredictError;
  }
  // Empty axes without the no-op flag reduce over all elements.
  if (mAxes.empty()) {
    switch (kind) {
      case Kind::Min: out = tessark::min(out); break;
      case Kind::Max: out = tessark::max(out); break;
      case Kind::Sum: out = tessark::sum(out); break;
      case Kind::Prod: out = tessark::prod(out); break;
      // Mean converts to float32 before averaging.
      default: out = out.to(ScalarType::float32).mean(); break;
    }
    return StatusCode::OK;
  }
  // Axes are applied one after another, and later axes refer to the already reduced shape; for
  // example [2, 3, 4] with axes [0, 1] and no keepdims becomes [3, 4] and then [3].
  for (const int32_t axis : mAxes) {
    if (!checkAxis("predictReduce", *this, axis, out.ndim())) return StatusCode::Model_PredictError;
    switch (kind) {
      // Only the values of the min and max results are kept.
      case Kind::Min: out = std::get<0>(tessark::min(out, axis, mKeepDims)); break;
      case Kind::Max: out = std::get<0>(tessark::max(out, axis, mKeepDims)); break;
      case Kind::Sum: out = tessark::sum(out, axis, mKeepDims); break;
      case Kind::Prod: out = tessark::prod(out, axis, mKeepDims); break;
      default:
        if (out.dtype() != ScalarType::float32) out = out.to(ScalarType::float32);
        out = out.mean(axis, mKeepDims);
        break;
    }
  }
  return StatusCode::OK;
}

StatusCode OpDesc::predictBridge(const std::vector<Tensor>& inputs, Tensor& out) const {
  if (!hostops::checkInputs("predictBridge", *this, inputs, 1)) return StatusCode::Model_PredictError;
  out = inputs[0];
  // Squeezing happens only while the input has more dimensions than the source shape.
  if (!mAxes.empty() && static_cast<int64_t>(mSrcShape.size()) < out.ndim()) {
    for (const int32_t axis : mAxes) {
      if (!checkAxis("predictBridge", *this, axis, out.ndim())) return StatusCode::Model_PredictError;
      out = out.squeeze(axis);
    }
  }
  if (!mUnsqueezeAxes.empty() && out.ndim() < static_cast<int64_t>(mSrcShape.size())) {
    for (const int32_t axis : mUnsqueezeAxes) {
      // An axis may equal the current rank, because unsqueeze can append a trailing dimension.
      if (!checkAxis("predictBridge", *this, axis, out.ndim() + 1)) return StatusCode::Model_PredictError;
      out = out.unsqueeze(axis);
    }
  }
  if (!mPerm.empty()) {
    const auto& perm = mPerm.values();
    std::vector<bool> seen(perm.size(), false);
    // The permutation must list each axis of the current output exactly once.
    bool valid = static_cast<int64_t>(perm.size()) == out.ndim();
    bool identity = true;
    for (size_t i = 0; valid && i < perm.size(); ++i) {
      valid = perm[i] >= 0 && perm[i] < out.ndim() && !seen[static_cast<size_t>(perm[i])];
      if (valid) seen[static_cast<size_t>(perm[i])] = true;
      identity = identity && perm[i] == static_cast<int64_t>(i);
    }
    if (!valid) {
      SPDLOG_ERROR("BridgeLayer {} has invalid permute axes.", mLayerName);
      return StatusCode::Model_PredictError;
    }
    // The identity permutation skips the permute and the copy; otherwise the result is made
    // contiguous.
    if (!identity) out = out.permute(mPerm.data(), mPerm.count()).contiguous();
  }
  return StatusCode::OK;
}

StatusCode OpDesc::predictReshape(const std::vector<Tensor>& inputs, Tensor& out) const {
  if (!hostops::checkInputs("predictReshape", *this, inputs, 1)) return StatusCode::Model_PredictError;
  if (mSrcShape.empty()) {
    SPDLOG_ERROR("Layer {} of type {} has an empty srcShape", mLayerName, mLayerType);
    return StatusCode::Model_PredictError;
  }
  const Tensor& in = inputs[0];
  std::vector<int64_t> target = mSrcShape;
  // Without allowzero, a zero in the source shape copies the input's extent at that position.
  if (!mAllowZero) {
    for (size_t i = 0; i < target.size(); ++i) {
      if (target[i] != 0) continue;
      if (in.ndim() > static_cast<int64_t>(i)) {
        target[i] = in.shape()[i];
      } else {
        // The zero stays, and the reshape below refuses the target.
        SPDLOG_ERROR(
            "AllowZero attribute is set to false for layer {} of type {}, but shape cannot be inferred from "
            "input_shape.",
            mLayerName, mLayerType);
      }
    }
  }
  // The leading extent always comes from the input; for example srcShape [1, 0, 8] with input [4,
  // 5, 8] gives the target [4, 5, 8].
  if (in.ndim() > 0) target[0] = in.shape()[0];
  out = in.reshape(target.data(), static_cast<int>(target.size()));
  return StatusCode::OK;
}

StatusCode OpDesc::predictResize(const std::vector<Tensor>& inputs, Tensor& out) const {
  if (!hostops::checkInputs("predictResize", *this, inputs, 1)) return StatusCode::Model_PredictError;
  const Tensor& in = inputs[0];
  const auto& shape = in.shape();
  if (shape.size() != mSrcShape.size()) {
    SPDLOG_ERROR("Input nDim ({}) and Target nDim ({}) are different.", shape.size(), mSrcShape.size());
    return StatusCode::Model_PredictError;
  }
  // Unchanged dimensions go first and changed ones after, so the resized dimensions sit from
  // position 2 onward; for example input [1, 10, 20, 3] with source shape [1, 20, 40, 3] gives the
  // ordering [0, 3, 1, 2].
  std::vector<int64_t> ordering;
  for (size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == mSrcShape[i]) ordering.push_back(static_cast<int64_t>(i));
  for (size_t i = 0; i < shape.size(); ++i)
    if (shape[i] != mSrcShape[i]) ordering.push_back(static_cast<int64_t>(i));
  std::vector<int64_t> inverse;
  // Builds the inverse permutation; for the ordering [0, 3, 1, 2] this is [0, 2, 3, 1], which
  // restores the original axis order after interpolation.
  for (size_t i = 0; i < shape.size(); ++i) {
    const auto it = std::find(ordering.begin(), ordering.end(), static_cast<int64_t>(i));
    if (it == ordering.end()) {
      SPDLOG_ERROR("Invalid Index Ordering Error.");
      return StatusCode::Model_PredictError;
    }
    inverse.push_back(it - ordering.begin());
  }
  tessark::InterpolateOptions options;
  // Target sizes are taken only for positions 2 onward of the permuted order, here [20, 40].
  for (size_t k = 2; k < ordering.size(); ++k) options.size.push_back(mSrcShape[static_cast<size_t>(ordering[k])]);
  options.mode = mResizeMode == "linear" ? tessark::InterpolateMode::Linear : tessark::InterpolateMode::Nearest;
  const Tensor permuted = in.permute(ordering.data(), static_cast<int>(ordering.size()));
  const Tensor resized = tessark::interpolate(permuted, options);
  // An undefined interpolation result is passed through without permuting.
  out = resized.defined() ? resized.permute(inverse.data(), static_cast<int>(inverse.size())) : resized;
  return StatusCode::OK;
}

}  // namespace norvalis
