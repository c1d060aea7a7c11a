// Refused inference calls: status and exact message for wrong shapes, batches, data types,
// formats, missing data and CPU-offload misuse. Inputs are exactly sized, so a read past one
// shows under AddressSanitizer.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/inference/rig.h"
#include "support/log_capture.h"

namespace norvalis {
namespace {

using testing::DeviceKind;
using testing::EchoBundle;
using testing::KvfTempDir;
using testing::Rig;
using testing::Variant;
using Shapes = std::vector<std::vector<int64_t>>;

constexpr size_t kItem = samples::kHeight * samples::kWidth * samples::kChannel;
const std::string kOffloadCHW = "CHW parameter is not expected for a model with CPU-offload.";
const std::string kOffloadInt8 = "Int8 inference is not supported for a model with CPU-offload.";

class BadInput : public ::testing::Test {
 protected:
  // Runs once for the suite. It writes the sample containers and then two echo containers of its
  // own into one temporary directory, and every test's SetUp launches from that directory.
  static void SetUpTestSuite() {
    dir = new KvfTempDir();
    std::string error;
    // The error text filled in by the writer is appended to the failure message.
    ASSERT_TRUE(samples::writeSampleModels(dir->path(), error)) << error;
    // An echo bundle whose output type is Float16. The f16 model exists only to be refused int8
    // outputs.
    EchoBundle half;
    half.outputType = kvf::DataType::Float16;
    ASSERT_TRUE(testing::writeEchoContainer(dir->file("f16.kvf"), {half}));
    // An echo bundle one row high, listed under a variant whose source shape (1, 8, 64) has no
    // batch dimension. The last case of the first test needs that source.
    EchoBundle flat;
    flat.height = 1;
    ASSERT_TRUE(testing::writeEchoContainer(dir->file("flat.kvf"), {flat}, {Variant{0, {1, 8, 64}}}));
  }
  // Runs after the last test of the suite. Resetting dir means it never points at a deleted
  // object.
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }

  // Launches the four containers for every test, in the order of names. The accessors below index
  // models by that order, so names and accessors must change together.
  void SetUp() override {
    // One core each.
    const char* names[] = {"echo.kvf", "offload.kvf", "f16.kvf", "flat.kvf"};
    for (int i = 0; i < 4; ++i) {
      const char* name = names[i];
      ModelConfig config;
      // Core i + 1 of cluster 0, so the four models take cores 1 to 4. The async models in later
      // tests use core 0 of cluster 1 and never share a core with these.
      config.setSingleCoreMode(std::vector<CoreId>{CoreId{Cluster::Cluster0, static_cast<Core>(i + 1)}});
      StatusCode status = StatusCode::OK;
      // The model is stored before the status check, so the accessors keep their indices whatever
      // the launch returned.
      models.push_back(rig.launch(dir->file(name), config, status));
      // The container's name goes into the failure message to tell which launch failed.
      ASSERT_EQ(status, StatusCode::OK) << name;
    }
  }


 public:
  // The accessors dereference without a check. They are valid only after SetUp has launched all
  // four models.
  Model& echo() { return *models[0]; }
  Model& offload() { return *models[1]; }
  Model& f16() { return *models[2]; }
  Model& flat() { return *models[3]; }

 protected:
  // Shared by all tests of the suite, created in SetUpTestSuite and freed in TearDownTestSuite.
  static KvfTempDir* dir;
  // A fresh rig for each test over the fake driver. Its recorded calls let tests check that
  // refused calls never reached the device.
  Rig rig{DeviceKind::Fake};
  // Owns the fixture's models, in the index order set by names in SetUp.
  std::vector<std::unique_ptr<Model>> models;
};

// Starts null until SetUpTestSuite creates the directory.
KvfTempDir* BadInput::dir = nullptr;

// One refused call: a label for SCOPED_TRACE, the call run against the fixture, its expected
// status and the exact list of errors it must log, in order.
struct Case {
  const char* what;
  std::function<StatusCode(BadInput&)> call;
  StatusCode status;
  std::vector<std::string> errors;
};

// Cases run in turn against the same launched models and the same shared output containers.
TEST_F(BadInput, RefusedWithStatusAndMessage) {
  // The wrong shapes below, (4, 16, 32), (32, 64) and (1, 1, 4, 8, 64), all hold 2048 elements
  // like (4, 8, 64). They are refused for their form, not their size.
  std::vector<float> item(kItem, 0.5f);
  // Buffers of exactly two and three items back the batch-mismatch cases.
  std::vector<float> two(2 * kItem, 0.5f);
  std::vector<float> three(3 * kItem, 0.5f);
  std::vector<int8_t> item8(kItem, 3);
  // Builds a one-input list from a buffer's data pointer and a shape. nd8 does the same for int8
  // data.
  const auto nd = [](std::vector<float>& v, std::vector<int64_t> shape) {
    return std::vector<NDArray<float>>{NDArray<float>(v.data(), shape)};
  };
  const auto nd8 = [](std::vector<int8_t>& v, std::vector<int64_t> shape) {
    return std::vector<NDArray<int8_t>>{NDArray<int8_t>(v.data(), shape)};
  };
  // Output containers are captured by reference and shared by all cases. Their contents after a
  // refusal are not checked.
  std::vector<NDArray<float>> out;
  std::vector<NDArray<int8_t>> out8;
  std::vector<std::vector<float>> vout;
  std::vector<std::vector<int8_t>> vout8;

  // Shape, count and missing-data faults give Model_ShapeMismatched, as do CHW calls on the
  // offload model. Int8 on the offload model and int8 outputs of a Float16 output give
  // Model_DtypeMismatched.
  const std::vector<Case> cases = {
      {"no inputs", [&](BadInput& t) { return t.echo().infer(std::vector<NDArray<float>>{}, out); },
       StatusCode::Model_ShapeMismatched, {"Input shape [] (empty input shape) is invalid."}},
      {"no shapes",
       [&](BadInput& t) { return t.echo().infer(std::vector<float*>{}, vout, Shapes{}); },
       StatusCode::Model_ShapeMismatched, {"Input shape [] (empty input shape) is invalid."}},
      {"batches differ",
       [&](BadInput& t) {
         // The first input has batch 2 and the second batch 3, and the message names the second
         // input by its index 1. Echo takes one input, yet the batch message is the one logged for
         // this two-input call.
         return t.echo().infer({two.data(), three.data()}, vout, Shapes{{2, 4, 8, 64}, {3, 4, 8, 64}});
       },
       StatusCode::Model_ShapeMismatched, {"Batch size is not the same for 1th input tensor."}},
      {"batch of a 3-D shape is 1",
       [&](BadInput& t) { return t.echo().infer({two.data(), item.data()}, vout, Shapes{{2, 4, 8, 64}, {4, 8, 64}}); },
       StatusCode::Model_ShapeMismatched, {"Batch size is not the same for 1th input tensor."}},
      {"wrong channel count", [&](BadInput& t) { return t.echo().infer(nd(item, {4, 16, 32}), out); },
       StatusCode::Model_ShapeMismatched, {"Input shape [(4, 16, 32)] is invalid."}},
      {"HWC data called as CHW", [&](BadInput& t) { return t.echo().inferCHW(nd(item, {4, 8, 64}), out); },
       StatusCode::Model_ShapeMismatched, {"Input shape [(4, 8, 64)] is invalid."}},
      {"rank 2", [&](BadInput& t) { return t.echo().infer(nd(item, {32, 64}), out); },
       StatusCode::Model_ShapeMismatched, {"Input shape [(32, 64)] is invalid."}},
      {"rank 5", [&](BadInput& t) { return t.echo().infer(nd(item, {1, 1, 4, 8, 64}), out); },
       StatusCode::Model_ShapeMismatched, {"Input shape [(1, 1, 4, 8, 64)] is invalid."}},
      {"negative batch", [&](BadInput& t) { return t.echo().infer(nd(item, {-1, 4, 8, 64}), out); },
       StatusCode::Model_ShapeMismatched, {"Input shape [(-1, 4, 8, 64)] is invalid."}},
      {"batch beyond a count",
       [&](BadInput& t) { return t.echo().infer({item.data()}, vout, Shapes{{int64_t{1} << 32, 4, 8, 64}}); },
       StatusCode::Model_ShapeMismatched, {"Input shape [(4294967296, 4, 8, 64)] is invalid."}},
      {"two inputs for one",
       [&](BadInput& t) {
         // Two valid item shapes over the same buffer. Echo takes one input, so the refusal comes
         // from the count, and the message lists every given shape.
         std::vector<NDArray<float>> in{NDArray<float>(item.data(), {4, 8, 64}),
                                        NDArray<float>(item.data(), {4, 8, 64})};
         return t.echo().infer(in, out);
       },
       StatusCode::Model_ShapeMismatched, {"Input shape [(4, 8, 64), (4, 8, 64)] is invalid."}},
      {"more pointers than inputs", [&](BadInput& t) { return t.echo().infer({item.data(), item.data()}, vout); },
       StatusCode::Model_ShapeMismatched, {"2 input arrays are given for 1 input shapes"}},
      {"fewer pointers than shapes",
       [&](BadInput& t) { return t.echo().infer(std::vector<int8_t*>{}, vout8, Shapes{{4, 8, 64}}); },
       StatusCode::Model_ShapeMismatched, {"0 input arrays are given for 1 input shapes"}},
      {"null pointer", [&](BadInput& t) { return t.echo().infer(std::vector<float*>{nullptr}, vout); },
       StatusCode::Model_ShapeMismatched, {"Input 0 of shape (1, 4, 8, 64) has no data"}},
      {"array without data",
       [&](BadInput& t) {
         // A shape with no data pointer. The message shows the shape as given, without the leading
         // batch of 1 that the pointer form reports.
         return t.echo().infer(std::vector<NDArray<float>>{NDArray<float>(nullptr, {4, 8, 64})}, out);
       },
       StatusCode::Model_ShapeMismatched, {"Input 0 of shape (4, 8, 64) has no data"}},
      {"int8 outputs of a Float16 output", [&](BadInput& t) { return t.f16().infer(nd8(item8, {4, 8, 64}), out8); },
       StatusCode::Model_DtypeMismatched, {"Int8 Output is not supported for a model with Float16 NPU DataType."}},
      {"offload, CHW array", [&](BadInput& t) { return t.offload().inferCHW(nd(item, {64, 4, 8}), out); },
       StatusCode::Model_ShapeMismatched, {kOffloadCHW}},
      {"offload, CHW pointer",
       [&](BadInput& t) { return t.offload().inferCHW({item.data()}, vout, Shapes{{1, 64, 4, 8}}); },
       StatusCode::Model_ShapeMismatched, {kOffloadCHW}},
      {"offload, CHW pointer without shapes", [&](BadInput& t) { return t.offload().inferCHW({item.data()}, vout); },
       StatusCode::Model_ShapeMismatched, {kOffloadCHW}},
      {"offload, int8 array", [&](BadInput& t) { return t.offload().infer(nd8(item8, {4, 8, 64}), out8); },
       StatusCode::Model_DtypeMismatched, {kOffloadInt8}},
      {"offload, int8 array to float",
       [&](BadInput& t) {
         // In the value form the status goes out through s. It starts at OK, so a call that never
         // set it would read as success.
         StatusCode s = StatusCode::OK;
         out = t.offload().inferToFloat(nd8(item8, {4, 8, 64}), s);
         return s;
       },
       StatusCode::Model_DtypeMismatched, {kOffloadInt8}},
      {"offload, int8 pointer", [&](BadInput& t) { return t.offload().infer({item8.data()}, vout8); },
       StatusCode::Model_DtypeMismatched, {kOffloadInt8}},
      {"offload, int8 pointer to float",
       [&](BadInput& t) {
         // The int8 pointer value form with an explicit three-dimensional shape gets the same
         // data-type refusal as the array form.
         StatusCode s = StatusCode::OK;
         vout = t.offload().inferToFloat({item8.data()}, Shapes{{4, 8, 64}}, s);
         return s;
       },
       StatusCode::Model_DtypeMismatched, {kOffloadInt8}},
      {"pointer with a batch against a 3-D source",
       [&](BadInput& t) {
         // Exactly two (1, 8, 64) items, 1024 floats, so the buffer matches its shape. The pointer
         // form is still refused, because the flat source takes one item with no batch dimension.
         std::vector<float> flat2(2 * 8 * 64, 0.5f);
         return t.flat().infer({flat2.data()}, vout, Shapes{{2, 1, 8, 64}});
       },
       StatusCode::Model_ShapeMismatched,
       {"Input 0 of shape (2, 1, 8, 64) holds 2 items, but the model takes one item of shape (1, 8, 64)"}},
  };
  // Every case runs even after an earlier one fails, and SCOPED_TRACE puts its label on each
  // failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StatusCode status = StatusCode::OK;
    // The status is written from inside the callback, because the value errorsOf returns is the
    // list of logged errors.
    const auto errors = testing::errorsOf([&] { status = c.call(*this); });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(errors, c.errors);
  }
}

// A batch of no items is an invalid shape at every entry point that takes a batch: the
// status and message of a shape that matches no variant, and nothing reaches the device.
TEST_F(BadInput, AnEmptyBatchIsAnInvalidShape) {
  // A model with the async pipeline on core 0 of cluster 1, so it shares no core with the
  // fixture's four.
  ModelConfig asyncConfig;
  asyncConfig.setSingleCoreMode(std::vector<CoreId>{CoreId{Cluster::Cluster1, Core::Core0}});
  // The async rows below need the pipeline. Without it they would test the missing pipeline rather
  // than the empty batch.
  asyncConfig.setAsyncPipelineEnabled(true);
  StatusCode launched = StatusCode::OK;
  std::unique_ptr<Model> async = rig.launch(dir->file("echo.kvf"), asyncConfig, launched);
  ASSERT_EQ(launched, StatusCode::OK);

  std::vector<float> item(kItem, 0.5f);
  std::vector<int8_t> item8(kItem, 3);
  // Batch 0 in channel-last and channel-first order. The buffers still hold a full item, so the
  // shape alone makes these calls wrong.
  const std::vector<int64_t> hwc{0, 4, 8, 64}, chw{0, 64, 4, 8};
  const std::vector<NDArray<float>> nd{NDArray<float>(item.data(), hwc)};
  const std::vector<NDArray<float>> ndCHW{NDArray<float>(item.data(), chw)};
  const std::vector<NDArray<int8_t>> nd8{NDArray<int8_t>(item8.data(), hwc)};
  const std::vector<NDArray<int8_t>> nd8CHW{NDArray<int8_t>(item8.data(), chw)};
  std::vector<NDArray<float>> out;
  std::vector<NDArray<int8_t>> out8;
  std::vector<std::vector<float>> vout;
  std::vector<std::vector<int8_t>> vout8;
  // One input list that holds no buffers. This is the buffer forms' empty batch, reported with
  // their own message that names the entry point.
  const std::vector<std::vector<Buffer>> noItems{{}};
  std::vector<std::vector<Buffer>> bufOut{{}};
  // Value forms: the status they store.
  const auto stored = [](auto&& call) {
    // Starts at OK, so a form that never stores a status would read as success and fail the check.
    StatusCode s = StatusCode::OK;
    call(s);
    return s;
  };
  // Every non-buffer form logs this same text, with the zero batch shown in the layout of the
  // call.
  const std::string kHWC = "Input shape [(0, 4, 8, 64)] is invalid.";
  const std::string kCHW = "Input shape [(0, 64, 4, 8)] is invalid.";

  const std::vector<Case> cases = {
      {"float arrays", [&](BadInput& t) { return t.echo().infer(nd, out); }, StatusCode::Model_ShapeMismatched,
       {kHWC}},
      {"float arrays, value form with a cache size",
       [&](BadInput& t) { return stored([&](StatusCode& s) { out = t.echo().infer(nd, 0u, s); }); },
       StatusCode::Model_ShapeMismatched, {kHWC}},
      {"float arrays, CHW", [&](BadInput& t) { return t.echo().inferCHW(ndCHW, out); },
       StatusCode::Model_ShapeMismatched, {kCHW}},
      {"int8 arrays", [&](BadInput& t) { return t.echo().infer(nd8, out8); }, StatusCode::Model_ShapeMismatched,
       {kHWC}},
      {"int8 arrays to float",
       [&](BadInput& t) { return stored([&](StatusCode& s) { out = t.echo().inferToFloat(nd8, s); }); },
       StatusCode::Model_ShapeMismatched, {kHWC}},
      {"int8 arrays, CHW to float",
       [&](BadInput& t) { return stored([&](StatusCode& s) { out = t.echo().inferCHWToFloat(nd8CHW, s); }); },
       StatusCode::Model_ShapeMismatched, {kCHW}},
      {"float pointers with shapes", [&](BadInput& t) { return t.echo().infer({item.data()}, vout, Shapes{hwc}); },
       StatusCode::Model_ShapeMismatched, {kHWC}},
      {"float pointers with shapes, CHW value form",
       [&](BadInput& t) {
         // Shapes are given in CHW order, and the message keeps that order.
         return stored([&](StatusCode& s) { vout = t.echo().inferCHW({item.data()}, Shapes{chw}, s); });
       },
       StatusCode::Model_ShapeMismatched, {kCHW}},
      {"float pointers, batch 0",
       [&](BadInput& t) { return stored([&](StatusCode& s) { vout = t.echo().infer({item.data()}, 0, s); }); },
       StatusCode::Model_ShapeMismatched, {kHWC}},
      {"float pointers into outputs, batch 0", [&](BadInput& t) { return t.echo().infer({item.data()}, vout, 0); },
       StatusCode::Model_ShapeMismatched, {kHWC}},
      {"height batch 0", [&](BadInput& t) { return t.echo().inferHeightBatch({item.data()}, vout, 0); },
       StatusCode::Model_ShapeMismatched, {kHWC}},
      {"int8 pointers with shapes", [&](BadInput& t) { return t.echo().infer({item8.data()}, vout8, Shapes{hwc}); },
       StatusCode::Model_ShapeMismatched, {kHWC}},
      {"int8 pointers to float",
       [&](BadInput& t) {
         return stored([&](StatusCode& s) { vout = t.echo().inferToFloat({item8.data()}, Shapes{hwc}, s); });
       },
       StatusCode::Model_ShapeMismatched, {kHWC}},
      {"layer graph", [&](BadInput& t) { return t.offload().infer(nd, out); }, StatusCode::Model_ShapeMismatched,
       {kHWC}},
      {"async float", [&](BadInput&) { return stored([&](StatusCode& s) { async->inferAsync(nd, s); }); },
       StatusCode::Model_ShapeMismatched, {kHWC}},
      {"async int8, CHW", [&](BadInput&) { return stored([&](StatusCode& s) { async->inferAsyncCHW(nd8CHW, s); }); },
       StatusCode::Model_ShapeMismatched, {kCHW}},
      {"async int8 to float",
       [&](BadInput&) { return stored([&](StatusCode& s) { async->inferAsyncToFloat(nd8, s); }); },
       StatusCode::Model_ShapeMismatched, {kHWC}},
      {"buffers", [&](BadInput& t) { return t.echo().inferBuffer(noItems, bufOut, {}, 0); },
       StatusCode::Model_ShapeMismatched,
       {"inferBuffer needs a batch of at least one buffer per input list; input list 0 holds none."}},
      {"buffers to float vectors", [&](BadInput& t) { return t.echo().inferBufferToFloat(noItems, vout, {}, 0); },
       StatusCode::Model_ShapeMismatched,
       {"inferBufferToFloat needs a batch of at least one buffer per input list; input list 0 holds none."}},
      {"buffers to float arrays, with shapes",
       [&](BadInput& t) { return t.echo().inferBufferToFloat(noItems, out, Shapes{{4, 8, 64}}, 0); },
       StatusCode::Model_ShapeMismatched,
       {"inferBufferToFloat needs a batch of at least one buffer per input list; input list 0 holds none."}},
  };
  // Driver calls recorded before the cases. The count must stay the same, so no refused call may
  // reach the fake device.
  const size_t calls = rig.fake->calls().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StatusCode status = StatusCode::OK;
    const auto errors = testing::errorsOf([&] { status = c.call(*this); });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(errors, c.errors);
  }
  EXPECT_EQ(rig.fake->calls().size(), calls);
  // The async model must still dispose cleanly after its refused calls.
  EXPECT_EQ(async->dispose(), StatusCode::OK);
}

// The value-returning forms store the status and return no outputs.
TEST_F(BadInput, ValueFormsReportTheStatus) {
  // Holds the log capture for the whole test. These calls' messages are not compared here, only
  // their statuses and results.
  testing::LogCapture quiet;
  std::vector<float> item(kItem, 0.5f);
  StatusCode status = StatusCode::OK;
  // (4, 8, 32) matches no variant. The value form returns no outputs and stores the status.
  EXPECT_TRUE(echo().infer(std::vector<NDArray<float>>{NDArray<float>(item.data(), {4, 8, 32})}, status).empty());
  EXPECT_EQ(status, StatusCode::Model_ShapeMismatched);
  status = StatusCode::OK;
  // An HWC item shape given to a CHW form reads as 4 channels, which no variant takes. The cache
  // size of 7 leaves the refusal as it is.
  EXPECT_TRUE(echo().inferCHW({item.data()}, Shapes{{4, 8, 64}}, 7u, status).empty());
  EXPECT_EQ(status, StatusCode::Model_ShapeMismatched);
  status = StatusCode::OK;
  // A null int8 pointer on the offload model is refused for its data type, not for missing data.
  EXPECT_TRUE(offload().inferCHWToFloat(std::vector<int8_t*>{nullptr}, status).empty());
  EXPECT_EQ(status, StatusCode::Model_DtypeMismatched);
}

// Before launch, after dispose and on a moved-from model: 9 and nothing logged.
TEST_F(BadInput, NotLaunched) {
  std::vector<float> item(kItem, 0.5f);
  std::vector<std::vector<float>> vout;
  StatusCode status = StatusCode::OK;
  // Created from the echo container but never launched.
  std::unique_ptr<Model> created = Model::create(dir->file("echo.kvf"), ModelConfig(), status);
  ASSERT_EQ(status, StatusCode::OK);
  // After the move, created is a moved-from model and moved is a model that was never launched.
  Model moved(std::move(*created));
  // Disposes the fixture's echo model through its implementation, which gives the third state.
  ASSERT_EQ(echo().getImpl()->dispose(), StatusCode::OK);
  // Each state must give Model_NotLaunched in both the pointer and array forms and log nothing.
  for (Model* m : {created.get(), &moved, &echo()}) {
    std::vector<std::string> errors = testing::errorsOf([&] {
      // The pointer form with neither shapes nor a batch count.
      EXPECT_EQ(m->infer({item.data()}, vout), StatusCode::Model_NotLaunched);
      std::vector<NDArray<float>> out;
      EXPECT_EQ(m->infer(std::vector<NDArray<float>>{NDArray<float>(item.data(), {4, 8, 64})}, out),
                StatusCode::Model_NotLaunched);
    });
    EXPECT_TRUE(errors.empty());
  }
  // The moved-from model reports no target cores.
  EXPECT_TRUE(created->getTargetCores().empty());
}

// The launch is checked first in every form: a model that is not launched gives 9 and logs
// nothing, whatever else is wrong with the call (a shape that matches no variant, CHW or int8
// data on a CPU-offload variant, int8 outputs of a Float16 output, no pipeline).
TEST_F(BadInput, TheLaunchIsCheckedBeforeEverythingElseInEveryForm) {
  std::vector<float> item(kItem, 0.5f);
  std::vector<int8_t> item8(kItem, 3);
  const std::vector<int64_t> wrong{4, 16, 32};  // matches no variant in either order
  // bad feeds the pointer forms. badHWC is an item shape of the same wrong kind with a leading
  // batch, for the buffer forms.
  const Shapes bad{wrong}, badHWC{{1, 4, 16, 32}};
  const std::vector<NDArray<float>> nd{NDArray<float>(item.data(), wrong)};
  // A valid shape, used where the second fault lies in the model rather than the shape: int8 or
  // async on offload, int8 outputs on f16, async without the pipeline.
  const std::vector<NDArray<float>> ndHWC{NDArray<float>(item.data(), {4, 8, 64})};
  // A valid channel-first item, so the offload CHW row is wrong only for its format.
  const std::vector<NDArray<float>> ndCHW{NDArray<float>(item.data(), {64, 4, 8})};
  const std::vector<NDArray<int8_t>> nd8{NDArray<int8_t>(item8.data(), wrong)};
  const std::vector<NDArray<int8_t>> nd8HWC{NDArray<int8_t>(item8.data(), {4, 8, 64})};
  std::vector<NDArray<float>> out;
  std::vector<NDArray<int8_t>> out8;
  std::vector<std::vector<float>> vout;
  std::vector<std::vector<int8_t>> vout8;
  // noItems is one empty input list, noBuffers one empty list for the one-list and speed-run
  // forms, and oneOut a single output buffer.
  const std::vector<std::vector<Buffer>> noItems{{}};
  std::vector<std::vector<Buffer>> bufOut{{}};
  const std::vector<Buffer> noBuffers;
  std::vector<Buffer> oneOut(1);
  // Same as in the empty-batch test: starting from OK, the returned value is whatever the value
  // form stored.
  const auto stored = [](auto&& call) {
    StatusCode s = StatusCode::OK;
    call(s);
    return s;
  };
  // The models of a row: echo, offload, f16 and echo with the pipeline enabled.
  struct Models {
    // The four models a row may call: echo, offload, f16 and an echo whose config enables the
    // pipeline.
    Model *echo, *offload, *f16, *async;
  };
  using M = const Models&;
  // A labelled call that takes a model set, so each row runs unchanged against both the
  // never-launched and the disposed sets.
  struct Row {
    const char* what;
    std::function<StatusCode(M)> call;
  };
  // Rows cover the array, pointer, value, async and buffer forms, with and without a cache size,
  // each carrying a second fault besides the missing launch.
  const std::vector<Row> rows = {
      {"float arrays", [&](M m) { return m.echo->infer(nd, out); }},
      {"float arrays, cache size", [&](M m) { return m.echo->infer(nd, out, 5u); }},
      {"float arrays, CHW", [&](M m) { return m.echo->inferCHW(nd, out); }},
      {"float arrays, CHW, cache size", [&](M m) { return m.echo->inferCHW(nd, out, 5u); }},
      {"float arrays, value form", [&](M m) { return stored([&](StatusCode& s) { out = m.echo->infer(nd, s); }); }},
      {"float arrays, value form, cache size",
       [&](M m) { return stored([&](StatusCode& s) { out = m.echo->infer(nd, 5u, s); }); }},
      {"float arrays, CHW value form",
       [&](M m) { return stored([&](StatusCode& s) { out = m.echo->inferCHW(nd, s); }); }},
      {"float arrays, CHW value form, cache size",
       [&](M m) { return stored([&](StatusCode& s) { out = m.echo->inferCHW(nd, 5u, s); }); }},
      {"float arrays, CHW on an offload variant", [&](M m) { return m.offload->inferCHW(ndCHW, out); }},
      {"float arrays, layer graph", [&](M m) { return m.offload->infer(nd, out); }},
      {"float pointers with shapes", [&](M m) { return m.echo->infer({item.data()}, vout, bad); }},
      {"float pointers with shapes, cache size",
       [&](M m) { return m.echo->infer({item.data()}, vout, bad, 5u); }},
      {"float pointers with shapes, CHW", [&](M m) { return m.echo->inferCHW({item.data()}, vout, bad); }},
      {"float pointers with shapes, CHW, cache size",
       [&](M m) { return m.echo->inferCHW({item.data()}, vout, bad, 5u); }},
      {"float pointers with shapes, value form",
       [&](M m) { return stored([&](StatusCode& s) { vout = m.echo->infer({item.data()}, bad, s); }); }},
      {"float pointers with shapes, value form, cache size",
       [&](M m) { return stored([&](StatusCode& s) { vout = m.echo->infer({item.data()}, bad, 5u, s); }); }},
      {"float pointers with shapes, CHW value form",
       [&](M m) { return stored([&](StatusCode& s) { vout = m.echo->inferCHW({item.data()}, bad, s); }); }},
      {"float pointers with shapes, CHW value form, cache size",
       [&](M m) {
         return stored([&](StatusCode& s) { vout = m.echo->inferCHW({item.data()}, bad, 5u, s); });
       }},
      {"float pointers, CHW on an offload variant", [&](M m) { return m.offload->inferCHW({item.data()}, vout); }},
      {"float pointers, CHW value form on an offload variant",
       [&](M m) { return stored([&](StatusCode& s) { vout = m.offload->inferCHW({item.data()}, s); }); }},
      {"float pointers, batch 0", [&](M m) { return m.echo->infer({item.data()}, vout, 0); }},
      {"float pointers, batch 0, value form",
       [&](M m) { return stored([&](StatusCode& s) { vout = m.echo->infer({item.data()}, 0, s); }); }},
      {"height batch 0", [&](M m) { return m.echo->inferHeightBatch({item.data()}, vout, 0); }},
      {"float pointers, null data", [&](M m) { return m.echo->infer(std::vector<float*>{nullptr}, vout); }},
      {"float pointers, value form, null data",
       [&](M m) { return stored([&](StatusCode& s) { vout = m.echo->infer(std::vector<float*>{nullptr}, s); }); }},
      {"int8 pointers with shapes", [&](M m) { return m.echo->infer({item8.data()}, vout8, bad); }},
      {"int8 pointers with shapes, cache size",
       [&](M m) { return m.echo->infer({item8.data()}, vout8, bad, 5u); }},
      {"int8 pointers with shapes, CHW", [&](M m) { return m.echo->inferCHW({item8.data()}, vout8, bad); }},
      {"int8 pointers with shapes, CHW, cache size",
       [&](M m) { return m.echo->inferCHW({item8.data()}, vout8, bad, 5u); }},
      {"int8 pointers with shapes, value form",
       [&](M m) { return stored([&](StatusCode& s) { vout8 = m.echo->infer({item8.data()}, bad, s); }); }},
      {"int8 pointers with shapes, CHW value form, cache size",
       [&](M m) {
         return stored([&](StatusCode& s) { vout8 = m.echo->inferCHW({item8.data()}, bad, 5u, s); });
       }},
      {"int8 pointers on an offload variant", [&](M m) { return m.offload->infer({item8.data()}, vout8); }},
      {"int8 pointers, CHW on an offload variant",
       [&](M m) { return m.offload->inferCHW({item8.data()}, vout8); }},
      {"int8 pointers, value form on an offload variant",
       [&](M m) { return stored([&](StatusCode& s) { vout8 = m.offload->infer({item8.data()}, s); }); }},
      {"int8 pointers to float",
       [&](M m) { return stored([&](StatusCode& s) { vout = m.echo->inferToFloat({item8.data()}, bad, s); }); }},
      {"int8 pointers to float, cache size",
       [&](M m) {
         return stored([&](StatusCode& s) { vout = m.echo->inferToFloat({item8.data()}, bad, 5u, s); });
       }},
      {"int8 pointers, CHW to float",
       [&](M m) {
         return stored([&](StatusCode& s) { vout = m.echo->inferCHWToFloat({item8.data()}, bad, s); });
       }},
      {"int8 pointers to float on an offload variant",
       [&](M m) { return stored([&](StatusCode& s) { vout = m.offload->inferToFloat({item8.data()}, s); }); }},
      {"int8 pointers, CHW to float on an offload variant",
       [&](M m) {
         // Int8 on the offload model in channel-first order converted to float. Here the missing
         // launch must be reported instead of the data type.
         return stored([&](StatusCode& s) { vout = m.offload->inferCHWToFloat({item8.data()}, s); });
       }},
      {"int8 arrays", [&](M m) { return m.echo->infer(nd8, out8); }},
      {"int8 arrays, cache size", [&](M m) { return m.echo->infer(nd8, out8, 5u); }},
      {"int8 arrays, CHW", [&](M m) { return m.echo->inferCHW(nd8, out8); }},
      {"int8 arrays, value form",
       [&](M m) { return stored([&](StatusCode& s) { out8 = m.echo->infer(nd8, s); }); }},
      {"int8 arrays, CHW value form, cache size",
       [&](M m) { return stored([&](StatusCode& s) { out8 = m.echo->inferCHW(nd8, 5u, s); }); }},
      {"int8 arrays to float",
       [&](M m) { return stored([&](StatusCode& s) { out = m.echo->inferToFloat(nd8, s); }); }},
      {"int8 arrays to float, cache size",
       [&](M m) { return stored([&](StatusCode& s) { out = m.echo->inferToFloat(nd8, 5u, s); }); }},
      {"int8 arrays, CHW to float",
       [&](M m) { return stored([&](StatusCode& s) { out = m.echo->inferCHWToFloat(nd8, s); }); }},
      {"int8 arrays, CHW to float, cache size",
       [&](M m) { return stored([&](StatusCode& s) { out = m.echo->inferCHWToFloat(nd8, 5u, s); }); }},
      {"int8 arrays on an offload variant", [&](M m) { return m.offload->infer(nd8HWC, out8); }},
      {"int8 outputs of a Float16 output", [&](M m) { return m.f16->infer(nd8HWC, out8); }},
      {"async float", [&](M m) { return stored([&](StatusCode& s) { m.async->inferAsync(nd, s); }); }},
      {"async float, CHW", [&](M m) { return stored([&](StatusCode& s) { m.async->inferAsyncCHW(nd, s); }); }},
      {"async int8", [&](M m) { return stored([&](StatusCode& s) { m.async->inferAsync(nd8, s); }); }},
      {"async int8, CHW", [&](M m) { return stored([&](StatusCode& s) { m.async->inferAsyncCHW(nd8, s); }); }},
      {"async int8 to float",
       [&](M m) { return stored([&](StatusCode& s) { m.async->inferAsyncToFloat(nd8, s); }); }},
      {"async int8, CHW to float",
       [&](M m) { return stored([&](StatusCode& s) { m.async->inferAsyncCHWToFloat(nd8, s); }); }},
      {"async without the pipeline",
       [&](M m) { return stored([&](StatusCode& s) { m.echo->inferAsync(ndHWC, s); }); }},
      {"async on an offload variant",
       [&](M m) { return stored([&](StatusCode& s) { m.offload->inferAsync(ndHWC, s); }); }},
      {"buffers", [&](M m) { return m.echo->inferBuffer(noItems, bufOut, badHWC, 0); }},
      {"buffers on an offload variant", [&](M m) { return m.offload->inferBuffer(noItems, bufOut, {}, 0); }},
      {"buffers, speed run form", [&](M m) { return m.offload->inferBuffer(noBuffers, oneOut, {}, 0); }},
      {"buffers to float vectors", [&](M m) { return m.echo->inferBufferToFloat(noItems, vout, badHWC, 0); }},
      {"buffers to float arrays", [&](M m) { return m.echo->inferBufferToFloat(noItems, out, badHWC, 0); }},
      {"one buffer list to float vectors",
       [&](M m) { return m.offload->inferBufferToFloat(noBuffers, vout, {}, 0); }},
      {"one buffer list to float arrays",
       [&](M m) { return m.offload->inferBufferToFloat(noBuffers, out, {}, 0); }},
      {"speed run on an offload variant", [&](M m) { return m.offload->inferSpeedrun(0); }},
  };

  // Enables the pipeline with no core choice, for the model that is created but never launched.
  ModelConfig asyncConfig;
  asyncConfig.setAsyncPipelineEnabled(true);
  StatusCode status = StatusCode::OK;
  std::vector<std::unique_ptr<Model>> created;
  // The same containers in the same order as the fixture's accessors, created without a launch.
  // The fourth is echo with the pipeline setting.
  for (const auto& [name, config] : {std::pair{"echo.kvf", ModelConfig()}, std::pair{"offload.kvf", ModelConfig()},
                                     std::pair{"f16.kvf", ModelConfig()}, std::pair{"echo.kvf", asyncConfig}}) {
    // status is reused across creations, and the assertion names the container that failed.
    created.push_back(Model::create(dir->file(name), config, status));
    ASSERT_EQ(status, StatusCode::OK) << name;
  }
  const Models never{created[0].get(), created[1].get(), created[2].get(), created[3].get()};
  // The fixture's models, launched and then disposed; the async one launched on a core of its own.
  ModelConfig launchedAsync = asyncConfig;
  // The async model for the disposed set is launched on a core outside cluster 0's cores 1 to 4.
  launchedAsync.setSingleCoreMode(std::vector<CoreId>{CoreId{Cluster::Cluster1, Core::Core0}});
  std::unique_ptr<Model> async = rig.launch(dir->file("echo.kvf"), launchedAsync, status);
  ASSERT_EQ(status, StatusCode::OK);
  // Disposes the fixture's launched models and the async one. From here the fixture's echo,
  // offload and f16 models serve as the disposed set.
  for (Model* m : {&echo(), &offload(), &f16(), async.get()}) ASSERT_EQ(m->dispose(), StatusCode::OK);
  const Models disposed{&echo(), &offload(), &f16(), async.get()};

  // Driver call count after the launches and disposals, so only calls made by the rows could
  // change it.
  const size_t calls = rig.fake->calls().size();
  // Every row runs against both sets and is labelled with the state and the row.
  for (const auto& state : {std::pair{"never launched", never}, std::pair{"disposed", disposed}}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(state.first) + ": " + row.what);
      const auto errors = testing::errorsOf([&] { status = row.call(state.second); });
      // status is written by the row. Each row must give Model_NotLaunched with an empty error
      // list.
      EXPECT_EQ(status, StatusCode::Model_NotLaunched);
      EXPECT_EQ(errors, std::vector<std::string>{});
    }
  }
  // No row in either state reached the device.
  EXPECT_EQ(rig.fake->calls().size(), calls);
}

}  // namespace
}  // namespace norvalis
