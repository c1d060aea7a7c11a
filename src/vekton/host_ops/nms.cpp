// Non-maximum suppression of the suppression layer.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "tessark/binary_ops.h"
#include "vekton/host_ops/op_desc.h"
#include "vekton/host_ops/op_desc_predict.h"

namespace norvalis {

using tessark::ScalarType;
using tessark::Tensor;

namespace {

// Rewrites (cx, cy, w, h) boxes to (x1, y1, x2, y2) in their own storage.
void centreToCorners(const Tensor& boxes) {
  // Each column is a view into the caller's storage along dimension 2, so copy_ writes the corners
  // back into `boxes` itself.
  Tensor c[4];
  for (int k = 0; k < 4; ++k) c[k] = boxes.select(2, k);
  // Width and height are cloned first so they keep their original values while the columns are
  // rewritten in place; for example cx=10, w=4 gives x1=8 and x2=12.
  const Tensor w = c[2].clone(), h = c[3].clone();
  c[0].copy_(c[0] - w * 0.5);
  c[1].copy_(c[1] - h * 0.5);
  c[2].copy_(c[0] + w);
  c[3].copy_(c[1] + h);
}

}  // namespace

StatusCode OpDesc::predictNonMaxSuppression(const std::vector<Tensor>& inputs, Tensor& out) const {
  if (!hostops::checkInputs("predictNonMaxSuppression", *this, inputs, 2)) return StatusCode::Model_PredictError;
  const Tensor& boxes = inputs[0];
  const Tensor& scores = inputs[1];
  const auto& bs = boxes.shape();
  const auto& ss = scores.shape();
  // The shapes must pair up, for example boxes [2, 100, 4] with scores [2, 3, 100]: the same
  // batch, and one score per box for each of M classes.
  if (bs.size() != 3 || ss.size() != 3 || bs[2] != 4 || bs[0] != ss[0] || bs[1] != ss[2]) {
    SPDLOG_ERROR("Layer {} of type {}: boxes of shape {} and scores of shape {} are not [B, N, 4] and [B, M, N]",
                 mLayerName, mLayerType, hostops::shapeText(bs), hostops::shapeText(ss));
    return StatusCode::Model_PredictError;
  }
  // The rewrite happens on the caller's input tensor, before any conversion, so the caller sees
  // corner boxes afterwards.
  if (mIsCenter) centreToCorners(boxes);

  const int64_t batches = ss[0], classes = ss[1], n = ss[2];
  // Float32 contiguous copies make plain pointer arithmetic valid: 4 floats per box, and n floats
  // per class row of scores.
  const Tensor bx = boxes.to(ScalarType::float32).contiguous();
  const Tensor sc = scores.to(ScalarType::float32).contiguous();
  const float* allBoxes = static_cast<const float*>(bx.data());
  const float* allScores = static_cast<const float*>(sc.data());
  // The filter is off only when the threshold equals the sentinel exactly.
  const bool filter = mScoreThres != kNoScoreFilter;
  // Thresholds compare in the float32 of the scores and ratios.
  const float scoreThres = static_cast<float>(mScoreThres);
  const float iouThres = static_cast<float>(mIouThres);

  std::vector<int32_t> triples;
  std::vector<int64_t> keep;       // candidate position -> box index
  std::vector<float> area;         // per candidate
  std::vector<int64_t> order, rest;
  for (int64_t b = 0; b < batches; ++b) {
    const float* box = allBoxes + b * n * 4;
    for (int64_t m = 0; m < classes; ++m) {
      // Row offset example: b=1, classes=3, m=2, n=100 gives (3+2)*100 = 500 floats.
      const float* s = allScores + (b * classes + m) * n;
      keep.clear();
      for (int64_t p = 0; p < n; ++p)
        if (!filter || s[p] > scoreThres) keep.push_back(p);
      if (keep.empty()) continue;
      area.resize(keep.size());
      for (size_t i = 0; i < keep.size(); ++i) {
        const float* q = box + keep[i] * 4;
        // fabs makes the area independent of which corner comes first.
        area[i] = std::fabs(q[2] - q[0]) * std::fabs(q[3] - q[1]);
      }
      order.resize(keep.size());
      // `order` holds positions into `keep`, not box indices.
      std::iota(order.begin(), order.end(), 0);
      // Equal scores keep ascending box order.
      std::stable_sort(order.begin(), order.end(),
                       [&](int64_t x, int64_t y) { return s[keep[static_cast<size_t>(x)]] > s[keep[static_cast<size_t>(y)]]; });
      size_t head = 0;
      while (head < order.size()) {
        const size_t i = static_cast<size_t>(order[head]);
        // Scores are sorted in descending order, so the first score that is not positive ends this
        // class; a NaN score also stops here because the comparison is false.
        if (!(s[keep[i]] > 0.0f)) break;
        triples.insert(triples.end(), {static_cast<int32_t>(b), static_cast<int32_t>(m), static_cast<int32_t>(keep[i])});
        if (head + 1 == order.size()) break;
        ++head;
        const float* ref = box + keep[i] * 4;
        // Only the reference box is truncated toward zero; the compared boxes and both areas use
        // the untruncated coordinates.
        const float rx1 = std::trunc(ref[0]), ry1 = std::trunc(ref[1]);
        const float rx2 = std::trunc(ref[2]), ry2 = std::trunc(ref[3]);
        rest.clear();
        for (size_t r = head; r < order.size(); ++r) {
          const size_t j = static_cast<size_t>(order[r]);
          const float* q = box + keep[j] * 4;
          const float w = std::max(std::min(q[2], rx2) - std::max(q[0], rx1), 0.0f);
          const float h = std::max(std::min(q[3], ry2) - std::max(q[1], ry1), 0.0f);
          const float inter = w * h;
          // A zero union gives 0/0 = NaN, which fails the test below, so that candidate is
          // dropped.
          const float ratio = inter / (area[i] + area[j] - inter);
          // Candidates whose overlap reaches the threshold are suppressed; the survivors keep
          // their descending score order because they are scanned in order.
          if (ratio < iouThres) rest.push_back(order[r]);
        }
        // The survivors become the new candidate list and the scan restarts at its head.
        order.swap(rest);
        head = 0;
      }
    }
  }
  // One row per kept triple; with none kept, the result has shape [0, 3].
  const int64_t shape[] = {static_cast<int64_t>(triples.size() / 3), 3};
  Tensor result(shape, 2, ScalarType::int32);
  if (!triples.empty()) std::copy(triples.begin(), triples.end(), static_cast<int32_t*>(result.data()));
  // The int32 triples are converted to the dtype of the boxes input.
  out = result.to(boxes.dtype());
  return StatusCode::OK;
}

}  // namespace norvalis
