#pragma once

// What a container call reports: its result, the standard error stream and the
// error-level log lines, captured separately.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace norvalis::testing {

struct KvfOutcome {
  bool ok = false;
  std::string stderrText;
  std::vector<std::string> errors;
};

template <typename F>
KvfOutcome kvfOutcome(F&& f) {
  LogCapture cap;
  ::testing::internal::CaptureStderr();
  KvfOutcome o;
  o.ok = f();
  o.stderrText = ::testing::internal::GetCapturedStderr();
  o.errors = cap.texts(spdlog::level::err);
  return o;
}

}  // namespace norvalis::testing
