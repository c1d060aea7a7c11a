#pragma once

// One model launched on an accelerator over the recording fake driver, with the core waits
// gated. The gate is opened before the accelerator is destroyed, so no worker stays blocked.

#include <future>
#include <memory>
#include <utility>
#include <vector>

#include "npu_model.h"
#include "gate.h"
#include "support/fake_driver.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/accelerator/npu_task_scheduler.h"

namespace norvalis::testing {

struct Launched {
  // With `resetThread` the accelerator is made as the device's creation makes it, so that
  // reset requests are served.
  Launched(CoreMode mode, std::vector<CoreId> targets, int slots, uint64_t ioBytes = 0, bool resetThread = false)
      : model(mode, std::move(targets), slots, ioBytes) {
    auto d = std::make_unique<FakeDriver>();
    driver = d.get();
    gate.attach(*driver);
    acc = resetThread ? AcceleratorImpl::createWithDriver(std::move(d), "Kelta2")
                      : std::make_unique<AcceleratorImpl>(std::move(d));
    queue = acc->setModel(&model, status);
  }
  ~Launched() {
    gate.open();
    acc.reset();
  }

  NPUTaskScheduler& scheduler() const { return *acc->findScheduler(const_cast<NPUModel*>(&model)); }
  // Pushes a task of the model; the future of its result.
  std::future<bool> push(NPUTask task) {
    std::future<bool> f = task.result.get_future();
    pushed = queue->push(std::move(task));
    return f;
  }
  std::future<bool> push() { return push(model.task()); }
  // Usage counts in target-core order.
  std::vector<int32_t> usage() const {
    const std::map<CoreId, int32_t> map = scheduler().getCoreUsage();
    std::vector<int32_t> out;
    for (const CoreId& c : model.getTargetCoreIds()) out.push_back(map.at(c));
    return out;
  }

  CoreGate gate;
  NPUModel model;
  FakeDriver* driver = nullptr;
  std::unique_ptr<AcceleratorImpl> acc;
  StatusCode status = StatusCode::InternalError;
  NPUTaskQueue* queue = nullptr;
  bool pushed = false;
};

}  // namespace norvalis::testing
