#pragma once

// A watchdog over the recording driver, a fake model built from containers made in code, a
// virtual clock and a scripted environment.

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_driver.h"
#include "support/fake_model.h"
#include "support/kvf_builder.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/accelerator/npu_watchdog.h"
#include "vekton/device/syscalls.h"

namespace norvalis::testing {

// Virtual steady clock: sleeps advance it and are recorded.
class FakeClock : public DeviceClock {
 public:
  int64_t nowNs() override { return mNow.load(); }
  void sleepNs(int64_t ns) override {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mSleeps.push_back(ns);
    }
    if (ns > 0) mNow += ns;
  }
  int64_t timerSlackNs() override { return mSlack.load(); }
  void setTimerSlack(int64_t ns) { mSlack = ns; }
  void advance(int64_t ns) { mNow += ns; }
  std::vector<int64_t> sleeps() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSleeps;
  }

 private:
  std::atomic<int64_t> mNow{1'000'000'000'000};
  std::atomic<int64_t> mSlack{0};
  mutable std::mutex mMutex;
  std::vector<int64_t> mSleeps;
};

// An environment of its own; other system calls go to libc.
class FakeEnv : public SysCalls {
 public:
  void set(const std::string& name, const std::string& value) { mVars[name] = value; }
  const char* getenv(const char* name) override {
    auto it = mVars.find(name);
    return it == mVars.end() ? nullptr : it->second.c_str();
  }

 private:
  std::map<std::string, std::string> mVars;
};

inline kvf::SectionDesignation at(CoreId core, uint64_t address) {
  return designation(core, address, CoreMode::Single, /*absolute=*/true);
}

template <typename Rec>
Rec typed(Rec r, kvf::IoType type) {
  r.io_type = type;
  return r;
}

inline Buffer bufferOf(std::vector<int8_t>& bytes) { return Buffer{bytes.data(), bytes.size()}; }

inline std::vector<uint8_t> bytesOf(const std::vector<int8_t>& v) { return {v.begin(), v.end()}; }

// Recording driver, accelerator (no reset thread, so reset requests stay queued), model.
struct WatchdogRig {
  WatchdogRig() : builder(dir.path()) {
    auto d = std::make_unique<FakeDriver>();
    driver = d.get();
    acc = std::make_unique<AcceleratorImpl>(std::move(d));
  }
  // The accelerator as created for a chip of this product name (interleaving unless "Kelta2").
  explicit WatchdogRig(const std::string& product) : builder(dir.path()) {
    auto d = std::make_unique<FakeDriver>();
    driver = d.get();
    acc = AcceleratorImpl::createWithDriver(std::move(d), product);
  }

  // Loads the bundles added to `builder` into the model; targets default to kC0Core0.
  void load(std::vector<CoreId> targets = {kC0Core0}) {
    kvf::Model container{std::string()};
    builder.build(container);
    model = std::make_unique<FakeModel>(dir.file("m.kvf"), std::move(container));
    model->targets() = std::move(targets);
    model->config() = config;
    ASSERT_EQ(model->buildNPUOpDescs(), StatusCode::OK);
  }

  std::unique_ptr<NPUWatchdog> watchdog(std::vector<CoreId> cores = {kC0Core0}, int32_t index = 0) {
    return std::make_unique<NPUWatchdog>(model.get(), acc.get(), cores, index, clock, env);
  }

  KvfTempDir dir;
  KvfBuilder builder;
  ModelConfig config;
  FakeDriver* driver = nullptr;
  std::unique_ptr<AcceleratorImpl> acc;
  std::unique_ptr<FakeModel> model;
  FakeClock clock;
  FakeEnv env;
};

}  // namespace norvalis::testing
