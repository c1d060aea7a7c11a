// The model's pipeline with its processing elements over the echo sample, its NPU tasks
// served by a runner of the test's own: results, the buffers' way back to the pool on every
// path, order, back-pressure and stop.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "async/async_test_support.h"
#include "async/echo_fixture.h"
#include "support/log_capture.h"
#include "vekton/accelerator/buffer_allocation.h"
#include "vekton/async/future.h"
#include "vekton/async/pipeline/async_pipeline.h"
#include "vekton/async/pipeline/queue_element.h"
#include "support/bounded_wait.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;
using Action = TaskRunner::Action;
using spdlog::level::err;

const std::vector<int64_t> kHWC{samples::kHeight, samples::kWidth, samples::kChannel};
const std::vector<int64_t> kCHW{samples::kChannel, samples::kHeight, samples::kWidth};
const std::vector<CoreId> kCores{{Cluster::Cluster0, Core::Core0}, {Cluster::Cluster0, Core::Core1}};

std::vector<int64_t> withBatch(std::vector<int64_t> shape) {
  shape.insert(shape.begin(), 1);
  return shape;
}

// A view tensor over `a` with a leading batch of 1, as the model's wrapping makes it.
template <typename T>
tessark::Tensor viewOf(const NDArray<T>& a) {
  std::vector<int64_t> shape = a.shape();
  if (shape.size() == 3) shape = withBatch(shape);
  constexpr auto type = std::is_same_v<T, int8_t> ? tessark::ScalarType::int8 : tessark::ScalarType::float32;
  return tessark::Tensor(static_cast<void*>(a.data()), shape.data(), static_cast<int>(shape.size()),
                         tessark::TensorOptions(type));
}

// The echo model's pipeline over a task runner; capacity 2.
struct Rig {
  Rig() {
    StatusCode status = StatusCode::InternalError;
    pipeline = AsyncPipeline::create(m.ops(), &runner.queue, &m.pool(), CoreMode::Single, kCores, status);
    EXPECT_EQ(status, StatusCode::OK);
    if (!pipeline) throw std::runtime_error("pipeline not created");
    pipeline->setQueueCapacity(kCores.size());
  }
  ~Rig() {
    runner.releaseAll();
    pipeline.reset();
  }

  Future<float> start(const NDArray<float>& a, MemoryFormat format = MemoryFormat::HWC, bool batched = false) {
    StatusCode status = StatusCode::InternalError;
    Future<float> f = pipeline->inferAsync({a}, {viewOf(a)}, format, batched, 0, status);
    EXPECT_EQ(status, StatusCode::OK);
    return f;
  }
  std::vector<NDArray<float>> get(Future<float>& f, StatusCode expected = StatusCode::OK) {
    StatusCode status = StatusCode::InternalError;
    auto out = testing::bounded("the result of `f`", [&] { return f.get(status); });
    EXPECT_EQ(status, expected);
    return out;
  }
  size_t inUse() const { return m.model->getMemoryPool().buffersInUse().size(); }

  EchoModel m;
  TaskRunner runner;
  std::unique_ptr<AsyncPipeline> pipeline;
};

struct Pipeline : ::testing::Test, Rig {};

void expectEcho(const NDArray<float>& out, const NDArray<float>& in) {
  ASSERT_EQ(out.size(), in.size());
  for (int64_t i = 0; i < in.size(); ++i) {
    ASSERT_FLOAT_EQ(out.data()[i], samples::echoExpected(in.data()[i])) << "element " << i;
  }
}

TEST(AsyncPipelineCreate, BuildsTheSixNamedElementsInOrderWithTheirKinds) {
  EchoModel m;
  TaskRunner runner;
  StatusCode status = StatusCode::InternalError;
  auto p = AsyncPipeline::create(m.ops(), &runner.queue, &m.pool(), CoreMode::Single, kCores, status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(p->size(), 6u);
  const char* expected[] = {"queue_elem_0", "input_repos_elem", "npu_op_elem",
                            "queue_elem_1", "output_repos_elem", "last_elem"};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(p->element(i)->name(), expected[i]);
    EXPECT_EQ(p->element(i)->prev(), i == 0 ? nullptr : p->element(i - 1));
    EXPECT_EQ(p->element(i)->next(), i == 5 ? nullptr : p->element(i + 1));
  }
  EXPECT_NE(dynamic_cast<QueueElement*>(p->element(0)), nullptr);
  EXPECT_NE(dynamic_cast<InputRepositionElement*>(p->element(1)), nullptr);
  EXPECT_NE(dynamic_cast<NPUOpElement*>(p->element(2)), nullptr);
  EXPECT_NE(dynamic_cast<QueueElement*>(p->element(3)), nullptr);
  EXPECT_NE(dynamic_cast<OutputRepositionElement*>(p->element(4)), nullptr);
  EXPECT_NE(dynamic_cast<LastElement*>(p->element(5)), nullptr);
  EXPECT_EQ(static_cast<QueueElement*>(p->element(0))->capacity(), 0u);
  p->setQueueCapacity(4);
  EXPECT_EQ(static_cast<QueueElement*>(p->element(0))->capacity(), 4u);
  EXPECT_EQ(static_cast<QueueElement*>(p->element(3))->capacity(), 4u);
}

TEST(AsyncPipelineCreate, ConversionElementsRefuseAChainWithoutTheNPUElementInPlace) {
  struct Case {
    int which;  // 0: input conversion not followed by the NPU element; 1: output conversion not two after it
    const char* message;
  };
  const Case cases[] = {
      {0, "Next element of input reposition element must be NPUOpElement type. But it is not."},
      {1,
       "Previous element of previous element of output reposition element must be NPUOpElement type. But it is "
       "not."},
  };
  for (const Case& c : cases) {
    auto manager = std::make_shared<AsyncInferJobManager>();
    std::vector<std::unique_ptr<PipelineElement>> e;
    e.push_back(std::make_unique<QueueElement>("queue_elem_0"));
    if (c.which == 0) {
      e.push_back(std::make_unique<InputRepositionElement>("input_repos_elem"));
    } else {
      e.push_back(std::make_unique<QueueElement>("queue_elem_1"));
      e.push_back(std::make_unique<OutputRepositionElement>("output_repos_elem"));
    }
    e.push_back(std::make_unique<LastElement>("last_elem", manager.get()));
    LogCapture cap;
    StatusCode status = StatusCode::OK;
    EXPECT_EQ(AsyncPipeline::assemble(manager, std::move(e), status), nullptr);
    EXPECT_EQ(status, StatusCode::Model_AsyncPipelineCheckFailed);
    EXPECT_EQ(cap.texts(err), (std::vector<std::string>{c.message, "Check for AsyncPipeline failed."}));
  }
}

// Output shape by format and batch flag, element type by future, values of the echo; the
// task as the NPU element builds it.
TEST_F(Pipeline, JobsComeBackShapedByFormatAndBatchFlagWithTheEchoedValues) {
  struct Case {
    std::vector<int64_t> shape;
    MemoryFormat format;
    bool batched;
  };
  const Case cases[] = {{kHWC, MemoryFormat::HWC, false},
                        {withBatch(kHWC), MemoryFormat::HWC, true},
                        {kCHW, MemoryFormat::CHW, false},
                        {withBatch(kCHW), MemoryFormat::CHW, true}};
  for (const Case& c : cases) {
    NDArray<float> in = echoInput(c.shape, -1.3f);
    Future<float> f = start(in, c.format, c.batched);
    auto out = get(f);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].shape(), c.shape);
    expectEcho(out[0], in);
  }

  // int8 in, int8 out and dequantised float out.
  StatusCode status = StatusCode::OK;
  NDArray<int8_t> q(kHWC, status);
  for (int64_t i = 0; i < q.size(); ++i) q.data()[i] = static_cast<int8_t>(i % 251 - 125);
  Future<int8_t> fi = pipeline->submit<int8_t, int8_t>({q}, {viewOf(q)}, MemoryFormat::HWC, false, 0, status);
  ASSERT_EQ(status, StatusCode::OK);
  Future<float> ff = pipeline->submit<float, int8_t>({q}, {viewOf(q)}, MemoryFormat::HWC, false, 0, status);
  ASSERT_EQ(status, StatusCode::OK);
  auto outI = testing::bounded("the result of `fi`", [&] { return fi.get(status); });
  ASSERT_EQ(status, StatusCode::OK);
  auto outF = get(ff);
  ASSERT_EQ(outI.size(), 1u);
  ASSERT_EQ(outF.size(), 1u);
  EXPECT_EQ(outI[0].shape(), kHWC);
  EXPECT_EQ(outF[0].shape(), kHWC);
  for (int64_t i = 0; i < q.size(); ++i) {
    ASSERT_EQ(outI[0].data()[i], q.data()[i]);
    ASSERT_FLOAT_EQ(outF[0].data()[i], q.data()[i] * samples::kScale);
  }

  const auto seen = runner.seen();
  ASSERT_EQ(seen.size(), 6u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.op, 0);
    EXPECT_EQ(s.steps, 1);
    EXPECT_EQ(s.format, 127);
    EXPECT_EQ(s.mode, CoreMode::Single);
    EXPECT_EQ(s.cores, kCores);
    EXPECT_EQ(s.inputs, 1u);
    EXPECT_EQ(s.outputs, 1u);
  }
  EXPECT_EQ(inUse(), 0u);
}

// Every failure reaches the job's future as its status; afterwards no buffer of the job is
// lent out, and tasks reached the NPU only where the failure comes after submission.
TEST_F(Pipeline, FailuresBecomeTheJobStatusAndEveryBufferGoesBack) {
  const uint64_t itemBytes = uint64_t{samples::kHeight} * samples::kWidth * samples::kChannel;
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    std::function<Future<float>(Rig&)> run;  // null: one ordinary job
    StatusCode expected;
    size_t tasks;  // tasks taken by the runner
  };
  auto ordinary = [](Rig& p) { return p.start(echoInput(kHWC, 0.5f)); };
  const Case cases[] = {
      {"input buffers cannot be had", [](Rig& p) { p.m.driver->setFailHostAllocation(true); }, nullptr,
       StatusCode::Driver_FailedToAllocateHostMemory, 0},
      {"output buffers cannot be had",
       [&](Rig& p) {
         // One free buffer of the item size: the inputs get it, the outputs need fresh memory.
         void* b = nullptr;
         ASSERT_EQ(p.m.pool().allocateHostMemory(&b, itemBytes), StatusCode::OK);
         p.m.pool().freeHostMemory(b);
         p.m.driver->setFailHostAllocation(true);
       },
       nullptr, StatusCode::Driver_FailedToAllocateHostMemory, 0},
      {"input conversion fails", nullptr,
       [](Rig& p) {
         NDArray<float> wrong = echoInput({samples::kHeight, samples::kWidth, samples::kChannel / 2}, 0.f);
         StatusCode s = StatusCode::OK;
         return p.pipeline->inferAsync({wrong}, {viewOf(wrong)}, MemoryFormat::HWC, false, 0, s);
       },
       StatusCode::Model_ShapeMismatched, 0},
      {"no such NPU op", nullptr,
       [](Rig& p) {
         NDArray<float> in = echoInput(kHWC, 0.f);
         StatusCode s = StatusCode::OK;
         return p.pipeline->inferAsync({in}, {viewOf(in)}, MemoryFormat::HWC, false, 3, s);
       },
       StatusCode::InternalError, 0},
      {"task queue closed", [](Rig& p) { p.runner.queue.close(); }, nullptr, StatusCode::Model_NotLaunched, 0},
      {"NPU task fails", [](Rig& p) { p.runner.script([](size_t) { return Action::Fail; }); }, nullptr,
       StatusCode::Model_AsyncPipelineNotAlive, 1},
      {"NPU task abandoned", [](Rig& p) { p.runner.script([](size_t) { return Action::Drop; }); }, nullptr,
       StatusCode::Model_AsyncPipelineNotAlive, 1},
      {"error job", nullptr,
       [](Rig& p) {
         int id = 0;
         EXPECT_EQ(p.pipeline->jobManager()->createJob(id), StatusCode::OK);
         InferJob job = InferJob::error(id, StatusCode::Model_CacheOverflow);
         p.pipeline->element(0)->chain(job);
         return createFuture<float>(id, p.pipeline->jobManager());
       },
       StatusCode::Model_CacheOverflow, 0},
      {"job without NPU completion", nullptr,
       [](Rig& p) {
         int id = 0;
         EXPECT_EQ(p.pipeline->jobManager()->createJob(id), StatusCode::OK);
         InferJob job;
         job.job_id = id;
         job.npu_op_index = 0;
         job.memory_format = MemoryFormat::HWC;
         job.output_type = tessark::ScalarType::float32;
         StatusCode s = StatusCode::OK;
         job.input_buffers = acquireBufferss(p.m.pool(), p.m.ops()[0], {}, true, s);
         job.output_buffers = acquireBufferss(p.m.pool(), p.m.ops()[0], {}, false, s);
         EXPECT_EQ(p.inUse(), 2u);
         p.pipeline->element(3)->chain(job);
         return createFuture<float>(id, p.pipeline->jobManager());
       },
       StatusCode::InternalError, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    if (c.arrange) c.arrange(r);
    Future<float> f = c.run ? c.run(r) : ordinary(r);
    auto out = r.get(f, c.expected);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(r.inUse(), 0u);
    EXPECT_EQ(r.runner.taken(), c.tasks);
  }
}

// Stopping with jobs queued and the NPU busy: every future answers 56 at once, but the
// buffers stay lent out until the NPU has finished with them, and the stop waits for that.
TEST_F(Pipeline, StopFailsQueuedJobsAtOnceAndReturnsBuffersOnlyAfterTheNPU) {
  pipeline->setQueueCapacity(1);
  runner.hold();
  std::vector<Future<float>> futures;
  for (int i = 0; i < 4; ++i) futures.push_back(start(echoInput(kHWC, static_cast<float>(i))));
  ASSERT_TRUE(runner.waitTaken(1));

  LogCapture cap;
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    pipeline->stop();
    stopped = true;
  });
  for (auto& f : futures) get(f, StatusCode::Model_AsyncPipelineNotAlive);
  EXPECT_FALSE(stopped.load());
  EXPECT_GT(inUse(), 0u);  // the NPU still holds the submitted jobs' buffers

  runner.releaseAll();
  testing::joinWithin(stopper, "the thread `stopper`");
  EXPECT_EQ(inUse(), 0u);
  EXPECT_EQ(runner.taken(), 4u);  // the queued jobs were still converted and run
  size_t undelivered = 0;
  for (const auto& t : cap.texts(err)) {
    undelivered += t.find("Failed to set outputs for job_id") == 0 &&
                   t.find("Maybe AsyncModel was disposed prematurely.") != std::string::npos;
  }
  EXPECT_EQ(undelivered, 4u);

  StatusCode status = StatusCode::OK;
  NDArray<float> in = echoInput(kHWC, 0.f);
  Future<float> late = pipeline->inferAsync({in}, {viewOf(in)}, MemoryFormat::HWC, false, 0, status);
  EXPECT_EQ(status, StatusCode::Model_AsyncPipelineNotAlive);
  get(late, StatusCode::Future_NotValid);
}

// A job whose NPU task is out but that the second queue refuses: its buffers go back only
// once the NPU has finished with them.
TEST_F(Pipeline, ARefusedHandOverReturnsTheBuffersOnlyAfterTheNPU) {
  ShortTimeouts shortWaits(50);
  static_cast<QueueElement*>(pipeline->element(3))->stop();
  runner.hold();
  LogCapture cap;
  Future<float> f = start(echoInput(kHWC, 0.f));
  ASSERT_TRUE(runner.waitTaken(1));
  EXPECT_EQ(inUse(), 2u);
  runner.releaseAll();
  ASSERT_TRUE(eventuallyTrue([&] { return inUse() == 0; }));
  EXPECT_EQ(cap.texts(err), std::vector<std::string>{"queue_elem_1: mQueue is closed but tried to push to it."});
  StatusCode status = StatusCode::OK;
  EXPECT_TRUE(f.get(status).empty());
  EXPECT_NE(status, StatusCode::OK);
}

// With capacity n the pipeline holds n + 2 submitted tasks and n queued jobs; the next
// caller blocks until the NPU moves on.
TEST_F(Pipeline, AFullPipelineBlocksTheCallerUntilTheNPUMovesOn) {
  pipeline->setQueueCapacity(1);
  runner.hold();
  std::vector<NDArray<float>> inputs;
  for (int i = 0; i < 5; ++i) inputs.push_back(echoInput(kHWC, 0.25f * static_cast<float>(i)));
  std::vector<Future<float>> futures;
  for (int i = 0; i < 4; ++i) futures.push_back(start(inputs[static_cast<size_t>(i)]));
  ASSERT_TRUE(eventuallyTrue([&] { return runner.taken() == 1 && runner.queue.size() == 2; }));

  std::atomic<bool> returned{false};
  Future<float> fifth;
  std::thread caller([&] {
    fifth = start(inputs[4]);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(runner.queue.size(), 2u);  // 1 + 2 tasks submitted, nothing more

  runner.releaseAll();
  testing::joinWithin(caller, "the thread `caller`");
  futures.push_back(std::move(fifth));
  for (size_t i = 0; i < futures.size(); ++i) {
    auto out = get(futures[i]);
    ASSERT_EQ(out.size(), 1u);
    expectEcho(out[0], inputs[i]);
  }
}

TEST_F(Pipeline, JobsCompleteInSubmissionOrder) {
  pipeline->setQueueCapacity(0);  // unbounded: every job is in before the NPU starts
  runner.hold();
  std::vector<NDArray<float>> inputs;
  std::vector<Future<float>> futures;
  for (int i = 0; i < 12; ++i) {
    inputs.push_back(echoInput(kHWC, 0.1f * static_cast<float>(i)));
    futures.push_back(start(inputs.back()));
  }
  runner.releaseAll();
  for (size_t i = 0; i < futures.size(); ++i) {
    ASSERT_TRUE(futures[i].waitFor(10000));
    for (size_t j = 0; j < i; ++j) EXPECT_TRUE(futures[j].waitFor(0)) << j << " before " << i;
  }
  for (size_t i = 0; i < futures.size(); ++i) expectEcho(get(futures[i])[0], inputs[i]);
}

// The caller's owning arrays go away while the job still waits in the first queue; the
// job's copies keep the storage until its inputs are converted.
TEST_F(Pipeline, OwningInputsDroppedRightAfterTheCallLeaveTheResultUnchanged) {
  pipeline->setQueueCapacity(1);
  runner.hold();
  std::vector<std::vector<float>> expected;
  std::vector<Future<float>> futures;
  for (int i = 0; i < 4; ++i) {
    NDArray<float> in = echoInput(kHWC, 0.3f * static_cast<float>(i) - 1.0f);
    expected.emplace_back(in.data(), in.data() + in.size());
    futures.push_back(start(in));
  }  // each caller array is gone here
  // Memory handed out now may reuse freed blocks: scribble over it.
  std::vector<std::vector<float>> scribble(8, std::vector<float>(expected[0].size(), 99.0f));
  runner.releaseAll();
  for (size_t i = 0; i < futures.size(); ++i) {
    auto out = get(futures[i]);
    ASSERT_EQ(out.size(), 1u);
    for (size_t k = 0; k < expected[i].size(); ++k) {
      ASSERT_FLOAT_EQ(out[0].data()[k], samples::echoExpected(expected[i][k]));
    }
  }
}

}  // namespace
}  // namespace norvalis
