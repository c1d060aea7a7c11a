#pragma once

// The echo sample's setting shared by this suite's tests: two of its cores, an accelerator
// over the simulated device with its reset thread, as creation makes it, and the sample
// models written for a suite.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../../../examples/sample_models.h"
#include "support/kvf_builder.h"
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

// A suite over the sample models, written once per suite into a directory of its own.
class SampleModelsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sDir = new KvfTempDir();
    std::string error;
    ASSERT_TRUE(samples::writeSampleModels(sDir->path(), error)) << error;
  }
  static void TearDownTestSuite() {
    delete sDir;
    sDir = nullptr;
  }
  static inline KvfTempDir* sDir = nullptr;
};

}  // namespace norvalis::testing
