// Buffers an application holds when its accelerator is destroyed: they stay its memory, to
// write, reposition into and out of, until it gives them back, and are freed then. Run in
// the sanitizer builds, a use of freed memory or a block left behind is reported.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "../../../examples/sample_models.h"
#include "support/bounded_wait.h"
#include "support/kvf_builder.h"
#include "support/log_capture.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/accelerator/memory_pool.h"
#include "vekton/device/sleep_device.h"
#include "vekton/model.h"
#include "vekton/model/model_impl.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;
using namespace std::chrono_literals;

constexpr size_t kHeldItem = samples::kHeight * samples::kWidth * samples::kChannel;

std::vector<float> heldPattern(int seed) {
  std::vector<float> v(kHeldItem);
  for (size_t i = 0; i < kHeldItem; ++i) v[i] = static_cast<float>(static_cast<int>((i * 13 + seed * 5) % 241) - 120) / 40.0f;
  return v;
}

// The echo sample launched on an accelerator over a simulated device; the ledger of the
// accelerator's host blocks is kept to count what is still out after it is gone.
struct LaunchedEcho {
  LaunchedEcho() {
    std::string error;
    EXPECT_TRUE(samples::writeSampleModels(dir.path(), error)) << error;
    ModelConfig config;
    EXPECT_TRUE(config.setSingleCoreMode({samples::sampleCores()[0]}));
    StatusCode status = StatusCode::InternalError;
    model = Model::create(dir.file("echo.kvf"), config, status);
    EXPECT_EQ(status, StatusCode::OK);
    if (!model) throw std::runtime_error("model not created");
    // Buffers held across the accelerator's end are not waited for.
    pool().setRebindWait(0ms);
    acc = AcceleratorImpl::createWithDriver(std::make_unique<SleepDevice>(0), "Kelta2");
    ledger = acc->hostBlockLedger();
    EXPECT_EQ(model->getImpl()->launch(acc.get()), StatusCode::OK);
  }
  MemoryPool& pool() { return model->getImpl()->getMemoryPool(); }

  KvfTempDir dir;
  std::unique_ptr<Model> model;
  std::unique_ptr<AcceleratorImpl> acc;
  std::shared_ptr<HostBlockLedger> ledger;
};

enum class After { Write, RepositionInputs, RepositionOutputs, ReleaseOnly };

// Each use of held buffers after the accelerator's end works on live memory, and the release
// that follows logs the pool's line per buffer, frees both and leaves no block out.
TEST(HeldBuffers, StayValidPastTheAcceleratorUntilReleased) {
  for (After after : {After::Write, After::RepositionInputs, After::RepositionOutputs, After::ReleaseOnly}) {
    SCOPED_TRACE(static_cast<int>(after));
    LaunchedEcho l;
    std::vector<Buffer> in = l.model->acquireInputBuffer();
    std::vector<Buffer> out = l.model->acquireOutputBuffer();
    ASSERT_EQ(in.size(), 1u);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(in[0].size, kHeldItem);
    // The output buffer holds bytes of its own; what they read as is taken before the end.
    for (size_t i = 0; i < out[0].size; ++i) out[0].data[i] = static_cast<int8_t>(i * 7 % 255 - 127);
    std::vector<std::vector<float>> before;
    ASSERT_EQ(l.model->repositionOutputs(out, before, {}), StatusCode::OK);

    l.acc.reset();
    EXPECT_FALSE(l.model->getImpl()->isLaunched());
    EXPECT_EQ(l.ledger->outstanding(), 2u);

    switch (after) {
      case After::Write: {
        std::memset(in[0].data, 0x5A, in[0].size);
        std::memset(out[0].data, -3, out[0].size);
        EXPECT_EQ(std::vector<int8_t>(in[0].data, in[0].data + in[0].size), std::vector<int8_t>(kHeldItem, 0x5A));
        EXPECT_EQ(std::vector<int8_t>(out[0].data, out[0].data + out[0].size), std::vector<int8_t>(kHeldItem, -3));
        break;
      }
      case After::RepositionInputs: {
        std::vector<float> data = heldPattern(3);
        EXPECT_EQ(l.model->repositionInputs({data.data()}, in, {}), StatusCode::OK);
        // The same conversion into memory of the caller's own.
        std::vector<int8_t> own(in[0].size, 0);
        std::vector<Buffer> ownBuf{Buffer{own.data(), in[0].size}};
        EXPECT_EQ(l.model->repositionInputs({data.data()}, ownBuf, {}), StatusCode::OK);
        EXPECT_EQ(std::vector<int8_t>(in[0].data, in[0].data + in[0].size), own);
        break;
      }
      case After::RepositionOutputs: {
        std::vector<std::vector<float>> now;
        EXPECT_EQ(l.model->repositionOutputs(out, now, {}), StatusCode::OK);
        EXPECT_EQ(now, before);
        break;
      }
      case After::ReleaseOnly:
        break;
    }

    // A later acquisition is refused, and the buffers the application holds are not lent
    // buffers of a run.
    EXPECT_TRUE(l.model->acquireInputBuffer().empty());
    EXPECT_EQ(l.model->inferBuffer(in, out, {}, 0), StatusCode::Model_NotLaunched);
    StatusCode released = StatusCode::InternalError;
    EXPECT_EQ(errorsOf([&] { released = l.model->releaseBuffer(in); }), std::vector<std::string>{"`buf` not found"});
    EXPECT_EQ(released, StatusCode::OK);
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(l.ledger->outstanding(), 1u);
    EXPECT_EQ(errorsOf([&] { released = l.model->releaseBuffer(out); }), std::vector<std::string>{"`buf` not found"});
    EXPECT_EQ(released, StatusCode::OK);
    EXPECT_EQ(l.ledger->outstanding(), 0u);
    EXPECT_EQ(l.pool().strandedCount(), 0u);
  }
}

// A buffer held when its model is destroyed can be given back to nobody: it stays its
// holder's memory, past the accelerator too, and is never freed (nor reported as a leak).
TEST(HeldBuffers, OutliveTheirModel) {
  LaunchedEcho l;
  std::vector<Buffer> in = l.model->acquireInputBuffer();
  ASSERT_EQ(in.size(), 1u);
  l.model.reset();
  std::memset(in[0].data, 0x5A, in[0].size);
  EXPECT_EQ(l.ledger->outstanding(), 0u);
  l.acc.reset();
  std::memset(in[0].data, 0x5B, in[0].size);
  EXPECT_EQ(in[0].data[in[0].size - 1], 0x5B);
}

// Callers that acquire, fill and release buffers while the accelerator is destroyed among
// their calls; half of them hold theirs across the end and go on filling them before they
// give them back. Every call ends with a status, and nothing stays out.
TEST(HeldBuffers, CallersFillingBuffersWhileTheAcceleratorGoes) {
  constexpr int kThreads = 8;
  LaunchedEcho l;
  LogCapture quiet;  // refusals and "`buf` not found" lines
  std::atomic<bool> dropped{false};
  std::atomic<int> rounds{0}, holding{0}, bad{0};
  auto fill = [&](const Model& model, std::vector<Buffer>& in, const std::vector<Buffer>& out, int seed) {
    std::memset(in[0].data, seed, in[0].size);
    std::vector<float> data = heldPattern(seed);
    if (model.repositionInputs({data.data()}, in, {}) != StatusCode::OK) bad.fetch_add(1);
    std::vector<std::vector<float>> got;
    if (model.repositionOutputs(out, got, {}) != StatusCode::OK) bad.fetch_add(1);
  };
  auto release = [&](const Model& model, std::vector<Buffer>& buffers) {
    if (model.releaseBuffer(buffers) != StatusCode::OK || !buffers.empty()) bad.fetch_add(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Model& model = *l.model;
      bool held = false;
      for (int i = 0;; ++i) {
        const bool after = dropped.load();
        std::vector<Buffer> in = model.acquireInputBuffer();
        std::vector<Buffer> out = model.acquireOutputBuffer();
        if (in.empty() || out.empty()) {
          release(model, in);
          release(model, out);
          if (after) return;  // refused once the accelerator is gone
          std::this_thread::yield();
          continue;
        }
        fill(model, in, out, t * 1000 + i);
        if (t % 2 == 1 && !held) {
          // Held until the accelerator is gone, then filled again.
          held = true;
          holding.fetch_add(1);
          bounded("the accelerator's end", [&] {
            while (!dropped.load()) fill(model, in, out, i);
          });
          fill(model, in, out, -i);
        }
        release(model, in);
        release(model, out);
        rounds.fetch_add(1);
      }
    });
  }
  bounded("every holder holding and a few rounds done", [&] {
    while (holding.load() < kThreads / 2 || rounds.load() < 2 * kThreads) std::this_thread::yield();
  });
  l.acc.reset();
  dropped = true;
  for (auto& th : threads) joinWithin(th, "a caller");
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(l.model->acquireInputBuffer().empty());
  EXPECT_EQ(l.ledger->outstanding(), 0u);
  EXPECT_EQ(l.pool().strandedCount(), 0u);
  EXPECT_TRUE(l.pool().buffersInUse().empty());
}

}  // namespace
}  // namespace norvalis
