// runNPUBuffers and runNPUTensors over a queue served by the test: the tasks a run cuts,
// their fields, the statuses of failed, dropped and refused tasks, and the pool afterwards.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include "model/containers.h"
#include "model/run/run_fixture.h"
#include "support/log_capture.h"
#include "tessark/tensor.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;
using Reply = TaskServer::Reply;

// `count` distinct host buffers of `size` bytes, one list per tensor.
struct HostBuffers {
  // lists is the number of tensors and count the batch items per tensor; every item gets its own
  // zeroed vector in storage, and buffers holds {pointer, size} views into them. Growing storage
  // moves the inner vectors, which keeps their heap data, so earlier pointers stay valid.
  HostBuffers(size_t lists, size_t count, size_t size) {
    for (size_t i = 0; i < lists; ++i) {
      buffers.emplace_back();
      for (size_t b = 0; b < count; ++b) {
        storage.emplace_back(size, int8_t(0));
        buffers.back().push_back({storage.back().data(), size});
      }
    }
  }
  std::vector<std::vector<int8_t>> storage;
  std::vector<std::vector<Buffer>> buffers;
};

// Single-core mode restricted to two named cores of cluster 0.
ModelConfig singleManual() {
  ModelConfig c;
  c.setSingleCoreMode(std::vector<CoreId>{kC0Core0, kC0Core1});
  return c;
}
ModelConfig multi() {
  ModelConfig c;
  c.setMultiCoreMode({Cluster::Cluster0});
  return c;
}

// One bundle (input 1 x 1 x 64, output 1 x 1 x 10) for Single and Multi runs.
std::string ioContainer(Containers& files, kvf::InferenceScenario scenario = kvf::InferenceScenario::Normal) {
  // The bundle carries both a single and a multi layout, so one saved file serves both configs;
  // only the inference scenario varies between callers.
  KvfBuilder kb = files.builder();
  ioBundle(kb, {singleLayout({kC0Core0, kC0Core1}), multiLayout()}).get().setInferenceScenario(scenario);
  return files.save(kb);
}

// Input and output seq lens {1, 1, 1} and rmem values {7, 9}; the final 1 reaches every task as
// seq.isCHW.
const SeqLenInfo kSeq{{{1, 1, 1}}, {{1, 1, 1}}, {7, 9}, 1};

TEST(RunNPUBuffers, CutsTheBatchIntoTasksPerCoreMode) {
  Containers files;
  const std::string path = ioContainer(files);
  struct Row {
    const char* name;
    ModelConfig (*config)();
    size_t batch;
    std::vector<size_t> sizes;
  };
  // Single mode sends one item per task; multi mode packs up to four items per task with the
  // remainder last, e.g. 9 becomes 4, 4, 1 and 6 becomes 4, 2.
  const Row rows[] = {
      {"single, 6", singleManual, 6, {1, 1, 1, 1, 1, 1}},
      {"single, 1", singleManual, 1, {1}},
      {"multi, 6", multi, 6, {4, 2}},
      {"multi, 4", multi, 4, {4}},
      {"multi, 9", multi, 9, {4, 4, 1}},
      {"multi, 1", multi, 1, {1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServedModel served(path, row.config());
    ASSERT_TRUE(served.model);
    HostBuffers in(1, row.batch, 64), out(1, row.batch, 16);
    ASSERT_EQ(served.model->runNPUBuffers(in.buffers, out.buffers, 0, kSeq), StatusCode::OK);

    const std::vector<SeenTask> tasks = served.server.seen();
    ASSERT_EQ(tasks.size(), row.sizes.size());
    // Batch index of the current task's first item; advanced by each task's size.
    size_t first = 0;
    for (size_t k = 0; k < tasks.size(); ++k) {
      const SeenTask& t = tasks[k];
      ASSERT_EQ(t.inputs.size(), 1u);
      ASSERT_EQ(t.outputs.size(), 1u);
      ASSERT_EQ(t.inputs[0].size(), row.sizes[k]);
      ASSERT_EQ(t.outputs[0].size(), row.sizes[k]);
      // The caller's own buffers of this task's items, in batch order.
      for (size_t b = 0; b < row.sizes[k]; ++b) {
        // Pointer equality shows tasks carry the caller's buffers themselves, not copies.
        EXPECT_EQ(t.inputs[0][b].data, in.buffers[0][first + b].data);
        EXPECT_EQ(t.outputs[0][b].data, out.buffers[0][first + b].data);
      }
      first += row.sizes[k];
      EXPECT_EQ(t.npu_op_idx, 0);
      EXPECT_EQ(t.num_steps, 1);
      EXPECT_EQ(t.seq.inputSeqLens, kSeq.inputSeqLens);
      EXPECT_EQ(t.seq.outputSeqLens, kSeq.outputSeqLens);
      EXPECT_EQ(t.seq.rmemValues, kSeq.rmemValues);
      EXPECT_EQ(t.seq.isCHW, 1);
      EXPECT_EQ(t.core_mode, row.config().getCoreMode());
      EXPECT_FALSE(t.target_cores.empty());
      EXPECT_EQ(t.target_cores, served.model->getTargetCoreIds());
      EXPECT_FALSE(t.is_supplementary);
      EXPECT_EQ(t.supplementary_idx, 0);
      EXPECT_TRUE(t.rmem_args.empty());
    }
  }
}

TEST(RunNPUBuffers, RecurrentBundlesIterateOverTheLongestInputSequence) {
  using S = kvf::InferenceScenario;
  struct Row {
    S scenario;
    std::vector<std::vector<int>> inputs;
    int32_t steps;
  };
  // Recurrent scenarios take the largest product of one input's seq lens: {1,3,1} is 3 and {5,1,1}
  // is 5, giving 5; {2,2,2} gives 8. Normal, LLM and CollectiveNormal always run one step.
  const Row rows[] = {
      {S::LSTM, {{1, 3, 1}, {5, 1, 1}}, 5},
      {S::RNN, {{2, 2, 2}}, 8},
      {S::BackwardRNN, {{1, 1, 4}, {2, 1, 1}}, 4},
      {S::BackwardLSTM, {{3, 1, 1}}, 3},
      {S::LSTM, {{0, 1, 1}}, 1},   // never below one step
      {S::LSTM, {{-2, 3, 1}}, 1},  // nor for a negative product
      {S::Normal, {{1, 3, 1}, {5, 1, 1}}, 1},
      {S::LLM, {{4, 4, 1}}, 1},
      {S::CollectiveNormal, {{4, 4, 1}}, 1},
  };
  Containers files;
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.scenario));
    ServedModel served(ioContainer(files, row.scenario), singleManual());
    ASSERT_TRUE(served.model);
    HostBuffers in(1, 2, 64), out(1, 2, 16);
    // Only the input seq lens feed num_steps; outputs stay {1, 1, 1} in every row.
    const SeqLenInfo seq{row.inputs, {{1, 1, 1}}, {}, 0};
    ASSERT_EQ(served.model->runNPUBuffers(in.buffers, out.buffers, 0, seq), StatusCode::OK);
    const std::vector<SeenTask> tasks = served.server.seen();
    ASSERT_EQ(tasks.size(), 2u);
    for (const SeenTask& t : tasks) EXPECT_EQ(t.num_steps, row.steps);
  }
}

TEST(RunNPUBuffers, ReportsFailedDroppedAndRefusedTasksAsStatuses) {
  Containers files;
  const std::string path = ioContainer(files);
  ServedModel served(path, singleManual());
  ASSERT_TRUE(served.model);
  ModelImpl& model = *served.model;
  HostBuffers in(1, 3, 64), out(1, 3, 16);

  // Nothing to run: nothing queued.
  EXPECT_EQ(model.runNPUBuffers({{}}, {{}}, 0, kSeq), StatusCode::OK);
  EXPECT_EQ(model.runNPUBuffers({}, {}, 0, kSeq), StatusCode::OK);
  EXPECT_TRUE(served.server.seen().empty());

  // A list shorter than the batch would leave a task without its buffers.
  HostBuffers shortOut(1, 2, 16);
  // Three inputs against two outputs is refused before any task is queued.
  EXPECT_EQ(model.runNPUBuffers(in.buffers, shortOut.buffers, 0, kSeq), StatusCode::Model_ShapeMismatched);
  EXPECT_TRUE(served.server.seen().empty());

  struct Row {
    const char* name;
    std::function<Reply(size_t)> policy;
    StatusCode expected;
  };
  // Any failed task gives Model_NotAlive whatever its position; an unanswered task gives
  // Model_NotLaunched. In every row all three tasks still reach the server.
  const Row rows[] = {
      {"all succeed", [](size_t) { return Reply::Echo; }, StatusCode::OK},
      {"the middle task fails", [](size_t i) { return i == 1 ? Reply::Fail : Reply::Echo; },
       StatusCode::Model_NotAlive},
      {"the first fails, later ones succeed", [](size_t i) { return i == 0 ? Reply::Fail : Reply::Echo; },
       StatusCode::Model_NotAlive},
      {"a task dropped unanswered", [](size_t i) { return i == 2 ? Reply::Drop : Reply::Echo; },
       StatusCode::Model_NotLaunched},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clearing the log keeps each row's task count separate.
    served.server.clear();
    served.server.setPolicy(row.policy);
    EXPECT_EQ(model.runNPUBuffers(in.buffers, out.buffers, 0, kSeq), row.expected);
    EXPECT_EQ(served.server.seen().size(), 3u);
  }

  // A failure ends the call only once every task it queued has reported: none of them may
  // still work on the caller's buffers.
  served.server.clear();
  // finished() counts across the server's life, so the difference is taken.
  const int before = served.server.finished();
  // Task 0 fails at once while the others sleep 50 ms; had the call returned at the first failure,
  // fewer than three would have finished.
  served.server.setPolicy([](size_t i) {
    if (i == 0) return Reply::Fail;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Reply::Echo;
  });
  EXPECT_EQ(model.runNPUBuffers(in.buffers, out.buffers, 0, kSeq), StatusCode::Model_NotAlive);
  EXPECT_EQ(served.server.finished() - before, 3);
  // An empty policy restores the server's default replies.
  served.server.setPolicy({});

  // A closed queue refuses the first task: nothing queued.
  served.server.clear();
  // Stopping the server closes the queue, so the very first push is refused.
  served.server.stop();
  EXPECT_EQ(model.runNPUBuffers(in.buffers, out.buffers, 0, kSeq), StatusCode::Model_NotLaunched);
  EXPECT_TRUE(served.server.seen().empty());

  // Not launched at all.
  model.attachTaskQueueForTesting(nullptr, nullptr);
  EXPECT_EQ(model.runNPUBuffers(in.buffers, out.buffers, 0, kSeq), StatusCode::Model_NotLaunched);
}

TEST(RunNPUBuffers, ATaskFailedByADisposeGivesNotLaunched) {
  Containers files;
  ServedModel served(ioContainer(files), singleManual());
  ASSERT_TRUE(served.model);
  ModelImpl* model = served.model.get();
  // As the accelerator does at dispose: the model is detached, then its queued tasks fail.
  served.server.setPolicy([model](size_t) {
    // The model is detached inside the handler, before the failure reaches it, so the result is
    // Model_NotLaunched rather than the Model_NotAlive a plain failure gives.
    model->attachTaskQueueForTesting(nullptr, nullptr);
    return Reply::Fail;
  });
  HostBuffers in(1, 2, 64), out(1, 2, 16);
  EXPECT_EQ(model->runNPUBuffers(in.buffers, out.buffers, 0, kSeq), StatusCode::Model_NotLaunched);
}

// ---- runNPUTensors over the echo sample -------------------------------------------------

tessark::Tensor floats(std::vector<int64_t> shape, uint32_t seed) {
  // The seeded generator makes each seed give the same values on every run; values lie in [-5, 5)
  // and are off the grid, hence the comparison with echoExpected.
  tessark::Tensor t(shape.data(), static_cast<int>(shape.size()), tessark::ScalarType::float32);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-5.0f, 5.0f);
  auto* p = static_cast<float*>(t.data());
  for (int64_t i = 0; i < t.numel(); ++i) p[i] = dist(gen);
  return t;
}

TEST(RunNPUTensors, EchoesQuantisedDataInBothOrdersAndReturnsEveryBuffer) {
  SampleFiles samples;
  ServedModel served(samples.echo(), ModelConfig());
  ASSERT_TRUE(served.model);
  ModelImpl& model = *served.model;
  const NPUOpDesc& op = model.getNPUOpDescs().at(0);
  using samples::kChannel;
  using samples::kHeight;
  using samples::kWidth;

  for (MemoryFormat format : {MemoryFormat::HWC, MemoryFormat::CHW}) {
    SCOPED_TRACE(static_cast<int>(format));
    const bool chw = format == MemoryFormat::CHW;
    const int64_t batch = 3;
    tessark::Tensor input =
        chw ? floats({batch, kChannel, kHeight, kWidth}, 1) : floats({batch, kHeight, kWidth, kChannel}, 1);
    StatusCode st = StatusCode::OK;
    // Sequence info is derived from the input tensor and the order flag; st reports whether that
    // worked.
    const SeqLenInfo seq = op.acquireSeqLenInfo({input}, chw, 0, st);
    ASSERT_EQ(st, StatusCode::OK);
    // Output tensors are sized for the batch and laid out in the same format as the input.
    std::vector<tessark::Tensor> outputs = op.createOutputTensors(batch, tessark::ScalarType::float32, format, st);
    ASSERT_EQ(st, StatusCode::OK);
    ASSERT_EQ(outputs.size(), 1u);

    const auto inUse = model.getMemoryPool().buffersInUse();
    ASSERT_EQ(model.runNPUTensors({input}, outputs, 0, format, seq), StatusCode::OK);
    EXPECT_EQ(model.getMemoryPool().buffersInUse(), inUse);
    ASSERT_EQ(outputs[0].shape(), input.shape());
    const auto* x = static_cast<const float*>(input.data());
    const auto* y = static_cast<const float*>(outputs[0].data());
    for (int64_t i = 0; i < input.numel(); ++i) ASSERT_EQ(y[i], samples::echoExpected(x[i])) << i;
    // One task per item, each with one input and one output buffer.
    const std::vector<SeenTask> tasks = served.server.seen();
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[0].seq.isCHW, chw ? 1 : 0);
    // Cleared so the next format's task count starts from zero.
    served.server.clear();
  }

  // Warm: a further run takes its buffers from the pool, the allocator is not called.
  const size_t allocations = served.driver->count(FakeDriver::Op::AllocHost);
  tessark::Tensor input = floats({3, kHeight, kWidth, kChannel}, 2);
  StatusCode st = StatusCode::OK;
  const SeqLenInfo seq = op.acquireSeqLenInfo({input}, false, 0, st);
  std::vector<tessark::Tensor> outputs =
      op.createOutputTensors(3, tessark::ScalarType::float32, MemoryFormat::HWC, st);
  ASSERT_EQ(model.runNPUTensors({input}, outputs, 0, MemoryFormat::HWC, seq), StatusCode::OK);
  EXPECT_EQ(served.driver->count(FakeDriver::Op::AllocHost), allocations);
}

TEST(RunNPUTensors, EveryFailureReturnsTheCallsBuffersToThePool) {
  SampleFiles samples;
  ServedModel served(samples.echo(), ModelConfig());
  ASSERT_TRUE(served.model);
  ModelImpl& model = *served.model;
  const NPUOpDesc& op = model.getNPUOpDescs().at(0);
  using samples::kChannel;
  using samples::kHeight;
  using samples::kWidth;
  tessark::Tensor input = floats({4, kHeight, kWidth, kChannel}, 3);
  StatusCode st = StatusCode::OK;
  const SeqLenInfo seq = op.acquireSeqLenInfo({input}, false, 0, st);
  ASSERT_EQ(st, StatusCode::OK);
  const auto inUse = model.getMemoryPool().buffersInUse();

  struct Row {
    const char* name;
    std::function<Reply(size_t)> policy;
    tessark::Tensor input;
    StatusCode expected;
    size_t tasks;
  };
  // Failing and dropped tasks still see all four tasks queued; a nullptr policy converts to an
  // empty std::function, which leaves the server's default.
  const Row rows[] = {
      {"a task fails mid-run", [](size_t i) { return i == 2 ? Reply::Fail : Reply::Echo; }, input,
       StatusCode::Model_NotAlive, 4},
      {"a task is dropped", [](size_t i) { return i == 1 ? Reply::Drop : Reply::Echo; }, input,
       StatusCode::Model_NotLaunched, 4},
      // 63 channels hold fewer elements than four items: refused before anything is queued.
      {"the input does not convert", nullptr, floats({4, kHeight, kWidth, kChannel - 1}, 4),
       StatusCode::Model_ShapeMismatched, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    served.server.clear();
    served.server.setPolicy(row.policy);
    // Set to a non-OK value so the assertion proves createOutputTensors wrote OK.
    StatusCode made = StatusCode::InternalError;
    std::vector<tessark::Tensor> outputs =
        op.createOutputTensors(4, tessark::ScalarType::float32, MemoryFormat::HWC, made);
    ASSERT_EQ(made, StatusCode::OK);
    // Swallows the error lines of failing rows; their text is not checked here.
    LogCapture quiet;
    EXPECT_EQ(model.runNPUTensors({row.input}, outputs, 0, MemoryFormat::HWC, seq), row.expected);
    EXPECT_EQ(model.getMemoryPool().buffersInUse(), inUse);
    EXPECT_EQ(served.server.seen().size(), row.tasks);
  }

  // Inputs or outputs that do not fit the op are refused without touching the pool.
  std::vector<tessark::Tensor> none;
  // An empty output list, and next an empty input list, are refused before any buffer is taken.
  EXPECT_EQ(model.runNPUTensors({input}, none, 0, MemoryFormat::HWC, seq), StatusCode::Model_ShapeMismatched);
  StatusCode made = StatusCode::InternalError;
  std::vector<tessark::Tensor> outputs =
      op.createOutputTensors(4, tessark::ScalarType::float32, MemoryFormat::HWC, made);
  ASSERT_EQ(made, StatusCode::OK);
  EXPECT_EQ(model.runNPUTensors({}, outputs, 0, MemoryFormat::HWC, seq), StatusCode::Model_ShapeMismatched);
  // An op index of 1 is answered with InternalError, not a shape status.
  EXPECT_EQ(model.runNPUTensors({input}, outputs, 1, MemoryFormat::HWC, seq), StatusCode::InternalError);
  EXPECT_EQ(model.getMemoryPool().buffersInUse(), inUse);
}

TEST(ModelScales, CopyTheRecordsOfTheFirstNPULayer) {
  SampleFiles samples;
  StatusCode status = StatusCode::OK;
  // Created without a task server: scales come from the loaded file alone.
  auto model = ModelImpl::create(samples.offload(), ModelConfig(), status);
  ASSERT_EQ(status, StatusCode::OK);
  const NPUOpDesc& op = model->getNPUOpDescs().at(0);
  // Each pair holds a copy returned by the getter and a pointer to the op's own record, so the
  // fields can be compared one by one.
  const std::pair<std::vector<Scale>, const ReposInfo*> rows[] = {{model->getInputScale(0), &op.mInputReposInfos[0]},
                                                                  {model->getOutputScale(0), &op.mOutputReposInfos[0]}};
  for (const auto& [scales, record] : rows) {
    ASSERT_EQ(scales.size(), 1u);
    EXPECT_EQ(scales[0].scale, record->scale.scale);
    EXPECT_EQ(scales[0].scale_list, record->scale.scale_list);
    EXPECT_EQ(scales[0].is_uniform, record->scale.is_uniform);
  }
  // Input records hold the inverted scale.
  EXPECT_EQ(rows[0].first[0].scale, 1.0f / samples::kScale);
  EXPECT_EQ(rows[1].first[0].scale, samples::kScale);
  // Out-of-range indices, here 1 and -1, give an empty vector rather than an error status.
  EXPECT_TRUE(model->getInputScale(1).empty());
  EXPECT_TRUE(model->getOutputScale(-1).empty());
}

TEST(GatherTensors, GivesTheNamedTensorsInOrderSharingStorage) {
  std::map<std::string, tessark::Tensor> map{{"a", floats({2}, 1)}, {"b", floats({3}, 2)}};
  StatusCode status = StatusCode::InternalError;
  // Names may repeat and come in any order; each result shares the map tensor's storage, as the
  // data pointer checks show.
  std::vector<tessark::Tensor> got = ModelImpl::gatherTensors(map, {"b", "a", "b"}, status);
  EXPECT_EQ(status, StatusCode::OK);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].data(), map["b"].data());
  EXPECT_EQ(got[1].data(), map["a"].data());
  EXPECT_EQ(got[2].data(), map["b"].data());

  LogCapture log;
  // One missing name fails the whole call: the present "a" is not returned either, and the status
  // is Model_BrokenKVF with one error line.
  got = ModelImpl::gatherTensors(map, {"a", "c"}, status);
  EXPECT_EQ(status, StatusCode::Model_BrokenKVF);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>{"Tensor \"c\" is not available."});
}

}  // namespace
}  // namespace norvalis
