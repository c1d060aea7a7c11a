#include <algorithm>
#include <type_traits>
#include <vector>

#include "basekit/log.h"
#include "lines.h"
#include "tessark/tensor.h"

namespace norvalis::tessark {

namespace {

using detail::load;
using detail::store;

// Strict weak order on element values: IEEE order for numbers (-0.0 equals +0.0) and
// every NaN after every number, all NaNs equivalent.
template <typename T>
inline bool lessValue(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    return a < b || (b != b && a == a);  // b NaN, a a number
  } else {
    return a < b;
  }
}

template <typename T>
using Pair = std::pair<T, int64_t>;

// One job: every (outer, inner) line of an (outer, n, inner) view, written to dense
// (outer, m, inner) values and indices.
struct Job {
  const detail::Lines* in;
  char* values;
  int64_t* indices;
  int64_t m;
};

template <typename T, typename F>
void forEachLine(const Job& job, std::vector<Pair<T>>& pairs, F&& order) {
  const detail::Lines& l = *job.in;
  constexpr auto sz = static_cast<int64_t>(sizeof(T));
  for (int64_t i = 0; i < l.outer; ++i) {
    for (int64_t j = 0; j < l.inner; ++j) {
      pairs.clear();
      const char* p = l.at(i, 0, j);
      for (int64_t k = 0; k < l.n; ++k) pairs.emplace_back(load<T>(p + k * l.s1), k);
      order(pairs);
      const int64_t base = i * job.m * l.inner + j;
      for (int64_t k = 0; k < job.m; ++k) {
        store(job.values + (base + k * l.inner) * sz, pairs[k].first);
        job.indices[base + k * l.inner] = pairs[k].second;
      }
    }
  }
}

using SortKernel = void (*)(const Job& job, bool descending);
using TopkKernel = void (*)(const Job& job, int64_t k, bool largest, bool sorted);

template <ScalarType S>
void sortKernel(const Job& job, bool descending) {
  using T = StorageOf<S>;
  std::vector<Pair<T>> pairs;
  pairs.reserve(static_cast<size_t>(job.in->n));
  forEachLine<T>(job, pairs, [descending](std::vector<Pair<T>>& v) {
    if (descending) {
      std::sort(v.begin(), v.end(), [](const Pair<T>& a, const Pair<T>& b) { return lessValue(b.first, a.first); });
    } else {
      std::sort(v.begin(), v.end(), [](const Pair<T>& a, const Pair<T>& b) { return lessValue(a.first, b.first); });
    }
  });
}

// Selection for position k - 1 (introselect): what is before it is at least as good.
template <typename T, typename Better>
void selectNth(std::vector<Pair<T>>& v, int64_t k, Better better) {
  if (k == 0) return;
  std::nth_element(v.begin(), v.begin() + (k - 1), v.end(), better);
}

// Unsorted selections below this share of the extent (k * kHeapShare <= n) take the heap
// too: a stream of n elements through a k-sized heap beats copying every pair.
constexpr int64_t kHeapShare = 32;

// The partial sort at k of one line, streamed: the first k pairs form a heap whose top is
// the worst of them, every later pair strictly better than the top takes its place (the
// heap restored as a pop from a heap of k + 1 with the newcomer last), and the heap is
// sorted at the end. These are exactly the steps of std::partial_sort over the whole
// pair array, so ties and NaNs come out as they did from it, without the n-pair copy.
template <typename T, typename Better>
void streamTop(const char* p, int64_t step, int64_t k, int64_t n, std::vector<Pair<T>>& heap, Better better) {
  heap.clear();
  for (int64_t i = 0; i < k; ++i) heap.emplace_back(load<T>(p + i * step), i);
  heap.emplace_back();  // the slot a newcomer enters through
  const auto top = heap.begin();
  const auto end = heap.begin() + k;
  std::make_heap(top, end, better);
  for (int64_t i = k; i < n; ++i) {
    const Pair<T> e(load<T>(p + i * step), i);
    if (better(e, *top)) {
      *end = e;
      std::pop_heap(top, end + 1, better);
    }
  }
  heap.pop_back();
  std::sort_heap(heap.begin(), heap.end(), better);
}

template <ScalarType S>
void topkKernel(const Job& job, int64_t k, bool largest, bool sorted) {
  using T = StorageOf<S>;
  std::vector<Pair<T>> pairs;
  const detail::Lines& l = *job.in;
  if (k > 0 && (sorted || k <= l.n / kHeapShare)) {
    constexpr auto sz = static_cast<int64_t>(sizeof(T));
    pairs.reserve(static_cast<size_t>(k) + 1);
    for (int64_t i = 0; i < l.outer; ++i) {
      for (int64_t j = 0; j < l.inner; ++j) {
        const char* p = l.at(i, 0, j);
        if (largest) {
          streamTop<T>(p, l.s1, k, l.n, pairs,
                       [](const Pair<T>& a, const Pair<T>& b) { return lessValue(b.first, a.first); });
        } else {
          streamTop<T>(p, l.s1, k, l.n, pairs,
                       [](const Pair<T>& a, const Pair<T>& b) { return lessValue(a.first, b.first); });
        }
        const int64_t base = i * job.m * l.inner + j;
        for (int64_t q = 0; q < k; ++q) {
          store(job.values + (base + q * l.inner) * sz, pairs[q].first);
          job.indices[base + q * l.inner] = pairs[q].second;
        }
      }
    }
    return;
  }
  pairs.reserve(static_cast<size_t>(l.n));
  forEachLine<T>(job, pairs, [&](std::vector<Pair<T>>& v) {
    if (largest) {
      selectNth(v, k, [](const Pair<T>& a, const Pair<T>& b) { return lessValue(b.first, a.first); });
    } else {
      selectNth(v, k, [](const Pair<T>& a, const Pair<T>& b) { return lessValue(a.first, b.first); });
    }
  });
}

constexpr SortKernel kSortKernels[kNumScalarTypes] = {
    sortKernel<ScalarType::uint8>,   sortKernel<ScalarType::int8>,    sortKernel<ScalarType::int16>,
    sortKernel<ScalarType::int32>,   sortKernel<ScalarType::int64>,   sortKernel<ScalarType::float32>,
    sortKernel<ScalarType::float64>, sortKernel<ScalarType::bool_>};

constexpr TopkKernel kTopkKernels[kNumScalarTypes] = {
    topkKernel<ScalarType::uint8>, topkKernel<ScalarType::int8>,    topkKernel<ScalarType::int16>,
    topkKernel<ScalarType::int32>, topkKernel<ScalarType::int64>,   topkKernel<ScalarType::float32>,
    topkKernel<ScalarType::float64>, nullptr};

template <typename K>
K kernelFor(const K (&table)[kNumScalarTypes], const Tensor& t, const char* op) {
  const auto i = static_cast<uint8_t>(t.dtype());
  if (i >= kNumScalarTypes || table[i] == nullptr) {
    SPDLOG_ERROR("Operator \"{}\" is not implemented for dtype \"{}\".", op, scalarTypeName(t.dtype()));
    return nullptr;
  }
  return table[i];
}

// dim -1 is the last dimension; anything outside [0, ndim) after that is refused.
bool resolveDim(const char* op, const Tensor& t, int64_t& dim) {
  const int64_t given = dim;
  if (dim == -1) dim = t.ndim() - 1;
  if (dim < 0 || dim >= t.ndim()) {
    SPDLOG_ERROR("Operator \"{}\": dim ({}) is out of range (ndim: {}).", op, given, t.ndim());
    return false;
  }
  return true;
}

// The common frame: x as (outer, n, inner), fresh (outer, m, inner) outputs, the kernel
// called once unless they are empty, outputs reshaped to x's shape with m at dim.
template <typename Run>
std::tuple<Tensor, Tensor> alongDim(const Tensor& x, int64_t dim, int64_t m, Run&& run) {
  const detail::Lines l = detail::linesOf(x, dim);
  if (!l.view.defined()) return {Tensor(), Tensor()};
  const int64_t shape3[3] = {l.outer, m, l.inner};
  Tensor values(shape3, 3, x.options());
  Tensor indices(shape3, 3, ScalarType::int64);
  if (!values.defined() || !indices.defined()) return {Tensor(), Tensor()};
  // Without an output element the kernels would still reserve pairs for a whole line.
  if (values.numel() > 0) run(Job{&l, static_cast<char*>(values.data()), static_cast<int64_t*>(indices.data()), m});
  std::vector<int64_t> target(x.shape());
  target[dim] = m;
  const int nd = static_cast<int>(target.size());
  return {values.reshape(target.data(), nd), indices.reshape(target.data(), nd)};
}

}  // namespace

std::tuple<Tensor, Tensor> Tensor::sort(int64_t dim, bool descending) const {
  const SortKernel kernel = kernelFor(kSortKernels, *this, "sort");
  if (kernel == nullptr || !resolveDim("sort", *this, dim)) return {Tensor(), Tensor()};
  return alongDim(*this, dim, mShape[dim], [&](const Job& job) { kernel(job, descending); });
}

std::tuple<Tensor, Tensor> Tensor::topk(int64_t k, int64_t dim, bool largest, bool sorted) const {
  const TopkKernel kernel = kernelFor(kTopkKernels, *this, "topk");
  if (kernel == nullptr || !resolveDim("topk", *this, dim)) return {Tensor(), Tensor()};
  if (k < 0 || k > mShape[dim]) {
    SPDLOG_ERROR("Operator \"topk\": k ({}) is out of range (size of dim {}: {}).", k, dim, mShape[dim]);
    return {Tensor(), Tensor()};
  }
  return alongDim(*this, dim, k, [&](const Job& job) { kernel(job, k, largest, sorted); });
}

}  // namespace norvalis::tessark
