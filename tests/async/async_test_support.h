/*
 * Helpers for the asynchronous-path tests. ShortTimeouts lowers the global job result timeout for
 * one scope and puts both timeout globals back when it is destroyed. filledTensor builds a tensor
 * holding one value everywhere, and msSince reports whole milliseconds elapsed on the steady
 * clock.
 */
#pragma once

#include <chrono>
#include <vector>

#include "tessark/tensor.h"
#include "vekton/async/async_infer_job_manager.h"

namespace norvalis::testing {

// Shortens the asynchronous path's waits for one test.
class ShortTimeouts {
 public:
  // exchange sets the new result timeout and keeps the old one in one step. The withdraw timeout
  // is only saved here, so the destructor also undoes any change a test makes to it.
  explicit ShortTimeouts(long resultMs = 60)
      : mResult(gJobResultTimeoutMs.exchange(resultMs)), mWithdraw(gJobWithdrawTimeoutMs.load()) {}
  ~ShortTimeouts() {
    gJobResultTimeoutMs = mResult;
    gJobWithdrawTimeoutMs = mWithdraw;
  }

 private:
  long mResult;
  long mWithdraw;
};

// One float32 tensor of `shape` filled with `value`.
inline tessark::Tensor filledTensor(std::vector<int64_t> shape, float value,
                                    tessark::ScalarType type = tessark::ScalarType::float32) {
  tessark::Tensor t(shape.data(), static_cast<int>(shape.size()), type);
  const int64_t n = t.numel();
  if (type == tessark::ScalarType::float32) {
    for (int64_t i = 0; i < n; ++i) static_cast<float*>(t.data())[i] = value;
  } else {
    // Any type other than float32 is filled one int8_t per element, so a value of 2.7f is stored
    // as 2.
    for (int64_t i = 0; i < n; ++i) static_cast<int8_t*>(t.data())[i] = static_cast<int8_t>(value);
  }
  return t;
}

inline long msSince(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace norvalis::testing
