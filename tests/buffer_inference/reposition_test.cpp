// Reposition between float user data and NPU-layout buffers: the size-mismatch messages,
// the checks of every buffer handed in, and the seqlens rules.

#include <gtest/gtest.h>

#include <functional>

#include "rig.h"
#include "support/log_capture.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;

class Reposition : public ::testing::Test {
 protected:
  void SetUp() override { writeModels(dir); }
  KvfTempDir dir;
};

TEST_F(Reposition, CountMismatchesLogThePartTextsAndWriteNothing) {
  Rig rig(dir.file("echo.kvf"));
  const Model& model = *rig.model;
  auto bufs = rig.buffers(true, 1);
  auto outBufs = rig.buffers(false, 1, 0, 0x11);
  std::vector<float> data = pattern(kEchoItem, 1);
  std::vector<float> result(kEchoItem, -7.0f);
  std::vector<float*> one{data.data()}, two{data.data(), data.data()};
  std::vector<float*> outOne{result.data()}, outTwo{result.data(), result.data()};
  std::vector<std::vector<Buffer>> threeLists{bufs[0], bufs[0], bufs[0]};
  std::vector<std::vector<float>> vecs;

  struct Case {
    const char* name;
    std::function<StatusCode()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"inputs vs lists", [&] { return model.repositionInputs(two, threeLists, {}); },
       "Size of inputs and input_bufss is mismatched (inputs.size(): 2, input_bufss.size(): 3"},
      {"inputs vs seqlens", [&] { return model.repositionInputs(one, bufs, {{1, 1, 1}, {1, 1, 1}}); },
       "Size of inputs and seqlens is mismatched (inputs.size(): 1, seqlens.size(): 2"},
      {"outputs vs lists", [&] { return model.repositionOutputs(outBufs, outTwo, {}); },
       "Size of outputs and output_bufss is mismatched (outputs.size(): 2, output_bufss.size(): 1"},
      {"outputs vs seqlens", [&] { return model.repositionOutputs(outBufs, outOne, {{1, 1, 1}, {1, 1, 1}, {1}}); },
       "Size of outputs and seqlens is mismatched (outputs.size(): 1, seqlens.size(): 3"},
      {"vectors vs seqlens", [&] { return model.repositionOutputs(outBufs, vecs, {{1, 1, 1}, {1, 1, 1}}); },
       "Size of outputs and seqlens is mismatched (outputs.size(): 1, seqlens.size(): 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(c.call(), StatusCode::Model_ShapeMismatched);
    EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>{c.message});
    EXPECT_TRUE(allBytes(bufs[0][0], 0xA5));
    EXPECT_EQ(result, std::vector<float>(kEchoItem, -7.0f));
  }
  rig.release(bufs);
  rig.release(outBufs);
}

// List counts against the variant: more or fewer lists than the op has
// tensors, and an empty list of lists where a batch count is read, are refused up front.
TEST_F(Reposition, ListCountsMustMatchTheVariant) {
  Rig rig(dir.file("echo.kvf"));
  const Model& model = *rig.model;
  auto bufs = rig.buffers(true, 1);
  auto outBufs = rig.buffers(false, 1, 0, 0x11);
  std::vector<float> data = pattern(kEchoItem, 1);
  std::vector<float*> two{data.data(), data.data()};
  std::vector<std::vector<Buffer>> twoLists{bufs[0], bufs[0]};
  std::vector<std::vector<Buffer>> twoOutLists{outBufs[0], outBufs[0]};
  std::vector<std::vector<Buffer>> none;
  std::vector<std::vector<float>> vecs{{1.0f}};
  std::vector<float*> outTwo{data.data(), data.data()};

  EXPECT_EQ(model.repositionInputs(two, twoLists, {}), StatusCode::Model_ShapeMismatched);
  EXPECT_TRUE(allBytes(bufs[0][0], 0xA5));
  EXPECT_EQ(model.repositionOutputs(twoOutLists, outTwo, {}), StatusCode::Model_ShapeMismatched);
  EXPECT_EQ(model.repositionOutputs(twoOutLists, vecs, {}), StatusCode::Model_ShapeMismatched);
  EXPECT_EQ(model.repositionOutputs(none, vecs, {}), StatusCode::Model_ShapeMismatched);
  EXPECT_EQ(vecs, (std::vector<std::vector<float>>{{1.0f}}));
  rig.release(bufs);
  rig.release(outBufs);
}

// A model-issued buffer, a null one, one lent by another model, one already given back, one
// described smaller than the call needs and one described larger than it was lent: only the
// first is used, and nothing in or around any of them changes when one is bad.
TEST_F(Reposition, EveryBufferIsCheckedBeforeAnythingIsWritten) {
  Rig rig(dir.file("echo.kvf"));
  Rig other(dir.file("echo.kvf"));
  auto good = rig.buffers(true, 1);
  auto foreign = other.buffers(true, 1);
  auto released = rig.buffers(true, 1);
  auto big = rig.buffers(true, 1);  // lent whole; described below
  const Buffer releasedBuf = released[0][0];
  rig.release(released);
  const uint64_t size = good[0][0].size;
  ASSERT_EQ(size, kEchoItem);

  // Plain memory with canaries on both sides, never lent by any pool.
  std::vector<int8_t> heap(size + 64, static_cast<int8_t>(0x5A));
  const Buffer stray{heap.data() + 32, size};

  struct Case {
    const char* name;
    Buffer bad;
    StatusCode status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"null", Buffer{nullptr, size}, StatusCode::Model_ShapeMismatched, "Input buffer [0][1] is null."},
      {"foreign", foreign[0][0], StatusCode::Model_ShapeMismatched, "is not lent out by this model."},
      {"released", releasedBuf, StatusCode::Model_ShapeMismatched, "is not lent out by this model."},
      {"stray", stray, StatusCode::Model_ShapeMismatched, "is not lent out by this model."},
      {"too small", Buffer{big[0][0].data, size - 1}, StatusCode::Model_BufferSizeMismatched,
       "Input buffer [0][1] holds 2047 bytes, but 2048 bytes are needed."},
      {"larger than lent", Buffer{big[0][0].data, size + 1}, StatusCode::Model_BufferSizeMismatched,
       "Input buffer [0][1] claims 2049 bytes, but was lent with 2048 bytes."},
  };
  std::vector<float> data = pattern(2 * kEchoItem, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Item 0 is good, item 1 bad: item 0 must not be written either.
    std::vector<std::vector<Buffer>> lists{{good[0][0], c.bad}};
    LogCapture log;
    EXPECT_EQ(rig.model->repositionInputs({data.data()}, lists, {}), c.status);
    const auto errors = log.texts(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(c.message), std::string::npos) << errors[0];
    EXPECT_TRUE(allBytes(good[0][0], 0xA5));
    EXPECT_TRUE(allBytes(foreign[0][0], 0xA5));
    EXPECT_TRUE(allBytes(big[0][0], 0xA5));
    EXPECT_EQ(heap, std::vector<int8_t>(size + 64, static_cast<int8_t>(0x5A)));

    // The same buffer on the way out: the user's data stays as it was.
    std::vector<float> out(2 * kEchoItem, -3.0f);
    std::vector<float*> outs{out.data()};
    EXPECT_EQ(rig.model->repositionOutputs(lists, outs, {}), c.status);
    EXPECT_EQ(out, std::vector<float>(2 * kEchoItem, -3.0f));
    std::vector<std::vector<float>> vecs;
    EXPECT_EQ(rig.model->repositionOutputs(lists, vecs, {}), c.status);
  }
  // Null user data where a buffer is to be filled or read.
  std::vector<std::vector<Buffer>> lists{{good[0][0]}};
  std::vector<float*> nullOut{nullptr};
  EXPECT_EQ(rig.model->repositionInputs({nullptr}, lists, {}), StatusCode::Model_ShapeMismatched);
  EXPECT_EQ(rig.model->repositionOutputs(lists, nullOut, {}), StatusCode::Model_ShapeMismatched);
  EXPECT_TRUE(allBytes(good[0][0], 0xA5));

  rig.release(good);
  rig.release(big);
  other.release(foreign);
}

// Buffers sized for larger sequence multipliers than the call's pass; those sized for
// smaller ones are refused with the byte counts.
TEST_F(Reposition, BufferSizeFollowsTheSeqlens) {
  Rig rig(dir.file("echo.kvf"));
  auto bufs = rig.buffers(true, 1);
  std::vector<float> data = pattern(2 * kEchoItem, 3);
  LogCapture log;
  EXPECT_EQ(rig.model->repositionInputs({data.data()}, bufs, {{2, 1, 1}}), StatusCode::Model_BufferSizeMismatched);
  EXPECT_EQ(log.texts(spdlog::level::err),
            std::vector<std::string>{"Input buffer [0][0] holds 2048 bytes, but 4096 bytes are needed."});
  EXPECT_TRUE(allBytes(bufs[0][0], 0xA5));
  EXPECT_EQ(rig.model->repositionInputs({data.data()}, bufs, {{1, 1, 1}}), StatusCode::OK);
  rig.release(bufs);
}

TEST_F(Reposition, SeqlensCountIsRefusedBeforeAnyInputAndABadEntryAfterTheOnesBefore) {
  Rig rig(dir.file("two_variants.kvf"));
  const auto handlePtr = rig.handle(1);
  const ModelVariantHandle& handle = *handlePtr;
  std::vector<float> a = pattern(kTripleItem, 1), b = pattern(kTripleItem, 2), c = pattern(kTripleItem, 3);
  std::vector<float*> ins{a.data(), b.data(), c.data()};

  auto bufs = rig.buffers(true, 1, 1);
  ASSERT_EQ(bufs.size(), 3u);
  {
    LogCapture log;
    EXPECT_EQ(handle.repositionInputs(ins, bufs, {{1, 1, 1}, {1, 1, 1}}), StatusCode::Model_ShapeMismatched);
    EXPECT_EQ(log.texts(spdlog::level::err),
              std::vector<std::string>{
                  "Size of inputs and seqlens is mismatched (inputs.size(): 3, seqlens.size(): 2"});
    for (const auto& l : bufs) EXPECT_TRUE(allBytes(l[0], 0xA5));
  }
  {
    LogCapture log;
    EXPECT_EQ(handle.repositionInputs(ins, bufs, {{1, 1, 1}, {1, 1, 1}, {1, 1}}), StatusCode::Model_ShapeMismatched);
    EXPECT_TRUE(log.texts(spdlog::level::err).empty());
    EXPECT_FALSE(allBytes(bufs[0][0], 0xA5));
    EXPECT_FALSE(allBytes(bufs[1][0], 0xA5));
    EXPECT_TRUE(allBytes(bufs[2][0], 0xA5));
  }
  // Inputs 0 and 1 were converted in full: reading them back gives the quantised data.
  std::vector<std::vector<float>> back;
  auto outBufs = std::vector<std::vector<Buffer>>{bufs[0], bufs[1], bufs[2]};
  ASSERT_EQ(handle.repositionOutputs(outBufs, back, {}), StatusCode::OK);
  EXPECT_EQ(back[0], echoed(a));
  EXPECT_EQ(back[1], echoed(b));
  rig.release(bufs);
}

// The vector form sizes the outer list to the variant's outputs and each vector to the item
// size times the buffers of its list, shrinking larger ones.
TEST_F(Reposition, VectorOutputsAreSizedByTheVariantAndTheBatch) {
  Rig rig(dir.file("two_variants.kvf"));
  const auto handlePtr = rig.handle(1);
  const ModelVariantHandle& handle = *handlePtr;
  std::vector<std::vector<float>> data{pattern(2 * kTripleItem, 4), pattern(kTripleItem, 5),
                                       pattern(3 * kTripleItem, 6)};
  std::vector<std::vector<Buffer>> lists(3);
  auto pool = rig.buffers(true, 3, 1);
  lists[0] = {pool[0][0], pool[0][1]};
  lists[1] = {pool[1][0]};
  lists[2] = pool[2];
  std::vector<float*> ins{data[0].data(), data[1].data(), data[2].data()};
  ASSERT_EQ(handle.repositionInputs(ins, lists, {}), StatusCode::OK);

  std::vector<std::vector<float>> out{std::vector<float>(10 * kTripleItem, 9.0f)};
  ASSERT_EQ(handle.repositionOutputs(lists, out, {}), StatusCode::OK);
  ASSERT_EQ(out.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(out[i], echoed(data[i])) << i;

  // Pointer form and single-buffer forms of the handle read the same.
  std::vector<float> first(kTripleItem);
  std::vector<float*> outs{first.data(), first.data(), first.data()};
  std::vector<Buffer> singles{lists[0][0], lists[1][0], lists[2][0]};
  ASSERT_EQ(handle.repositionOutputs(singles, outs, {}), StatusCode::OK);
  EXPECT_EQ(first, echoed(std::vector<float>(data[2].begin(), data[2].begin() + kTripleItem)));
  rig.release(pool);
}

TEST_F(Reposition, OutOfRangeVariantOfAHandleIsRefused) {
  Rig rig(dir.file("echo.kvf"));
  auto bufs = rig.buffers(true, 1);
  std::vector<float> data = pattern(kEchoItem, 1);
  const ModelVariantHandle handle(3, *rig.impl());
  LogCapture log;
  EXPECT_EQ(handle.repositionInputs({data.data()}, bufs, {}), StatusCode::Model_InvalidVariantIdx);
  EXPECT_EQ(log.texts(spdlog::level::err),
            std::vector<std::string>{"The specified model variant index (3) is out of range. Please use a value "
                                     "between 0 and 0 (inclusive)."});
  EXPECT_TRUE(allBytes(bufs[0][0], 0xA5));
  rig.release(bufs);
}

}  // namespace
}  // namespace norvalis
