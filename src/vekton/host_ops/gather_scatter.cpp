// Index-driven layers: GatherND, ScatterND and the index helpers of the gather layers.
#include <climits>
#include <cstring>

#include "vekton/host_ops/op_desc.h"
#include "vekton/host_ops/op_desc_predict.h"

namespace norvalis {

using tessark::ScalarType;
using tessark::Tensor;
using tessark::TensorIndex;

namespace {

// Product of v over [from, to); an empty range gives 1, so batches is 1 when batchDims is 0.
int64_t product(const std::vector<int64_t>& v, size_t from, size_t to) {
  int64_t p = 1;
  for (size_t i = from; i < to; ++i) p *= v[i];
  return p;
}

template <typename T>
void wrapElement(char* p, int32_t size) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  // Adds size once: with size 5, -1 becomes 4, but -7 becomes -2 and stays negative.
  if (v < 0) {
    v = static_cast<T>(v + size);
    std::memcpy(p, &v, sizeof(T));
  }
}

// One element of 1, 2, 4 or 8 bytes, copied with a fixed size.
inline void copyElement(char* to, const char* from, size_t item) {
  // Any size other than 1, 2 or 4 copies 8 bytes.
  switch (item) {
    case 1: *to = *from; break;
    case 2: std::memcpy(to, from, 2); break;
    case 4: std::memcpy(to, from, 4); break;
    default: std::memcpy(to, from, 8); break;
  }
}

}  // namespace

// Take data [2, 3, 4], indices [2, 5, 1] and batchDims 1: k is 1, each batch holds 5 tuples, each
// tuple picks a slice of 4 elements, and the output shape is [2, 5, 4].
StatusCode OpDesc::predictGatherND(Tensor data, Tensor indices, int32_t batchDims, Tensor& out) const {
  if (!hostops::checkOperands("predictGatherND", *this, {&data, &indices})) return StatusCode::Model_PredictError;
  const int64_t r = data.ndim(), q = indices.ndim();
  // batchDims must stay below both ranks so that indices keep their tuple dimension after the
  // batch dimensions.
  if (r < 1 || q < 1 || batchDims < 0 || batchDims >= std::min(r, q)) {
    SPDLOG_ERROR("Invalid dataRank: {}, indicesRank: {}, batchDims: {}", r, q, batchDims);
    return StatusCode::Model_PredictError;
  }
  const auto& ds = data.shape();
  const auto& is = indices.shape();
  // Tuple length; a k of 0 selects each batch's whole remaining data.
  const int64_t k = is[static_cast<size_t>(q - 1)];
  if (k > r - batchDims) {
    SPDLOG_ERROR("indices.size(-1) > dataRank - batchDims, indices.size(-1): {}, dataRank: {}, batchDims: {}", k, r,
                 batchDims);
    return StatusCode::Model_PredictError;
  }
  for (int32_t i = 0; i < batchDims; ++i) {
    if (ds[static_cast<size_t>(i)] != is[static_cast<size_t>(i)]) {
      SPDLOG_ERROR("data.size({}) != indices.size({}), data.size({}): {}, indices.size({}): {}", i, i, i,
                   ds[static_cast<size_t>(i)], i, is[static_cast<size_t>(i)]);
      return StatusCode::Model_PredictError;
    }
  }
  // Positions in row-major order (tuple t, component j at t * k + j), each value checked
  // against [-s, s) of its dimension, truncated to 32 bits and made non-negative.
  const size_t bd = static_cast<size_t>(batchDims);
  const size_t count = static_cast<size_t>(indices.numel());
  std::vector<int64_t> positions;
  positions.reserve(count);
  bool inBounds = true;
  size_t j = 0;
  const auto add = [&](double v) {
    const int64_t s = ds[bd + j];
    // Written so that NaN fails too.
    if (!(v < static_cast<double>(s) && v >= -static_cast<double>(s))) inBounds = false;
    int64_t p = tessark::truncToInt32(v);
    positions.push_back(p < 0 ? p + s : p);
    if (++j == static_cast<size_t>(k)) j = 0;
  };
  // Contiguous int64 indices are read directly instead of through double; every other type goes
  // element by element through add.
  if (k > 0 && indices.dtype() == ScalarType::int64 && indices.isContiguous()) {
    const int64_t* v = static_cast<const int64_t*>(indices.data());
    positions.resize(count);
    const size_t width = static_cast<size_t>(k);
    for (size_t t = 0; t < count; t += width) {
      for (size_t c = 0; c < width; ++c) {
        const int64_t s = ds[bd + c], x = v[t + c];
        // Every in-bounds value of a dimension below 2^31 is its own 32-bit truncation.
        if (x >= s || x < -s || s > INT32_MAX) {
          // Keeps add's results: out-of-range values clear inBounds, and dimensions beyond 32 bits
          // get the same truncation as the double path.
          inBounds = inBounds && x < s && x >= -s;
          const int64_t p = tessark::truncToInt32(static_cast<double>(x));
          positions[t + c] = p < 0 ? p + s : p;
        } else {
          // With s = 3, x = -1 gives position 2.
          positions[t + c] = x < 0 ? x + s : x;
        }
      }
    }
  } else if (k > 0) {
    const ScalarType indexType = indices.dtype();
    hostops::forEachElement(indices, [&](const char* p) { add(hostops::readAsDouble(p, indexType)); });
  }
  if (!inBounds) {
    SPDLOG_ERROR("The value of indices is out of bounds of data.");
    return StatusCode::Model_PredictError;
  }

  // In the example, batches is 2, tuplesPerBatch is 5, sliceFrom is 2 and sliceElements is 4.
  const int64_t batches = product(ds, 0, bd);
  const int64_t tuplesPerBatch = product(is, bd, static_cast<size_t>(q - 1));
  const size_t sliceFrom = bd + static_cast<size_t>(k);
  const int64_t sliceElements = product(ds, sliceFrom, ds.size());
  std::vector<int64_t> outShape(ds.begin(), ds.begin() + batchDims);
  outShape.insert(outShape.end(), is.begin() + batchDims, is.end() - 1);
  outShape.insert(outShape.end(), ds.begin() + static_cast<std::ptrdiff_t>(sliceFrom), ds.end());
  Tensor result(outShape.data(), static_cast<int>(outShape.size()), data.dtype());
  if (!result.defined()) return StatusCode::Model_PredictError;

  // Made contiguous so that element offsets follow plain row-major strides.
  const Tensor src = data.contiguous();
  const size_t item = src.itemsize();
  // Element strides of data dimensions batchDims onward.
  std::vector<int64_t> strides(static_cast<size_t>(k));
  // Each stride is the product of all later dimensions, e.g. 4 for dimension 1 of [2, 3, 4].
  for (size_t j = 0; j < strides.size(); ++j) strides[j] = product(ds, bd + j + 1, ds.size());
  const int64_t batchStride = product(ds, bd, ds.size());
  const char* from = static_cast<const char*>(src.data());
  char* to = static_cast<char*>(result.data());
  const size_t sliceBytes = static_cast<size_t>(sliceElements) * item;
  for (int64_t b = 0; b < batches; ++b) {
    for (int64_t n = 0; n < tuplesPerBatch; ++n) {
      // Tuples are stored batch by batch. In the example, batch 1 with index value 2 starts at
      // element 12 + 2 * 4 = 20.
      const int64_t* tuple = positions.data() + (b * tuplesPerBatch + n) * k;
      int64_t offset = b * batchStride;
      for (size_t c = 0; c < strides.size(); ++c) offset += tuple[c] * strides[c];
      if (sliceBytes > 0) std::memcpy(to, from + static_cast<size_t>(offset) * item, sliceBytes);
      to += sliceBytes;
    }
  }
  out = result;
  return StatusCode::OK;
}

StatusCode OpDesc::predictScatterND(const std::vector<Tensor>& inputs, Tensor& out) const {
  auto [data, updates, indices] = prepareInputs3(inputs);
  if (!hostops::checkOperands("predictScatterND", *this, {&data, &updates, &indices})) return StatusCode::Model_PredictError;
  if (indices.ndim() < 1) {
    SPDLOG_ERROR("Layer {} of type {}: indices need at least one dimension", mLayerName, mLayerType);
    return StatusCode::Model_PredictError;
  }
  // out starts as a copy, so data itself stays unchanged.
  out = data.clone();
  // The grid of index positions is indices' shape without its last dimension.
  const std::vector<int64_t> shape(indices.shape().begin(), indices.shape().end() - 1);
  return updateScatterNDtensor(out, indices, updates, shape);
}

StatusCode OpDesc::updateScatterNDtensor(Tensor& data, const Tensor& indices, const Tensor& updates,
                                         const std::vector<int64_t>& shape) {
  int64_t positions = 1;
  for (const int64_t d : shape) positions *= d;
  // An empty grid, or a grid with a negative dimension, leaves data unchanged.
  if (positions <= 0) return StatusCode::OK;
  const std::vector<int64_t> tuples = hostops::toInt64Values(indices);
  // A 0-d index tensor counts as a one-component tuple.
  const int64_t k = indices.ndim() == 0 ? 1 : indices.shape().back();
  if (static_cast<int64_t>(tuples.size()) != positions * k) {
    SPDLOG_ERROR("ScatterND indices of shape {} do not hold a tuple at each of the positions {}",
                 hostops::shapeText(indices.shape()), hostops::shapeText(shape));
    return StatusCode::Model_PredictError;
  }
  if (k > data.ndim()) {
    SPDLOG_ERROR("ScatterND index tuples of length {} exceed the data rank {}", k, data.ndim());
    return StatusCode::Model_PredictError;
  }
  const auto& us = updates.shape();
  // updates must begin with the grid's dimensions, so a grid of [3] accepts updates [3] or [3, 4].
  const bool covers = updates.defined() && us.size() >= shape.size() &&
                      std::equal(shape.begin(), shape.end(), us.begin());
  const Tensor values = covers ? updates.to(data.dtype()).contiguous() : Tensor();
  const auto& ds = data.shape();
  const auto& strides = data.strides();
  // The logical first element: data() is the lowest-addressed one.
  char* origin = static_cast<char*>(data.data());
  // Each dimension with a negative stride moves origin by its length minus one times the stride's
  // size, so offsets built from the signed strides start at element zero.
  for (size_t d = 0; d < ds.size(); ++d)
    if (strides[d] < 0) origin += (ds[d] - 1) * -strides[d];
  const size_t item = data.itemsize();

  // Byte offsets of the tuples, up to the first one that leaves the data.
  std::vector<int64_t> offsets;
  offsets.reserve(static_cast<size_t>(positions));
  int64_t badValue = 0, badDim = -1;
  // Stops after the first tuple with a component outside [0, size). Negative components are
  // refused, not wrapped.
  for (int64_t p = 0; p < positions && badDim < 0; ++p) {
    const int64_t* tuple = tuples.data() + p * k;
    int64_t offset = 0;
    for (int64_t j = 0; j < k; ++j) {
      const size_t dim = static_cast<size_t>(j);
      if (tuple[j] < 0 || tuple[j] >= ds[dim]) {
        badValue = tuple[j];
        badDim = j;
        break;
      }
      offset += tuple[j] * strides[dim];
    }
    if (badDim < 0) offsets.push_back(offset);
  }
  const auto refuseIndex = [&] {
    VEKTON_ERROR_IN("operator()", "ScatterND index {} is out of range [0, {}) of data dimension {}", badValue,
                    ds[static_cast<size_t>(badDim)], badDim);
    return StatusCode::Model_PredictError;
  };
  // Happens only when the very first tuple is out of range; otherwise the earlier tuples are
  // written before the error returns.
  if (offsets.empty()) return refuseIndex();
  if (!covers) {
    VEKTON_ERROR_IN("operator()", "ScatterND updates of shape {} do not match the index positions {}",
                    hostops::shapeText(us), hostops::shapeText(shape));
    return StatusCode::Model_PredictError;
  }
  // One update element per grid position: a grid of [3] needs 3 elements.
  if (values.numel() != positions) {
    VEKTON_ERROR_IN("operator()", "The length of tensors should be one");
    return StatusCode::Model_PredictError;
  }

  const char* value = static_cast<const char*>(values.data());
  const size_t written = offsets.size();
  // Full-length tuples name single elements, written as raw bytes of data's type, since values was
  // converted to that type.
  if (k == data.ndim()) {
    for (size_t p = 0; p < written; ++p) copyElement(origin + offsets[p], value + p * item, item);
  } else {
    // A shorter tuple addresses the sub-tensor of the remaining dimensions.
    for (size_t p = 0; p < written; ++p) {
      const int64_t* tuple = tuples.data() + static_cast<int64_t>(p) * k;
      std::vector<TensorIndex> entries(tuple, tuple + k);
      Tensor sub = data.index(entries.data(), entries.size());
      // Views values as one dimension of length positions and copies its element p into the
      // addressed sub-tensor.
      if (sub.defined()) sub.copy_(values.view(&positions, 1).select(0, static_cast<int64_t>(p)));
    }
  }
  // The tuples before the out-of-range one are already written, so out holds a partial result when
  // this error is returned.
  if (badDim >= 0) return refuseIndex();
  return StatusCode::OK;
}

std::vector<TensorIndex> OpDesc::makeTensorIndices(const Tensor& t) {
  std::vector<TensorIndex> entries;
  // A 0-d tensor becomes one entry that holds the tensor itself.
  if (t.ndim() == 0) {
    entries.emplace_back(t);
    return entries;
  }
  for (const int64_t v : hostops::toInt64Values(t)) {
    // Each value becomes a 0-d tensor through select(0, 0) on a one-element tensor.
    entries.emplace_back(Tensor(std::vector<int64_t>{v}).select(0, 0));
  }
  return entries;
}

// Works in place, adding size once to each negative element of a signed integer or floating type.
void OpDesc::wrapNegativeIndices(Tensor& idx, int32_t size) {
  const ScalarType type = idx.dtype();
  hostops::forEachElement(idx, [&](char* p) {
    switch (type) {
      case ScalarType::int8: wrapElement<int8_t>(p, size); break;
      case ScalarType::int16: wrapElement<int16_t>(p, size); break;
      case ScalarType::int32: wrapElement<int32_t>(p, size); break;
      case ScalarType::int64: wrapElement<int64_t>(p, size); break;
      case ScalarType::float32: wrapElement<float>(p, size); break;
      case ScalarType::float64: wrapElement<double>(p, size); break;
      default: break;  // unsigned and bool values are never negative
    }
  });
}

bool OpDesc::checkSimpleScatterND(const Tensor& indices) {
  const int64_t r = indices.ndim();
  // Ranks outside 2 to 6 are logged, yet the call still returns true.
  if (r < 2 || r > 6) {
    SPDLOG_ERROR("for ScatterND, invalid (large) dim: {}", r);
    return true;
  }
  const auto& shape = indices.shape();
  const int64_t lead = r - 1;
  int64_t positions = 1;
  for (int64_t d = 0; d < lead; ++d) positions *= shape[static_cast<size_t>(d)];
  // An empty grid has no tuples to check and returns true.
  if (positions == 0) return true;
  const int64_t k = shape.back();
  // Tuples shorter than the leading rank cannot name their own positions.
  if (k < lead) return false;
  const std::vector<int64_t> values = hostops::toInt64Values(indices);
  std::vector<int64_t> pos(static_cast<size_t>(lead), 0);
  // Each tuple's first lead components must equal its own row-major grid position, compared after
  // truncation to 32 bits. For indices [2, 3, 2], tuple p must start with (p / 3, p % 3).
  for (int64_t p = 0; p < positions; ++p) {
    for (int64_t j = 0; j < lead; ++j)
      if (static_cast<int32_t>(values[static_cast<size_t>(p * k + j)]) != pos[static_cast<size_t>(j)]) return false;
    // Advances pos like an odometer with the last dimension fastest, so (0, 2) rolls to (1, 0)
    // when shape[1] is 3.
    for (int64_t d = lead; d-- > 0;) {
      if (++pos[static_cast<size_t>(d)] < shape[static_cast<size_t>(d)]) break;
      pos[static_cast<size_t>(d)] = 0;
    }
  }
  return true;
}

}  // namespace norvalis
