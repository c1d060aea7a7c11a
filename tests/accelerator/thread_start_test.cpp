// An accelerator whose reset thread cannot be started: creation gives null and BadAlloc with
// an error line, the device is closed again, and the next creation works.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_driver.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "vekton/accelerator.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/core/thread_start.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;

const std::string kResetThreadRefused =
    "Could not start the accelerator's reset thread: thread start refused (test seam): Resource temporarily "
    "unavailable";



TEST(AcceleratorThreadStart, ARefusedResetThreadGivesNullBadAllocAndClosesTheDevice) {
  // The reset thread is the creation's only thread.
  const long before = threadStartsSoFar();
  {
    bool closed = false;
    StatusCode sc = StatusCode::InternalError;
    auto acc = AcceleratorImpl::createWithDriver(std::make_unique<DestructionFlagDriver>(&closed), "Kelta2", sc);
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(sc, StatusCode::OK);
    EXPECT_TRUE(acc->hasResetThread());
    EXPECT_EQ(threadStartsSoFar() - before, 1);
  }

  for (bool sticky : {false, true}) {
    SCOPED_TRACE(sticky);
    bool closed = false;
    StatusCode sc = StatusCode::OK;
    std::unique_ptr<AcceleratorImpl> acc;
    {
      ThreadStartFailure fail(1, sticky);
      LogCapture log;
      acc = AcceleratorImpl::createWithDriver(std::make_unique<DestructionFlagDriver>(&closed), "Kelta2", sc);
      EXPECT_EQ(fail.refused(), 1);
      EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>{kResetThreadRefused});
    }
    EXPECT_EQ(acc, nullptr);
    EXPECT_EQ(sc, StatusCode::BadAlloc);
    EXPECT_TRUE(closed);

    // Without a refusal the same call gives a working accelerator.
    bool reopenedClosed = false;
    acc = AcceleratorImpl::createWithDriver(std::make_unique<DestructionFlagDriver>(&reopenedClosed), "Kelta2", sc);
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(sc, StatusCode::OK);
    EXPECT_TRUE(acc->hasResetThread());
    acc->requestReset(0x10001);
    acc.reset();
    EXPECT_TRUE(reopenedClosed);
  }

  // The overload without a status gives null alone.
  bool closed = false;
  ThreadStartFailure fail(1);
  EXPECT_EQ(AcceleratorImpl::createWithDriver(std::make_unique<DestructionFlagDriver>(&closed), "Kelta2"), nullptr);
  EXPECT_TRUE(closed);
}

// The public path over the simulated device: null, BadAlloc and the accelerator's own line.
TEST(AcceleratorThreadStart, PublicCreateReportsBadAllocAndLaterCreatesWork) {
  ScopedEnv sim("VEKTON_SIMULATED_DEVICE", "1");
  ScopedEnv latency("VEKTON_SIMULATED_LATENCY_US", "1");
  StatusCode sc = StatusCode::OK;
  {
    ThreadStartFailure fail(1);
    LogCapture log;
    EXPECT_EQ(Accelerator::create(sc), nullptr);
    EXPECT_EQ(sc, StatusCode::BadAlloc);
    EXPECT_EQ(log.texts(spdlog::level::err),
              (std::vector<std::string>{kResetThreadRefused, "Accelerator not created."}));
  }
  std::unique_ptr<Accelerator> acc = Accelerator::create(sc);
  ASSERT_NE(acc, nullptr);
  EXPECT_EQ(sc, StatusCode::OK);
  EXPECT_TRUE(acc->getImpl()->hasResetThread());
}

}  // namespace
}  // namespace norvalis
