// Host layers beside plain loops doing the same work over raw arrays: suppression,
// GatherND, ScatterND and a reshape-transpose-softmax chain.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "tessark/tensor.h"
#include "vekton/host_ops/op_desc.h"

using nlohmann::json;
using norvalis::OpDesc;
using norvalis::StatusCode;
using norvalis::tessark::ScalarType;
using norvalis::tessark::Tensor;

namespace {

// Builds a host-layer description from a JSON record: fixed name L, one input a, one output L and
// a default srcShape of {1}. Each key of extra is added, or overwrites the default; for Reshape,
// srcShape {1, rows, cols} replaces {1}.
OpDesc layer(const std::string& type, const json& extra) {
  json r = {{"layerName", "L"},    {"layerType", type},     {"inputList", {"a"}},
            {"outputList", {"L"}}, {"isUnsupported", true}, {"srcShape", {1}},
            {"removeActList", json::array()}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  StatusCode status = StatusCode::OK;
  return OpDesc(r, -1, status);
}

// Fills a float32 tensor of the given shape from a uniform distribution over [lo, hi) with a fixed
// seed. A layer benchmark and its plain loop that pass the same seed therefore get identical
// inputs.
Tensor uniform(std::vector<int64_t> shape, float lo, float hi, unsigned seed) {
  Tensor t(shape.data(), static_cast<int>(shape.size()), ScalarType::float32);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  float* p = static_cast<float*>(t.data());
  for (int64_t i = 0; i < t.numel(); ++i) p[i] = d(gen);
  return t;
}

// --- suppression: 1 x 1000 boxes, 80 classes ---------------------------------------------

constexpr int64_t kBoxes = 1000, kClasses = 80;

// Rewrites each box as corners with width and height in [10, 70): x2 = x1 + 10 + fmod(raw x2, 60).
// Example: x1 = 100 and raw x2 = 130 give x2 = 100 + 10 + 10 = 120. Every area is therefore at
// least 100.
Tensor nmsBoxes() {
  Tensor t = uniform({1, kBoxes, 4}, 0.0f, 600.0f, 1);
  float* b = static_cast<float*>(t.data());
  for (int64_t i = 0; i < kBoxes; ++i) {  // corners: x2 = x1 + w, y2 = y1 + h
    b[i * 4 + 2] = b[i * 4 + 0] + 10.0f + std::fmod(b[i * 4 + 2], 60.0f);
    b[i * 4 + 3] = b[i * 4 + 1] + 10.0f + std::fmod(b[i * 4 + 3], 60.0f);
  }
  return t;
}

// The same suppression over raw float arrays.
std::vector<int32_t> plainSuppression(const float* boxes, const float* scores, int64_t n, int64_t classes,
                                      float iou) {
  // Flat triples of (batch 0, class m, box index), so the caller counts kept boxes as size / 3.
  std::vector<int32_t> kept;
  std::vector<float> area(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i)
    area[i] = std::fabs(boxes[i * 4 + 2] - boxes[i * 4]) * std::fabs(boxes[i * 4 + 3] - boxes[i * 4 + 1]);
  std::vector<int64_t> order(static_cast<size_t>(n)), next;
  for (int64_t m = 0; m < classes; ++m) {
    const float* s = scores + m * n;
    order.resize(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    // Box indices by descending score for this class; stable_sort keeps the lower index first on
    // equal scores.
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return s[a] > s[b]; });
    while (!order.empty()) {
      const int64_t i = order.front();
      // Ends this class once the best remaining score is not above zero; the negated test also
      // stops on NaN.
      if (!(s[i] > 0.0f)) break;
      kept.insert(kept.end(), {0, static_cast<int32_t>(m), static_cast<int32_t>(i)});
      const float* r = boxes + i * 4;
      // Only the kept box's corners are truncated toward zero; the candidate's corners and both
      // areas stay unrounded.
      const float x1 = std::trunc(r[0]), y1 = std::trunc(r[1]), x2 = std::trunc(r[2]), y2 = std::trunc(r[3]);
      next.clear();
      for (size_t k = 1; k < order.size(); ++k) {
        const int64_t j = order[k];
        const float* q = boxes + j * 4;
        const float w = std::max(std::min(q[2], x2) - std::max(q[0], x1), 0.0f);
        const float h = std::max(std::min(q[3], y2) - std::max(q[1], y1), 0.0f);
        const float inter = w * h;
        // Candidates with IoU below the threshold survive. The denominator stays positive because
        // every area is at least 100. Example: intersection 50 with areas 100 and 100 gives 50 /
        // 150 ≈ 0.33 < 0.45, so the box stays.
        if (inter / (area[i] + area[j] - inter) < iou) next.push_back(j);
      }
      // next keeps the sorted order, so after the swap its front is the highest-scoring box not
      // yet suppressed. The loop ends when none remain.
      order.swap(next);
    }
  }
  return kept;
}

void BM_Suppression_Layer(benchmark::State& state) {
  // Same boxes, scores and 0.45 IoU as the plain loop; max_output, score_thres and is_center have
  // no counterpart there.
  const OpDesc op = layer("Nms", {{"max_output", 100}, {"iou_thres", 0.45}, {"score_thres", -99999.0}, {"is_center", false}});
  const Tensor boxes = nmsBoxes(), scores = uniform({1, kClasses, kBoxes}, 0.0f, 1.0f, 2);
  int64_t kept = 0;
  for (auto _ : state) {
    StatusCode status;
    const Tensor out = op.runCPU({boxes, scores}, status);
    // Rows of the layer output, reported beside the plain loop's triple count; only the last
    // iteration's value is kept.
    kept = out.shape()[0];
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_Suppression_Layer)->Unit(benchmark::kMillisecond);

void BM_Suppression_PlainLoop(benchmark::State& state) {
  const Tensor boxes = nmsBoxes(), scores = uniform({1, kClasses, kBoxes}, 0.0f, 1.0f, 2);
  int64_t kept = 0;
  for (auto _ : state) {
    auto out = plainSuppression(static_cast<const float*>(boxes.data()), static_cast<const float*>(scores.data()),
                                kBoxes, kClasses, 0.45f);
    kept = static_cast<int64_t>(out.size() / 3);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_Suppression_PlainLoop)->Unit(benchmark::kMillisecond);

// --- GatherND and ScatterND: 10^4 tuples ---------------------------------------------------

constexpr int64_t kTuples = 10000, kSide = 100, kSlice = 16;

// kTuples index pairs, each coordinate in [0, kSide - 1] with seed 3. GatherND and ScatterND share
// them, so both layers and both loops read the same positions.
Tensor tuples() {
  const int64_t shape[] = {kTuples, 2};
  Tensor t(shape, 2, ScalarType::int64);
  std::mt19937 gen(3);
  std::uniform_int_distribution<int64_t> d(0, kSide - 1);
  auto* p = static_cast<int64_t*>(t.data());
  for (int64_t i = 0; i < kTuples * 2; ++i) p[i] = d(gen);
  return t;
}

void BM_GatherND_Layer(benchmark::State& state) {
  const OpDesc op = layer("GatherND", {{"batch_dims", 0}});
  const Tensor data = uniform({kSide, kSide, kSlice}, -1.0f, 1.0f, 4), idx = tuples();
  for (auto _ : state) {
    StatusCode status;
    const Tensor out = op.runCPU({data, idx}, status);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kTuples);
}
BENCHMARK(BM_GatherND_Layer);

void BM_GatherND_PlainLoop(benchmark::State& state) {
  const Tensor data = uniform({kSide, kSide, kSlice}, -1.0f, 1.0f, 4), idx = tuples();
  const float* src = static_cast<const float*>(data.data());
  const int64_t* ix = static_cast<const int64_t*>(idx.data());
  for (auto _ : state) {
    std::vector<float> out(static_cast<size_t>(kTuples * kSlice));
    for (int64_t t = 0; t < kTuples; ++t)
      std::memcpy(&out[t * kSlice], src + (ix[t * 2] * kSide + ix[t * 2 + 1]) * kSlice, kSlice * sizeof(float));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kTuples);
}
BENCHMARK(BM_GatherND_PlainLoop);

void BM_ScatterND_Layer(benchmark::State& state) {
  const OpDesc op = layer("ScatterND", {{"reduction", "none"}});
  // data is 2-D, so each index pair addresses a single element, and updates holds one value per
  // tuple.
  const Tensor data = uniform({kSide, kSide}, -1.0f, 1.0f, 5), updates = uniform({kTuples}, -1.0f, 1.0f, 6);
  const Tensor idx = tuples();
  for (auto _ : state) {
    StatusCode status;
    const Tensor out = op.runCPU({data, updates, idx}, status);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kTuples);
}
BENCHMARK(BM_ScatterND_Layer);

void BM_ScatterND_PlainLoop(benchmark::State& state) {
  const Tensor data = uniform({kSide, kSide}, -1.0f, 1.0f, 5), updates = uniform({kTuples}, -1.0f, 1.0f, 6);
  const Tensor idx = tuples();
  const float* src = static_cast<const float*>(data.data());
  const float* up = static_cast<const float*>(updates.data());
  const int64_t* ix = static_cast<const int64_t*>(idx.data());
  for (auto _ : state) {
    // Each iteration restarts from a copy of data. When tuples repeat a position, the later one in
    // the loop overwrites the earlier.
    std::vector<float> out(src, src + kSide * kSide);
    for (int64_t t = 0; t < kTuples; ++t) out[ix[t * 2] * kSide + ix[t * 2 + 1]] = up[t];
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kTuples);
}
BENCHMARK(BM_ScatterND_PlainLoop);

// --- reshape, transpose, softmax -----------------------------------------------------------

// Arguments: rows and columns of the reshaped [1, rows, cols]; the chain transposes to
// [1, cols, rows] and takes the softmax along the cols dimension (axis 1).
struct Chain {
  // Shape fed to Reshape. Its element count must equal rows * cols: 1 * 1000, and 80 * 80 * 85 =
  // 544000 = 6400 * 85.
  std::vector<int64_t> inShape;
  int64_t rows, cols;
};
// Indexed by the benchmark argument, Arg(0) or Arg(1).
const Chain kChains[] = {{{1, 1000}, 1, 1000}, {{1, 80, 80, 85}, 6400, 85}};

void BM_Chain_Layers(benchmark::State& state) {
  const Chain& c = kChains[state.range(0)];
  const OpDesc reshape = layer("Reshape", {{"allowzero", false}, {"srcShape", {1, c.rows, c.cols}}});
  const OpDesc transpose = layer("Transpose", {{"perm", {0, 2, 1}}});
  const OpDesc softmax = layer("Softmax", {{"axis", 1}});
  const Tensor in = uniform(c.inShape, -4.0f, 4.0f, 7);
  for (auto _ : state) {
    StatusCode status;
    const Tensor a = reshape.runCPU({in}, status);
    const Tensor b = transpose.runCPU({a}, status);
    const Tensor out = softmax.runCPU({b}, status);
    benchmark::DoNotOptimize(out.data());
  }
  // One item per element of the tensor, rows * cols per iteration.
  state.SetItemsProcessed(state.iterations() * c.rows * c.cols);
}
BENCHMARK(BM_Chain_Layers)->Arg(0)->Arg(1);

void BM_Chain_PlainLoop(benchmark::State& state) {
  const Chain& c = kChains[state.range(0)];
  const Tensor in = uniform(c.inShape, -4.0f, 4.0f, 7);
  const float* x = static_cast<const float*>(in.data());
  const int64_t rows = c.rows, cols = c.cols;
  for (auto _ : state) {
    std::vector<float> t(static_cast<size_t>(rows * cols)), out(t.size());
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t k = 0; k < cols; ++k) t[k * rows + r] = x[r * cols + k];
    // Softmax along the cols dimension of [cols, rows].
    for (int64_t r = 0; r < rows; ++r) {
      // Column r's maximum is subtracted before exp, so every exponent is at most zero and each
      // term at most 1.
      float m = t[r];
      for (int64_t k = 1; k < cols; ++k) m = std::max(m, t[k * rows + r]);
      float sum = 0.0f;
      // Stores each exponential and adds it to the sum in the same pass; the next loop divides by
      // the sum.
      for (int64_t k = 0; k < cols; ++k) sum += (out[k * rows + r] = std::exp(t[k * rows + r] - m));
      for (int64_t k = 0; k < cols; ++k) out[k * rows + r] /= sum;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * rows * cols);
}
BENCHMARK(BM_Chain_PlainLoop)->Arg(0)->Arg(1);

}  // namespace
