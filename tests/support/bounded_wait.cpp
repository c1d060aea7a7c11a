#include "support/bounded_wait.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace norvalis::testing {

namespace {

std::string currentTestName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info == nullptr ? std::string("(no test)") : std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace

WaitBound::WaitBound(std::string what, std::chrono::milliseconds bound) {
  // Read on the test's own thread: gtest's current test is not the watchdog's to read.
  mWatchdog = std::thread([this, bound, message = currentTestName() + ": no end within " +
                                                  std::to_string(bound.count()) + " ms of the wait for " +
                                                  std::move(what)] {
    std::unique_lock<std::mutex> lock(mMutex);
    if (mCv.wait_for(lock, bound, [this] { return mDone; })) return;
    std::fprintf(stderr, "\n%s; the test process ends here.\n", message.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  });
}

WaitBound::~WaitBound() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mDone = true;
  }
  mCv.notify_one();
  mWatchdog.join();
}

}  // namespace norvalis::testing
