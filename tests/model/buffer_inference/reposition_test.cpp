// Reposition between float user data and NPU-layout buffers: the size-mismatch messages,
// the checks of every buffer handed in, and the seqlens rules.

#include <gtest/gtest.h>

#include <functional>

#include "rig.h"
#include "support/log_capture.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;

// Fixture giving each test a temporary directory, into which writeModels puts the model files that
// the tests open by name, such as echo.kvf and two_variants.kvf.
class Reposition : public ::testing::Test {
 protected:
  // The models are written before each test body runs, so every Rig built in a test finds its file
  // already in dir.
  void SetUp() override { writeModels(dir); }
  // The fixture owns the directory, so the model files outlive every Rig in the test.
  KvfTempDir dir;
};

// Each case hands in exactly one count that disagrees. It expects Model_ShapeMismatched, a single
// error line giving both sizes, and no write to the NPU buffer or to the float result.
TEST_F(Reposition, CountMismatchesLogThePartTextsAndWriteNothing) {
  Rig rig(dir.file("echo.kvf"));
  const Model& model = *rig.model;
  auto bufs = rig.buffers(true, 1);
  auto outBufs = rig.buffers(false, 1, 0, 0x11);
  std::vector<float> data = pattern(kEchoItem, 1);
  // -7.0f is a sentinel. Any write by a refused output call would change it, and the loop checks
  // for that after every case.
  std::vector<float> result(kEchoItem, -7.0f);
  // one and two point at the same data. Only their lengths matter, since each call is expected to
  // stop at a count check before reading anything.
  std::vector<float*> one{data.data()}, two{data.data(), data.data()};
  std::vector<float*> outOne{result.data()}, outTwo{result.data(), result.data()};
  // Three copies of the one list make a list count of 3. Set against two inputs, this gives the
  // table's first mismatch.
  std::vector<std::vector<Buffer>> threeLists{bufs[0], bufs[0], bufs[0]};
  // Left empty on purpose. The expected messages report outputs.size() 1 for it, so the vector
  // form compares seqlens with the model's output count rather than with vecs.size().
  std::vector<std::vector<float>> vecs;
  std::vector<float*> noOutputs;
  // Handle for variant 0 of the rig's own model, so the handle path can be held to the same
  // messages as the Model path.
  const ModelVariantHandle handle(0, *rig.impl());

  struct Case {
    const char* name;
    std::function<StatusCode()> call;
    std::string message;
  };
  // The list count is checked before the seqlens count. For example, two inputs, three lists and
  // one seqlens entry report only the list mismatch.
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
      // The single-list forms and a variant's handle check the same, in the same order: the
      // list count before an empty call is taken as done, and before the seqlens count.
      {"single list: inputs vs lists", [&] { return model.repositionInputs(two, bufs[0], {}); },
       "Size of inputs and input_bufss is mismatched (inputs.size(): 2, input_bufss.size(): 1"},
      {"single list: inputs vs seqlens", [&] { return model.repositionInputs(one, bufs[0], {{1, 1, 1}, {1, 1, 1}}); },
       "Size of inputs and seqlens is mismatched (inputs.size(): 1, seqlens.size(): 2"},
      {"single list: outputs vs lists", [&] { return model.repositionOutputs(outBufs[0], outTwo, {}); },
       "Size of outputs and output_bufss is mismatched (outputs.size(): 2, output_bufss.size(): 1"},
      {"single list: outputs vs seqlens",
       [&] { return model.repositionOutputs(outBufs[0], outOne, {{1, 1, 1}, {1, 1, 1}}); },
       "Size of outputs and seqlens is mismatched (outputs.size(): 1, seqlens.size(): 2"},
      {"single list: vectors vs seqlens",
       [&] { return model.repositionOutputs(outBufs[0], vecs, {{1, 1, 1}, {1, 1, 1}}); },
       "Size of outputs and seqlens is mismatched (outputs.size(): 1, seqlens.size(): 2"},
      {"no inputs for a list", [&] { return model.repositionInputs({}, bufs, {}); },
       "Size of inputs and input_bufss is mismatched (inputs.size(): 0, input_bufss.size(): 1"},
      {"no outputs for a list", [&] { return model.repositionOutputs(outBufs, noOutputs, {}); },
       "Size of outputs and output_bufss is mismatched (outputs.size(): 0, output_bufss.size(): 1"},
      {"lists and seqlens both off", [&] { return model.repositionInputs(two, threeLists, {{1, 1, 1}}); },
       "Size of inputs and input_bufss is mismatched (inputs.size(): 2, input_bufss.size(): 3"},
      {"handle: inputs vs lists", [&] { return handle.repositionInputs(two, threeLists, {}); },
       "Size of inputs and input_bufss is mismatched (inputs.size(): 2, input_bufss.size(): 3"},
      {"handle, single list: inputs vs lists", [&] { return handle.repositionInputs(two, bufs[0], {}); },
       "Size of inputs and input_bufss is mismatched (inputs.size(): 2, input_bufss.size(): 1"},
      {"handle: outputs vs lists", [&] { return handle.repositionOutputs(outBufs, outTwo, {}); },
       "Size of outputs and output_bufss is mismatched (outputs.size(): 2, output_bufss.size(): 1"},
      {"handle, single list: outputs vs seqlens",
       [&] { return handle.repositionOutputs(outBufs[0], outOne, {{1, 1, 1}, {1, 1, 1}}); },
       "Size of outputs and seqlens is mismatched (outputs.size(): 1, seqlens.size(): 2"},
      {"handle, single list: vectors vs seqlens",
       [&] { return handle.repositionOutputs(outBufs[0], vecs, {{1, 1, 1}, {1, 1, 1}}); },
       "Size of outputs and seqlens is mismatched (outputs.size(): 1, seqlens.size(): 2"},
      {"handle: vectors vs seqlens", [&] { return handle.repositionOutputs(outBufs, vecs, {{1, 1, 1}, {1, 1, 1}}); },
       "Size of outputs and seqlens is mismatched (outputs.size(): 1, seqlens.size(): 2"},
  };
  // SCOPED_TRACE tags any failure with the case name. A fresh LogCapture per case means each case
  // sees only its own error lines.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(c.call(), StatusCode::Model_ShapeMismatched);
    // Exactly one error-level line, equal to the expected text. A second line or different wording
    // fails the case.
    EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>{c.message});
    // 0xA5 is the fill that untouched rig buffers are checked against. It still holding shows that
    // no refused input call touched the NPU buffer.
    EXPECT_TRUE(allBytes(bufs[0][0], 0xA5));
    EXPECT_EQ(result, std::vector<float>(kEchoItem, -7.0f));
  }
  // The buffers go back to the pool only after all cases, because every case shares them.
  rig.release(bufs);
  rig.release(outBufs);
}

// Calls with fewer lists than tensors, extra lists for the vector outputs and memory the pool
// does not lend run as defined; an empty batch to float, more lists than tensors, too few
// lists for the vector outputs and short buffers are refused. Each case with its status and
// messages.
TEST_F(Reposition, WhatRunsBesideTheRefusalsThatStay) {
  // Two Rigs on the same file give two separate models, so a buffer from other belongs to a
  // different model's pool.
  Rig rig(dir.file("two_variants.kvf"));
  Rig other(dir.file("two_variants.kvf"));
  const Model& model = *rig.model;
  // Variant 1 of two_variants.kvf. The checks below show it has three inputs and three outputs of
  // kTripleItem floats each.
  const auto triplePtr = rig.handle(1);
  const ModelVariantHandle& triple = *triplePtr;
  auto echoBufs = rig.buffers(true, 1);
  auto tripleBufs = rig.buffers(true, 1, 1);
  auto foreign = other.buffers(true, 1);
  // Taken and then released, so releasedBuf points at memory the pool holds but no longer lends.
  auto released = rig.buffers(true, 1);
  const Buffer releasedBuf = released[0][0];
  rig.release(released);  // back in the pool's free list: still the pool's memory

  std::vector<float> echoData = pattern(kEchoItem, 1);
  std::vector<float> tripleData = pattern(kTripleItem, 2);
  // The caller's own memory with canaries on both sides.
  constexpr size_t kCanary = 32;
  // kEchoItem bytes in the middle, with 32 bytes of 0x5A on each side. Any write past either end
  // of own changes a canary.
  std::vector<int8_t> heap(kEchoItem + 2 * kCanary, static_cast<int8_t>(0x5A));
  // own spans kEchoItem bytes. The short-memory message shows this is 2048, exactly what the echo
  // input needs.
  const Buffer own{heap.data() + kCanary, kEchoItem};
  std::vector<std::vector<float>> vecs, tripleVecs;
  std::vector<NDArray<float>> arrays;

  struct Case {
    const char* name;
    std::function<StatusCode()> call;
    StatusCode status;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {"fewer input lists than tensors",
       [&] {
         // One list for three input tensors. The other tensors are simply not converted, and the
         // call returns OK.
         std::vector<std::vector<Buffer>> lists{tripleBufs[0]};
         return triple.repositionInputs({tripleData.data()}, lists, {});
       },
       StatusCode::OK, {}},
      {"extra lists for vector outputs",
       [&] {
         // Four lists for three outputs. The fourth repeats list 0 and is not read, as the size
         // checks on tripleVecs at the end confirm.
         std::vector<std::vector<Buffer>> lists{tripleBufs[0], tripleBufs[1], tripleBufs[2], tripleBufs[0]};
         return triple.repositionOutputs(lists, tripleVecs, {});
       },
       StatusCode::OK, {}},
      {"the caller's own memory",
       [&] {
         // A buffer the pool never lent is accepted. Only its described size is checked against
         // what the call needs.
         std::vector<std::vector<Buffer>> lists{{own}};
         return model.repositionInputs({echoData.data()}, lists, {});
       },
       StatusCode::OK, {}},
      {"another model's buffer",
       [&] {
         // foreign was lent by other's pool, yet this model converts into it with no error.
         std::vector<std::vector<Buffer>> lists{{foreign[0][0]}};
         return model.repositionInputs({echoData.data()}, lists, {});
       },
       StatusCode::OK, {}},
      {"a released buffer",
       [&] {
         std::vector<std::vector<Buffer>> lists{{releasedBuf}};
         return model.repositionInputs({echoData.data()}, lists, {});
       },
       StatusCode::OK, {}},
      {"empty batch to float",
       [&] {
         // One input list holding no buffers is refused, naming list 0. The NDArray and vector
         // result forms give the same message.
         std::vector<std::vector<Buffer>> empty{{}};
         return rig.model->inferBufferToFloat(empty, arrays, {}, 0);
       },
       StatusCode::Model_ShapeMismatched,
       {"inferBufferToFloat needs a batch of at least one buffer per input list; input list 0 holds none."}},
      {"empty batch to float vectors",
       [&] {
         std::vector<std::vector<Buffer>> empty{{}};
         return rig.model->inferBufferToFloat(empty, vecs, {}, 0);
       },
       StatusCode::Model_ShapeMismatched,
       {"inferBufferToFloat needs a batch of at least one buffer per input list; input list 0 holds none."}},
      {"more input lists than tensors",
       [&] {
         // Two lists for the echo model's single input tensor. More lists than tensors is refused,
         // although fewer is not.
         std::vector<std::vector<Buffer>> lists{echoBufs[0], echoBufs[0]};
         return model.repositionInputs({echoData.data(), echoData.data()}, lists, {});
       },
       StatusCode::Model_ShapeMismatched, {"Input buffer lists do not match the NPU op (2 lists for 1 tensors)."}},
      {"more output lists than tensors",
       [&] {
         std::vector<std::vector<Buffer>> lists{echoBufs[0], echoBufs[0]};
         std::vector<float*> outs{echoData.data(), echoData.data()};
         return model.repositionOutputs(lists, outs, {});
       },
       StatusCode::Model_ShapeMismatched, {"Output buffer lists do not match the NPU op (2 lists for 1 tensors)."}},
      {"fewer lists than vector outputs",
       [&] {
         // The vector form needs a list for each model output. One list for three outputs is
         // refused, and the message gives both the model and the NPU output counts.
         std::vector<std::vector<Buffer>> lists{tripleBufs[0]};
         return triple.repositionOutputs(lists, vecs, {});
       },
       StatusCode::Model_ShapeMismatched,
       {"Output buffer lists do not match the model outputs (1 lists for 3 outputs, 3 NPU outputs)."}},
      {"short own memory",
       [&] {
         // One byte under the 2048 the echo input needs. This is refused with
         // Model_BufferSizeMismatched, which differs from the shape status of the count checks.
         std::vector<std::vector<Buffer>> lists{{Buffer{own.data, own.size - 1}}};
         return model.repositionInputs({echoData.data()}, lists, {});
       },
       StatusCode::Model_BufferSizeMismatched, {"Input buffer [0][0] holds 2047 bytes, but 2048 bytes are needed."}},
  };
  // The pool's lent count is taken before the cases. Comparing after each case shows that no call,
  // failing or not, borrows a pool buffer or leaks one.
  const auto lentBefore = rig.impl()->getMemoryPool().buffersInUse();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(c.call(), c.status);
    EXPECT_EQ(log.texts(spdlog::level::err), c.errors);
    EXPECT_EQ(rig.impl()->getMemoryPool().buffersInUse(), lentBefore);
  }

  // What the accepted calls wrote: input 0 of the triple variant, and the echo's input in
  // each foreign buffer, quantised; nothing around the caller's memory.
  std::vector<std::vector<Buffer>> readBack{tripleBufs[0]};
  std::vector<float> back(kTripleItem);
  std::vector<float*> backs{back.data()};
  // Reading tripleBufs[0] back as output 0 gives the quantised form of tripleData. This shows that
  // the one-list input call did write input 0.
  ASSERT_EQ(triple.repositionOutputs(readBack, backs, {}), StatusCode::OK);
  EXPECT_EQ(back, echoed(tripleData));
  // Each buffer accepted earlier with echoData reads back as that data after the round trip,
  // whoever's memory it is.
  for (const Buffer& b : {own, foreign[0][0], releasedBuf}) {
    std::vector<std::vector<Buffer>> lists{{b}};
    std::vector<std::vector<float>> out;
    ASSERT_EQ(model.repositionOutputs(lists, out, {}), StatusCode::OK);
    EXPECT_EQ(out[0], echoed(echoData));
  }
  // Both canaries are intact, so the conversion into own wrote only inside its 2048 bytes.
  EXPECT_EQ(std::vector<int8_t>(heap.begin(), heap.begin() + kCanary), std::vector<int8_t>(kCanary, 0x5A));
  EXPECT_EQ(std::vector<int8_t>(heap.end() - kCanary, heap.end()), std::vector<int8_t>(kCanary, 0x5A));
  // The extra list was not read: three outputs, each one item.
  ASSERT_EQ(tripleVecs.size(), 3u);
  // Each vector holds kTripleItem floats, because each of the first three lists holds one buffer.
  for (const auto& v : tripleVecs) EXPECT_EQ(v.size(), kTripleItem);
  rig.release(echoBufs);
  rig.release(tripleBufs);
  other.release(foreign);
}

// A model-issued buffer beside a null one, one described smaller than the call needs and one
// described larger than it was lent: nothing in or around any of them changes.
TEST_F(Reposition, EveryBufferIsCheckedBeforeAnythingIsWritten) {
  Rig rig(dir.file("echo.kvf"));
  auto good = rig.buffers(true, 1);
  // big's lent size is later described one byte larger. This reaches the lent-size check rather
  // than the needed-size check.
  auto big = rig.buffers(true, 1);  // lent whole; described below
  // The lent size of one echo buffer, which each bad buffer is described against.
  const uint64_t size = good[0][0].size;
  ASSERT_EQ(size, kEchoItem);

  struct Case {
    const char* name;
    Buffer bad;
    StatusCode status;
    std::string message;
  };
  // Each bad buffer sits second in a two-item batch, so the messages name it [0][1]: list 0, item
  // 1.
  const std::vector<Case> cases = {
      {"null", Buffer{nullptr, size}, StatusCode::Model_ShapeMismatched, "Input buffer [0][1] is null."},
      {"too small", Buffer{big[0][0].data, size - 1}, StatusCode::Model_BufferSizeMismatched,
       "Input buffer [0][1] holds 2047 bytes, but 2048 bytes are needed."},
      {"larger than lent", Buffer{big[0][0].data, size + 1}, StatusCode::Model_BufferSizeMismatched,
       "Input buffer [0][1] claims 2049 bytes, but was lent with 2048 bytes."},
  };
  // 2 * kEchoItem floats: one item for each of the two buffers in the list.
  std::vector<float> data = pattern(2 * kEchoItem, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Item 0 is good, item 1 bad: item 0 must not be written either.
    std::vector<std::vector<Buffer>> lists{{good[0][0], c.bad}};
    LogCapture log;
    // The status depends on the fault: a null buffer is a shape mismatch, and a size fault is a
    // buffer-size mismatch.
    EXPECT_EQ(rig.model->repositionInputs({data.data()}, lists, {}), c.status);
    const auto errors = log.texts(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    // Only a substring match, so the logged message may carry more text around the expected part.
    EXPECT_NE(errors[0].find(c.message), std::string::npos) << errors[0];
    EXPECT_TRUE(allBytes(good[0][0], 0xA5));
    // big is untouched as well, so describing it larger than lent led to no write inside or past
    // it.
    EXPECT_TRUE(allBytes(big[0][0], 0xA5));

    // The same buffer on the way out: the user's data stays as it was.
    std::vector<float> out(2 * kEchoItem, -3.0f);
    std::vector<float*> outs{out.data()};
    // The output direction runs the same checks before reading anything, so out keeps its -3.0f
    // sentinel.
    EXPECT_EQ(rig.model->repositionOutputs(lists, outs, {}), c.status);
    EXPECT_EQ(out, std::vector<float>(2 * kEchoItem, -3.0f));
    std::vector<std::vector<float>> vecs;
    // The vector form refuses the same bad buffer with the same status.
    EXPECT_EQ(rig.model->repositionOutputs(lists, vecs, {}), c.status);
  }
  // Null user data where a buffer is to be filled or read.
  std::vector<std::vector<Buffer>> lists{{good[0][0]}};
  std::vector<float*> nullOut{nullptr};
  // A null float pointer as the input source is refused as a shape mismatch, and the buffer keeps
  // its fill.
  EXPECT_EQ(rig.model->repositionInputs({nullptr}, lists, {}), StatusCode::Model_ShapeMismatched);
  // A null float pointer as the output destination is refused the same way.
  EXPECT_EQ(rig.model->repositionOutputs(lists, nullOut, {}), StatusCode::Model_ShapeMismatched);
  EXPECT_TRUE(allBytes(good[0][0], 0xA5));

  rig.release(good);
  rig.release(big);
}

// Buffers sized for larger sequence multipliers than the call's pass; those sized for
// smaller ones are refused with the byte counts.
TEST_F(Reposition, BufferSizeFollowsTheSeqlens) {
  Rig rig(dir.file("echo.kvf"));
  auto bufs = rig.buffers(true, 1);
  std::vector<float> data = pattern(2 * kEchoItem, 3);
  LogCapture log;
  // seqlens {2, 1, 1} doubles the need to 2 × 2048 = 4096 bytes. The buffer was lent with 2048, so
  // the call is refused and nothing is written.
  EXPECT_EQ(rig.model->repositionInputs({data.data()}, bufs, {{2, 1, 1}}), StatusCode::Model_BufferSizeMismatched);
  EXPECT_EQ(log.texts(spdlog::level::err),
            std::vector<std::string>{"Input buffer [0][0] holds 2048 bytes, but 4096 bytes are needed."});
  EXPECT_TRUE(allBytes(bufs[0][0], 0xA5));
  // With {1, 1, 1} the need falls back to the 2048 bytes lent, and the same buffer passes.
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
  // One list per input of variant 1, each with a single buffer.
  ASSERT_EQ(bufs.size(), 3u);
  {
    LogCapture log;
    // Two seqlens entries for three inputs fail before any buffer is touched.
    EXPECT_EQ(handle.repositionInputs(ins, bufs, {{1, 1, 1}, {1, 1, 1}}), StatusCode::Model_ShapeMismatched);
    EXPECT_EQ(log.texts(spdlog::level::err),
              std::vector<std::string>{
                  "Size of inputs and seqlens is mismatched (inputs.size(): 3, seqlens.size(): 2"});
    for (const auto& l : bufs) EXPECT_TRUE(allBytes(l[0], 0xA5));
  }
  {
    // Input 0's negative extent is left to the conversion; input 1's buffer, too short for
    // its extents, is refused first, before anything is written.
    LogCapture log;
    // Input 1 needs 2 × 512 = 1024 bytes but holds 512, so each triple item is 512 bytes. All
    // three buffers keep their fill, so the size checks of every list run before any conversion.
    EXPECT_EQ(handle.repositionInputs(ins, bufs, {{-1, 1, 1}, {2, 1, 1}, {1, 1, 1}}),
              StatusCode::Model_BufferSizeMismatched);
    EXPECT_EQ(log.texts(spdlog::level::err),
              std::vector<std::string>{"Input buffer [1][0] holds 512 bytes, but 1024 bytes are needed."});
    for (const auto& l : bufs) EXPECT_TRUE(allBytes(l[0], 0xA5));
  }
  {
    LogCapture log;
    // The third entry has two extents where the others have three. It is refused with no error
    // line, after inputs 0 and 1 have already been converted.
    EXPECT_EQ(handle.repositionInputs(ins, bufs, {{1, 1, 1}, {1, 1, 1}, {1, 1}}), StatusCode::Model_ShapeMismatched);
    EXPECT_TRUE(log.texts(spdlog::level::err).empty());
    // Input 0 was written before the refusal.
    EXPECT_FALSE(allBytes(bufs[0][0], 0xA5));
    // Input 1 was written as well.
    EXPECT_FALSE(allBytes(bufs[1][0], 0xA5));
    // Input 2, the one with the short seqlens entry, keeps its fill.
    EXPECT_TRUE(allBytes(bufs[2][0], 0xA5));
  }
  // Inputs 0 and 1 were converted in full: reading them back gives the quantised data.
  std::vector<std::vector<float>> back;
  // A copy of the three lists. The vector form reads all three outputs, and back[2] is left
  // uncompared because bufs[2] was never written.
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
  // Batches of 2, 1 and 3 items for the three inputs of variant 1.
  std::vector<std::vector<float>> data{pattern(2 * kTripleItem, 4), pattern(kTripleItem, 5),
                                       pattern(3 * kTripleItem, 6)};
  std::vector<std::vector<Buffer>> lists(3);
  // pool[2] is used whole as a batch of three, matching data[2]'s three items. The other lists
  // take two buffers and one.
  auto pool = rig.buffers(true, 3, 1);
  lists[0] = {pool[0][0], pool[0][1]};
  lists[1] = {pool[1][0]};
  lists[2] = pool[2];
  std::vector<float*> ins{data[0].data(), data[1].data(), data[2].data()};
  ASSERT_EQ(handle.repositionInputs(ins, lists, {}), StatusCode::OK);

  // A single vector of ten items filled with 9.0f. The call grows the outer list to three and
  // shrinks this vector to two items, so no 9.0f remains.
  std::vector<std::vector<float>> out{std::vector<float>(10 * kTripleItem, 9.0f)};
  ASSERT_EQ(handle.repositionOutputs(lists, out, {}), StatusCode::OK);
  ASSERT_EQ(out.size(), 3u);
  // Each output matches its own input batch item for item, because reading a list back gives the
  // quantised round trip.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(out[i], echoed(data[i])) << i;

  // Pointer form and single-buffer forms of the handle read the same.
  std::vector<float> first(kTripleItem);
  // All three pointers share first. The test expects output 2's first item there, so output 2 is
  // written last.
  std::vector<float*> outs{first.data(), first.data(), first.data()};
  // The first buffer of each list, handed in as a single list of single buffers.
  std::vector<Buffer> singles{lists[0][0], lists[1][0], lists[2][0]};
  ASSERT_EQ(handle.repositionOutputs(singles, outs, {}), StatusCode::OK);
  EXPECT_EQ(first, echoed(std::vector<float>(data[2].begin(), data[2].begin() + kTripleItem)));
  rig.release(pool);
}

TEST_F(Reposition, OutOfRangeVariantOfAHandleIsRefused) {
  Rig rig(dir.file("echo.kvf"));
  auto bufs = rig.buffers(true, 1);
  std::vector<float> data = pattern(kEchoItem, 1);
  // Index 3 on a model whose error message shows a valid range of 0 to 0.
  const ModelVariantHandle handle(3, *rig.impl());
  LogCapture log;
  // The index is checked before any buffer, so the call is refused and bufs[0][0] keeps its fill.
  EXPECT_EQ(handle.repositionInputs({data.data()}, bufs, {}), StatusCode::Model_InvalidVariantIdx);
  EXPECT_EQ(log.texts(spdlog::level::err),
            std::vector<std::string>{"The specified model variant index (3) is out of range. Please use a value "
                                     "between 0 and 0 (inclusive)."});
  EXPECT_TRUE(allBytes(bufs[0][0], 0xA5));
  rig.release(bufs);
}

}  // namespace
}  // namespace norvalis
