#pragma once

// The echo sample as a created (not launched) model whose pool is bound to an accelerator
// over the fake driver, and a task runner that serves the model's NPU tasks from a queue
// of the test's own, so that each task can be echoed, failed, dropped or held.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../../examples/sample_models.h"
#include "support/fake_driver.h"
#include "support/kvf_builder.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/accelerator/npu_task.h"
#include "vekton/model/model_impl.h"
#include "support/bounded_wait.h"

namespace norvalis::testing {

// The created echo model, its pool bound to an accelerator over the fake driver.
struct EchoModel {
  explicit EchoModel(bool asyncPipeline = true) {
    std::string error;
    EXPECT_TRUE(samples::writeSampleModels(dir.path(), error)) << error;
    ModelConfig config;
    config.setAsyncPipelineEnabled(asyncPipeline);
    StatusCode status = StatusCode::InternalError;
    model = ModelImpl::create(dir.file("echo.kvf"), config, status);
    EXPECT_EQ(status, StatusCode::OK);
    if (!model) throw std::runtime_error("model not created");
    auto d = std::make_unique<FakeDriver>();
    driver = d.get();
    acc = std::make_unique<AcceleratorImpl>(std::move(d));
    pool().setAllocator(acc.get());
  }
  ~EchoModel() {
    pool().setAllocator(nullptr);
    model.reset();
  }
  MemoryPool& pool() { return model->getMemoryPool(); }
  const std::vector<NPUOpDesc>& ops() const { return model->getNPUOpDescs(); }

  KvfTempDir dir;
  std::unique_ptr<ModelImpl> model;
  FakeDriver* driver = nullptr;
  std::unique_ptr<AcceleratorImpl> acc;
};

// Serves the tasks of a queue on its own thread. Each task is echoed (every input buffer
// copied into the output buffer of the same position, then true) unless the script says
// otherwise. While held, tasks wait for a release before they are served.
class TaskRunner {
 public:
  enum class Action { Echo, Fail, Drop };
  struct Seen {
    int32_t op = 0;
    int32_t steps = 0;
    uint8_t format = 0;
    CoreMode mode = CoreMode::Error;
    std::vector<CoreId> cores;
    size_t inputs = 0;
    size_t outputs = 0;
  };

  TaskRunner() : mThread([this] { run(); }) {}
  ~TaskRunner() {
    releaseAll();
    queue.close();
    testing::joinWithin(mThread, "the thread `mThread`");
  }

  void script(std::function<Action(size_t index)> s) {
    std::lock_guard<std::mutex> lock(mMutex);
    mScript = std::move(s);
  }
  void hold() {
    std::lock_guard<std::mutex> lock(mMutex);
    mHeld = true;
  }
  void release(int n = 1) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mReleases += n;
    }
    mCv.notify_all();
  }
  void releaseAll() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mHeld = false;
    }
    mCv.notify_all();
  }
  // Tasks taken from the queue so far (a held task counts).
  size_t taken() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSeen.size();
  }
  bool waitTaken(size_t n) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mCv.wait_for(lock, std::chrono::seconds(10), [&] { return mSeen.size() >= n; });
  }
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSeen;
  }

  NPUTaskQueue queue;

 private:
  void run() {
    for (;;) {
      NPUTask task;
      if (queue.pop(task) != 0) return;
      Action action = Action::Echo;
      {
        std::unique_lock<std::mutex> lock(mMutex);
        mSeen.push_back({task.npu_op_idx, task.num_steps, task.seq_len_info.isCHW, task.core_mode,
                         task.target_cores, task.inputs.size(), task.outputs.size()});
        mCv.notify_all();
        mCv.wait(lock, [&] { return !mHeld || mReleases > 0; });
        if (mHeld) --mReleases;
        if (mScript) action = mScript(mSeen.size() - 1);
      }
      switch (action) {
        case Action::Echo:
          for (size_t i = 0; i < task.inputs.size() && i < task.outputs.size(); ++i) {
            const Buffer& in = task.inputs[i][0];
            const Buffer& out = task.outputs[i][0];
            std::memcpy(out.data, in.data, std::min(in.size, out.size));
          }
          task.result.set_value(true);
          break;
        case Action::Fail:
          task.result.set_value(false);
          break;
        case Action::Drop:
          break;  // the promise is abandoned with the task
      }
    }
  }

  mutable std::mutex mMutex;
  std::condition_variable mCv;
  std::function<Action(size_t)> mScript;
  std::vector<Seen> mSeen;
  bool mHeld = false;
  int mReleases = 0;
  std::thread mThread;
};

// Polls `done` for up to 10 s.
inline bool eventuallyTrue(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// One owning float array of the echo's input shape, element i holding `base` + i / 64.
inline NDArray<float> echoInput(std::vector<int64_t> shape, float base) {
  StatusCode status = StatusCode::OK;
  NDArray<float> a(shape, status);
  for (int64_t i = 0; i < a.size(); ++i) a.data()[i] = base + static_cast<float>(i % 97) / 64.0f;
  return a;
}

}  // namespace norvalis::testing
