// Input dispatch and output retrieval of the watchdog: the device transfers per I/O type,
// step count and inference scenario, and the errors that stop a task.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "watchdog_rig.h"
#include "support/bounded_wait.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;
using Op = FakeDriver::Op;
using IO = kvf::IoType;
using Scenario = kvf::InferenceScenario;

// Input and output addresses of the one op. kSize is 4000 bytes, so a quarter slice q is 1000.
constexpr uint64_t kInput = 0x10000, kOutput = 0x40000;
constexpr uint64_t kSize = 4000;

// One device write or read as the tests compare it. The address is the call's base plus its
// offset.
struct Transfer {
  Op op;
  uint64_t address;
  uint64_t size;
  std::vector<uint8_t> payload;  // writes only

  bool operator==(const Transfer& o) const {
    return op == o.op && address == o.address && size == o.size && payload == o.payload;
  }
};

std::ostream& operator<<(std::ostream& os, const Transfer& t) {
  return os << (t.op == Op::Write ? "W" : "R") << "(0x" << std::hex << t.address << std::dec << ", " << t.size
            << ", " << t.payload.size() << " bytes" << (t.payload.empty() ? 0 : int(t.payload[0])) << ")";
}

// Returns n bytes starting at index from. Callers keep from + n within v.
std::vector<uint8_t> slice(const std::vector<uint8_t>& v, uint64_t from, uint64_t n) {
  return {v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + n)};
}

// The bytes the NPU leaves in the output area at step k.
std::vector<uint8_t> deviceOutput(int k) { return patternBytes(kSize, static_cast<uint8_t>(100 + k)); }

struct IoRig : WatchdogRig {
  // One op with one input at kInput and one output at kOutput on kC0Core0.
  IoRig(IO in, IO out, Scenario scenario = Scenario::Normal) {
    builder.bundle(scenario)
        .core(kC0Core0)
        .input(typed(uniformInput("in", {1, 1, 16}, 0.5f, {at(kC0Core0, kInput)}), in))
        .output(typed(uniformOutput("out", {1, 1, 16}, 0.5f, {at(kC0Core0, kOutput)}), out));
    load();
    // Every run leaves its step's bytes in the output area.
    driver->setWaitHook([this](CoreId, uint64_t, uint64_t) {
      // runs counts the waits from 0, so the k-th run leaves deviceOutput(k). A full-area read
      // after the last step therefore yields the last step's bytes.
      const auto bytes = deviceOutput(runs++);
      driver->poke(kOutput, bytes.data(), bytes.size());
      return true;
    });
  }

  // Builds a task that uses the rig's input and output buffers, one buffer per tensor.
  NPUTask task(int steps) {
    NPUTask t;
    t.num_steps = steps;
    t.inputs = {{bufferOf(input)}};
    t.outputs = {{bufferOf(output)}};
    return t;
  }

  // Keeps only writes and reads, in call order. Reads carry no payload, so two reads compare by
  // address and size alone.
  std::vector<Transfer> transfers() const {
    std::vector<Transfer> out;
    for (const auto& c : driver->calls()) {
      if (c.op == Op::Write) out.push_back({c.op, c.base + c.offset, c.size, c.payload});
      if (c.op == Op::Read) out.push_back({c.op, c.base + c.offset, c.size, {}});
    }
    return out;
  }

  std::vector<int8_t> input = [] {
    auto p = patternBytes(kSize, 1);
    return std::vector<int8_t>(p.begin(), p.end());
  }();
  std::vector<int8_t> output = std::vector<int8_t>(kSize, 0);
  int runs = 0;
};

// The size of a write is taken from its payload's length.
Transfer W(uint64_t address, std::vector<uint8_t> payload) {
  const uint64_t n = payload.size();
  return {Op::Write, address, n, std::move(payload)};
}
Transfer R(uint64_t address, uint64_t size) { return {Op::Read, address, size, {}}; }

TEST(WatchdogTransfers, PerIoTypeStepCountAndScenario) {
  const auto in = patternBytes(kSize, 1);
  const uint64_t q = kSize / 4;
  struct Case {
    const char* name;
    IO inType, outType;
    Scenario scenario;
    int steps;
    std::vector<Transfer> expected;
    std::vector<uint8_t> output;  // the output buffer afterwards
  };
  // TotalHidden output: the start of the device area lands at slice p of the buffer.
  auto gathered = [&](std::vector<int> stepAtSlice) {
    std::vector<uint8_t> out;
    for (int k : stepAtSlice) {
      auto s = slice(deviceOutput(k), 0, q);
      out.insert(out.end(), s.begin(), s.end());
    }
    return out;
  };
  // Normal input with several steps writes one quarter per step and reads the whole output each
  // time, so the buffer ends as the last step's bytes. Cell and Hidden write the input once, feed
  // each step's output back before the next step and write nothing after the last.
  // SequentialNormal writes the whole input every step, TotalHidden reads q bytes per step and
  // InNPU moves nothing.
  const std::vector<Case> cases = {
      {"normal, one step", IO::Normal, IO::Normal, Scenario::Normal, 1, {W(kInput, in), R(kOutput, kSize)}, deviceOutput(0)},
      {"normal, four slices in order",
       IO::Normal,
       IO::Normal,
       Scenario::Normal,
       4,
       {W(kInput, slice(in, 0, q)), R(kOutput, kSize), W(kInput, slice(in, q, q)), R(kOutput, kSize), W(kInput, slice(in, 2 * q, q)),
        R(kOutput, kSize), W(kInput, slice(in, 3 * q, q)), R(kOutput, kSize)},
       deviceOutput(3)},
      {"normal, backward LSTM reverses the slices",
       IO::Normal,
       IO::Normal,
       Scenario::BackwardLSTM,
       4,
       {W(kInput, slice(in, 3 * q, q)), R(kOutput, kSize), W(kInput, slice(in, 2 * q, q)), R(kOutput, kSize),
        W(kInput, slice(in, q, q)), R(kOutput, kSize), W(kInput, slice(in, 0, q)), R(kOutput, kSize)},
       deviceOutput(3)},
      {"cell: input once, state written back but after the last step",
       IO::Cell,
       IO::Cell,
       Scenario::LSTM,
       3,
       {W(kInput, in), R(kOutput, kSize), W(kInput, deviceOutput(0)), R(kOutput, kSize), W(kInput, deviceOutput(1)), R(kOutput, kSize)},
       deviceOutput(2)},
      {"hidden as cell",
       IO::Hidden,
       IO::Hidden,
       Scenario::RNN,
       2,
       {W(kInput, in), R(kOutput, kSize), W(kInput, deviceOutput(0)), R(kOutput, kSize)},
       deviceOutput(1)},
      {"sequential input whole, total hidden output sliced",
       IO::SequentialNormal,
       IO::TotalHidden,
       Scenario::RNN,
       4,
       {W(kInput, in), R(kOutput, q), W(kInput, in), R(kOutput, q), W(kInput, in), R(kOutput, q), W(kInput, in), R(kOutput, q)},
       gathered({0, 1, 2, 3})},
      {"total hidden output of a backward RNN fills the slices from the end",
       IO::SequentialNormal,
       IO::TotalHidden,
       Scenario::BackwardRNN,
       4,
       {W(kInput, in), R(kOutput, q), W(kInput, in), R(kOutput, q), W(kInput, in), R(kOutput, q), W(kInput, in), R(kOutput, q)},
       gathered({3, 2, 1, 0})},
      {"in-NPU data moves nowhere", IO::InNPU, IO::InNPU, Scenario::Normal, 2, {}, std::vector<uint8_t>(kSize, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IoRig rig(c.inType, c.outType, c.scenario);
    // Handle 7 on the core must appear on every write and read of the task.
    rig.model->setMemoryHandle(kC0Core0, 7);
    auto wd = rig.watchdog();
    rig.driver->clearCalls();
    NPUTask task = rig.task(c.steps);
    auto result = task.result.get_future();
    EXPECT_EQ(wd->execute(task), StatusCode::OK);
    EXPECT_TRUE(testing::bounded("the result of `result`", [&] { return result.get(); }));
    EXPECT_EQ(rig.transfers(), c.expected);
    EXPECT_EQ(bytesOf(rig.output), c.output);
    // Each step is posted once.
    EXPECT_EQ(rig.driver->count(Op::Post), static_cast<size_t>(c.steps));
    for (const auto& call : rig.driver->calls()) {
      if (call.op == Op::Write || call.op == Op::Read) {
        EXPECT_EQ(call.handle, 7);
      }
    }
    // Staging blocks of the later slices went back; the RMEM word stays until the end.
    EXPECT_EQ(rig.driver->liveHostBlocks(), 1u);
    wd.reset();
    // Resetting the watchdog returns the remaining block.
    EXPECT_EQ(rig.driver->liveHostBlocks(), 0u);
  }
}

TEST(WatchdogTransfers, OnlyLaterSlicesGoThroughAStagingBlock) {
  // Runs two steps with a Normal input and a TotalHidden output.
  IoRig rig(IO::Normal, IO::TotalHidden);
  auto wd = rig.watchdog();
  rig.driver->clearCalls();
  NPUTask task = rig.task(2);
  ASSERT_EQ(wd->execute(task), StatusCode::OK);
  // Step 0 writes from and reads into the task's own buffers; step 1 stages both.
  const auto calls = rig.driver->calls();
  std::vector<Op> ops;
  for (const auto& c : calls) {
    if (c.op == Op::Write || c.op == Op::Read || c.op == Op::AllocHost || c.op == Op::FreeHost) ops.push_back(c.op);
  }
  // Step 0 writes and reads with no allocation. Step 1 allocates, writes and frees, then
  // allocates, reads and frees.
  EXPECT_EQ(ops, (std::vector<Op>{Op::Write, Op::Read, Op::AllocHost, Op::Write, Op::FreeHost, Op::AllocHost,
                                  Op::Read, Op::FreeHost}));
  for (const auto& c : calls) {
    // Step 0's half of the input is written straight from the task's own buffer, not from a copy.
    if (c.op == Op::Write && c.payload == slice(patternBytes(kSize, 1), 0, kSize / 2)) {
      EXPECT_EQ(c.ptr, rig.input.data());
    }
  }
}

TEST(WatchdogTransfers, UnmovableTypesFailTheTaskWithTheirValue) {
  struct Case {
    IO in, out;
    const char* message;
    size_t posts;
  };
  // Each case gives a type that cannot be moved and the value its error shows. A bad input stops
  // before any post, while a bad output stops after step 0's post.
  for (const Case& c : {Case{IO::TotalHidden, IO::Normal, "Invalid IOType 3", 0},
                        Case{static_cast<IO>(6), IO::Normal, "Invalid IOType 6", 0},
                        Case{IO::Normal, static_cast<IO>(7), "Invalid IOType 7", 1},
                        Case{IO::Normal, IO::Unset, "Invalid IOType 255", 1}}) {
    SCOPED_TRACE(c.message);
    IoRig rig(c.in, c.out);
    auto wd = rig.watchdog();
    NPUTask task = rig.task(2);
    auto result = task.result.get_future();
    LogCapture cap;
    EXPECT_EQ(wd->execute(task), StatusCode::Model_BrokenKVF);
    EXPECT_FALSE(testing::bounded("the result of `result`", [&] { return result.get(); }));
    // Exactly one error line is logged, naming the type.
    EXPECT_EQ(cap.texts(spdlog::level::err), std::vector<std::string>{c.message});
    // The run stops at step 0.
    EXPECT_EQ(rig.driver->count(Op::Post), c.posts);
  }
}

TEST(WatchdogTransfers, ShortTransfersFailAndReleaseTheSlot) {
  struct Case {
    const char* name;
    Op op;
    uint64_t address;
    int nth;
    StatusCode status;
  };
  for (const Case& c : {Case{"input write", Op::Write, kInput, 0, StatusCode::Driver_FailedToWriteMemoryBuffer},
                        Case{"output read", Op::Read, kOutput, 0, StatusCode::Driver_FailedToReadMemoryBuffer},
                        Case{"state write-back", Op::Write, kInput, 1, StatusCode::Driver_FailedToWriteMemoryBuffer}}) {
    SCOPED_TRACE(c.name);
    IoRig rig(IO::Cell, IO::Cell);
    // The nth matching transfer (0-based) at that address fails short. For the Cell input, nth 1
    // is the state write-back before step 1, as nth 0 is the initial input write.
    rig.driver->failTransfer(c.op, c.address, 10, c.nth);
    auto wd = rig.watchdog();
    NPUTask task = rig.task(3);
    auto result = task.result.get_future();
    // The status names the direction of the failed transfer, and the promise resolves to false.
    EXPECT_EQ(wd->execute(task), c.status);
    EXPECT_FALSE(testing::bounded("the result of `result`", [&] { return result.get(); }));
    // One slot only: a following task would wait for ever if it had not been released.
    NPUTask next = rig.task(1);
    auto nextResult = next.result.get_future();
    EXPECT_EQ(wd->execute(next), StatusCode::OK);
    EXPECT_TRUE(testing::bounded("the result of `nextResult`", [&] { return nextResult.get(); }));
  }
}

TEST(WatchdogTransfers, BuffersWithoutAnAddressAreRefusedBeforeAnyRead) {
  {
    // Two batch items, but the op's input and output have one address each.
    IoRig rig(IO::SequentialNormal, IO::Normal);
    auto wd = rig.watchdog();
    std::vector<int8_t> in2(kSize), out2(kSize);
    NPUTask task = rig.task(1);
    task.inputs[0].push_back(bufferOf(in2));
    LogCapture cap;
    EXPECT_EQ(wd->execute(task), StatusCode::Model_BrokenKVF);
    EXPECT_EQ(cap.texts(spdlog::level::err), std::vector<std::string>{"No device address for buffer 1 of input 0"});

    NPUTask second = rig.task(1);
    second.outputs[0].push_back(bufferOf(out2));
    // Clearing the capture keeps the first task's error out of the second check.
    cap.clear();
    EXPECT_EQ(wd->execute(second), StatusCode::Model_BrokenKVF);
    EXPECT_EQ(cap.texts(spdlog::level::err), std::vector<std::string>{"No device address for buffer 1 of output 0"});
  }
  {
    // More inputs than the op has, an op that does not exist, a slot without an offset.
    IoRig rig(IO::Normal, IO::Normal);
    auto wd = rig.watchdog();
    LogCapture cap;
    NPUTask extra = rig.task(1);
    // A second input tensor goes past the op's single input.
    extra.inputs.push_back({bufferOf(rig.input)});
    EXPECT_EQ(wd->execute(extra), StatusCode::Model_BrokenKVF);
    NPUTask badOp = rig.task(1);
    // Op index 1 lies beyond the single op, and -1 is below 0. Both are refused.
    badOp.npu_op_idx = 1;
    EXPECT_EQ(wd->execute(badOp), StatusCode::Model_BrokenKVF);
    NPUTask negative = rig.task(1);
    negative.npu_op_idx = -1;
    EXPECT_EQ(wd->execute(negative), StatusCode::Model_BrokenKVF);
  }
  {
    IoRig rig(IO::Normal, IO::Normal);
    // An empty offset list for op 0 leaves slot 0 without an offset.
    rig.model->slotOffsets() = {{}};
    auto wd = rig.watchdog();
    NPUTask task = rig.task(1);
    LogCapture cap;
    EXPECT_EQ(wd->execute(task), StatusCode::Model_BrokenKVF);
    EXPECT_EQ(cap.texts(spdlog::level::err), std::vector<std::string>{"NPU op 0 has no offset for I/O slot 0"});
  }
}

TEST(WatchdogTransfers, PlacementTheOpDoesNotDescribeFailsEveryTask) {
  IoRig rig(IO::Normal, IO::Normal);
  LogCapture cap;
  // The op has no addresses for kC1Core0, and setting up the watchdog already logs an error.
  auto wd = rig.watchdog({kC1Core0});
  EXPECT_FALSE(cap.texts(spdlog::level::err).empty());
  NPUTask task = rig.task(1);
  auto result = task.result.get_future();
  EXPECT_EQ(wd->execute(task), StatusCode::Model_BrokenKVF);
  EXPECT_FALSE(testing::bounded("the result of `result`", [&] { return result.get(); }));
  // The task fails before anything is posted.
  EXPECT_EQ(rig.driver->count(Op::Post), 0u);
}

TEST(WatchdogTransfers, InterleavingNeedsTheAcceleratorsAndTheOpsFlag) {
  // One area in the interleaved DDR window for the input and the output: an interleaved
  // transfer goes to four channel slices.
  constexpr uint64_t kDdr = 0x800000000;
  struct Case {
    const char* product;
    bool inFlag, outFlag;
    size_t writes, reads;
  };
  // With the first product string, both flags still give one transfer each way. With any other
  // product, each flagged direction splits into four transfers.
  for (const Case& c : {Case{"Kelta2", true, true, 1, 1}, Case{"Other", true, false, 4, 1},
                        Case{"Other", false, true, 1, 4}, Case{"Other", true, true, 4, 4}}) {
    SCOPED_TRACE(::testing::Message() << c.product << " " << c.inFlag << c.outFlag);
    WatchdogRig rig(c.product);
    rig.builder.bundle()
        .core(kC0Core0)
        .input(uniformInput("in", {1, 1, 16}, 0.5f, {at(kC0Core0, kDdr)}))
        .output(uniformOutput("out", {1, 1, 16}, 0.5f, {at(kC0Core0, kDdr)}));
    rig.load();
    // The flags are set on op 0's descriptor after loading and before the watchdog is made.
    rig.model->desc(0).mInputInterleaved = c.inFlag;
    rig.model->desc(0).mOutputInterleaved = c.outFlag;
    auto wd = rig.watchdog();
    rig.driver->clearCalls();
    // 2048 bytes of 3, read back into a zeroed buffer.
    std::vector<int8_t> in(2048, 3), out(2048);
    NPUTask task;
    task.inputs = {{bufferOf(in)}};
    task.outputs = {{bufferOf(out)}};
    ASSERT_EQ(wd->execute(task), StatusCode::OK);
    EXPECT_EQ(rig.driver->count(Op::Write), c.writes);
    EXPECT_EQ(rig.driver->count(Op::Read), c.reads);
    // Written and read back in the same layout, the bytes come back as they went.
    if (c.writes == c.reads) {
      EXPECT_EQ(out, in);
    }
  }
}

TEST(WatchdogTransfers, SupplementaryTaskMovesNoData) {
  IoRig rig(IO::Normal, IO::Normal);
  // One supplementary record for op 0.
  rig.model->supplementary() = {{SupplementaryRecord{}}};
  auto wd = rig.watchdog();
  rig.driver->clearCalls();
  NPUTask task = rig.task(2);
  task.is_supplementary = true;
  EXPECT_EQ(wd->execute(task), StatusCode::OK);
  EXPECT_TRUE(rig.transfers().empty());
  // A supplementary task posts each of its 2 steps but moves no data.
  EXPECT_EQ(rig.driver->count(Op::Post), 2u);
}

}  // namespace
}  // namespace norvalis
