// A round trip through buffers (repositionInputs -> inferBuffer -> repositionOutputs) gives
// what infer gives on the same data, in HWC and CHW order, through the Model and through a
// handle of a second variant.

#include <gtest/gtest.h>

#include "rig.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;

// HWC item of h x w x c into CHW order, and back.
std::vector<float> toCHW(const std::vector<float>& hwc, size_t h, size_t w, size_t c) {
  std::vector<float> out(hwc.size());
  // Each element (y, x, k) moves from HWC index (y*w+x)*c+k to CHW index (k*h+y)*w+x; with h=2,
  // w=4, c=64, element (1, 2, 3) moves from 387 to 30.
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x)
      for (size_t k = 0; k < c; ++k) out[(k * h + y) * w + x] = hwc[(y * w + x) * c + k];
  return out;
}

// Copies the array's contiguous elements so EXPECT_EQ compares them element by element with the
// vectors repositionOutputs fills.
std::vector<float> flat(const NDArray<float>& a) { return std::vector<float>(a.data(), a.data() + a.size()); }

class RoundTrip : public ::testing::Test {
 protected:
  // Every test gets fresh copies of the samples and two_variants.kvf in its own temporary
  // directory before a Rig opens one.
  void SetUp() override { writeModels(dir); }
  KvfTempDir dir;
};

TEST_F(RoundTrip, BuffersGiveWhatInferGivesInBothOrders) {
  Rig rig(dir.file("echo.kvf"));
  Model& model = *rig.model;
  constexpr size_t h = samples::kHeight, w = samples::kWidth, c = samples::kChannel;
  std::vector<float> data = pattern(kEchoItem, 8);

  auto in = rig.buffers(true, 1);
  // Output buffers are zero-filled, unlike the inputs' 0xA5 default, with one buffer per output of
  // variant 0.
  auto out = rig.buffers(false, 1, 0, 0);
  ASSERT_EQ(model.repositionInputs({data.data()}, in, {}), StatusCode::OK);
  ASSERT_EQ(model.inferBuffer(in, out, {}, 0), StatusCode::OK);
  std::vector<std::vector<float>> viaBuffers;
  ASSERT_EQ(model.repositionOutputs(out, viaBuffers, {}), StatusCode::OK);

  std::vector<NDArray<float>> hwcOut;
  ASSERT_EQ(model.infer({NDArray<float>(data.data(), {1, h, w, c})}, hwcOut), StatusCode::OK);
  ASSERT_EQ(hwcOut.size(), 1u);
  // EXPECT_EQ on float vectors needs exact equality, so the buffer path and infer must produce
  // bit-identical values.
  EXPECT_EQ(flat(hwcOut[0]), viaBuffers[0]);

  std::vector<float> chw = toCHW(data, h, w, c);
  std::vector<NDArray<float>> chwOut;
  ASSERT_EQ(model.inferCHW({NDArray<float>(chw.data(), {1, c, h, w})}, chwOut), StatusCode::OK);
  ASSERT_EQ(chwOut.size(), 1u);
  // The CHW result must be the buffer result reordered, so the input order changes only the layout
  // of values, never the values.
  EXPECT_EQ(flat(chwOut[0]), toCHW(viaBuffers[0], h, w, c));

  // The float result straight from the buffers is the same again.
  std::vector<NDArray<float>> direct;
  // The input buffers still hold the repositioned data, so they are inferred again without another
  // repositionInputs.
  ASSERT_EQ(model.inferBufferToFloat(in, direct, {}, 0), StatusCode::OK);
  EXPECT_EQ(flat(direct[0]), viaBuffers[0]);
  rig.release(in);
  rig.release(out);
}

TEST_F(RoundTrip, SecondVariantThroughAHandleGivesWhatInferGives) {
  Rig rig(dir.file("two_variants.kvf"));
  const auto handlePtr = rig.handle(1);
  const ModelVariantHandle& handle = *handlePtr;
  constexpr size_t h = kTripleH, w = kTripleW, c = kTripleC;
  // Distinct seeds make every input different, so an input paired with the wrong output would show
  // as a mismatch.
  std::vector<std::vector<float>> data{pattern(kTripleItem, 1), pattern(kTripleItem, 2), pattern(kTripleItem, 3)};

  auto in = rig.buffers(true, 1, 1);
  auto out = rig.buffers(false, 1, 1, 0);
  ASSERT_EQ(handle.repositionInputs({data[0].data(), data[1].data(), data[2].data()}, in, {}), StatusCode::OK);
  const std::vector<int64_t> shape{1, h, w, c};
  // One shape, 1 x 2 x 4 x 64, is passed for each input of variant 1.
  ASSERT_EQ(rig.model->inferBuffer(in, out, {shape, shape, shape}, 0), StatusCode::OK);
  std::vector<std::vector<float>> viaBuffers;
  ASSERT_EQ(handle.repositionOutputs(out, viaBuffers, {}), StatusCode::OK);

  std::vector<NDArray<float>> hwcOut;
  ASSERT_EQ(rig.model->infer({NDArray<float>(data[0].data(), shape), NDArray<float>(data[1].data(), shape),
                              NDArray<float>(data[2].data(), shape)},
                             hwcOut),
            StatusCode::OK);
  ASSERT_EQ(hwcOut.size(), 3u);

  std::vector<std::vector<float>> chw{toCHW(data[0], h, w, c), toCHW(data[1], h, w, c), toCHW(data[2], h, w, c)};
  const std::vector<int64_t> chwShape{1, c, h, w};
  std::vector<NDArray<float>> chwOut;
  ASSERT_EQ(rig.model->inferCHW({NDArray<float>(chw[0].data(), chwShape), NDArray<float>(chw[1].data(), chwShape),
                                 NDArray<float>(chw[2].data(), chwShape)},
                                chwOut),
            StatusCode::OK);
  ASSERT_EQ(chwOut.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(flat(hwcOut[i]), viaBuffers[i]);
    EXPECT_EQ(flat(chwOut[i]), toCHW(viaBuffers[i], h, w, c));
    // Comparing with the sample's expected echo also catches both paths agreeing on a wrong value.
    EXPECT_EQ(viaBuffers[i], echoed(data[i]));
  }
  rig.release(in);
  rig.release(out);
}

}  // namespace
}  // namespace norvalis
