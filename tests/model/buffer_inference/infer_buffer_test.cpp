// Buffer inference and speed runs on launched echo models: results through the device, the
// refusals, the pool's state after every outcome, and the fields of a speed run's task.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "rig.h"
#include "support/log_capture.h"
#include "vekton/device/sleep_device.h"
#include "support/bounded_wait.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;
using Op = FakeDriver::Op;

// Each test gets a fresh temporary directory filled by writeModels; the tests open echo.kvf,
// two_variants.kvf and offload.kvf from it.
class BufferInference : public ::testing::Test {
 protected:
  void SetUp() override { writeModels(dir); }
  KvfTempDir dir;
};

// Inputs -> repositionInputs -> inferBuffer -> repositionOutputs: the device echoes, so the
// result is the quantised input, through the single-list and the list-of-lists forms.
TEST_F(BufferInference, RepositionRoundTripThroughTheDevice) {
  // The same round trip runs on the simulated SleepDevice and, with no device given to the rig, on
  // its fake driver.
  for (bool simulated : {false, true}) {
    SCOPED_TRACE(simulated ? "SleepDevice" : "FakeDriver");
    Rig rig(dir.file("echo.kvf"), simulated ? std::make_unique<SleepDevice>(0) : nullptr);
    Model& model = *rig.model;
    std::vector<float> data = pattern(2 * kEchoItem, 7);
    auto in = rig.buffers(true, 2);
    // The fourth argument pre-fills the output buffers with byte 0 before any run.
    auto out = rig.buffers(false, 2, 0, 0);
    // One float array holds both batch items back to back (2 * kEchoItem values) and fills the two
    // buffers of the single input list.
    ASSERT_EQ(model.repositionInputs({data.data()}, in, {}), StatusCode::OK);
    ASSERT_EQ(model.inferBuffer(in, out, {}, 0), StatusCode::OK);
    std::vector<float> result(2 * kEchoItem);
    std::vector<float*> outs{result.data()};
    ASSERT_EQ(model.repositionOutputs(out, outs, {}), StatusCode::OK);
    EXPECT_EQ(result, echoed(data));

    // Single lists, with the variant named by its shape.
    std::vector<Buffer> in1{in[0][1]}, out1{out[0][0]};
    // out1 is out[0][0], which still holds item 0's echo; clearing it makes sure the next check
    // sees only the second run's bytes.
    std::memset(out1[0].data, 0, out1[0].size);
    // The leading 1 names a one-item batch; since in1 holds in[0][1], the expected result is item
    // 1 of `data`.
    ASSERT_EQ(model.inferBuffer(in1, out1, {{1, samples::kHeight, samples::kWidth, samples::kChannel}}, 0),
              StatusCode::OK);
    std::vector<std::vector<float>> vecs;
    ASSERT_EQ(model.repositionOutputs(out1, vecs, {}), StatusCode::OK);
    EXPECT_EQ(vecs[0], echoed(std::vector<float>(data.begin() + kEchoItem, data.end())));
    rig.release(in);
    rig.release(out);
  }
}

// The second variant, reached by its shapes, with a handle doing the conversions.
TEST_F(BufferInference, SecondVariantThroughItsHandle) {
  Rig rig(dir.file("two_variants.kvf"));
  const auto handlePtr = rig.handle(1);
  const ModelVariantHandle& handle = *handlePtr;
  std::vector<float> a = pattern(kTripleItem, 1), b = pattern(kTripleItem, 2), c = pattern(kTripleItem, 3);
  auto inLists = rig.buffers(true, 1, 1);
  std::vector<Buffer> in{inLists[0][0], inLists[1][0], inLists[2][0]};
  auto outLists = rig.buffers(false, 1, 1, 0);
  std::vector<Buffer> out{outLists[0][0], outLists[1][0], outLists[2][0]};
  // One float array per input of variant 1, each with its own pattern, so a swapped input would
  // show up.
  ASSERT_EQ(handle.repositionInputs({a.data(), b.data(), c.data()}, in, {}), StatusCode::OK);
  const std::vector<int64_t> shape{kTripleH, kTripleW, kTripleC};
  // Shapes of one item with no batch dimension select variant 1 by shape alone.
  ASSERT_EQ(rig.model->inferBuffer(in, out, {shape, shape, shape}, 0), StatusCode::OK);
  std::vector<std::vector<float>> result;
  ASSERT_EQ(handle.repositionOutputs(out, result, {}), StatusCode::OK);
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[0], echoed(a));
  EXPECT_EQ(result[1], echoed(b));
  EXPECT_EQ(result[2], echoed(c));

  // Variant 0's buffers do not fit variant 1's op.
  auto echoIn = rig.buffers(true, 1, 0);
  auto echoOut = rig.buffers(false, 1, 0);
  // Variant 0 has one input list of echo-sized buffers, so variant 1's three shapes cannot be
  // matched against it.
  EXPECT_EQ(rig.model->inferBuffer(echoIn, echoOut, {shape, shape, shape}, 0), StatusCode::Model_ShapeMismatched);
  rig.release(inLists);
  rig.release(outLists);
  rig.release(echoIn);
  rig.release(echoOut);
}

TEST_F(BufferInference, InferBufferToFloatShapesAndPoolState) {
  Rig rig(dir.file("echo.kvf"));
  Model& model = *rig.model;
  std::vector<float> data = pattern(3 * kEchoItem, 9);
  auto in = rig.buffers(true, 3);
  ASSERT_EQ(model.repositionInputs({data.data()}, in, {}), StatusCode::OK);
  // A snapshot taken after the input buffers are drawn; each later comparison with it shows that a
  // call gave back every buffer it drew for itself.
  const auto before = rig.impl()->getMemoryPool().buffersInUse();

  std::vector<NDArray<float>> arrays;
  // A list of three items gives one array with the batch dimension 3 in front.
  ASSERT_EQ(model.inferBufferToFloat(in, arrays, {}, 0), StatusCode::OK);
  ASSERT_EQ(arrays.size(), 1u);
  EXPECT_EQ(arrays[0].shape(), (std::vector<int64_t>{3, samples::kHeight, samples::kWidth, samples::kChannel}));
  EXPECT_EQ(std::vector<float>(arrays[0].data(), arrays[0].data() + arrays[0].size()), echoed(data));
  EXPECT_EQ(rig.impl()->getMemoryPool().buffersInUse(), before);

  std::vector<Buffer> single{in[0][2]};
  ASSERT_EQ(model.inferBufferToFloat(single, arrays, {}, 0), StatusCode::OK);
  // A single list gives the item's own shape, with no batch dimension.
  EXPECT_EQ(arrays[0].shape(), (std::vector<int64_t>{samples::kHeight, samples::kWidth, samples::kChannel}));
  std::vector<std::vector<float>> vecs;
  ASSERT_EQ(model.inferBufferToFloat(in, vecs, {}, 0), StatusCode::OK);
  EXPECT_EQ(vecs[0], echoed(data));
  ASSERT_EQ(model.inferBufferToFloat(single, vecs, {}, 0), StatusCode::OK);
  // in[0][2] holds item 2, which starts at offset 2 * kEchoItem in `data`.
  EXPECT_EQ(vecs[0], echoed(std::vector<float>(data.begin() + 2 * kEchoItem, data.end())));
  EXPECT_EQ(rig.impl()->getMemoryPool().buffersInUse(), before);

  // A failing read-back: status 10, and every buffer the call drew is back. (The failure
  // closes the model's queue, so one task makes the status certain.)
  rig.fake->setTransferFault([](const FakeDriver::Call& call) -> std::optional<int64_t> {
    if (call.op == Op::Read) return -1;
    return std::nullopt;
  });
  // Every read from the device returns -1 here, so the read-back of the only task fails.
  EXPECT_EQ(model.inferBufferToFloat(single, arrays, {}, 0), StatusCode::Model_NotAlive);
  EXPECT_EQ(rig.impl()->getMemoryPool().buffersInUse(), before);
  rig.fake->setTransferFault(nullptr);

  // No batch items: refused before anything runs.
  std::vector<std::vector<Buffer>> empty{{}};
  // An input list with no items, and no lists at all, are both refused with ShapeMismatched and
  // draw no buffer.
  EXPECT_EQ(model.inferBufferToFloat(empty, vecs, {}, 0), StatusCode::Model_ShapeMismatched);
  std::vector<std::vector<Buffer>> noLists;
  EXPECT_EQ(model.inferBufferToFloat(noLists, vecs, {}, 0), StatusCode::Model_ShapeMismatched);
  EXPECT_EQ(rig.impl()->getMemoryPool().buffersInUse(), before);
  rig.release(in);
}

// One item's task fails while another is still running: the call returns only after that
// one has ended too, and only then are its output buffers back in the pool.
TEST_F(BufferInference, InferBufferToFloatWaitsForEveryTaskBeforeReleasing) {
  // Two cores let the two batch items run at the same time, one task on each core.
  Rig rig(dir.file("echo.kvf"), nullptr, {kC0Core0, kC0Core1});
  std::vector<float> data = pattern(2 * kEchoItem, 6);
  auto in = rig.buffers(true, 2);
  ASSERT_EQ(rig.model->repositionInputs({data.data()}, in, {}), StatusCode::OK);
  const auto before = rig.impl()->getMemoryPool().buffersInUse();

  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> waits{0};
  std::atomic<bool> failed{false};
  // Only the first wait blocks on the gate; every later wait returns at once.
  rig.fake->setWaitHook([&](CoreId, uint64_t, uint64_t) {
    if (waits.fetch_add(1) == 0) open.wait();  // the first task to run holds its core
    return true;
  });
  rig.fake->setTransferFault([&](const FakeDriver::Call& call) -> std::optional<int64_t> {
    // exchange lets exactly one read fail: the task that is not held at the gate.
    if (call.op == Op::Read && !failed.exchange(true)) return -1;  // the other one fails
    return std::nullopt;
  });

  std::vector<std::vector<float>> vecs;
  auto done = std::async(std::launch::async, [&] { return rig.model->inferBufferToFloat(in, vecs, {}, 0); });
  // Polls for up to about two seconds until the failing read has happened.
  for (int i = 0; i < 2000 && !failed.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(failed.load());
  // The call has not returned while the held task still occupies its core, even though the other
  // task has already failed.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // The held task's output buffers are still drawn from the pool at this point.
  EXPECT_GT(rig.impl()->getMemoryPool().buffersInUse().size(), before.size());
  gate.set_value();
  EXPECT_EQ(testing::bounded("the result of `done`", [&] { return done.get(); }), StatusCode::Model_NotAlive);
  EXPECT_EQ(rig.impl()->getMemoryPool().buffersInUse(), before);
  // The hooks capture gate, waits and failed by reference, and those locals are destroyed before
  // the rig, so the hooks are removed first.
  rig.fake->setWaitHook(nullptr);
  rig.fake->setTransferFault(nullptr);
  rig.release(in);
}

// Several threads on one model, each with its own buffers.
TEST_F(BufferInference, ConcurrentCallsOnOneModel) {
  Rig rig(dir.file("echo.kvf"), nullptr, {kC0Core0, kC0Core1});
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<float> data = pattern(kEchoItem, t);
      auto in = rig.buffers(true, 1);
      auto out = rig.buffers(false, 1);
      for (int k = 0; k < 20; ++k) {
        std::vector<std::vector<float>> vecs;
        // The || chain short-circuits, so vecs[0] is read only after repositionOutputs has
        // succeeded.
        if (rig.model->repositionInputs({data.data()}, in, {}) != StatusCode::OK ||
            rig.model->inferBuffer(in, out, {}, 0) != StatusCode::OK ||
            rig.model->repositionOutputs(out, vecs, {}) != StatusCode::OK || vecs[0] != echoed(data))
          ++mismatches;
      }
      rig.release(in);
      rig.release(out);
    });
  }
  // Joined with a time bound, so a stuck thread fails the test instead of hanging it.
  for (auto& th : threads) testing::joinWithin(th, "the thread `th`");
  EXPECT_EQ(mismatches.load(), 0);
}

// Bad buffers and lists never reach the device.
TEST_F(BufferInference, BadBuffersAndListsAreRefusedBeforeAnyTask) {
  Rig rig(dir.file("echo.kvf"));
  Model& model = *rig.model;
  auto in = rig.buffers(true, 2);
  // Byte 0x3C marks the outputs, so any write to them is caught by allBytes below.
  auto out = rig.buffers(false, 2, 0, 0x3C);
  // A heap buffer of one input item's size that does not come from the rig's pool.
  std::vector<int8_t> heap(in[0][0].size, 1);
  const Buffer stray{heap.data(), heap.size()};

  struct Case {
    const char* name;
    std::vector<std::vector<Buffer>> inputs;
    std::vector<std::vector<Buffer>> outputs;
    StatusCode status;
  };
  const std::vector<Case> cases = {
      {"stray input", {{in[0][0], stray}}, out, StatusCode::Model_ShapeMismatched},
      {"stray output", in, {{out[0][0], stray}}, StatusCode::Model_ShapeMismatched},
      {"null output", in, {{Buffer{nullptr, out[0][0].size}, out[0][1]}}, StatusCode::Model_ShapeMismatched},
      {"short input", {{in[0][0], Buffer{in[0][1].data, 100}}}, out, StatusCode::Model_BufferSizeMismatched},
      {"output lists", in, {out[0], out[0]}, StatusCode::Model_ShapeMismatched},
      {"output batch", in, {{out[0][0]}}, StatusCode::Model_ShapeMismatched},
      {"no input lists", {}, out, StatusCode::Model_ShapeMismatched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.fake->clearCalls();
    std::vector<std::vector<Buffer>> outputs = c.outputs;
    // The outputs are copied, because inferBuffer takes them as non-const.
    EXPECT_EQ(model.inferBuffer(c.inputs, outputs, {}, 0), c.status);
    EXPECT_EQ(rig.fake->count(Op::Post), 0u);
    EXPECT_EQ(rig.fake->count(Op::Write), 0u);
    EXPECT_TRUE(allBytes(out[0][0], 0x3C));
    EXPECT_TRUE(allBytes(out[0][1], 0x3C));
  }
  // The heap buffer must hold its bytes unchanged in every case.
  EXPECT_EQ(heap, std::vector<int8_t>(in[0][0].size, 1));

  // Shapes that match no variant: the variant-matching message, before anything is queued.
  LogCapture log;
  // The shapes {1, 2, 3} match no variant; the error log must hold exactly the one message below.
  EXPECT_EQ(model.inferBuffer(in, out, {{1, 2, 3}}, 0), StatusCode::Model_ShapeMismatched);
  EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>{"Input shape [(1, 2, 3)] is invalid."});
  EXPECT_EQ(rig.fake->count(Op::Post), 0u);
  rig.release(in);
  rig.release(out);
}

TEST_F(BufferInference, RefusalsOfUnlaunchedAndCpuOffloadModels) {
  {
    StatusCode status = StatusCode::OK;
    // Created without launching, so every buffer call below must be refused with NotLaunched
    // before its buffers are looked at, even a default Buffer or empty lists.
    auto model = Model::create(dir.file("echo.kvf"), status);
    ASSERT_EQ(status, StatusCode::OK);
    std::vector<std::vector<Buffer>> lists{{Buffer{}}};
    std::vector<Buffer> none;
    std::vector<std::vector<float>> vecs;
    EXPECT_EQ(model->inferSpeedrun(0), StatusCode::Model_NotLaunched);
    EXPECT_EQ(model->inferBuffer(lists, lists, {}, 0), StatusCode::Model_NotLaunched);
    EXPECT_EQ(model->inferBuffer(none, none, {}, 0), StatusCode::Model_NotLaunched);
    EXPECT_EQ(model->inferBufferToFloat(lists, vecs, {}, 0), StatusCode::Model_NotLaunched);
  }
  Rig rig(dir.file("offload.kvf"));
  auto in = rig.buffers(true, 1);
  auto out = rig.buffers(false, 1);
  std::vector<std::vector<float>> vecs;
  std::vector<NDArray<float>> arrays;
  const auto offload = [](const char* name) {
    return std::string(name) + " is not supported for a model with CPU-offload.";
  };
  // errorsOf gathers the error messages logged while its lambda runs; each refused call logs one
  // message naming itself.
  EXPECT_EQ(errorsOf([&] { EXPECT_EQ(rig.model->inferSpeedrun(0), StatusCode::Model_DtypeMismatched); }),
            std::vector<std::string>{offload("inferSpeedrun")});
  EXPECT_EQ(errorsOf([&] { EXPECT_EQ(rig.model->inferBuffer(in, out, {}, 0), StatusCode::Model_DtypeMismatched); }),
            std::vector<std::string>{offload("inferBuffer")});
  EXPECT_EQ(errorsOf([&] {
              EXPECT_EQ(rig.model->inferBufferToFloat(in, vecs, {}, 0), StatusCode::Model_DtypeMismatched);
              EXPECT_EQ(rig.model->inferBufferToFloat(in, arrays, {}, 0), StatusCode::Model_DtypeMismatched);
            }),
            (std::vector<std::string>{offload("inferBufferToFloat"), offload("inferBufferToFloat")}));
  // The layout calls serve such a model: they touch no device.
  std::vector<float> data = pattern(kEchoItem, 4);
  // repositionInputs still succeeds on the offload model.
  EXPECT_EQ(rig.model->repositionInputs({data.data()}, in, {}), StatusCode::OK);
  rig.release(in);
  rig.release(out);
}

// A speed-run index that names no variant is refused instead of read past the list.
TEST_F(BufferInference, SpeedRunVariantOutOfRange) {
  Rig rig(dir.file("two_variants.kvf"));
  // The model has two variants, so -1 and 2 fall on either side of the valid range 0 to 1.
  for (int v : {-1, 2}) {
    LogCapture log;
    EXPECT_EQ(rig.model->inferSpeedrun(v), StatusCode::Model_InvalidVariantIdx);
    EXPECT_EQ(log.texts(spdlog::level::err),
              std::vector<std::string>{"The specified model variant index (" + std::to_string(v) +
                                       ") is out of range. Please use a value between 0 and 1 (inclusive)."});
  }
  // A valid index still runs after the refusals.
  EXPECT_EQ(rig.model->inferSpeedrun(1), StatusCode::OK);
}

// With the scheduler taken away, the test takes the task from the queue itself.
class Intercepted : public BufferInference {
 protected:
  // The scheduler is removed while the queue is paused and the queue is resumed afterwards, so
  // tasks remain in the queue for the test to pop.
  void intercept(Rig& rig) {
    NPUTaskQueue* queue = rig.impl()->getTaskQueue();
    ASSERT_NE(queue, nullptr);
    queue->pause();
    ASSERT_EQ(rig.acc->removeScheduler(rig.impl()), StatusCode::OK);
    queue->resume();
  }
  // Spins with yield until a task appears; bounded fails the test if none arrives instead of
  // hanging.
  NPUTask take(Rig& rig) {
    NPUTask task;
    testing::bounded("the end of `while (!rig.impl()->getTaskQueue()->tryPop(task))`", [&] {
      while (!rig.impl()->getTaskQueue()->tryPop(task)) std::this_thread::yield();
    });
    return task;
  }
};

TEST_F(Intercepted, SpeedRunTaskFieldsAndResults) {
  Rig rig(dir.file("two_variants.kvf"));
  intercept(rig);
  // Each speed run goes on its own thread, because the call blocks until the test sets its task's
  // result.
  auto run = [&](int variant) {
    return std::async(std::launch::async, [&rig, variant] { return rig.model->inferSpeedrun(variant); });
  };

  auto done = run(1);
  NPUTask task = take(rig);
  // A speed-run task carries no buffers; its op index is the variant and it runs a single step on
  // core kC0Core0 alone.
  EXPECT_TRUE(task.inputs.empty());
  EXPECT_TRUE(task.outputs.empty());
  EXPECT_EQ(task.npu_op_idx, 1);
  EXPECT_EQ(task.num_steps, 1);
  EXPECT_TRUE(task.seq_len_info.inputSeqLens.empty());
  EXPECT_TRUE(task.seq_len_info.outputSeqLens.empty());
  EXPECT_TRUE(task.seq_len_info.rmemValues.empty());
  EXPECT_EQ(task.seq_len_info.isCHW, 127);
  EXPECT_EQ(task.core_mode, CoreMode::Single);
  EXPECT_EQ(task.target_cores, std::vector<CoreId>{kC0Core0});
  EXPECT_FALSE(task.is_supplementary);
  // Setting the result to true lets the waiting call return OK; false below gives Model_NotAlive.
  task.result.set_value(true);
  EXPECT_EQ(testing::bounded("the result of `done`", [&] { return done.get(); }), StatusCode::OK);

  done = run(0);
  take(rig).result.set_value(false);
  EXPECT_EQ(testing::bounded("the result of `done`", [&] { return done.get(); }), StatusCode::Model_NotAlive);

  done = run(0);
  { NPUTask dropped = take(rig); }  // destroyed unexecuted, as a torn-down queue does
  // A task destroyed without a result makes the call return Model_NotLaunched.
  EXPECT_EQ(testing::bounded("the result of `done`", [&] { return done.get(); }), StatusCode::Model_NotLaunched);

  // Model::inferBuffer without inputs: the same run, with one output list per buffer.
  auto out = rig.buffers(false, 1, 0);
  std::vector<Buffer> outs{out[0][0]};
  // Without inputs, the shapes {9, 9, 9} and the argument 77 do not make the call refuse; the task
  // below goes to op 0 and carries the output buffer.
  auto withOutputs = std::async(std::launch::async, [&] {
    std::vector<Buffer> none;
    return rig.model->inferBuffer(none, outs, {{9, 9, 9}}, 77);
  });
  task = take(rig);
  EXPECT_TRUE(task.inputs.empty());
  ASSERT_EQ(task.outputs.size(), 1u);
  ASSERT_EQ(task.outputs[0].size(), 1u);
  EXPECT_EQ(task.outputs[0][0].data, out[0][0].data);
  EXPECT_EQ(task.npu_op_idx, 0);
  task.result.set_value(true);
  EXPECT_EQ(testing::bounded("the result of `withOutputs`", [&] { return withOutputs.get(); }), StatusCode::OK);

  // A closed queue refuses the run.
  rig.impl()->getTaskQueue()->close();
  EXPECT_EQ(rig.model->inferSpeedrun(0), StatusCode::Model_NotLaunched);
  rig.release(out);
}

// Without inputs nothing is written to the device; the output buffer receives what the
// device holds at the output: here the previous run's input.
TEST_F(BufferInference, InferBufferWithoutInputsReadsTheOutputsBack) {
  Rig rig(dir.file("echo.kvf"));
  Model& model = *rig.model;
  std::vector<float> data = pattern(kEchoItem, 5);
  auto in = rig.buffers(true, 1);
  auto out = rig.buffers(false, 1, 0, 0);
  ASSERT_EQ(model.repositionInputs({data.data()}, in, {}), StatusCode::OK);
  ASSERT_EQ(model.inferBuffer(in, out, {}, 0), StatusCode::OK);
  // Keeps the output bytes of a normal run, then zeroes the buffer, so that only a read from the
  // device can bring them back.
  const std::vector<int8_t> expected(out[0][0].data, out[0][0].data + out[0][0].size);
  std::memset(out[0][0].data, 0, out[0][0].size);

  rig.fake->clearCalls();
  std::vector<Buffer> none, outs{out[0][0]};
  // With no inputs, the run writes nothing and reads the output once.
  ASSERT_EQ(model.inferBuffer(none, outs, {}, 0), StatusCode::OK);
  EXPECT_EQ(rig.fake->count(Op::Write), 0u);
  EXPECT_EQ(rig.fake->count(Op::Read), 1u);
  EXPECT_EQ(std::vector<int8_t>(out[0][0].data, out[0][0].data + out[0][0].size), expected);

  rig.fake->clearCalls();
  // A speed run with no buffers only posts the task: no write and no read.
  ASSERT_EQ(model.inferSpeedrun(0), StatusCode::OK);
  EXPECT_EQ(rig.fake->count(Op::Write), 0u);
  EXPECT_EQ(rig.fake->count(Op::Read), 0u);
  EXPECT_EQ(rig.fake->count(Op::Post), 1u);

  // Output buffers of a speed run are checked like any other.
  std::vector<Buffer> shortOut{Buffer{out[0][0].data, 16}};
  // A 16-byte output is too short for the echo's output and is refused with BufferSizeMismatched.
  EXPECT_EQ(model.inferBuffer(none, shortOut, {}, 0), StatusCode::Model_BufferSizeMismatched);
  std::vector<Buffer> twoOut{out[0][0], out[0][0]};
  // Two output buffers in one list for a run without inputs are refused with ShapeMismatched.
  EXPECT_EQ(model.inferBuffer(none, twoOut, {}, 0), StatusCode::Model_ShapeMismatched);
  rig.release(in);
  rig.release(out);
}

}  // namespace
}  // namespace norvalis
