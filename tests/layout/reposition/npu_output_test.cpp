/*
 * Checks how NPUOpDesc builds user-facing output tensors. createOutputTensors allocates tensors
 * that own their memory, shaped from mOutputShapes, the batch, the memory format and optional
 * per-output extents. acquireOutputData instead sizes caller-held NDArrays or vectors and returns
 * tensors that only view them. The Desc helper builds a one-input bundle, constructs the
 * description and fills mOutputShapes, so each test can edit those shapes directly afterwards.
 * Refusals are checked by exact logged text and status code, and the last test reads a trace file
 * back to count begin and end events.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "basekit/tracer.h"
#include "device/trace_file.h"
#include "layout/reposition/fixtures.h"
#include "support/kvf_builder.h"
#include "support/log_capture.h"
#include "tessark/tensor.h"
#include "vekton/description/npu_op_desc.h"
#include "vekton/layout/buffer_tensor_conversion.h"

// Allocations far beyond the address space must fail with null, not abort.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace norvalis {
namespace {

using namespace norvalis::testing;
using tessark::ScalarType;
using tessark::Tensor;

// A description with the given original output shapes ([h, w, c] each).
struct Desc {
  explicit Desc(const std::vector<kvf::Shape>& outputs) : builder("", 0, kvf::InferenceScenario::Normal) {
    kvf::CoreConfig core = coreConfig(kC0Core0);
    core.size_pe_input = core.size_pe_output = 4;
    // A single input of [1, 1, 8] is added whatever the outputs are, so even the bundle built by
    // Desc({}) has an input.
    builder.core(core).input(uniformInput("x", {1, 1, 8}, 0.5f, {}));
    // Outputs are named y0, y1 and so on in order; the conversion test later passes "y0" when
    // filling the first one.
    for (size_t i = 0; i < outputs.size(); ++i)
      builder.output(uniformOutput("y" + std::to_string(i), outputs[i], 0.5f, {}));
    // The status starts as InternalError, so the check below proves that the constructor itself
    // set OK rather than leaving the value alone.
    StatusCode status = StatusCode::InternalError;
    desc = std::make_unique<NPUOpDesc>(builder.get(), status);
    EXPECT_EQ(status, StatusCode::OK);
    // Later tests index mOutputReposInfos by output number, so a description built without one
    // record per output stops the fixture with an exception instead of letting them read past the
    // end.
    if (desc->mOutputReposInfos.size() != outputs.size()) throw std::runtime_error("output records not built");
    // Each output shape is stored as [1, h, w, c]; the tests below show createOutputTensors
    // replacing the leading 1 with the batch count.
    for (const kvf::Shape& s : outputs)
      desc->mOutputShapes.push_back({1, int64_t{s.height}, int64_t{s.width}, int64_t{s.channel}});
  }
  // Holds the bundle that the description was constructed from.
  BundleBuilder builder;
  std::unique_ptr<NPUOpDesc> desc;
};

// Strides are in bytes. For float32 output 0 with batch 2, shape [2, 1, 1, 1000] gives 4 * 1000 =
// 4000 for each outer dimension and 4 for channels, while the int8 CHW tensor [2, 4, 2, 3] gets
// 24, 6, 3, 1.
TEST(CreateOutputTensors, ShapesStridesAndTypes) {
  Desc d({{1, 1, 1000}, {2, 3, 4}});
  StatusCode st = StatusCode::InternalError;
  // This overload takes per-output extents (none here), the element type and a flag, and lays each
  // shape out as [batch, h, w, c].
  const auto hwc = d.desc->createOutputTensors(2, {}, ScalarType::float32, false, st);
  EXPECT_EQ(st, StatusCode::OK);
  ASSERT_EQ(hwc.size(), 2u);
  EXPECT_EQ(hwc[0].shape(), (std::vector<int64_t>{2, 1, 1, 1000}));
  EXPECT_EQ(hwc[0].strides(), (std::vector<int64_t>{4000, 4000, 4000, 4}));
  EXPECT_EQ(hwc[1].shape(), (std::vector<int64_t>{2, 2, 3, 4}));
  // The overload taking a memory format puts channels second with CHW: the [1, 1, 1000] output
  // becomes [2, 1000, 1, 1].
  const auto chw = d.desc->createOutputTensors(2, ScalarType::int8, MemoryFormat::CHW, st);
  ASSERT_EQ(chw.size(), 2u);
  EXPECT_EQ(chw[0].shape(), (std::vector<int64_t>{2, 1000, 1, 1}));
  EXPECT_EQ(chw[1].shape(), (std::vector<int64_t>{2, 4, 2, 3}));
  EXPECT_EQ(chw[1].strides(), (std::vector<int64_t>{24, 6, 3, 1}));
  EXPECT_EQ(chw[1].dtype(), ScalarType::int8);
  // Extents multiply, signs dropped; every tensor owns a block of its own.
  const auto seq = d.desc->createOutputTensors(1, {{37, 1, 1}, {-2, 1, 3}}, ScalarType::float32, false, st);
  ASSERT_EQ(seq.size(), 2u);
  EXPECT_EQ(seq[0].shape(), (std::vector<int64_t>{1, 37, 1, 1000}));
  // Worked: output 1 is [2, 3, 4] with extents [-2, 1, 3], so its shape becomes [1, 2 * 2, 3 * 1,
  // 4 * 3] = [1, 4, 3, 12].
  EXPECT_EQ(seq[1].shape(), (std::vector<int64_t>{1, 4, 3, 12}));
  EXPECT_TRUE(seq[0].storage() && seq[1].storage() && seq[0].data() != seq[1].data());
  EXPECT_TRUE(seq[0].isContiguous());
}

TEST(CreateOutputTensors, RefusesWhatItCannotBuild) {
  Desc d({{1, 1, 1000}});
  StatusCode st = StatusCode::InternalError;
  // With no shapes recorded there is nothing to build; an empty result here is not an error, and
  // the status becomes OK.
  d.desc->mOutputShapes.clear();
  EXPECT_TRUE(d.desc->createOutputTensors(1, {}, ScalarType::float32, false, st).empty());
  EXPECT_EQ(st, StatusCode::OK);
  // Two shapes for a description with one output record is a mismatch, reported as InternalError
  // with both counts in the message.
  d.desc->mOutputShapes = {{1, 1, 1000}, {1, 1, 8}};
  EXPECT_EQ(errorsOf([&] { EXPECT_TRUE(d.desc->createOutputTensors(1, {}, ScalarType::float32, false, st).empty()); }),
            std::vector<std::string>{"The model description gives 2 output shapes for 1 outputs"});
  EXPECT_EQ(st, StatusCode::InternalError);
  d.desc->mOutputShapes = {{1, 1, 1000}};
  // Format value 2 is neither HWC nor CHW; the message shows it in hex.
  EXPECT_EQ(errorsOf([&] {
              EXPECT_TRUE(
                  d.desc->createOutputTensors(1, ScalarType::float32, static_cast<MemoryFormat>(2), st).empty());
            }),
            std::vector<std::string>{"Invalid memory format: 0x2"});
  EXPECT_EQ(st, StatusCode::Model_UnexpectedMemoryFormat);
  // Each extents entry must hold three values; this one holds two, and the message names the first
  // offending entry.
  EXPECT_EQ(errorsOf([&] {
              EXPECT_TRUE(d.desc->createOutputTensors(1, {{2, 1}}, ScalarType::float32, false, st).empty());
            }),
            std::vector<std::string>{"Output extents hold 1 entries for 1 outputs (entry 0: 2 values)"});
  EXPECT_EQ(st, StatusCode::InternalError);
  // 2^30 x 1000 x 2^20 floats cannot be allocated: no tensor, and memory is named the cause.
  std::vector<Tensor> huge;
  // 2^30 * 1 * 1 * 1000 * 2^20 floats of 4 bytes is 2^50 * 4000 = 4503599627370496000 bytes. That
  // still fits in 64 bits, so the failure comes from the allocator returning null, which the ASan
  // option at the top permits, and it is mapped to BadAlloc.
  EXPECT_EQ(errorsOf([&] {
              huge = d.desc->createOutputTensors(1 << 30, {{1, 1, 1 << 20}}, ScalarType::float32, false, st);
            }),
            std::vector<std::string>{"Failed to allocate memory of bytesize: 4503599627370496000"});
  EXPECT_TRUE(huge.empty());
  EXPECT_EQ(st, StatusCode::BadAlloc);
}

TEST(AcquireOutputData, SizesArraysAndViewsThem) {
  Desc d({{1, 1, 4096}, {2, 3, 4}});
  std::vector<NDArray<float>> arrays(5);  // surplus entries are dropped
  std::vector<Tensor> tensors;
  // Arrays are resized to the number of outputs, and each gets [batch, h * e0, w * e1, c * e2];
  // output 0 with extents [37, 1, 1] becomes [1, 37, 1, 4096].
  ASSERT_EQ(d.desc->acquireOutputData(arrays, tensors, 1, true, MemoryFormat::HWC, {{37, 1, 1}, {1, 1, 1}}),
            StatusCode::OK);
  ASSERT_EQ(arrays.size(), 2u);
  ASSERT_EQ(tensors.size(), 2u);
  EXPECT_EQ(arrays[0].shape(), (std::vector<int64_t>{1, 37, 1, 4096}));
  EXPECT_EQ(arrays[0].size(), 37 * 4096);
  EXPECT_EQ(tensors[0].shape(), (std::vector<int64_t>{1, 37, 1, 4096}));
  EXPECT_EQ(tensors[0].data(), arrays[0].data());
  EXPECT_FALSE(tensors[0].storage());  // a view: the array owns the memory
  EXPECT_EQ(tensors[0].dtype(), ScalarType::float32);

  // The same shapes again keep the storage; a changed extent reallocates that output only.
  float* const first = arrays[0].data();
  float* const second = arrays[1].data();
  // A repeat call with unchanged shapes leaves both data pointers as they were.
  ASSERT_EQ(d.desc->acquireOutputData(arrays, tensors, 1, true, MemoryFormat::HWC, {{37, 1, 1}, {1, 1, 1}}),
            StatusCode::OK);
  EXPECT_EQ(arrays[0].data(), first);
  EXPECT_EQ(arrays[1].data(), second);
  // Only output 0's extent changes, so only that array takes the new shape while output 1 keeps
  // its memory.
  ASSERT_EQ(d.desc->acquireOutputData(arrays, tensors, 1, true, MemoryFormat::HWC, {{38, 1, 1}, {1, 1, 1}}),
            StatusCode::OK);
  EXPECT_EQ(arrays[0].shape(), (std::vector<int64_t>{1, 38, 1, 4096}));
  EXPECT_EQ(arrays[1].data(), second);

  // Without the batch flag the arrays take three dimensions; the views keep four.
  std::vector<NDArray<int8_t>> bytes;
  // Int8 arrays with the batch flag off in CHW; the view's dtype follows the array element type.
  ASSERT_EQ(d.desc->acquireOutputData(bytes, tensors, 1, false, MemoryFormat::CHW, {}), StatusCode::OK);
  EXPECT_EQ(bytes[1].shape(), (std::vector<int64_t>{4, 2, 3}));
  EXPECT_EQ(tensors[1].shape(), (std::vector<int64_t>{1, 4, 2, 3}));
  EXPECT_EQ(tensors[1].dtype(), ScalarType::int8);

  // Vectors receive batch x the output's elements.
  std::vector<std::vector<float>> floats;
  // The vector overload has no batch flag. Each vector is sized batch * h * w * c, here 3 * 2 * 3
  // * 4 = 72, and the view points at the vector's data.
  ASSERT_EQ(d.desc->acquireOutputData(floats, tensors, 3, MemoryFormat::HWC, {}), StatusCode::OK);
  EXPECT_EQ(floats[1].size(), 3u * 24);
  EXPECT_EQ(tensors[1].shape(), (std::vector<int64_t>{3, 2, 3, 4}));
  EXPECT_EQ(tensors[1].data(), floats[1].data());
  std::vector<std::vector<int8_t>> ints;
  // CHW with batch 2: output 0 of [1, 1, 4096] becomes [2, 4096, 1, 1] over 2 * 4096 bytes.
  ASSERT_EQ(d.desc->acquireOutputData(ints, tensors, 2, MemoryFormat::CHW, {}), StatusCode::OK);
  EXPECT_EQ(ints[0].size(), 2u * 4096);
  EXPECT_EQ(tensors[0].shape(), (std::vector<int64_t>{2, 4096, 1, 1}));
}

// Writing through a view must land in the caller's array. buffersToTensor fills tensors[0] from
// two NPU buffers, one per batch item, and the array is then compared with the expected gather.
TEST(AcquireOutputData, ViewsReceiveTheConvertedOutputs) {
  Desc d({{2, 3, 4}});
  std::vector<NDArray<float>> arrays;
  std::vector<Tensor> tensors;
  ASSERT_EQ(d.desc->acquireOutputData(arrays, tensors, 2, true, MemoryFormat::HWC, {{1, 1, 1}}), StatusCode::OK);
  const ReposInfo& out = d.desc->mOutputReposInfos[0];
  // Two different ramps make a swapped item order visible: item 0 holds 0..23, and item 1 holds
  // 100 down to 77.
  std::vector<int8_t> npu0(24), npu1(24);
  for (int i = 0; i < 24; ++i) {
    npu0[static_cast<size_t>(i)] = static_cast<int8_t>(i);
    npu1[static_cast<size_t>(i)] = static_cast<int8_t>(100 - i);
  }
  std::vector<Buffer> buffers{{npu0.data(), 24}, {npu1.data(), 24}};
  ASSERT_EQ(buffersToTensor(tensors[0], buffers, "y0", out, MemoryFormat::HWC, {1, 1, 1}), StatusCode::OK);
  std::vector<float> npuValues;
  // Each NPU byte is multiplied by 0.5, the factor passed to uniformOutput for every output in the
  // fixture.
  for (int8_t v : npu0) npuValues.push_back(static_cast<float>(v) * 0.5f);
  for (int8_t v : npu1) npuValues.push_back(static_cast<float>(v) * 0.5f);
  std::vector<float> back(arrays[0].data(), arrays[0].data() + arrays[0].size());
  std::vector<float> want(48);
  // User element j of item i comes from NPU position hwc_indices[j] within that item's 24 bytes,
  // because the output is read in HWC order.
  for (size_t i = 0; i < 2; ++i)
    for (size_t j = 0; j < 24; ++j) want[i * 24 + j] = npuValues[i * 24 + static_cast<size_t>(out.hwc_indices[j])];
  EXPECT_EQ(back, want);
}

TEST(AcquireOutputData, Refusals) {
  Desc d({{1, 1, 8}});
  std::vector<NDArray<float>> arrays;
  std::vector<std::vector<float>> vectors;
  std::vector<Tensor> tensors;
  struct Case {
    const char* name;
    int batch;
    bool batched;
    MemoryFormat format;
    std::vector<std::vector<int>> extents;
    StatusCode status;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"format", 1, true, static_cast<MemoryFormat>(2), {}, StatusCode::Model_UnexpectedMemoryFormat,
       {"Invalid memory format: 0x2"}},
      {"unbatched arrays of two items", 2, false, MemoryFormat::HWC, {}, StatusCode::Model_ShapeMismatched,
       {"Output arrays without a batch dimension hold one item, not 2"}},
      {"negative batch", -1, true, MemoryFormat::HWC, {}, StatusCode::Model_ShapeMismatched,
       {"Invalid batch count for the outputs: -1"}},
      {"extents of another bundle", 1, true, MemoryFormat::HWC, {{1, 1, 1}, {1, 1, 1}}, StatusCode::InternalError,
       {"Output extents hold 2 entries for 1 outputs (entry 0: 3 values)"}},
      {"unallocatable", 1 << 30, true, MemoryFormat::HWC, {{1 << 20, 1, 1 << 20}}, StatusCode::BadAlloc, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case, so the compared error list holds only this case's messages.
    LogCapture log;
    EXPECT_EQ(d.desc->acquireOutputData(arrays, tensors, c.batch, c.batched, c.format, c.extents), c.status);
    // The log text of the BadAlloc case is not compared.
    if (c.status != StatusCode::BadAlloc) {
      EXPECT_EQ(log.texts(spdlog::level::err), c.errors);
    }
    // The vector overload has no batch flag, so only the batched cases are repeated through it,
    // expecting the same status.
    if (c.batched) {
      EXPECT_EQ(d.desc->acquireOutputData(vectors, tensors, c.batch, c.format, c.extents), c.status);
    }
  }
  // A bundle without outputs has no format to check.
  Desc none({});
  // Format 2 passes when there are no outputs, and both arrays and tensors end with zero entries.
  EXPECT_EQ(none.desc->acquireOutputData(arrays, tensors, 1, true, static_cast<MemoryFormat>(2), {}), StatusCode::OK);
  EXPECT_TRUE(arrays.empty() && tensors.empty());
}

// Each call of either overload brackets its work in one "acquire output data" span, so two calls
// give B, E, B, E.
TEST(AcquireOutputData, TracesEachCall) {
  Desc d({{1, 1, 8}});
  // The process id in the file name keeps concurrent test processes from sharing a trace file,
  // which is removed at the end.
  const std::string path = std::string(VEKTON_TEST_BINARY_DIR) + "/output_trace_" + std::to_string(getpid()) + ".json";
  std::vector<NDArray<float>> arrays;
  std::vector<std::vector<int8_t>> vectors;
  std::vector<Tensor> tensors;
  ASSERT_TRUE(basekit::traceEventTracer.start(path.c_str()));
  EXPECT_EQ(d.desc->acquireOutputData(arrays, tensors, 1, true, MemoryFormat::HWC, {}), StatusCode::OK);
  EXPECT_EQ(d.desc->acquireOutputData(vectors, tensors, 1, MemoryFormat::HWC, {}), StatusCode::OK);
  basekit::traceEventTracer.stop();
  EXPECT_EQ(traceFileEvents(path), (std::vector<std::string>{"acquire output data:B", "acquire output data:E",
                                                             "acquire output data:B", "acquire output data:E"}));
  std::remove(path.c_str());
}

}  // namespace
}  // namespace norvalis
