// Creating and launching a model while the caller's own memory runs out: the caller's Nth
// allocation fails (or its Nth opening of a file fails for lack of memory), for N = 0, 1, ...
// until the call goes through. Every refusal is BadAlloc, never the status of a broken file;
// a refused create leaves no working directory behind; and the threads that creating an
// accelerator or launching a model starts have prepared themselves when the call returns.

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "../../../examples/sample_models.h"
#include "echo_on_device.h"
#include "failing_new.h"
#include "support/bounded_wait.h"
#include "support/kvf_builder.h"
#include "support/log_capture.h"
#include "support/made_directories.h"
#include "vekton/accelerator.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/core/thread_start.h"
#include "vekton/device/sleep_device.h"
#include "vekton/model.h"

namespace norvalis::testing::create_launch {
namespace {

// fopen of the calling test's thread fails with ENOMEM from its `skip`+1-th call on, as the
// C library's does when it cannot allocate the stream, while an object lives.
struct FopenSeam {
  using Fopen = std::FILE* (*)(const char*, const char*);
  // The C library's, found on the first call (before any test arms the seam).
  static Fopen real() {
    static const Fopen found = reinterpret_cast<Fopen>(::dlsym(RTLD_NEXT, "fopen"));
    return found;
  }
  static inline std::atomic<bool> armed{false};
  static inline std::atomic<std::thread::id> caller{};
  static inline std::atomic<long> skip{0};
  static inline std::atomic<long> refused{0};
};

class FailingFopen {
 public:
  explicit FailingFopen(long skip) {
    FopenSeam::skip = skip;
    FopenSeam::refused = 0;
    FopenSeam::caller = std::this_thread::get_id();
    FopenSeam::armed = true;
  }
  ~FailingFopen() { FopenSeam::armed = false; }
  FailingFopen(const FailingFopen&) = delete;
  FailingFopen& operator=(const FailingFopen&) = delete;

  long refused() const { return FopenSeam::refused.load(); }
};

ModelConfig pipelined() {
  ModelConfig config;
  config.setAsyncPipelineEnabled(true);
  return config;
}

// The echo sample gives back its input quantised to the device's int8.
void expectEcho(Model& model) {
  StatusCode status = StatusCode::InternalError;
  NDArray<float> in({samples::kHeight, samples::kWidth, samples::kChannel}, status);
  // On the int8 grid of the device: the echo is exact.
  for (int64_t i = 0; i < in.size(); ++i) in.data()[i] = static_cast<float>(i % 61 - 30) * samples::kScale;
  std::vector<NDArray<float>> out = model.infer({in}, status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].size(), in.size());
  for (int64_t i = 0; i < in.size(); ++i) ASSERT_FLOAT_EQ(out[0].data()[i], in.data()[i]) << i;
}

// Model::create's status.
StatusCode createStatus(const std::string& path, const ModelConfig& config, std::unique_ptr<Model>& model) {
  StatusCode status = StatusCode::InternalError;
  model = Model::create(path, config, status);
  return status;
}

class CreateLaunch : public SampleModelsTest {};

// Both ways a variant gets its description: synthesised (echo, one bundle) and read from its
// document (offload); with one allocation failing, and with every one from the Nth on.
TEST_F(CreateLaunch, CreateRefusedForMemoryIsBadAllocAndRemovesItsDirectory) {
  for (const char* file : {"echo.kvf", "offload.kvf"}) {
    for (bool once : {false, true}) {
      const std::string path = sDir->file(file);
      const ModelConfig config;
      long refusals = 0;
      for (long skip = 0;; ++skip) {
        SCOPED_TRACE(::testing::Message() << file << ", allocations let through: " << skip
                                          << (once ? ", then one fails" : ", then none succeeds"));
        std::unique_ptr<Model> model;
        StatusCode status = StatusCode::InternalError;
        long failed = 0;
        std::vector<std::string> made;
        {
          LogCapture log;
          MadeDirectories directories;
          {
            FailingAllocations fail(skip, once, Failing::CallerThread);
            status = createStatus(path, config, model);
            failed = fail.failed();
          }
          if (status != StatusCode::OK) model.reset();
          made = directories.paths();
        }
        ASSERT_LE(made.size(), 1u);
        if (status != StatusCode::OK) {
          ++refusals;
          ASSERT_EQ(status, StatusCode::BadAlloc);
          ASSERT_EQ(model, nullptr);
          for (const std::string& d : made) ASSERT_FALSE(std::filesystem::exists(d)) << d;
          continue;
        }
        ASSERT_NE(model, nullptr);
        if (failed == 0) break;  // creation allocates no more than `skip` times
        ASSERT_TRUE(once) << "created although allocations failed";
        ASSERT_LT(skip, 20000) << "creation keeps allocating";
      }
      EXPECT_GT(refusals, 0);
    }
  }
}

// Opening a section file for lack of memory (the uploads of the accelerator, the sections the
// model reads into host buffers) refuses the launch with BadAlloc; the next launch runs.
TEST_F(CreateLaunch, SectionFileThatCannotBeOpenedForMemoryIsBadAlloc) {
  ASSERT_NE(FopenSeam::real(), nullptr);
  StatusCode status = StatusCode::InternalError;
  std::unique_ptr<Model> model = Model::create(sDir->file("echo.kvf"), status);
  ASSERT_EQ(status, StatusCode::OK);
  std::unique_ptr<Accelerator> acc = simulatedAccelerator();
  long refusals = 0;
  for (long skip = 0;; ++skip) {
    SCOPED_TRACE(::testing::Message() << "files opened: " << skip);
    LogCapture log;
    long refused = 0;
    {
      FailingFopen fail(skip);
      status = bounded("the launch", [&] { return model->launch(*acc); });
      refused = fail.refused();
    }
    if (refused == 0) {
      ASSERT_EQ(status, StatusCode::OK);
      break;
    }
    ++refusals;
    ASSERT_EQ(status, StatusCode::BadAlloc);
    const std::vector<std::string> errors = log.texts(spdlog::level::err);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front().rfind("Out of memory while opening ", 0), 0u) << errors.front();
    ASSERT_LT(skip, 100);
  }
  EXPECT_GT(refusals, 1);  // the accelerator's uploads and the model's own reads
  expectEcho(*model);
  EXPECT_EQ(model->dispose(), StatusCode::OK);
}

// A start returns once its thread has prepared itself, however slowly that goes.
TEST_F(CreateLaunch, ThreadsHavePreparedThemselvesWhenTheCallReturns) {
  struct Row {
    const char* what;
    std::function<void(std::unique_ptr<Accelerator>&, Model&)> call;
  };
  StatusCode status = StatusCode::InternalError;
  std::unique_ptr<Model> model = Model::create(sDir->file("echo.kvf"), pipelined(), status);
  ASSERT_EQ(status, StatusCode::OK);
  std::unique_ptr<Accelerator> acc;
  const std::vector<Row> rows = {
      {"creating the accelerator (its reset thread)",
       [](std::unique_ptr<Accelerator>& a, Model&) { a = simulatedAccelerator(); }},
      {"launching the model (scheduler and pipeline threads)",
       [](std::unique_ptr<Accelerator>& a, Model& m) { ASSERT_EQ(m.launch(*a), StatusCode::OK); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const long started = threadStartsSoFar();
    const long prepared = threadsPreparedSoFar();
    {
      SlowThreadPreparation slow(std::chrono::milliseconds(40));
      row.call(acc, *model);
    }
    EXPECT_GT(threadStartsSoFar(), started);
    EXPECT_EQ(threadsPreparedSoFar() - prepared, threadStartsSoFar() - started);
  }
  expectEcho(*model);
  EXPECT_EQ(model->dispose(), StatusCode::OK);
}

}  // namespace
}  // namespace norvalis::testing::create_launch

extern "C" std::FILE* fopen(const char* path, const char* mode) {
  using norvalis::testing::create_launch::FopenSeam;
  if (FopenSeam::armed.load() && std::this_thread::get_id() == FopenSeam::caller.load() &&
      FopenSeam::skip.fetch_sub(1) <= 0) {
    FopenSeam::refused.fetch_add(1);
    errno = ENOMEM;
    return nullptr;
  }
  return FopenSeam::real()(path, mode);
}
