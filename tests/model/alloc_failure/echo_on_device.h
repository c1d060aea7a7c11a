#pragma once

// The echo sample's setting shared by this suite's tests: two of its cores, and an
// accelerator over the simulated device with its reset thread, as creation makes it.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "../../../examples/sample_models.h"
#include "vekton/accelerator.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/device/sleep_device.h"

namespace norvalis::testing {

inline std::vector<CoreId> twoCores() {
  std::vector<CoreId> ids(samples::sampleCores().begin(), samples::sampleCores().begin() + 2);
  std::sort(ids.begin(), ids.end());
  return ids;
}

inline std::unique_ptr<Accelerator> simulatedAccelerator() {
  StatusCode status = StatusCode::InternalError;
  std::unique_ptr<SleepDevice> device = SleepDevice::create(1, status);
  EXPECT_EQ(status, StatusCode::OK);
  return std::make_unique<Accelerator>(AcceleratorImpl::createWithDriver(std::move(device), "Kelta2"));
}

}  // namespace norvalis::testing
