// NPU runs of a model launched on the real accelerator over the recording driver: the echo
// sample end to end, a task failing on the device, and a dispose while a caller waits.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "model/run/run_fixture.h"
#include "support/log_capture.h"
#include "tessark/tensor.h"
#include "support/bounded_wait.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;
using namespace std::chrono_literals;
using Op = FakeDriver::Op;
using samples::kChannel;
using samples::kHeight;
using samples::kWidth;

ModelConfig twoCores() {
  ModelConfig c;
  c.setSingleCoreMode(std::vector<CoreId>{kC0Core0, kC1Core0});
  return c;
}

tessark::Tensor floats(std::vector<int64_t> shape) {
  tessark::Tensor t(shape.data(), static_cast<int>(shape.size()), tessark::ScalarType::float32);
  auto* p = static_cast<float*>(t.data());
  for (int64_t i = 0; i < t.numel(); ++i) p[i] = static_cast<float>(i % 313) / 37.0f - 4.0f;
  return t;
}

// The echo sample launched on the real accelerator over a FakeDriver.
struct Launched {
  Launched() {
    auto d = std::make_unique<FakeDriver>();
    driver = d.get();
    driver->setRecordPayloads(false);
    acc = AcceleratorImpl::createWithDriver(std::move(d), "Kelta2");
    StatusCode status = StatusCode::OK;
    model = ModelImpl::create(samples.echo(), twoCores(), status);
    EXPECT_EQ(status, StatusCode::OK);
    if (model) {
      EXPECT_EQ(model->launch(acc.get()), StatusCode::OK);
    }
  }
  ~Launched() {
    if (model) model->dispose();
    model.reset();
  }

  // One run of `batch` items in HWC: its status, the input and the outputs.
  StatusCode run(int64_t batch, tessark::Tensor& input, std::vector<tessark::Tensor>& outputs) {
    const NPUOpDesc& op = model->getNPUOpDescs().at(0);
    input = floats({batch, kHeight, kWidth, kChannel});
    StatusCode st = StatusCode::OK;
    const SeqLenInfo seq = op.acquireSeqLenInfo({input}, false, 0, st);
    if (st != StatusCode::OK) return st;
    outputs = op.createOutputTensors(static_cast<int>(batch), tessark::ScalarType::float32, MemoryFormat::HWC, st);
    if (st != StatusCode::OK) return st;
    return model->runNPUTensors({input}, outputs, 0, MemoryFormat::HWC, seq);
  }

  SampleFiles samples;
  FakeDriver* driver = nullptr;
  std::unique_ptr<AcceleratorImpl> acc;
  std::unique_ptr<ModelImpl> model;
};

// Every buffer in use now was in use in `before`.
void expectNoneLentSince(const std::map<int8_t*, uint64_t>& before, const std::map<int8_t*, uint64_t>& now) {
  for (const auto& [address, size] : now) EXPECT_EQ(before.count(address), 1u) << static_cast<void*>(address);
}

TEST(LaunchedRun, EchoesEveryItemThroughTheDevice) {
  Launched l;
  ASSERT_TRUE(l.model && l.model->isLaunched());
  const auto inUse = l.model->getMemoryPool().buffersInUse();
  l.driver->clearCalls();
  tessark::Tensor input;
  std::vector<tessark::Tensor> outputs;
  ASSERT_EQ(l.run(5, input, outputs), StatusCode::OK);
  ASSERT_EQ(outputs.size(), 1u);
  const auto* x = static_cast<const float*>(input.data());
  const auto* y = static_cast<const float*>(outputs[0].data());
  for (int64_t i = 0; i < input.numel(); ++i) ASSERT_EQ(y[i], samples::echoExpected(x[i])) << i;
  EXPECT_EQ(l.model->getMemoryPool().buffersInUse(), inUse);

  // One device run per item, each on one of the model's cores.
  std::vector<FakeDriver::Call> posts = l.driver->calls(Op::Post);
  for (const FakeDriver::Call& c : l.driver->calls(Op::PostCQ)) posts.push_back(c);
  EXPECT_EQ(posts.size(), 5u);
  for (const FakeDriver::Call& c : posts) {
    ASSERT_EQ(c.cores.size(), 1u);
    EXPECT_TRUE(l.model->isTarget(c.cores[0]));
  }
}

TEST(LaunchedRun, ATaskFailingOnTheDeviceGivesNotAliveAndFreesTheBuffers) {
  LogCapture quiet;  // outlives the accelerator, whose threads may still log
  Launched l;
  ASSERT_TRUE(l.model && l.model->isLaunched());
  const auto inUse = l.model->getMemoryPool().buffersInUse();
  NPUTaskQueue* queue = l.acc->findTaskQueue(l.model.get());
  ASSERT_NE(queue, nullptr);
  // The device waits hold until every task of the call is queued (a push refused by the
  // close that the failure makes would report Model_NotLaunched); the third then never sees
  // its core finish.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int waits = 0;
  l.driver->setWaitHook([&](CoreId, uint64_t, uint64_t) {
    std::unique_lock<std::mutex> lock(m);
    const int n = waits++;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    return n != 2;
  });
  tessark::Tensor input;
  std::vector<tessark::Tensor> outputs;
  auto caller = std::async(std::launch::async, [&] { return l.run(6, input, outputs); });
  // Both cores wait, the dispatcher holds the third task for a core and the other three are queued.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m);
      if (waits == 2 && queue->size() == 3) break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the call's tasks were not queued";
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  {
    std::lock_guard<std::mutex> lock(m);
    open = true;
  }
  cv.notify_all();
  EXPECT_EQ(testing::bounded("the result of `caller`", [&] { return caller.get(); }), StatusCode::Model_NotAlive);
  EXPECT_EQ(l.model->getMemoryPool().buffersInUse(), inUse);
}

TEST(LaunchedRun, ADisposeWhileACallerWaitsGivesNotLaunched) {
  LogCapture quiet;  // outlives the accelerator, whose threads may still log
  Launched l;
  ASSERT_TRUE(l.model && l.model->isLaunched());
  const auto inUse = l.model->getMemoryPool().buffersInUse();

  // Every device wait holds until the gate opens.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  l.driver->setWaitHook([&](CoreId, uint64_t, uint64_t) {
    std::unique_lock<std::mutex> lock(m);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    return true;
  });

  tessark::Tensor input;
  std::vector<tessark::Tensor> outputs;
  auto caller = std::async(std::launch::async, [&] { return l.run(8, input, outputs); });
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered > 0; }));
  }
  // The queue stays until dispose has joined the workers, which the gate holds back.
  NPUTaskQueue* queue = l.acc->findTaskQueue(l.model.get());
  ASSERT_NE(queue, nullptr);
  auto disposer = std::async(std::launch::async, [&] { return l.model->dispose(); });
  // Dispose has begun: the model no longer counts as launched, and its queue was closed.
  for (int i = 0; i < 10000 && queue->isOpen(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(l.model->isLaunched());
  EXPECT_FALSE(queue->isOpen());
  {
    std::lock_guard<std::mutex> lock(m);
    open = true;
  }
  cv.notify_all();

  ASSERT_EQ(caller.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(testing::bounded("the result of `caller`", [&] { return caller.get(); }), StatusCode::Model_NotLaunched);
  ASSERT_EQ(disposer.wait_for(20s), std::future_status::ready);
  testing::bounded("the result of `disposer`", [&] { return disposer.get(); });
  expectNoneLentSince(inUse, l.model->getMemoryPool().buffersInUse());

  // A later run is refused at once.
  std::vector<int8_t> bytes(16);
  const std::vector<std::vector<Buffer>> buffers{{{bytes.data(), bytes.size()}}};
  EXPECT_EQ(l.model->runNPUBuffers(buffers, buffers, 0, SeqLenInfo{}), StatusCode::Model_NotLaunched);
}

}  // namespace
}  // namespace norvalis
