#pragma once

// A model attached to a task queue that the test serves itself: every task is recorded and
// answered by a policy (echo its inputs into its outputs, fail, or drop it unanswered).
// Pool buffers come from an accelerator over the fake driver.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../../examples/sample_models.h"
#include "support/fake_driver.h"
#include "support/kvf_builder.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/model/model_impl.h"
#include "support/bounded_wait.h"

namespace norvalis::testing {

// What reached the queue of one task, without its promise.
struct SeenTask {
  std::vector<std::vector<Buffer>> inputs;
  std::vector<std::vector<Buffer>> outputs;
  int32_t npu_op_idx = -1;
  int32_t num_steps = 0;
  SeqLenInfo seq;
  CoreMode core_mode = CoreMode::Error;
  std::vector<CoreId> target_cores;
  bool is_supplementary = true;
  int32_t supplementary_idx = -1;
  std::vector<int32_t> rmem_args;
};

class TaskServer {
 public:
  enum class Reply { Echo, Fail, Drop };
  // Called on the server thread for task `index` (0-based, in queue order).
  using Policy = std::function<Reply(size_t index)>;

  TaskServer() : mThread([this] { serve(); }) {}
  ~TaskServer() { stop(); }
  TaskServer(const TaskServer&) = delete;
  TaskServer& operator=(const TaskServer&) = delete;

  NPUTaskQueue& queue() { return mQueue; }
  void setPolicy(Policy policy) {
    std::lock_guard<std::mutex> lock(mMutex);
    mPolicy = std::move(policy);
  }
  std::vector<SeenTask> seen() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSeen;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mSeen.clear();
  }
  // Tasks answered or dropped so far.
  int finished() const { return mFinished.load(); }
  void stop() {
    mQueue.close();
    if (mThread.joinable()) testing::joinWithin(mThread, "the thread `mThread`");
  }

 private:
  void serve() {
    NPUTask task;
    while (mQueue.pop(task) == 0) {
      Policy policy;
      size_t index = 0;
      {
        std::lock_guard<std::mutex> lock(mMutex);
        index = mSeen.size();
        mSeen.push_back({task.inputs, task.outputs, task.npu_op_idx, task.num_steps, task.seq_len_info,
                         task.core_mode, task.target_cores, task.is_supplementary, task.supplementary_idx,
                         task.rmem_args});
        policy = mPolicy;
      }
      const Reply reply = policy ? policy(index) : Reply::Echo;
      if (reply == Reply::Echo) {
        for (size_t j = 0; j < task.outputs.size() && j < task.inputs.size(); ++j) {
          for (size_t b = 0; b < task.outputs[j].size() && b < task.inputs[j].size(); ++b) {
            const Buffer& in = task.inputs[j][b];
            const Buffer& out = task.outputs[j][b];
            if (in.data != nullptr && out.data != nullptr) std::memcpy(out.data, in.data, std::min(in.size, out.size));
          }
        }
      }
      NPUTask done = std::move(task);
      task = NPUTask();
      ++mFinished;
      if (reply == Reply::Drop) continue;  // `done` goes with its promise unset
      done.result.set_value(reply == Reply::Echo);
    }
  }

  NPUTaskQueue mQueue;
  mutable std::mutex mMutex;
  std::vector<SeenTask> mSeen;
  Policy mPolicy;
  std::atomic<int> mFinished{0};
  std::thread mThread;
};

// A created model served by a TaskServer. `path` is the container, `config` its configuration.
class ServedModel {
 public:
  ServedModel(const std::string& path, const ModelConfig& config) {
    auto d = std::make_unique<FakeDriver>();
    driver = d.get();
    acc = std::make_unique<AcceleratorImpl>(std::move(d));
    StatusCode status = StatusCode::OK;
    model = ModelImpl::create(path, config, status);
    EXPECT_EQ(status, StatusCode::OK) << path;
    if (model) model->attachTaskQueueForTesting(&server.queue(), acc.get());
  }
  ~ServedModel() {
    if (model) model->attachTaskQueueForTesting(nullptr, nullptr);
    server.stop();
    model.reset();
  }

  FakeDriver* driver = nullptr;
  std::unique_ptr<AcceleratorImpl> acc;
  TaskServer server;
  std::unique_ptr<ModelImpl> model;
};

// echo.kvf and offload.kvf in a private directory.
class SampleFiles {
 public:
  SampleFiles() {
    std::string error;
    if (!samples::writeSampleModels(mDir.path(), error)) ADD_FAILURE() << error;
  }
  std::string echo() const { return mDir.file("echo.kvf"); }
  std::string offload() const { return mDir.file("offload.kvf"); }
  const KvfTempDir& dir() const { return mDir; }

 private:
  KvfTempDir mDir;
};

}  // namespace norvalis::testing
