// A program that exits while asynchronous jobs are in flight: the pipeline's threads go on
// reading the library's constants while the exit handlers run, so nothing they read may be
// destroyed by them. Each case runs in a fresh process of this program that ends with
// std::exit; under the sanitizers a read of freed memory makes it fail.

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../../examples/sample_models.h"
#include "support/kvf_builder.h"
#include "vekton/accelerator.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/device/sleep_device.h"
#include "vekton/model.h"

extern char** environ;

namespace norvalis {
namespace {

using namespace norvalis::testing;

// The directory the parent gives a child for its sample models.
constexpr char kDirVariable[] = "VEKTON_EXIT_TEST_DIR";
// A child that reached its std::exit ends with this code; a run that reached none (a filter
// that matched no test) ends with 0, and a sanitizer's report with its own code.
constexpr int kExited = 9;

// The echo sample launched on every sample core of a simulated device with its default
// latency, so that submitted jobs are still running when the program exits.
struct Launched {
  explicit Launched(const std::string& dir) {
    std::string error;
    if (!samples::writeSampleModels(dir, error)) std::_Exit(10);
    ModelConfig config;
    config.setAsyncPipelineEnabled(true);
    if (!config.setSingleCoreMode(samples::sampleCores())) std::_Exit(11);
    StatusCode status = StatusCode::InternalError;
    model = Model::create(dir + "/echo.kvf", config, status);
    if (status != StatusCode::OK) std::_Exit(12);
    accelerator = std::make_unique<Accelerator>(std::make_unique<AcceleratorImpl>(std::make_unique<SleepDevice>(0)));
    if (model->launch(*accelerator) != StatusCode::OK) std::_Exit(13);
  }

  // Submits `count` jobs and keeps their futures.
  void submit(int count) {
    const std::vector<int64_t> shape{samples::kHeight, samples::kWidth, samples::kChannel};
    for (int i = 0; i < count; ++i) {
      StatusCode status = StatusCode::OK;
      NDArray<float> input(shape, status);
      for (int64_t k = 0; k < input.size(); ++k) input.data()[k] = static_cast<float>((i + k) % 17) / 8.0f;
      futures.push_back(model->inferAsync({input}, status));
      if (status != StatusCode::OK) std::_Exit(14);
    }
  }

  std::unique_ptr<Accelerator> accelerator;
  std::unique_ptr<Model> model;
  std::vector<Future<float>> futures;
};

// The jobs of the child whose objects stay on its stack: the last exit handler lets them run
// to their end, so that every job in flight at the exit goes on after the library's exit
// handlers and meets whatever those destroyed.
std::vector<Future<float>>* gJobsInFlight = nullptr;

void finishJobsInFlight() {
  if (gJobsInFlight == nullptr) return;
  for (Future<float>& f : *gJobsInFlight) {
    if (!f.waitFor(60000)) std::_Exit(15);  // a job in flight never ended
  }
}

// Registered before any static object of the program is constructed, so that it runs after
// every exit handler that destroys one.
__attribute__((constructor(101))) void registerLastExitHandler() { std::atexit(finishJobsInFlight); }

// The children: the parent starts them with a directory.

// The program's objects left where they are: on the exiting thread's stack.
TEST(ExitWithJobsInFlightChild, DISABLED_ObjectsOnTheStack) {
  const char* dir = std::getenv(kDirVariable);
  if (dir == nullptr) GTEST_SKIP() << "started by ExitWithJobsInFlight";
  Launched launched(dir);
  launched.submit(20);
  gJobsInFlight = &launched.futures;
  std::exit(kExited);
}

// Model, accelerator and futures in statics: their destructors run among the exit handlers.
TEST(ExitWithJobsInFlightChild, DISABLED_ObjectsInStatics) {
  const char* dir = std::getenv(kDirVariable);
  if (dir == nullptr) GTEST_SKIP() << "started by ExitWithJobsInFlight";
  static Launched launched(dir);
  launched.submit(200);
  std::exit(kExited);
}

struct Outcome {
  int status = -1;     // as waitpid gives it
  std::string output;  // stdout and stderr
};

// Runs one child test in a new process of this program. Work in flight at the exit holds
// memory by design, so the child alone runs without the leak check (LSAN_OPTIONS is read
// after ASAN_OPTIONS, and its last setting wins); every other report of the sanitizers
// still ends it with their code.
Outcome runChild(const std::string& test, const std::string& dir) {
  std::vector<std::string> env;
  std::string lsan = "LSAN_OPTIONS=detect_leaks=0";
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("LSAN_OPTIONS=", 0) == 0) {
      lsan = entry + ":detect_leaks=0";
    } else if (entry.rfind(std::string(kDirVariable) + "=", 0) != 0) {
      env.push_back(entry);
    }
  }
  env.push_back(lsan);
  env.push_back(std::string(kDirVariable) + "=" + dir);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=ExitWithJobsInFlightChild." + test;
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};

  Outcome out;
  int fds[2];
  if (pipe(fds) != 0) return out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  char buf[4096];
  for (ssize_t n; rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0;) out.output.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (rc == 0 && waitpid(pid, &out.status, 0) != pid) out.status = -1;
  return out;
}

TEST(ExitWithJobsInFlight, ExitHandlersDestroyNothingThePipelineReads) {
  for (const char* test : {"DISABLED_ObjectsOnTheStack", "DISABLED_ObjectsInStatics"}) {
    SCOPED_TRACE(test);
    KvfTempDir dir;
    const Outcome out = runChild(test, dir.path());
    ASSERT_TRUE(WIFEXITED(out.status)) << "status " << out.status << "\n" << out.output;
    const int code = WEXITSTATUS(out.status);
    EXPECT_EQ(code, kExited) << out.output;
  }
}

}  // namespace
}  // namespace norvalis
