// Non-maximum suppression.
#include "host_ops/fixtures.h"
#include "support/log_capture.h"

namespace norvalis::testing {
namespace {

OpDesc suppression(double iou, double scoreThres = OpDesc::kNoScoreFilter, bool centre = false) {
  return layer("Nms", {{"max_output", 1}, {"iou_thres", iou}, {"score_thres", scoreThres}, {"is_center", centre}});
}

Tensor run(const OpDesc& op, const Tensor& boxes, const Tensor& scores) {
  Tensor out;
  EXPECT_EQ(op.predictNonMaxSuppression({boxes, scores}, out), StatusCode::OK);
  return out;
}

// Two 10 x 20 boxes, neither at the origin, overlapping by 9 x 18; the ratio moves when an x
// and a y coordinate trade places.
const std::vector<double> kPair = {1, 3, 11, 23, 2, 5, 12, 25};

TEST(Suppression, OverlapThreshold) {
  const Tensor boxes = f32({1, 2, 4}, kPair);
  // Each pair in both score orders: the kept box, the one the other is compared with, lies
  // once nearer the origin and once to the lower right.
  for (const int64_t kept : {0, 1}) {
    SCOPED_TRACE(kept);
    const double other = 1 - static_cast<double>(kept);
    const Tensor scores = f32({1, 1, 2}, kept == 0 ? std::vector<double>{0.9, 0.8} : std::vector<double>{0.8, 0.9});
    // The overlap ratio is 162 / 238 = 0.681: thresholds on either side of it.
    expectTensor(run(suppression(0.67), boxes, scores), ScalarType::float32, {1, 3}, {0, 0, double(kept)});
    expectTensor(run(suppression(0.69), boxes, scores), ScalarType::float32, {2, 3}, {0, 0, double(kept), 0, 0, other});
    // A ratio equal to the threshold suppresses: identical boxes have ratio 1.
    const Tensor same = f32({1, 2, 4}, {0, 0, 4, 4, 0, 0, 4, 4});
    expectTensor(run(suppression(1.0), same, scores), ScalarType::float32, {1, 3}, {0, 0, double(kept)});
    // The result takes the boxes' type.
    expectTensor(run(suppression(0.69), i64({1, 2, 4}, kPair), scores), ScalarType::int64, {2, 3},
                 {0, 0, double(kept), 0, 0, other});
  }
}

TEST(Suppression, ScoresAndFilter) {
  const Tensor far = f32({1, 3, 4}, {0, 0, 1, 1, 10, 10, 11, 11, 20, 20, 21, 21});
  // Score 0 is never kept, even without a filter.
  expectTensor(run(suppression(0.5), far, f32({1, 1, 3}, {0, 0.5, 0.2})), ScalarType::float32, {2, 3},
               {0, 0, 1, 0, 0, 2});
  // Filter 0.5: positions 1 (0.9) and 2 (0.6) pass, named by their place in the full list.
  expectTensor(run(suppression(0.5, 0.5), far, f32({1, 1, 3}, {0.3, 0.9, 0.6})), ScalarType::float32, {2, 3},
               {0, 0, 1, 0, 0, 2});
  // A score equal to the filter is dropped; an empty class is skipped.
  expectTensor(run(suppression(0.5, 0.6), far, f32({1, 1, 3}, {0.3, 0.6, 0.6})), ScalarType::float32, {0, 3}, {});
  // Filter -1: -0.5 passes the filter but ends the class.
  expectTensor(run(suppression(0.5, -1.0), far, f32({1, 1, 3}, {-0.5, 0.7, -2})), ScalarType::float32, {1, 3},
               {0, 0, 1});
}

TEST(Suppression, ReferenceBoxIsTruncated) {
  // (0.2, 0.2, 0.9, 0.9) is compared as (0, 0, 0, 0): nothing overlaps it.
  const Tensor boxes = f32({1, 2, 4}, {0.2, 0.2, 0.9, 0.9, 0.2, 0.2, 0.9, 0.9});
  expectTensor(run(suppression(0.1), boxes, f32({1, 1, 2}, {0.9, 0.8})), ScalarType::float32, {2, 3},
               {0, 0, 0, 0, 0, 1});
}

TEST(Suppression, ClassesAndBatchesAreIndependent) {
  // Two batches, three classes, four boxes: box 1 of batch 0 and box 2 of batch 1 overlap
  // box 0 by 9 x 18 (ratio 0.681); the others lie apart.
  const Tensor boxes = f32({2, 4, 4}, {0, 0, 10, 20, 1, 2, 11, 22, 50, 60, 70, 90, 100, 200, 110, 220,
                                       0, 0, 10, 20, 100, 0, 110, 20, 1, 2, 11, 22, 300, 300, 301, 302});
  const Tensor scores = f32({2, 3, 4}, {0.9, 0.8, 0, 0,  0.1, 0.2, 0.3, 0,  0, 0, 0, 0.5,
                                        0.4, 0.6, 0.5, 0,  0, 0, 0, 0,  0.7, 0, 0, 0.7});
  expectTensor(run(suppression(0.5), boxes, scores), ScalarType::float32, {8, 3},
               {0, 0, 0,  0, 1, 2,  0, 1, 1,  0, 2, 3,  1, 0, 1,  1, 0, 2,  1, 2, 0,  1, 2, 3});
}

TEST(Suppression, CentreFormIsRewrittenInPlace) {
  // (cx, cy, w, h) of the two boxes of kPair, the kept one first nearer the origin, then to
  // the lower right.
  for (const int64_t kept : {0, 1}) {
    SCOPED_TRACE(kept);
    const Tensor boxes = f32({1, 2, 4}, {6, 13, 10, 20, 7, 15, 10, 20});
    const Tensor scores = f32({1, 1, 2}, kept == 0 ? std::vector<double>{0.9, 0.8} : std::vector<double>{0.8, 0.9});
    expectTensor(run(suppression(0.67, OpDesc::kNoScoreFilter, true), boxes, scores), ScalarType::float32, {1, 3},
                 {0, 0, double(kept)});
    expectTensor(run(suppression(0.69, OpDesc::kNoScoreFilter, true), f32({1, 2, 4}, {6, 13, 10, 20, 7, 15, 10, 20}),
                     scores),
                 ScalarType::float32, {2, 3}, {0, 0, double(kept), 0, 0, 1 - double(kept)});
    EXPECT_EQ(values(boxes), kPair);
  }
}

TEST(Suppression, EmptyAndMalformed) {
  expectTensor(run(suppression(0.5), f32({1, 0, 4}, {}), f32({1, 2, 0}, {})), ScalarType::float32, {0, 3}, {});
  expectTensor(run(suppression(0.5), f32({0, 2, 4}, {}), f32({0, 1, 2}, {})), ScalarType::float32, {0, 3}, {});
  LogCapture log;
  Tensor out;
  EXPECT_EQ(suppression(0.5).predictNonMaxSuppression({f32({1, 2, 4}, kPair)}, out), StatusCode::Model_PredictError);
  EXPECT_EQ(suppression(0.5).predictNonMaxSuppression({f32({1, 2, 2}, {0, 0, 1, 1}), f32({1, 1, 2}, {1, 1})}, out),
            StatusCode::Model_PredictError);
  EXPECT_EQ(log.texts(spdlog::level::err),
            (std::vector<std::string>{
                "Layer L of type Nms needs 2 defined input tensors, but 1 were given",
                "Layer L of type Nms: boxes of shape [1, 2, 2] and scores of shape [1, 1, 2] are not [B, N, 4] and "
                "[B, M, N]"}));
}

}  // namespace
}  // namespace norvalis::testing
