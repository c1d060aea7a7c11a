/*
 * Builds indexed views and gathered copies of tensors. Integer, slice, whole-dimension and tensor
 * index entries become a strided view by adjusting shape, strides and a byte offset. A bool mask,
 * index_select, tile, nonzero and where instead fill new tensors element by element. The view
 * constructor is the core: index and select build entry lists for it, and index_put_ writes a
 * value either into such a view through copy_ or into mask positions. Element loops walk runs with
 * IterCore and walkRuns, using per-type kernels from tables indexed by the ScalarType ordinal, and
 * errors are logged and yield an undefined tensor or leave the target unchanged.
 */
#include "tessark/indexing.h"

#include <algorithm>
#include <cstring>

#include "basekit/log.h"
#include "tessark/iter.h"

namespace norvalis::tessark {

// ---------------------------------------------------------------------------------------
// TensorIndex

TensorIndex::TensorIndex(int64_t i) : mInteger(i), mType(TensorIndexType::Integer) {}

// A non-bool tensor with other than one element is only logged; the entry is still built as a
// Tensor entry.
TensorIndex::TensorIndex(const Tensor& t) : mTensor(t), mType(TensorIndexType::Tensor) {
  if (t.numel() != 1 && t.dtype() != ScalarType::bool_) {
    SPDLOG_ERROR("Slicing with a tensor, which has other than 1 element, is only supported for bool tensor.");
  }
}

// Start and stop are not checked here; a stop of -1 is read by the view constructor as the end of
// the dimension.
TensorIndex TensorIndex::slice(int64_t start, int64_t stop) {
  TensorIndex e;
  e.mType = TensorIndexType::Slice;
  e.mStart = start;
  e.mStop = stop;
  return e;
}

// ---------------------------------------------------------------------------------------
// Kernel tables

namespace {

// The flag is read as a raw byte through memcpy, so any nonzero byte value selects a.
template <size_t N>
void whereOne(void* out, const bool* cond, const void* a, const void* b) {
  uint8_t c;
  std::memcpy(&c, cond, 1);
  std::memcpy(out, c != 0 ? a : b, N);
}

// The value is compared in its own storage type, so for float types negative zero counts as false
// and NaN as true.
template <ScalarType S>
bool truthOf(const void* p) {
  StorageOf<S> v;
  std::memcpy(&v, p, sizeof(v));
  return v != 0;
}

// Byte offset, from the lowest address, of logical position p along a dimension.
int64_t positionOffset(int64_t p, int64_t size, int64_t stride) {
  // Position 0 sits at the top under a negative stride. For example, with size 4 and stride -8,
  // position 1 lies (4 - 1 - 1) * 8 = 16 bytes above the lowest element.
  return stride >= 0 ? p * stride : (size - 1 - p) * -stride;
}

}  // namespace

// Slots follow the ScalarType order that nonzeroKernels spells out (uint8, int8, int16, int32,
// int64, float32, float64, bool), so each copies that type's item size.
const WhereKernel whereKernels[kNumScalarTypes] = {whereOne<1>, whereOne<1>, whereOne<2>, whereOne<4>,
                                                   whereOne<8>, whereOne<4>, whereOne<8>, whereOne<1>};

const TruthKernel nonzeroKernels[kNumScalarTypes] = {
    truthOf<ScalarType::uint8>, truthOf<ScalarType::int8>,    truthOf<ScalarType::int16>,
    truthOf<ScalarType::int32>, truthOf<ScalarType::int64>,   truthOf<ScalarType::float32>,
    truthOf<ScalarType::float64>, truthOf<ScalarType::bool_>};

// ---------------------------------------------------------------------------------------
// Sub-tensor view

Tensor::Tensor(const Tensor& base, const TensorIndex* indices, int n) : Tensor(base) {
  if (!base.defined()) return;  // no strides to index
  const int64_t nd = base.ndim();
  // A count mismatch is only logged. Extra entries are ignored, and dimensions past the entries
  // are kept whole by the loop after the switch.
  if (n != nd) SPDLOG_ERROR("Shape mismatch: the tensor has {} dimensions, the index has {} entries", nd, n);
  const int64_t used = std::clamp<int64_t>(n, 0, nd);
  std::vector<int64_t> shape, strides;
  // This is the byte offset of the view's lowest-addressed element from the base's. It reaches
  // mOffset only after every entry is accepted, so each error path returns before mOffset changes.
  int64_t offset = 0;
  // This holds the largest ndim among tensor entries; that many size-1 dimensions are prepended
  // after the loop.
  int64_t leading = 0;
  for (int64_t i = 0; i < used; ++i) {
    const TensorIndex& e = indices[i];
    const int64_t size = base.mShape[i], stride = base.mStrides[i];
    switch (e.mType) {
      case TensorIndexType::Whole:
        shape.push_back(size);
        strides.push_back(stride);
        break;
      case TensorIndexType::Slice: {
        const int64_t stop = e.mStop == -1 ? size : e.mStop;
        // Start equal to stop is accepted and gives an empty dimension.
        if (e.mStart < 0 || e.mStart > stop || stop > size) {
          SPDLOG_ERROR("index: slice [{}, {}) is out of range for dimension {} of size {}", e.mStart, e.mStop, i,
                       size);
          makeUndefined();
          return;
        }
        // The lowest-addressed element of the slice: logical stop - 1 under a negative stride.
        offset += stride >= 0 ? e.mStart * stride : (size - stop) * -stride;
        // For example, with size 5 and stride -4, the slice [1, 3) adds (5 - 3) * 4 = 8 bytes, the
        // address of logical element 2, and leaves a dimension of length 2 with the same negative
        // stride.
        shape.push_back(stop - e.mStart);
        strides.push_back(stride);
        break;
      }
      case TensorIndexType::Integer:
      case TensorIndexType::Tensor: {
        // An integer or tensor entry fixes one position and drops its dimension; only its byte
        // offset remains.
        int64_t p = e.mInteger;
        if (e.mType == TensorIndexType::Tensor) {
          if (!e.mTensor.defined()) {
            SPDLOG_ERROR("index: the position tensor for dimension {} is undefined", i);
            makeUndefined();
            return;
          }
          p = e.mTensor.item<int64_t>();
          // The entry tensor's value gives the position, and its ndim gives the count of prepended
          // dimensions.
          leading = std::max(leading, e.mTensor.ndim());
        }
        // Positions counted from the end are not accepted; p must lie in [0, size).
        if (p < 0 || p >= size) {
          SPDLOG_ERROR("index: position {} is out of range for dimension {} of size {}", p, i, size);
          makeUndefined();
          return;
        }
        offset += positionOffset(p, size, stride);
        break;
      }
      default:
        SPDLOG_ERROR("index: unknown index entry type {}", static_cast<int32_t>(e.mType));
        makeUndefined();
        return;
    }
  }
  for (int64_t i = used; i < nd; ++i) {
    shape.push_back(base.mShape[i]);
    strides.push_back(base.mStrides[i]);
  }
  if (leading > 0) {
    const int64_t lastStride = nd > 0 ? base.mStrides[nd - 1] : base.mItemSize;
    // The prepended dimensions get a stride one step past the outermost kept dimension. Because
    // each has size 1, that stride is only ever multiplied by index 0.
    const int64_t s = shape.empty() ? lastStride : strides[0] * shape[0];
    shape.insert(shape.begin(), static_cast<size_t>(leading), 1);
    strides.insert(strides.begin(), static_cast<size_t>(leading), s);
  }
  mShape = std::move(shape);
  mStrides = std::move(strides);
  // The offset is added to mOffset rather than assigned, so a view of a view keeps the base's own
  // offset.
  mOffset += offset;
}

// ---------------------------------------------------------------------------------------
// index, select

namespace {

// A bool tensor in the first entry selects the mask path whatever the other entries are; callers
// then reject any n other than 1.
bool isMaskEntry(const TensorIndex* indices, size_t n) {
  return n >= 1 && indices[0].mType == TensorIndexType::Tensor && indices[0].mTensor.dtype() == ScalarType::bool_;
}

// Number of true (nonzero) bytes of a bool tensor.
int64_t countTrue(const Tensor& mask) {
  int64_t count = 0;
  // An empty mask returns before any iterator is built.
  if (mask.numel() == 0) return 0;
  IterCore m(mask, true);
  const IterCore end(mask, false);
  walkRuns(
      end,
      [&](int64_t n) {
        const auto* p = static_cast<const uint8_t*>(m.ptr());
        // Each mask byte is read at m.step() bytes apart, so strided masks are counted too.
        for (int64_t i = 0; i < n; ++i) count += p[i * m.step()] != 0 ? 1 : 0;
      },
      m);
  return count;
}

}  // namespace

Tensor Tensor::index(const TensorIndex* indices, size_t n) const {
  if (isMaskEntry(indices, n)) {
    if (n != 1) {
      SPDLOG_ERROR("index: For indexing by bool tensor, the size of indices must be 1. But the size is {}", n);
      return Tensor();
    }
    const Tensor& mask = indices[0].mTensor;
    // The mask must match the shape exactly; it is not broadcast.
    if (mask.shape() != mShape) {
      SPDLOG_ERROR("index: For indexing by bool tensor, the shape of bool tensor must match this tensor which is "
                   "indexed.");
      return Tensor();
    }
    // The output is one-dimensional, holding one element per true mask byte.
    int64_t count = countTrue(mask);
    Tensor out(&count, 1, mOptions);
    // An empty selection returns the allocated zero-length tensor without iterating.
    if (!out.defined() || count == 0) return out;
    const CopyKernel copy = copyKernels[static_cast<uint8_t>(dtype())];
    auto* dst = static_cast<char*>(out.data());
    IterCore m(mask, true), x(*this, true);
    const IterCore end(mask, false);
    // Both m and x go to walkRuns and i indexes them in step, pairing each mask byte with the
    // element of this tensor at the same position. The dense output advances mItemSize per
    // selected element.
    walkRuns(
        end,
        [&](int64_t k) {
          const auto* mp = static_cast<const uint8_t*>(m.ptr());
          const auto* xp = static_cast<const char*>(x.ptr());
          for (int64_t i = 0; i < k; ++i) {
            if (mp[i * m.step()] == 0) continue;
            copy(dst, xp + i * x.step());
            dst += mItemSize;
          }
        },
        m, x);
    return out;
  }
  const size_t nd = mShape.size();
  // Entries past this tensor's ndim are dropped and missing ones are default-constructed. The view
  // constructor therefore always receives exactly ndim entries.
  std::vector<TensorIndex> list(indices, indices + std::min(n, nd));
  list.resize(nd);
  return Tensor(*this, list.data(), static_cast<int>(nd));
}

Tensor Tensor::index(const TensorIndex* indices, uint32_t n) const { return index(indices, static_cast<size_t>(n)); }

Tensor Tensor::select(int64_t dim, int64_t i) const {
  if (dim < 0 || dim >= ndim()) {
    SPDLOG_ERROR("select: dim ({}) is out of range (ndim: {})", dim, ndim());
    return Tensor();
  }
  // Every entry except dim stays default-constructed. The Integer entry removes dim, so the result
  // has ndim - 1 dimensions.
  std::vector<TensorIndex> list(mShape.size());
  list[dim] = TensorIndex(i);
  return index(list.data(), list.size());
}

// ---------------------------------------------------------------------------------------
// index_put_

Tensor& Tensor::index_put_(const TensorIndex* indices, size_t n, const Tensor& value) {
  // Without a mask, the value is written by copy_ into the view from index, so it must broadcast
  // to the view's shape and share this tensor's dtype. An invalid index leaves this tensor
  // unchanged.
  if (!isMaskEntry(indices, n)) {
    Tensor view = index(indices, n);
    if (view.defined()) view.copy_(value);
    return *this;
  }
  if (n != 1) {
    SPDLOG_ERROR("index_put_: For indexing by bool Tensor, the size of indices must be 1. But the size is {}", n);
    return *this;
  }
  const Tensor& mask = indices[0].mTensor;
  if (mask.shape() != mShape) {
    SPDLOG_ERROR("index_put_: For indexing by bool tensor, the shape of bool tensor must match this tensor which "
                 "is indexed.");
    return *this;
  }
  if (!defined()) return *this;
  // The value in this tensor's type, as a single dimension.
  Tensor v = value.to(mOptions);
  if (!v.defined()) {
    SPDLOG_ERROR("index_put_: the value tensor is undefined");
    return *this;
  }
  const int64_t count = countTrue(mask);
  // This is true when every dimension but the last is 1. For a 0-d value the range is empty, so it
  // is true.
  const bool leadingOnes = std::all_of(v.shape().begin(), v.shape().end() - std::min<int64_t>(v.ndim(), 1),
                                       [](int64_t s) { return s == 1; });
  if (v.ndim() != 1 && leadingOnes) {
    // For example, a value of shape [1, 1, 3] becomes [3], and a 0-d value becomes [1].
    const int64_t flat = v.ndim() == 0 ? 1 : v.shape().back();
    v = v.reshape(&flat, 1);
  }
  std::vector<int64_t> ratioCount, ratioV, shape;
  // The value must have length count or 1. For count 4 and a value of length 1, ratioV becomes
  // {4}, and the source iterator repeats the single element.
  if (v.ndim() != 1 || !broadcastShapes(&count, 1, v.shape().data(), 1, ratioCount, ratioV, shape)) {
    SPDLOG_ERROR("index_put_: rhs tensor must be broadcastable to shape [{}]. But it is not.", count);
    return *this;
  }
  // The broadcast check comes first, so a bad value is reported even when nothing is selected.
  if (count == 0 || numel() == 0) return *this;
  const CopyKernel copy = copyKernels[static_cast<uint8_t>(dtype())];
  // src advances only on written elements, so the k-th true mask byte receives the k-th value
  // element.
  IterCore m(mask, true), x(*this, true), src(v, true, &ratioV);
  const IterCore end(mask, false);
  walkRuns(
      end,
      [&](int64_t k) {
        const auto* mp = static_cast<const uint8_t*>(m.ptr());
        auto* xp = static_cast<char*>(x.ptr());
        for (int64_t i = 0; i < k; ++i) {
          if (mp[i * m.step()] == 0) continue;
          copy(xp + i * x.step(), src.ptr());
          ++src;
        }
      },
      m, x);
  return *this;
}

Tensor& Tensor::index_put_(const TensorIndex* indices, uint32_t n, const Tensor& value) {
  return index_put_(indices, static_cast<size_t>(n), value);
}

// ---------------------------------------------------------------------------------------
// index_select, tile

Tensor Tensor::index_select(int64_t dim, const Tensor& index) const {
  if (dim < 0 || dim >= ndim()) {
    SPDLOG_ERROR("index_select: dim ({}) is out of range (ndim: {})", dim, ndim());
    return Tensor();
  }
  if (!index.defined()) {
    SPDLOG_ERROR("index_select: the index tensor is undefined");
    return Tensor();
  }
  if (index.ndim() != 1) {
    SPDLOG_ERROR("Index is in unexpected form, ndim is {}.", index.ndim());
    return Tensor();
  }
  // Positions as int64: integers by value, floats truncated toward zero, bool as 0 or 1.
  const Tensor positions = index.to(ScalarType::int64).contiguous();
  if (!positions.defined()) return Tensor();
  // A count of 0 gives a result that is empty along dim.
  const int64_t count = positions.shape()[0];
  const int64_t size = mShape[dim];
  const auto* pos = static_cast<const int64_t*>(positions.data());
  // All positions are checked before allocating, so a bad one yields an undefined tensor and no
  // partial output.
  for (int64_t i = 0; i < count; ++i) {
    if (pos[i] < 0 || pos[i] >= size) {
      SPDLOG_ERROR("index_select: position {} is out of range for dimension {} of size {}", pos[i], dim, size);
      return Tensor();
    }
  }
  std::vector<int64_t> shape(mShape);
  shape[dim] = count;
  Tensor out(shape.data(), static_cast<int>(shape.size()), mOptions);
  if (!out.defined()) return out;
  std::vector<TensorIndex> from(mShape.size()), to(mShape.size());
  int64_t s = 0;
  // For example, positions [2, 3, 4, 0] form runs [2, 5) and [0, 1), copied to output slices [0,
  // 3) and [3, 4). Any repeated or descending position starts a new run.
  for (int64_t i = 0; i < count;) {
    // A run of consecutive ascending positions [a, b).
    const int64_t a = pos[i];
    int64_t b = a + 1;
    for (++i; i < count && pos[i] == b; ++i) ++b;
    from[dim] = TensorIndex::slice(a, b);
    to[dim] = TensorIndex::slice(s, s + (b - a));
    Tensor dst = out.index(to.data(), to.size());
    dst.copy_(this->index(from.data(), from.size()));
    s += b - a;
  }
  return out;
}

Tensor Tensor::tile(const int64_t* repeats, int n) const {
  if (n < 0) {
    SPDLOG_ERROR("tile: the number of repeats ({}) is negative", n);
    return Tensor();
  }
  for (int i = 0; i < n; ++i) {
    if (repeats[i] < 0) {
      SPDLOG_ERROR("tile: repeat ({}) for dimension {} is negative", repeats[i], i);
      return Tensor();
    }
  }
  // When every repeat is 1, including n == 0, this returns *this before any output is built.
  if (std::all_of(repeats, repeats + n, [](int64_t r) { return r == 1; })) return *this;
  Tensor t = *this;
  std::vector<int64_t> r(repeats, repeats + n);
  const auto nd = static_cast<int64_t>(mShape.size());
  // Missing repeats are padded with leading 1s, and extra repeats reshape the source with leading
  // size-1 dimensions, so r and t always share a rank.
  if (n < nd) r.insert(r.begin(), static_cast<size_t>(nd - n), 1);
  if (n > nd) {
    std::vector<int64_t> s(static_cast<size_t>(n - nd), 1);
    s.insert(s.end(), mShape.begin(), mShape.end());
    t = reshape(s.data(), static_cast<int>(s.size()));
    if (!t.defined()) return t;
  }
  const size_t dims = r.size();
  std::vector<int64_t> shape(dims);
  for (size_t i = 0; i < dims; ++i) {
    // Each output size is the source size times the repeat, checked for int64 overflow.
    if (__builtin_mul_overflow(t.shape()[i], r[i], &shape[i])) {
      SPDLOG_ERROR("tile: the size of dimension {} overflows", i);
      return Tensor();
    }
  }
  Tensor out(shape.data(), static_cast<int>(dims), t.options());
  // A zero repeat or an empty source gives an empty output with nothing to copy.
  if (!out.defined() || out.numel() == 0) return out;
  std::vector<TensorIndex> entries(dims);
  for (size_t i = 0; i < dims; ++i) entries[i] = TensorIndex::slice(0, t.shape()[i]);
  // The source is copied once into the corner block [0, len) of every dimension.
  out.index(entries.data(), dims).copy_(t);
  // Each dimension from the last: repeat the filled block along it.
  for (size_t k = dims; k-- > 0;) {
    // For example, t of shape [2, 3] with repeats [2, 2] gives out of shape [4, 6]. At k = 1,
    // block [0:2, 0:3] is copied to [0:2, 3:6]; entries[1] then becomes whole, and at k = 0, [0:2,
    // 0:6] is copied to [2:4, 0:6].
    const int64_t len = t.shape()[k];
    const Tensor src = out.index(entries.data(), dims);
    for (int64_t j = 1; j < r[k]; ++j) {
      entries[k] = TensorIndex::slice(j * len, (j + 1) * len);
      out.index(entries.data(), dims).copy_(src);
    }
    // Widening dimension k to its full output extent before moving outward makes the later copies
    // carry the repeats already made.
    entries[k] = TensorIndex::slice(0, -1);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// nonzero, where

Tensor Tensor::nonzero() const {
  if (!defined()) {
    SPDLOG_ERROR("nonzero: the tensor is undefined");
    return Tensor();
  }
  const TruthKernel truth = nonzeroKernels[static_cast<uint8_t>(dtype())];
  // Logical positions of the nonzero elements, then their multi-indices.
  std::vector<int64_t> found;
  if (numel() > 0) {
    // position counts the visited elements and is used as each element's row-major index.
    int64_t position = 0;
    IterCore x(*this, true);
    const IterCore end(*this, false);
    walkRuns(
        end,
        [&](int64_t k) {
          const auto* p = static_cast<const char*>(x.ptr());
          for (int64_t i = 0; i < k; ++i, ++position) {
            if (truth(p + i * x.step())) found.push_back(position);
          }
        },
        x);
  }
  const int64_t nd = ndim();
  // The result has shape [nonzero count, ndim]; a 0-d tensor gives rows of width 0.
  const int64_t shape[2] = {static_cast<int64_t>(found.size()), nd};
  Tensor out(shape, 2, ScalarType::int64);
  if (!out.defined()) return out;
  auto* o = static_cast<int64_t*>(out.data());
  for (size_t r = 0; r < found.size(); ++r) {
    // For example, with shape [2, 3] and position 4, k = 1 gives 4 % 3 = 1 with rest 1, and k = 0
    // gives 1 % 2 = 1, so the row is [1, 1].
    int64_t rest = found[r];
    for (int64_t k = nd - 1; k >= 0; --k) {
      o[static_cast<int64_t>(r) * nd + k] = rest % mShape[k];
      rest /= mShape[k];
    }
  }
  return out;
}

Tensor Tensor::where(const Tensor& cond, const Tensor& other) const {
  if (cond.dtype() != ScalarType::bool_) {
    SPDLOG_ERROR("where: `cond` is not boolean.");
    return Tensor();
  }
  if (!defined() || !other.defined()) {
    SPDLOG_ERROR("where: `this` or `other` is undefined.");
    return Tensor();
  }
  const ScalarType self = dtype(), oth = other.dtype();
  // Other's options win when this tensor has no dtype set, when this is bool and other is not, or
  // when both are non-bool and other's ordinal is higher. For example, int32 with float32 takes
  // float32.
  const bool takeOther = !mOptions.dtype.has_value() ||
                         (other.mOptions.dtype.has_value() &&
                          ((self == ScalarType::bool_ && oth != ScalarType::bool_) ||
                           (self != ScalarType::bool_ && oth != ScalarType::bool_ &&
                            static_cast<uint8_t>(oth) > static_cast<uint8_t>(self))));
  const TensorOptions options = takeOther ? other.mOptions : mOptions;
  Tensor x = to(options), y = other.to(options), k = cond;
  // Operands are padded with leading size-1 dimensions to the largest rank, because the three-way
  // broadcast pairs only as many trailing dimensions as the shortest shape has.
  const int64_t nd = std::max({x.ndim(), y.ndim(), k.ndim()});
  for (Tensor* t : {&k, &x, &y}) {
    while (t->defined() && t->ndim() < nd) *t = t->unsqueezeFront();
  }
  // A failed conversion or unsqueeze leaves an undefined operand, and then an undefined result.
  if (!x.defined() || !y.defined() || !k.defined()) return Tensor();
  std::vector<int64_t> rk, rx, ry, shape;
  if (!broadcastShapes(k.shape().data(), static_cast<int>(nd), x.shape().data(), static_cast<int>(nd),
                       y.shape().data(), static_cast<int>(nd), rk, rx, ry, shape)) {
    SPDLOG_ERROR("where: `cond`, `this` and `other` cannot be broadcasted together.");
    return Tensor();
  }
  Tensor out(shape.data(), static_cast<int>(shape.size()), options);
  if (!out.defined() || out.numel() == 0) return out;
  const WhereKernel kernel = whereKernels[static_cast<uint8_t>(out.dtype())];
  const int64_t e = out.itemsize();
  // The ratio vectors let the cond, x and y iterators repeat size-1 dimensions, while out is
  // written at its item size per element.
  IterCore o(out, true), ik(k, true, &rk), ix(x, true, &rx), iy(y, true, &ry);
  const IterCore end(out, false);
  walkRuns(
      end,
      [&](int64_t n) {
        auto* po = static_cast<char*>(o.ptr());
        const auto* pk = static_cast<const char*>(ik.ptr());
        const auto* px = static_cast<const char*>(ix.ptr());
        const auto* py = static_cast<const char*>(iy.ptr());
        for (int64_t i = 0; i < n; ++i) {
          kernel(po + i * e, reinterpret_cast<const bool*>(pk + i * ik.step()), px + i * ix.step(),
                 py + i * iy.step());
        }
      },
      o, ik, ix, iy);
  return out;
}

}  // namespace norvalis::tessark
