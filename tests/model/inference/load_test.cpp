// Inference under load: eight threads on one two-core, double-buffered model, and a soak of
// create, launch, infer and dispose cycles on the simulated device that must leave memory,
// file descriptors, threads and temporary directories where they were.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "model/inference/rig.h"
#include "support/sanitized.h"
#include "support/bounded_wait.h"

namespace norvalis {
namespace {

using testing::DeviceKind;
using testing::echoOf;
using testing::EchoBundle;
using testing::KvfTempDir;
using testing::ramp;
using testing::Rig;

constexpr size_t kLoadItem = samples::kHeight * samples::kWidth * samples::kChannel;

using testing::kSanitized;

ModelConfig twoCores() {
  ModelConfig config;
  config.setSingleCoreMode(std::vector<CoreId>{testing::kC0Core0, testing::kC0Core1});
  return config;
}

// Each thread sends its own data in batches of one to three items and checks it gets that
// data back: tasks of different calls interleave on two cores and two data slots each.
TEST(Load, EightThreadsOnTwoCoresAndTwoSlots) {
  KvfTempDir dir;
  EchoBundle e;
  e.doubleBuffered = true;
  ASSERT_TRUE(testing::writeEchoContainer(dir.file("db.kvf"), {e}));
  Rig rig(DeviceKind::Fake);
  rig.fake->setRecordPayloads(false);
  StatusCode status = StatusCode::OK;
  std::unique_ptr<Model> model = rig.launch(dir.file("db.kvf"), twoCores(), status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_TRUE(model->getImpl()->isDoubleBuffered());
  const auto& slots = model->getImpl()->getSlotOffsets();
  ASSERT_EQ(slots.at(0).size(), 2u);
  ASSERT_NE(slots[0][0], slots[0][1]);
  EXPECT_EQ(model->getTargetCores(), (std::vector<CoreId>{testing::kC0Core0, testing::kC0Core1}));

  constexpr int kThreads = 8;
  const int rounds = kSanitized ? 10 : 40;
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) {
        const int items = 1 + (t + r) % 3;
        std::vector<float> in = ramp(static_cast<size_t>(items) * kLoadItem, t * 1000 + r);
        std::vector<NDArray<float>> out;
        const StatusCode s = model->infer({NDArray<float>(in.data(), {static_cast<int64_t>(items), 4, 8, 64})}, out);
        if (s != StatusCode::OK) {
          ++failed;
          continue;
        }
        for (size_t i = 0; i < in.size(); ++i) {
          if (out[0].data()[i] != echoOf(in[i])) {
            ++wrong;
            break;
          }
        }
      }
    });
  }
  for (auto& th : threads) testing::joinWithin(th, "the thread `th`");
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

size_t entries(const char* path) {
  size_t n = 0;
  if (DIR* d = opendir(path)) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

struct Footprint {
  long residentKiB = 0;
  size_t fds = 0;
  size_t threads = 0;
};

Footprint footprint() {
  Footprint f;
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  f.residentKiB = resident * (sysconf(_SC_PAGESIZE) / 1024);
  f.fds = entries("/proc/self/fd");
  f.threads = entries("/proc/self/task");
  return f;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

TEST(Load, SoakOfWholeLifecyclesStaysFlat) {
  KvfTempDir dir;
  std::string error;
  ASSERT_TRUE(samples::writeSampleModels(dir.path(), error)) << error;
  Rig rig(DeviceKind::Simulated);
  const int cycles = kSanitized ? 150 : 1000;
  const int warmUp = 50;
  std::vector<float> in = ramp(kLoadItem, 1);
  std::vector<NDArray<float>> out;
  Footprint before;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    if (cycle == warmUp) before = footprint();
    StatusCode status = StatusCode::OK;
    std::unique_ptr<Model> model = rig.launch(dir.file("echo.kvf"), twoCores(), status);
    ASSERT_EQ(status, StatusCode::OK) << cycle;
    const std::string workDir = model->getImpl()->getKvfModel().getWorkingDirectory();
    ASSERT_TRUE(exists(workDir));
    ASSERT_EQ(model->infer({NDArray<float>(in.data(), {4, 8, 64})}, out), StatusCode::OK) << cycle;
    ASSERT_EQ(out[0].data()[7], echoOf(in[7]));
    ASSERT_EQ(model->getImpl()->dispose(), StatusCode::OK) << cycle;
    model.reset();
    ASSERT_FALSE(exists(workDir)) << cycle;
  }
  Footprint after = footprint();
  EXPECT_EQ(after.fds, before.fds);
  // A thread joined a moment ago may still be listed while it exits (in either count): the
  // count must come down to the earlier one; a thread kept per cycle would hold it far above.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (after.threads > before.threads && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    after.threads = entries("/proc/self/task");
  }
  EXPECT_LE(after.threads, before.threads);
  // AddressSanitizer keeps freed memory in quarantine; LeakSanitizer checks for leaks there.
  if (!kSanitized) {
    EXPECT_LT(after.residentKiB - before.residentKiB, 4096) << before.residentKiB << " KiB -> " << after.residentKiB;
  }
}

}  // namespace
}  // namespace norvalis
