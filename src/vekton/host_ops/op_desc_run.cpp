// Host execution of a layer: the computation selected by the exact layer-type text.
#include <string_view>
#include <unordered_map>

#include "tessark/binary_ops.h"
#include "tessark/free_functions.h"
#include "tessark/functional.h"
#include "tessark/reduce_ops.h"
#include "tessark/unary_ops.h"
#include "vekton/host_ops/op_desc.h"
#include "vekton/host_ops/op_desc_predict.h"

namespace norvalis {

using tessark::ScalarType;
using tessark::Tensor;

namespace {

// One value per computation that runCPU can run. Several layer-type texts share a value: the five
// Reduce texts all map to Reduce, and both spellings of InputConstant map to InputConstant.
enum class Row {
  Input, Relu, Sigmoid, Tanh, Softplus, Reshape, Expand, Transpose, Split, Pow, Concatenate, AddingConstant,
  MultiplyConstant, DivConstant, SubConstant, InputConstant, GatherConstant, GatherND, Unsqueeze, Squeeze, Softmax,
  ArgMax, Flatten, Sqrt, Div, Adding, Sub, Multiply, Slice, ScatterND, GroupNormalization, LayerNormalization,
  Reduce, Tile, MatMul, Exp, Log, TopKValues, TopKIndices, And, Or, Xor, Less, Equal, Greater, Mod, Abs, Not, Cast,
  Resize, Where, Range, NonZero, Shape, ConstantOfShape, Bridge, Reverse, Gather, Nms,
};

// Maps the exact layer-type text to its row. Lookup is case-sensitive, so only the spellings
// listed here run. The keys view string literals, which live for the whole program, so the views
// never dangle. The map is built once, on the first call, through a function-local static.
const std::unordered_map<std::string_view, Row>& rows() {
  // Never destroyed: a caller's thread may still run a layer while the program exits.
  static const std::unordered_map<std::string_view, Row>& kRows = *new std::unordered_map<std::string_view, Row>{
      {"Input", Row::Input},
      {"Relu", Row::Relu},
      {"Sigmoid", Row::Sigmoid},
      {"Tanh", Row::Tanh},
      {"Softplus", Row::Softplus},
      {"Reshape", Row::Reshape},
      {"Expand", Row::Expand},
      {"Transpose", Row::Transpose},
      {"Split", Row::Split},
      {"Pow", Row::Pow},
      {"Concatenate", Row::Concatenate},
      {"AddingConstant", Row::AddingConstant},
      {"MultiplyConstant", Row::MultiplyConstant},
      {"DivConstant", Row::DivConstant},
      {"SubConstant", Row::SubConstant},
      {"InputConstant", Row::InputConstant},
      {"inputConstant", Row::InputConstant},
      {"GatherConstant", Row::GatherConstant},
      {"GatherND", Row::GatherND},
      {"Unsqueeze", Row::Unsqueeze},
      {"Squeeze", Row::Squeeze},
      {"Softmax", Row::Softmax},
      {"ArgMax", Row::ArgMax},
      {"Flatten", Row::Flatten},
      {"Sqrt", Row::Sqrt},
      {"Div", Row::Div},
      {"Adding", Row::Adding},
      {"Sub", Row::Sub},
      {"Multiply", Row::Multiply},
      {"Slice", Row::Slice},
      {"ScatterND", Row::ScatterND},
      {"GroupNormalization", Row::GroupNormalization},
      {"LayerNormalization", Row::LayerNormalization},
      {"ReduceMin", Row::Reduce},
      {"ReduceMax", Row::Reduce},
      {"ReduceProd", Row::Reduce},
      {"ReduceMean", Row::Reduce},
      {"ReduceSum", Row::Reduce},
      {"Tile", Row::Tile},
      {"MatMul", Row::MatMul},
      {"Exp", Row::Exp},
      {"Log", Row::Log},
      {"TopKValues", Row::TopKValues},
      {"TopKIndices", Row::TopKIndices},
      {"And", Row::And},
      {"Or", Row::Or},
      {"Xor", Row::Xor},
      {"Less", Row::Less},
      {"Equal", Row::Equal},
      {"Greater", Row::Greater},
      {"Mod", Row::Mod},
      {"Abs", Row::Abs},
      {"Not", Row::Not},
      {"Cast", Row::Cast},
      {"Resize", Row::Resize},
      {"Where", Row::Where},
      {"Range", Row::Range},
      {"NonZero", Row::NonZero},
      {"Shape", Row::Shape},
      {"ConstantOfShape", Row::ConstantOfShape},
      {"Bridge", Row::Bridge},
      {"Reverse", Row::Reverse},
      {"Gather", Row::Gather},
      // The suppression layer: the record reads its attributes for this type.
      {"Nms", Row::Nms},
  };
  return kRows;
}

}  // namespace

// Looks up mLayerType and dispatches on the row. Checks that fail set Model_PredictError through
// fail(). Unknown types, and GatherConstant with the constant first, set NotImplemented. The
// Reshape, GatherND, ScatterND, Reduce, Resize, Bridge and Nms rows instead take the status their
// helper returns and return the helper's `out`. Every failure path returns an undefined tensor.
Tensor OpDesc::runCPU(const std::vector<Tensor>& inputs, StatusCode& status) const {
  using hostops::checkAxis;
  // Set before anything else, so every path that does not touch status reports success.
  status = StatusCode::OK;
  Tensor out;
  const auto it = rows().find(mLayerType);
  if (it == rows().end()) {
    VEKTON_ERROR_IN("runCPU", "Predict Layer {} is not implemented yet in cpp.", mLayerType);
    status = StatusCode::NotImplemented;
    return out;
  }
  const Row row = it->second;
  // Lets a failed check report and return in one `return fail();`. The check has already logged
  // why.
  const auto fail = [&] {
    status = StatusCode::Model_PredictError;
    return Tensor();
  };
  // True only if at least `count` inputs exist and each of them is defined.
  const auto need = [&](size_t count) { return hostops::checkInputs("runCPU", *this, inputs, count); };
  const auto operands = [&](std::initializer_list<const Tensor*> ts) {
    return hostops::checkOperands("runCPU", *this, ts);
  };
  // Accepts only [0, limit); negative axes are not wrapped here. Slice, TopK and Shape wrap their
  // own axes before calling this.
  const auto axisIn = [&](int64_t axis, int64_t limit) { return checkAxis("runCPU", *this, axis, limit); };

  // Gather of data d at the positions idx along "axis" (writes the wrapped positions into idx).
  const auto gather = [&](const Tensor& d, Tensor idx) -> Tensor {
    // mAxis must already be a non-negative axis of the data; gather does not wrap it.
    if (!axisIn(mAxis, d.ndim())) return fail();
    const int64_t size = d.shape()[static_cast<size_t>(mAxis)];
    // int8 and int16 indices cannot hold every wrapped position of a longer axis: they are
    // wrapped in a widened copy.
    if ((idx.dtype() == ScalarType::int8 && size > 128) || (idx.dtype() == ScalarType::int16 && size > 32768))
      idx = idx.to(ScalarType::int64);
    // After any widening above, every wrapped position fits in idx's type. For example, an int8
    // index of -1 on an axis of 200 wraps to 199, which int8 cannot hold, so it is widened first.
    wrapNegativeIndices(idx, static_cast<int32_t>(size));
    // squeeze drops every size-1 dimension, so indices of shape [1, 3] become [3] before they are
    // converted to int64 positions.
    Tensor positions = idx.squeeze().to(ScalarType::int64);
    // Checks each position again after wrapping, so a position still outside [0, size) fails here
    // instead of reaching index_select.
    for (const int64_t p : hostops::toInt64Values(positions))
      if (!hostops::checkIndex("runCPU", *this, p, size)) return fail();
    Tensor r = d.index_select(mAxis, positions);
    if (!r.defined()) return r;  // refused by the library, which said why
    // A recorded source shape with fewer dimensions than the result means the gathered axis is
    // removed. For example, a source of rank 2 and a result of [1, 4, 5] gathered on axis 0
    // becomes [4, 5].
    if (mSrcShape.size() < static_cast<size_t>(r.ndim())) {
      r = r.squeeze(mAxis);
    } else if (r.ndim() == 2 && mSrcShape.size() > 2) {
      const auto one = std::find(mSrcShape.begin(), mSrcShape.end(), 1);
      if (one != mSrcShape.end()) {
        // The insertion point must lie in [0, ndim], one past the result's last axis.
        if (!axisIn(one - mSrcShape.begin(), r.ndim() + 1)) return fail();
        r = r.unsqueeze(one - mSrcShape.begin());
      } else {
        // When the source shape has no 1, this is logged and a dimension is appended at the end,
        // and the result is still returned without failing.
        VEKTON_ERROR_IN("runCPU", "Unsupported Gather, Cannot find unsqueeze axis");
        r = r.unsqueeze(-1);
      }
    }
    return r;
  };

  // Each Row value has a case. The return after the switch is reached only for a value outside the
  // enum.
  switch (row) {
    case Row::Input:
      if (!need(1)) return fail();
      // Passes the first input through unchanged.
      return inputs[0];
    case Row::Relu:
      if (!need(1)) return fail();
      return inputs[0].relu();
    case Row::Sigmoid:
      if (!need(1)) return fail();
      return tessark::sigmoid(inputs[0]);
    case Row::Tanh:
      if (!need(1)) return fail();
      return tessark::tanh(inputs[0]);
    case Row::Softplus:
      if (!need(1)) return fail();
      return tessark::softplus(inputs[0]);
    case Row::Reshape:
      status = predictReshape(inputs, out);
      return out;
    case Row::Expand: {
      auto [x, y] = prepareInputs2(inputs);
      if (!operands({&x, &y})) return fail();
      // The second operand holds the target sizes. It is made compact and int64, then read in
      // row-major order.
      const std::vector<int64_t> sizes = hostops::toInt64Values(y.contiguous().to(ScalarType::int64));
      return x.expand(sizes.data(), static_cast<int>(sizes.size()));
    }
    case Row::Transpose: {
      if (!need(1)) return fail();
      // Accepts only an exact permutation: one entry per dimension, each in [0, rank), with no
      // repeats. For example, rank 3 with perm [0, 2, 2] fails at the third entry because 2 was
      // already seen.
      const auto& perm = mPerm.values();
      std::vector<bool> seen(perm.size(), false);
      bool valid = static_cast<int64_t>(perm.size()) == inputs[0].ndim();
      for (size_t i = 0; valid && i < perm.size(); ++i) {
        valid = perm[i] >= 0 && perm[i] < inputs[0].ndim() && !seen[static_cast<size_t>(perm[i])];
        if (valid) seen[static_cast<size_t>(perm[i])] = true;
      }
      if (!valid) {
        VEKTON_ERROR_IN("runCPU", "Layer {} of type {}: perm {} is not a permutation of {} dimensions", mLayerName, mLayerType,
                     hostops::shapeText(perm), inputs[0].ndim());
        return fail();
      }
      // contiguous() gives a compact tensor rather than a strided view.
      return inputs[0].permute(mPerm.data(), mPerm.count()).contiguous();
    }
    case Row::Split: {
      if (!need(1) || !axisIn(mAxis, inputs[0].ndim())) return fail();
      // Sizes that cover less than the dimension leave its tail out (split logs the sum);
      // a negative size or a sum past the dimension would cut parts outside the tensor.
      int64_t total = 0;
      bool valid = true;
      // Sums the sizes with overflow detection. A negative size or an overflowing sum makes valid
      // false. For example, sizes [3, 4] on a dimension of 10 total 7, which passes and leaves the
      // last 3 out.
      for (const int64_t s : mSplit.values()) valid = valid && s >= 0 && !__builtin_add_overflow(total, s, &total);
      if (!valid || total > inputs[0].shape()[static_cast<size_t>(mAxis)]) {
        VEKTON_ERROR_IN("runCPU", "Layer {} of type {}: split sizes {} do not fit in a dimension of size {}", mLayerName,
                     mLayerType, hostops::shapeText(mSplit.values()), inputs[0].shape()[static_cast<size_t>(mAxis)]);
        return fail();
      }
      // Returns only the part numbered mSplitIndex.
      return tessark::split(inputs[0], mSplit.data(), mSplit.count(), mAxis).at(static_cast<size_t>(mSplitIndex));
    }
    case Row::Pow:
      // The exponent comes from the record's mPow, not from a second input.
      if (!need(1) || !operands({&mPow})) return fail();
      return tessark::pow(inputs[0], mPow);
    case Row::Concatenate:
      // The axis is checked against the first input's rank only; every input is passed to
      // concatenate.
      if (!need(1) || !axisIn(mAxis, inputs[0].ndim())) return fail();
      return tessark::concatenate(inputs.data(), static_cast<int>(inputs.size()), mAxis);
    case Row::AddingConstant:
      if (!need(1) || !operands({&mConstant})) return fail();
      return inputs[0] + mConstant;
    case Row::MultiplyConstant:
      if (!need(1) || !operands({&mConstant})) return fail();
      return inputs[0] * mConstant;
    case Row::DivConstant:
      if (!need(1) || !operands({&mConstant})) return fail();
      // mIsConstFirst chooses the operand order for the non-commutative operations: true gives
      // constant / input, false gives input / constant.
      return mIsConstFirst ? mConstant / inputs[0] : inputs[0] / mConstant;
    case Row::SubConstant:
      if (!need(1) || !operands({&mConstant})) return fail();
      return mIsConstFirst ? mConstant - inputs[0] : inputs[0] - mConstant;
    case Row::InputConstant:
      // Ignores the inputs entirely and returns the record's constant.
      if (!operands({&mConstant})) return fail();
      return mConstant;
    case Row::GatherConstant:
      // Indexing the constant by the input is reported as NotImplemented, not as a predict error.
      if (mIsConstFirst) {
        VEKTON_ERROR_IN("runCPU", "Not Implemented yet");
        status = StatusCode::NotImplemented;
        return out;
      }
      if (!need(1) || !operands({&mConstant})) return fail();
      // The input is the data and the constant holds the positions.
      return gather(inputs[0], mConstant);
    case Row::GatherND: {
      auto [x, y] = prepareInputs2(inputs);
      status = predictGatherND(x, y, mBatchDims, out);
      return out;
    }
    case Row::Unsqueeze: {
      if (!need(1)) return fail();
      Tensor r = inputs[0];
      // Axes are applied one at a time, each checked against the rank so far plus one, so later
      // axes refer to the grown shape. For example, rank 2 with axes [0, 3] becomes rank 3 after
      // the first axis, and 3 then lies in [0, 4).
      for (const int32_t axis : mAxes) {
        if (!axisIn(axis, r.ndim() + 1)) return fail();
        r = r.unsqueeze(axis);
      }
      return r;
    }
    case Row::Squeeze: {
      if (!need(1)) return fail();
      Tensor r = inputs[0];
      // Each axis is checked against the current rank, so axes after a removal refer to the shrunk
      // shape.
      for (const int32_t axis : mAxes) {
        if (!axisIn(axis, r.ndim())) return fail();
        r = r.squeeze(axis);
      }
      return r;
    }
    case Row::Softmax:
      if (!need(1) || !axisIn(mAxis, inputs[0].ndim())) return fail();
      return tessark::softmax(inputs[0], mAxis);
    case Row::ArgMax:
      if (!need(1) || !axisIn(mAxis, inputs[0].ndim())) return fail();
      return tessark::argmax(inputs[0], mAxis, mKeepDims);
    case Row::Flatten: {
      if (!need(1)) return fail();
      const Tensor& x = inputs[0];
      if (mAxis == 0) {
        // Axis 0 gives [1, numel]: everything goes into a single row.
        const int64_t shape[] = {1, x.numel()};
        return x.reshape(shape, 2);
      }
      if (!axisIn(mAxis, x.ndim())) return fail();
      // Collapses the axes from mAxis to the end, then the axes before mAxis. For example, [2, 3,
      // 4, 5] with axis 2 becomes [2, 3, 20] and then [6, 20].
      return x.flatten(mAxis).flatten(0, mAxis - 1);
    }
    case Row::Sqrt:
      if (!need(1)) return fail();
      return tessark::sqrt(inputs[0]);
    case Row::Div:
      // The four arithmetic rows each need two defined inputs; shapes are left to the library's
      // operators.
      if (!need(2)) return fail();
      return inputs[0] / inputs[1];
    case Row::Adding:
      if (!need(2)) return fail();
      return inputs[0] + inputs[1];
    case Row::Sub:
      if (!need(2)) return fail();
      return inputs[0] - inputs[1];
    case Row::Multiply:
      if (!need(2)) return fail();
      return inputs[0] * inputs[1];
    case Row::Slice: {
      if (!need(1)) return fail();
      // Starts and ends need an entry for every axis. Steps may be empty, which means a step of 1
      // on each axis.
      if (mStarts.size() < mAxes.size() || mEnds.size() < mAxes.size() ||
          (!mSteps.empty() && mSteps.size() < mAxes.size())) {
        VEKTON_ERROR_IN("runCPU", "Layer {} of type {}: {} axes, but {} starts, {} ends and {} steps", mLayerName, mLayerType,
                     mAxes.size(), mStarts.size(), mEnds.size(), mSteps.size());
        return fail();
      }
      Tensor r = inputs[0];
      for (size_t k = 0; k < mAxes.size(); ++k) {
        int64_t a = mAxes[k];
        // A negative axis is wrapped once; a value still out of range fails the check below.
        if (a < 0) a += r.ndim();
        if (!axisIn(a, r.ndim())) return fail();
        const int64_t d = r.shape()[static_cast<size_t>(a)];
        int64_t s = mStarts[k];
        // A start still negative after wrapping is caught by checkIndex whenever the range is not
        // empty.
        if (s < 0) s += d;
        int64_t e = mEnds[k];
        // An end outside [-d, d] becomes d, which covers large "to the end" values; a negative end
        // inside the range is wrapped. For example, with d = 5, an end of -2 becomes 3.
        if (e < -d || e > d) {
          e = d;
        } else if (e < 0) {
          e += d;
        }
        const int64_t step = mSteps.empty() ? 1 : mSteps[k];
        if (step == 0) {
          VEKTON_ERROR_IN("runCPU", "Layer {} of type {}: step 0 on axis {}", mLayerName, mLayerType, a);
          return fail();
        }
        // The positions s, s + step, ... short of e must lie in the dimension.
        const bool empty = step > 0 ? s >= e : s <= e;
        // After the steps above, e lies in [0, d], so once s is in [0, d) every position strictly
        // before e is too. For example, d = 5, s = 1, e = 5 and step 2 select positions 1 and 3.
        // An empty range selects nothing and leaves the axis with length 0.
        if (!empty && !hostops::checkIndex("runCPU", *this, s, d)) return fail();
        const Tensor positions = tessark::arange(static_cast<int>(s), static_cast<int>(e), static_cast<int>(step));
        r = r.index_select(a, positions);
      }
      return r;
    }
    case Row::ScatterND:
      status = predictScatterND(inputs, out);
      return out;
    case Row::GroupNormalization: {
      if (!need(1)) return fail();
      // Group count, epsilon, scale and bias all come from the record, not from the inputs.
      tessark::GroupNormOptions options(mNumGroup);
      options.eps = mEpsilon;
      options.weight = mScale;
      options.bias = mBias;
      return tessark::group_norm(inputs[0], options);
    }
    case Row::LayerNormalization: {
      if (!need(1)) return fail();
      tessark::LayerNormOptions options(mNormalizedShape);
      options.eps = mEpsilon;
      options.weight = mScale;
      options.bias = mBias;
      return tessark::layer_norm(inputs[0], options);
    }
    case Row::Reduce:
      status = predictReduce(inputs, out);
      return out;
    case Row::Tile:
      if (!need(1)) return fail();
      return inputs[0].tile(mRepeats.data(), mRepeats.count());
    case Row::MatMul:
      if (!need(2)) return fail();
      return inputs[0].matmul(inputs[1]);
    case Row::Exp:
      if (!need(1)) return fail();
      return tessark::exp(inputs[0]);
    case Row::Log:
      if (!need(1)) return fail();
      return tessark::log(inputs[0]);
    case Row::TopKValues:
    case Row::TopKIndices: {
      auto [x, y] = prepareInputs2(inputs);
      if (!operands({&x, &y})) return fail();
      const int64_t rank = x.ndim();
      // The axis may be -1 (the last axis) or non-negative. Values below -1 get their own message;
      // other out-of-range axes fail inside axisIn. For example, rank 3 with -1 checks axis 2.
      if (mAxis < -1 || !axisIn(mAxis < 0 ? mAxis + rank : mAxis, rank)) {
        if (mAxis < -1) VEKTON_ERROR_IN("runCPU", "Layer {} of type {}: axis {} is below -1", mLayerName, mLayerType, mAxis);
        return fail();
      }
      const int64_t size = x.shape()[static_cast<size_t>(mAxis < 0 ? mAxis + rank : mAxis)];
      // k is read from y's element as an int. k above the axis length is clamped, so k = 10 on an
      // axis of 4 takes all 4. topk still receives mAxis as given, including -1.
      int64_t k = y.item<int>();
      if (k < 0) {
        VEKTON_ERROR_IN("runCPU", "Layer {} of type {}: k {} is negative", mLayerName, mLayerType, k);
        return fail();
      }
      k = std::min(k, size);
      auto [values, positions] = x.topk(k, mAxis, mLargest, mSorted);
      // Both rows run the same topk and keep one of its two results.
      return row == Row::TopKValues ? values : positions;
    }
    case Row::And:
    case Row::Or:
    case Row::Xor:
    case Row::Less:
    case Row::Equal:
    case Row::Greater:
    case Row::Mod: {
      auto [x, y] = prepareInputs2(inputs);
      if (!operands({&x, &y})) return fail();
      // The outer cases limit row to these seven values, so default is reached only for Mod.
      switch (row) {
        case Row::And: return tessark::logical_and(x, y);
        case Row::Or: return tessark::logical_or(x, y);
        case Row::Xor: return tessark::logical_xor(x, y);
        case Row::Less: return x < y;
        case Row::Equal: return x == y;
        case Row::Greater: return x > y;
        // mFmod selects fmod when nonzero and remainder otherwise.
        default: return mFmod != 0 ? tessark::fmod(x, y) : tessark::remainder(x, y);
      }
    }
    case Row::Abs:
      if (!need(1)) return fail();
      return tessark::abs(inputs[0]);
    case Row::Not:
      if (!need(1)) return fail();
      return tessark::logical_not(inputs[0]);
    case Row::Cast:
      if (!need(1)) return fail();
      return inputs[0].to(mCastType);
    case Row::Resize:
      status = predictResize(inputs, out);
      return out;
    case Row::Where: {
      auto [x, y, z] = prepareInputs3(inputs);
      if (!operands({&x, &y, &z})) return fail();
      // x is passed as the condition; y and z are the two value operands.
      return y.where(x, z);
    }
    case Row::Range: {
      auto [x, y, z] = prepareInputs3(inputs);
      if (!operands({&x, &y, &z})) return fail();
      // All three values are read as float and truncated to int, so a step of 0.5 becomes 0 and
      // fails.
      const int step = static_cast<int>(z.item<float>());
      if (step == 0) {
        VEKTON_ERROR_IN("runCPU", "Layer {} of type {}: step 0", mLayerName, mLayerType);
        return fail();
      }
      return tessark::arange(static_cast<int>(x.item<float>()), static_cast<int>(y.item<float>()), step);
    }
    case Row::NonZero:
      if (!need(1)) return fail();
      // Converted to float32 before nonzero(), then dimensions 0 and 1 of the result are swapped.
      return inputs[0].to(ScalarType::float32).nonzero().transpose(0, 1);
    case Row::Shape: {
      if (!need(1)) return fail();
      const int64_t rank = inputs[0].ndim();
      std::vector<int64_t> dims;
      // Takes the dimensions from mStart up to, but not including, mEnd, wrapping negative numbers
      // by the rank. For example, rank 4 with mStart -2 and mEnd 0 returns dimensions 2 and 3.
      for (int64_t k = mStart; k < mEnd; ++k) {
        const int64_t d = k < 0 ? k + rank : k;
        if (!axisIn(d, rank)) return fail();
        dims.push_back(inputs[0].shape()[static_cast<size_t>(d)]);
      }
      return Tensor(dims);
    }
    case Row::ConstantOfShape: {
      if (!need(1)) return fail();
      // The input's values are the sizes; every element of the result is mValue.
      const std::vector<int64_t> sizes = hostops::toInt64Values(inputs[0].contiguous().to(ScalarType::int64));
      return tessark::full(sizes.data(), static_cast<int>(sizes.size()), mValue);
    }
    case Row::Bridge:
      status = predictBridge(inputs, out);
      return out;
    case Row::Reverse:
      if (!need(1)) return fail();
      // Every reverse axis must be non-negative and below the rank; none are wrapped.
      for (const int64_t axis : mReverseAxes)
        if (!axisIn(axis, inputs[0].ndim())) return fail();
      return inputs[0].flip(mReverseAxes.data(), static_cast<int>(mReverseAxes.size()));
    case Row::Gather: {
      auto [x, y] = prepareInputs2(inputs);
      if (!operands({&x, &y})) return fail();
      // Unlike GatherConstant, both the data and the positions come from the inputs.
      return gather(x, y);
    }
    case Row::Nms:
      status = predictNonMaxSuppression(inputs, out);
      return out;
  }
  // Reached only for a row value outside the enum; returns an undefined tensor with status still
  // OK.
  return out;
}

}  // namespace norvalis
