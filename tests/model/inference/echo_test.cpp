// Inference end to end on an echo container, under the real accelerator over the recording
// fake driver and over the simulated device at latency 0: float data is quantised, handed
// to the device and back, and dequantised, so each result is its input on the int8 grid.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "model/inference/rig.h"
#include "support/log_capture.h"

namespace norvalis {
namespace {

using testing::DeviceKind;
using testing::echoOf;
using testing::EchoBundle;
using testing::KvfTempDir;
using testing::ramp;
using testing::Rig;
using testing::toCHW;
using testing::Variant;
using Shapes = std::vector<std::vector<int64_t>>;

constexpr size_t H = samples::kHeight, W = samples::kWidth, C = samples::kChannel;
constexpr size_t kEchoItem = H * W * C;

std::vector<float> echoed(const std::vector<float>& in, float outScale = samples::kScale) {
  std::vector<float> out(in.size());
  for (size_t i = 0; i < in.size(); ++i) out[i] = echoOf(in[i], outScale);
  return out;
}

template <typename T>
std::vector<T> values(const NDArray<T>& a) {
  return std::vector<T>(a.data(), a.data() + a.size());
}

class Echo : public ::testing::TestWithParam<DeviceKind> {
 protected:
  static void SetUpTestSuite() {
    dir = new KvfTempDir();
    std::string error;
    ASSERT_TRUE(samples::writeSampleModels(dir->path(), error)) << error;
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override {
    StatusCode status = StatusCode::OK;
    model = rig.launch(dir->file("echo.kvf"), status);
    ASSERT_EQ(status, StatusCode::OK);
  }

  static KvfTempDir* dir;
  Rig rig{GetParam()};
  std::unique_ptr<Model> model;
};

KvfTempDir* Echo::dir = nullptr;

INSTANTIATE_TEST_SUITE_P(Devices, Echo, ::testing::Values(DeviceKind::Fake, DeviceKind::Simulated),
                         [](const auto& info) { return std::string(testing::deviceName(info.param)); });

// Float arrays of every rank the batch convention knows: the outputs take the rank of the
// first input (three dimensions for one item without a batch, four otherwise).
TEST_P(Echo, FloatArraysRoundTripWithinOneStep) {
  struct Row {
    std::vector<int64_t> shape;
    size_t items;
  };
  for (const Row& row : {Row{{4, 8, 64}, 1}, Row{{1, 4, 8, 64}, 1}, Row{{3, 4, 8, 64}, 3}}) {
    SCOPED_TRACE(row.shape.size() * 10 + row.items);
    std::vector<float> in = ramp(row.items * kEchoItem, static_cast<int>(row.items));
    std::vector<NDArray<float>> out;
    ASSERT_EQ(model->infer(std::vector<NDArray<float>>{NDArray<float>(in.data(), row.shape)}, out), StatusCode::OK);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].shape(), row.shape);
    const std::vector<float> got = values(out[0]);
    EXPECT_EQ(got, echoed(in));
    for (size_t i = 0; i < in.size(); ++i) ASSERT_LE(std::abs(got[i] - in[i]), samples::kScale) << i;
  }
}

// Channel-first data gives channel-first results, and the device sees the same bytes as for
// the same data channel-last.
TEST_P(Echo, ChannelFirstMatchesChannelLast) {
  std::vector<float> hwc = ramp(2 * kEchoItem, 5);
  std::vector<float> chw = toCHW(hwc, H, W, C);
  StatusCode status = StatusCode::OK;
  if (rig.fake) rig.fake->clearCalls();
  std::vector<NDArray<float>> a = model->infer({NDArray<float>(hwc.data(), {2, 4, 8, 64})}, status);
  ASSERT_EQ(status, StatusCode::OK);
  std::vector<std::vector<uint8_t>> hwcWrites;
  if (rig.fake) {
    for (const auto& c : rig.fake->calls(testing::FakeDriver::Op::Write)) hwcWrites.push_back(c.payload);
    rig.fake->clearCalls();
  }
  std::vector<NDArray<float>> b = model->inferCHW({NDArray<float>(chw.data(), {2, 64, 4, 8})}, status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].shape(), (std::vector<int64_t>{2, 64, 4, 8}));
  EXPECT_EQ(values(b[0]), toCHW(values(a[0]), H, W, C));
  if (rig.fake) {
    std::vector<std::vector<uint8_t>> chwWrites;
    for (const auto& c : rig.fake->calls(testing::FakeDriver::Op::Write)) chwWrites.push_back(c.payload);
    // Two items may run on two cores in either order.
    std::sort(chwWrites.begin(), chwWrites.end());
    std::sort(hwcWrites.begin(), hwcWrites.end());
    EXPECT_FALSE(chwWrites.empty());
    EXPECT_EQ(chwWrites, hwcWrites);
  }

  // The pointer forms, with and without shapes.
  std::vector<std::vector<float>> v;
  ASSERT_EQ(model->inferCHW({chw.data()}, v, Shapes{{2, 64, 4, 8}}), StatusCode::OK);
  EXPECT_EQ(v, std::vector<std::vector<float>>{toCHW(echoed(hwc), H, W, C)});
  std::vector<std::vector<float>> one = model->inferCHW({chw.data()}, status);
  ASSERT_EQ(status, StatusCode::OK);
  const std::vector<float> firstItem(chw.begin(), chw.begin() + kEchoItem);
  EXPECT_EQ(one, std::vector<std::vector<float>>{echoed(firstItem)});
}

// Every float pointer form gives the same values as the array form; the batch forms take
// their items from the pointer, the two batch names behave alike.
TEST_P(Echo, FloatPointerForms) {
  std::vector<float> in = ramp(2 * kEchoItem, 9);
  const std::vector<float> want = echoed(in);
  const std::vector<float> wantFirst(want.begin(), want.begin() + kEchoItem);
  StatusCode status = StatusCode::OK;

  std::vector<std::vector<float>> a, b, c, d;
  ASSERT_EQ(model->infer({in.data()}, a, 2), StatusCode::OK);
  ASSERT_EQ(model->inferHeightBatch({in.data()}, b, 2), StatusCode::OK);
  ASSERT_EQ(model->infer({in.data()}, c, Shapes{{2, 4, 8, 64}}, 0u), StatusCode::OK);
  ASSERT_EQ(model->infer({in.data()}, d), StatusCode::OK);
  EXPECT_EQ(a, std::vector<std::vector<float>>{want});
  EXPECT_EQ(b, a);
  EXPECT_EQ(c, a);
  EXPECT_EQ(d, std::vector<std::vector<float>>{wantFirst});
  EXPECT_EQ(model->infer({in.data()}, 2, status), a);
  EXPECT_EQ(model->infer({in.data()}, Shapes{{4, 8, 64}}, status), d);
  EXPECT_EQ(model->infer({in.data()}, status), d);
  EXPECT_EQ(status, StatusCode::OK);
}

// Int8 data passes the device untouched; ToFloat forms dequantise it with the output scale.
TEST_P(Echo, Int8FormsKeepTheirValues) {
  std::vector<int8_t> in(2 * kEchoItem);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int8_t>(static_cast<int>(i * 13 % 256) - 128);
  std::vector<float> asFloat(in.size());
  for (size_t i = 0; i < in.size(); ++i) asFloat[i] = in[i] * samples::kScale;
  const std::vector<int8_t> first(in.begin(), in.begin() + kEchoItem);
  const std::vector<float> firstFloat(asFloat.begin(), asFloat.begin() + kEchoItem);
  StatusCode status = StatusCode::OK;

  std::vector<NDArray<int8_t>> nd = model->infer({NDArray<int8_t>(in.data(), {2, 4, 8, 64})}, status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(nd.size(), 1u);
  EXPECT_EQ(nd[0].shape(), (std::vector<int64_t>{2, 4, 8, 64}));
  EXPECT_EQ(values(nd[0]), in);
  std::vector<NDArray<float>> ndf = model->inferToFloat({NDArray<int8_t>(in.data(), {4, 8, 64})}, status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_EQ(ndf[0].shape(), (std::vector<int64_t>{4, 8, 64}));
  EXPECT_EQ(values(ndf[0]), firstFloat);

  std::vector<std::vector<int8_t>> v8;
  ASSERT_EQ(model->infer({in.data()}, v8, Shapes{{2, 4, 8, 64}}), StatusCode::OK);
  EXPECT_EQ(v8, std::vector<std::vector<int8_t>>{in});
  ASSERT_EQ(model->infer({in.data()}, v8), StatusCode::OK);
  EXPECT_EQ(v8, std::vector<std::vector<int8_t>>{first});
  EXPECT_EQ(model->inferToFloat({in.data()}, Shapes{{2, 4, 8, 64}}, status),
            std::vector<std::vector<float>>{asFloat});
  EXPECT_EQ(model->inferToFloat({in.data()}, status), std::vector<std::vector<float>>{firstFloat});
  const std::vector<int8_t> chw = [&] {
    std::vector<float> f(first.begin(), first.end());
    std::vector<float> t = toCHW(f, H, W, C);
    return std::vector<int8_t>(t.begin(), t.end());
  }();
  std::vector<int8_t> chwIn = chw;
  EXPECT_EQ(model->inferCHW({chwIn.data()}, status), std::vector<std::vector<int8_t>>{chw});
  EXPECT_EQ(status, StatusCode::OK);
}

// Output arrays that already have the result's shape keep their storage.
TEST_P(Echo, FittingOutputArraysKeepTheirStorage) {
  std::vector<float> in = ramp(kEchoItem, 2);
  const std::vector<NDArray<float>> inputs{NDArray<float>(in.data(), {1, 4, 8, 64})};
  std::vector<NDArray<float>> out;
  ASSERT_EQ(model->infer(inputs, out), StatusCode::OK);
  const float* storage = out[0].data();
  in.assign(in.size(), 1.0f);
  ASSERT_EQ(model->infer(inputs, out), StatusCode::OK);
  EXPECT_EQ(out[0].data(), storage);
  EXPECT_EQ(values(out[0]), std::vector<float>(kEchoItem, 1.0f));
}

TEST_P(Echo, TargetCoresAreTheLaunchedOnes) {
  EXPECT_EQ(model->getTargetCores(), model->getImpl()->getTargetCoreIds());
  EXPECT_EQ(model->getTargetCores().size(), 8u);
}

// Containers of several variants and of a host layer, on the fake driver.
class Variants : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(samples::writeSampleModels(dir.path(), error)) << error;
  }
  // Each model on a core of its own.
  std::unique_ptr<Model> launch(const std::string& name) {
    ModelConfig config;
    config.setSingleCoreMode(std::vector<CoreId>{CoreId{Cluster::Cluster1, static_cast<Core>(++launched)}});
    StatusCode status = StatusCode::OK;
    auto m = rig.launch(dir.file(name), config, status);
    EXPECT_EQ(status, StatusCode::OK) << name;
    return m;
  }
  KvfTempDir dir;
  Rig rig{DeviceKind::Fake};
  int launched = 0;
};

// Bundle 0 reads its results at scale 1/32, bundle 1 at 1/16 and bundle 2 (2 x 8 x 64) at 1/8:
// the scale a result carries names the bundle that ran.
TEST_F(Variants, TheFirstMatchingVariantWins) {
  EchoBundle b0, b1, b2;
  b1.outputScale = 1.0f / 16;
  b2.height = 2;
  b2.outputScale = 1.0f / 8;
  ASSERT_TRUE(testing::writeEchoContainer(dir.file("ab.kvf"), {b0, b1, b2},
                                          {Variant{2, {}}, Variant{0, {}}, Variant{1, {}}}));
  ASSERT_TRUE(testing::writeEchoContainer(dir.file("ba.kvf"), {b0, b1, b2},
                                          {Variant{1, {}}, Variant{0, {}}, Variant{2, {}}}));
  std::unique_ptr<Model> ab = launch("ab.kvf");
  std::unique_ptr<Model> ba = launch("ba.kvf");
  ASSERT_TRUE(ab && ba);

  std::vector<float> in = ramp(kEchoItem, 3);
  std::vector<NDArray<float>> out;
  ASSERT_EQ(ab->infer({NDArray<float>(in.data(), {4, 8, 64})}, out), StatusCode::OK);
  EXPECT_EQ(values(out[0]), echoed(in));
  ASSERT_EQ(ba->infer({NDArray<float>(in.data(), {4, 8, 64})}, out), StatusCode::OK);
  EXPECT_EQ(values(out[0]), echoed(in, 1.0f / 16));

  // Only the last variant of "ba" takes two rows.
  std::vector<float> rows(2 * W * C);
  std::copy(in.begin(), in.begin() + static_cast<long>(rows.size()), rows.begin());
  ASSERT_EQ(ba->infer({NDArray<float>(rows.data(), {2, 8, 64})}, out), StatusCode::OK);
  EXPECT_EQ(out[0].shape(), (std::vector<int64_t>{2, 8, 64}));
  EXPECT_EQ(values(out[0]), echoed(rows, 1.0f / 8));
  int variant = -1;
  StatusCode status = StatusCode::OK;
  variant = ba->getImpl()->checkInputShapesAndfindMatchingVariantIndex({{5, 2, 8, 64}}, MemoryFormat::HWC, status);
  EXPECT_EQ(variant, 2);
  EXPECT_EQ(status, StatusCode::OK);
  variant = ba->getImpl()->checkInputShapesAndfindMatchingVariantIndex({{64, 4, 8}}, MemoryFormat::CHW, status);
  EXPECT_EQ(variant, 0);
}

// A variant whose source input has no batch dimension: a pointer input may carry the one
// item with a leading 1, an array may carry several items.
TEST_F(Variants, ThreeDimensionalSource) {
  EchoBundle flat;
  flat.height = 1;
  ASSERT_TRUE(testing::writeEchoContainer(dir.file("flat.kvf"), {flat}, {Variant{0, {1, 8, 64}}}));
  std::unique_ptr<Model> m = launch("flat.kvf");
  ASSERT_TRUE(m);
  std::vector<float> in = ramp(2 * W * C, 4);
  std::vector<std::vector<float>> v;
  ASSERT_EQ(m->infer({in.data()}, v, Shapes{{1, 1, 8, 64}}), StatusCode::OK);
  EXPECT_EQ(v, std::vector<std::vector<float>>{echoed(std::vector<float>(in.begin(), in.begin() + W * C))});
  std::vector<NDArray<float>> out;
  ASSERT_EQ(m->infer({NDArray<float>(in.data(), {2, 1, 8, 64})}, out), StatusCode::OK);
  EXPECT_EQ(out[0].shape(), (std::vector<int64_t>{2, 1, 8, 64}));
  EXPECT_EQ(values(out[0]), echoed(in));
}

// Calls on one thread in a row: other models, ranks, batches and forms, and refused calls
// between them, leave nothing that changes the next call's result.
TEST_F(Variants, CallsInARowOnOneThread) {
  EchoBundle b0, b2, flat;
  b2.height = 2;
  b2.outputScale = 1.0f / 8;
  flat.height = 1;
  ASSERT_TRUE(testing::writeEchoContainer(dir.file("two.kvf"), {b0, b2}, {Variant{0, {}}, Variant{1, {}}}));
  ASSERT_TRUE(testing::writeEchoContainer(dir.file("flat.kvf"), {flat}, {Variant{0, {1, 8, 64}}}));
  std::unique_ptr<Model> two = launch("two.kvf");
  std::unique_ptr<Model> one = launch("flat.kvf");
  ASSERT_TRUE(two && one);

  std::vector<float> in = ramp(kEchoItem, 7);
  std::vector<float> rows(in.begin(), in.begin() + 2 * W * C);
  std::vector<float> row(in.begin(), in.begin() + W * C);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<NDArray<float>> out;
    ASSERT_EQ(two->infer({NDArray<float>(in.data(), {4, 8, 64})}, out), StatusCode::OK);
    EXPECT_EQ(out[0].shape(), (std::vector<int64_t>{4, 8, 64}));
    EXPECT_EQ(values(out[0]), echoed(in));
    ASSERT_EQ(two->infer({NDArray<float>(rows.data(), {1, 2, 8, 64})}, out), StatusCode::OK);
    EXPECT_EQ(out[0].shape(), (std::vector<int64_t>{1, 2, 8, 64}));
    EXPECT_EQ(values(out[0]), echoed(rows, 1.0f / 8));
    EXPECT_EQ(two->infer({NDArray<float>(in.data(), {3, 8, 64})}, out),
              StatusCode::Model_ShapeMismatched);

    std::vector<NDArray<float>> items;
    ASSERT_EQ(one->infer({NDArray<float>(rows.data(), {2, 1, 8, 64})}, items), StatusCode::OK);
    EXPECT_EQ(values(items[0]), echoed(rows));
    std::vector<std::vector<float>> v;
    EXPECT_EQ(one->infer({row.data()}, v, Shapes{{2, 1, 8, 64}}), StatusCode::Model_ShapeMismatched);
    ASSERT_EQ(one->infer({row.data()}, v, Shapes{{1, 1, 8, 64}}), StatusCode::OK);
    EXPECT_EQ(v, std::vector<std::vector<float>>{echoed(row)});
  }
}

// A variant with a host layer runs its layer graph: twice the echo, in either output form.
TEST_F(Variants, HostLayerVariantRunsItsGraph) {
  std::unique_ptr<Model> m = launch("offload.kvf");
  ASSERT_TRUE(m);
  std::vector<float> in = ramp(kEchoItem, 6);
  std::vector<float> want = echoed(in);
  for (float& x : want) x *= samples::kOffloadFactor;
  std::vector<NDArray<float>> out;
  ASSERT_EQ(m->infer({NDArray<float>(in.data(), {1, 4, 8, 64})}, out), StatusCode::OK);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(values(out[0]), want);
  std::vector<std::vector<float>> v;
  ASSERT_EQ(m->infer({in.data()}, v), StatusCode::OK);
  EXPECT_EQ(v, std::vector<std::vector<float>>{want});
}

}  // namespace
}  // namespace norvalis
