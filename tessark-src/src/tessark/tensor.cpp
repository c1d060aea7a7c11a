/*
 * Holds the per-type tables and the conversion of C++ scalars into tensor storage, and builds
 * tensors either over freshly allocated memory or as views over caller memory. Every constructor
 * first runs setShape, which checks the dtype and sizes and derives row-major strides and a byte
 * count, then either allocates or records the caller's pointer. Any failure logs and resets the
 * tensor to the undefined default through makeUndefined. The layout tests and densePermutation
 * read only shape, strides and item size. item and withLayout read or relabel an existing tensor.
 */
#include "tessark/tensor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "basekit/log.h"
#include "tessark/iter.h"

namespace norvalis::tessark {

namespace {

// Index 8 is the fallback name for any type value outside the table.
constexpr const char* kTypeNames[9] = {"uint8", "int8",    "int16",   "int32", "int64",
                                       "float32", "float64", "bool", "undefined"};
// Byte widths indexed by scalar type value, in the same order as the first eight names.
constexpr int32_t kElementSizes[kNumScalarTypes] = {1, 1, 2, 4, 8, 4, 8, 1};

// Source scalar type of each C++ scalar that assignValue accepts.
template <typename T>
constexpr ScalarType sourceTypeOf() {
  // Any other T, double included, is read as float64.
  if constexpr (std::is_same_v<T, bool>) return ScalarType::bool_;
  else if constexpr (std::is_same_v<T, int>) return ScalarType::int32;
  else if constexpr (std::is_same_v<T, int64_t>) return ScalarType::int64;
  else return ScalarType::float64;
}

// Writing through memcpy puts no alignment requirement on dst.
template <ScalarType S, ScalarType T>
void storeConverted(void* dst, StorageOf<S> v) {
  StorageOf<T> out = convertValue<S, T>(v);
  std::memcpy(dst, &out, sizeof(out));
}

}  // namespace

// Any value above 8 gets the last entry's name.
const char* scalarTypeName(ScalarType t) {
  auto i = static_cast<uint8_t>(t);
  return i <= 8 ? kTypeNames[i] : kTypeNames[8];
}

// Undefined or out-of-range types report size 0.
int32_t elementSize(ScalarType t) {
  auto i = static_cast<uint8_t>(t);
  return i < kNumScalarTypes ? kElementSizes[i] : 0;
}

std::string TensorOptions::toString() const {
  return std::string("TensorOptions(dtype=") + scalarTypeName(type()) + ")";
}

// A bool is first stored as 0 or 1 in bool_ storage and then converted like any other source. An
// invalid dtype logs and leaves dst unwritten.
template <typename T>
void assignValue(void* dst, T value, ScalarType dtype) {
  constexpr ScalarType S = sourceTypeOf<T>();
  StorageOf<S> v;
  if constexpr (S == ScalarType::bool_) {
    v = value ? 1 : 0;
  } else {
    v = value;
  }
  switch (dtype) {
    case ScalarType::uint8: return storeConverted<S, ScalarType::uint8>(dst, v);
    case ScalarType::int8: return storeConverted<S, ScalarType::int8>(dst, v);
    case ScalarType::int16: return storeConverted<S, ScalarType::int16>(dst, v);
    case ScalarType::int32: return storeConverted<S, ScalarType::int32>(dst, v);
    case ScalarType::int64: return storeConverted<S, ScalarType::int64>(dst, v);
    case ScalarType::float32: return storeConverted<S, ScalarType::float32>(dst, v);
    case ScalarType::float64: return storeConverted<S, ScalarType::float64>(dst, v);
    case ScalarType::bool_: return storeConverted<S, ScalarType::bool_>(dst, v);
    default: SPDLOG_ERROR("Invalid dtype"); return;
  }
}

template void assignValue<int>(void*, int, ScalarType);
template void assignValue<int64_t>(void*, int64_t, ScalarType);
template void assignValue<double>(void*, double, ScalarType);
template void assignValue<bool>(void*, bool, ScalarType);

// ---------------------------------------------------------------------------------------
// Construction

Tensor::Tensor() : mShape{0}, mOptions(ScalarType::undefined) {}

// Assigning a default tensor drops the storage reference and returns to shape {0} with undefined
// dtype.
void Tensor::makeUndefined() { *this = Tensor(); }

// Strides are built from the last dimension outward. Example: float32 shape {2,3,4} starts at 4,
// gives strides {48,16,4} and 96 bytes. An undefined dtype fails without logging, and a negative
// size fails even after an overflow.
bool Tensor::setShape(const int64_t* shape, int ndim, int64_t* bytes) {
  const ScalarType t = mOptions.type();
  if (!isValidScalarType(t)) {
    if (t != ScalarType::undefined) SPDLOG_ERROR("Invalid dtype");
    return false;
  }
  mItemSize = static_cast<uint8_t>(elementSize(t));
  if (ndim < 0) {
    SPDLOG_ERROR("Invalid shape: ndim ({}) is negative", ndim);
    return false;
  }
  mShape.assign(shape, shape + ndim);
  mStrides.assign(static_cast<size_t>(ndim), 0);
  int64_t running = mItemSize;
  bool overflow = false;
  for (int k = ndim - 1; k >= 0; --k) {
    if (mShape[k] < 0) {
      SPDLOG_ERROR("Invalid shape: size ({}) of dimension {} is negative", mShape[k], k);
      return false;
    }
    mStrides[k] = running;
    // Once the flag is set no further products are checked, and overflow is an error only when no
    // size is zero.
    if (!overflow && __builtin_mul_overflow(running, mShape[k], &running)) overflow = true;
  }
  // With a zero size the block is empty whatever the other sizes are.
  const bool empty = std::find(mShape.begin(), mShape.end(), 0) != mShape.end();
  if (overflow && !empty) {
    SPDLOG_ERROR("Failed to allocate memory: the byte size of a tensor of {} dimensions overflows", ndim);
    return false;
  }
  *bytes = overflow ? 0 : running;
  return true;
}

// malloc(0) may return null, which is accepted because nothing will be read. The storage frees the
// block with std::free.
bool Tensor::allocate(size_t bytes) {
  void* p = std::malloc(bytes);
  if (p == nullptr && bytes != 0) {
    SPDLOG_ERROR("Failed to allocate memory of bytesize: {}", bytes);
    makeUndefined();
    return false;
  }
  mStorage = std::shared_ptr<void>(p, std::free);
  mData = p;
  return true;
}

Tensor::Tensor(const int64_t* shape, int ndim, TensorOptions options) : mOptions(options) {
  int64_t bytes = 0;
  if (!setShape(shape, ndim, &bytes)) {
    makeUndefined();
    return;
  }
  allocate(static_cast<size_t>(bytes));
}

// A view owns nothing: the storage stays empty and mData points at the caller's block.
Tensor::Tensor(void* data, const int64_t* shape, int ndim, TensorOptions options) : mOptions(options) {
  assignView(data, shape, ndim, options);
}

void Tensor::assignView(void* data, const int64_t* shape, int ndim, TensorOptions options) {
  mStorage.reset();
  mData = nullptr;
  mOffset = 0;
  mOptions = options;
  int64_t bytes = 0;
  if (!setShape(shape, ndim, &bytes)) {
    makeUndefined();
    return;
  }
  // A null address is allowed only for a zero-byte view.
  if (data == nullptr && bytes != 0) {
    SPDLOG_ERROR("Tensor over caller memory: null address for {} bytes", bytes);
    makeUndefined();
    return;
  }
  mData = data;
}

namespace {

// Zero dimensions mean one element, so the shape pointer is never read and the value is converted
// into the options' dtype.
template <typename T>
void initScalar(Tensor& self, T value, TensorOptions options) {
  const int64_t* noShape = nullptr;
  self = Tensor(noShape, 0, options);
  if (self.defined()) assignValue(self.data(), value, options.type());
}

}  // namespace

Tensor::Tensor(int value, TensorOptions options) { initScalar(*this, value, options); }
Tensor::Tensor(double value, TensorOptions options) { initScalar(*this, value, options); }
Tensor::Tensor(bool value, TensorOptions options) { initScalar(*this, value, options); }

Tensor::Tensor(const std::vector<int64_t>& values) : Tensor(values.data(), values.size(), ScalarType::int64) {}

// The count is refused above INT64_MAX because it becomes the single dimension's size. Each value
// is then converted into the dtype at item-size spacing.
Tensor::Tensor(const int64_t* values, size_t n, TensorOptions options) {
  if (n > static_cast<size_t>(INT64_MAX)) {
    SPDLOG_ERROR("Invalid shape: {} values", n);
    makeUndefined();
    return;
  }
  auto len = static_cast<int64_t>(n);
  *this = Tensor(&len, 1, options);
  if (!defined()) return;
  auto* p = static_cast<char*>(data());
  ScalarType t = dtype();
  for (size_t i = 0; i < n; ++i) assignValue<int64_t>(p + i * mItemSize, values[i], t);
}

// The default tensor's shape {0} gives 0 elements.
int64_t Tensor::numel() const {
  // Wrapping product: shapes the factories accept never wrap, and a zero size wins.
  uint64_t n = 1;
  for (int64_t s : mShape) {
    if (s == 0) return 0;
    n *= static_cast<uint64_t>(s);
  }
  return static_cast<int64_t>(n);
}

// ---------------------------------------------------------------------------------------
// Layout tests

bool Tensor::isContiguous() const {
  // The undefined tensor has a size (0) but no stride; like any empty tensor it is contiguous.
  if (!defined()) return true;
  // Size-1 dimensions skip the stride check because their stride never moves the address. Example:
  // int32 {2,3} with strides {12,4} passes.
  int64_t expected = mItemSize;
  for (int64_t k = ndim() - 1; k >= 0; --k) {
    if (mShape[k] != 1 && mStrides[k] != expected) return false;
    expected *= mShape[k];
  }
  return true;
}

// Non-unit dimensions must chain outward from the item size, each stride equal to the product so
// far. Example: int32 {3,2} with strides {4,12} chains 4 then 12, so it is dense. A gap between
// rows leaves no match and returns true.
bool Tensor::isNonDense() const {
  if (!defined()) return false;
  std::vector<std::pair<int64_t, int64_t>> dims;  // (size, stride)
  for (size_t k = 0; k < mShape.size(); ++k) {
    if (mShape[k] != 1) dims.emplace_back(mShape[k], mStrides[k]);
  }
  int64_t running = mItemSize;
  while (!dims.empty()) {
    auto it = std::find_if(dims.begin(), dims.end(), [&](const auto& d) { return d.second == running; });
    if (it == dims.end()) return true;
    running *= it->first;
    dims.erase(it);
  }
  return false;
}

// Returns an empty pair when the tensor is contiguous or is no permutation of a dense block.
// Example: int32 {3,2} strides {4,12} sorts to dims 0,1, reverses to order [1,0], and inverse
// gives each dim its position.
std::pair<std::vector<int64_t>, std::vector<int64_t>> Tensor::densePermutation() const {
  if (isContiguous()) return {};
  struct Rec {
    int64_t size, stride, dim;
  };
  std::vector<Rec> recs;
  for (size_t k = 0; k < mShape.size(); ++k) recs.push_back({mShape[k], mStrides[k], static_cast<int64_t>(k)});
  std::stable_sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) {
    if (a.stride != b.stride) return a.stride < b.stride;
    // On equal strides the larger size is placed first.
    return a.size > b.size;
  });
  std::vector<int64_t> order;
  int64_t running = mItemSize;
  for (const Rec& r : recs) {
    if (r.stride != running) return {};
    order.push_back(r.dim);
    running *= r.size;
  }
  std::reverse(order.begin(), order.end());
  std::vector<int64_t> inverse(order.size());
  for (size_t j = 0; j < order.size(); ++j) inverse[order[j]] = static_cast<int64_t>(j);
  return {order, inverse};
}

// ---------------------------------------------------------------------------------------
// Element access

namespace {

// float32-to-integer reads go through the truncation helpers rather than a plain cast; types
// narrower than 8 bytes use the 32-bit one.
template <typename T, ScalarType S>
T readAs(const void* p) {
  StorageOf<S> v;
  std::memcpy(&v, p, sizeof(v));
  if constexpr (S == ScalarType::float32 && std::is_integral_v<T>) {
    if constexpr (sizeof(T) == 8) return truncToInt64(v);
    else return static_cast<T>(truncToInt32(v));
  } else {
    return static_cast<T>(v);
  }
}

}  // namespace

// Only float32, bool_ and int64 are read; other dtypes and empty tensors log and return 0. The
// value comes from the address the iterator holds on construction, and bool gives 1 or 0.
template <typename T>
T Tensor::item() const {
  ScalarType t = dtype();
  if (t != ScalarType::float32 && t != ScalarType::bool_ && t != ScalarType::int64) {
    SPDLOG_ERROR("Not yet implemented.");
    return T(0);
  }
  if (numel() == 0) {
    SPDLOG_ERROR("item: the tensor has no elements");
    return T(0);
  }
  IterImpl<> it(*this, true);
  switch (t) {
    case ScalarType::float32: return readAs<T, ScalarType::float32>(it.ptr());
    case ScalarType::bool_: return static_cast<T>(*static_cast<const uint8_t*>(it.ptr()) != 0 ? 1 : 0);
    default: return readAs<T, ScalarType::int64>(it.ptr());
  }
}

template int Tensor::item<int>() const;
template float Tensor::item<float>() const;
template double Tensor::item<double>() const;
template int64_t Tensor::item<int64_t>() const;

// Only shape and strides change. Nothing here checks them against each other or against the data's
// extent.
Tensor Tensor::withLayout(std::vector<int64_t> shape, std::vector<int64_t> strides) const {
  Tensor v(*this);
  v.mShape = std::move(shape);
  v.mStrides = std::move(strides);
  return v;
}

}  // namespace norvalis::tessark
