#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vekton/export.h"
#include "vekton/status.h"
#include "vekton/types.h"

namespace norvalis {

template <typename T>
class FutureImpl;

// The result of one asynchronous inference. Wait on it with waitFor and collect its
// outputs once with get. Movable, not copyable; one thread uses a future at a time.
template <typename T>
class VEKTON_API Future {
 public:
  // An empty future: it names no job and is not valid.
  Future();
  explicit Future(std::unique_ptr<FutureImpl<T>> impl);
  Future(Future&& other) noexcept;
  // Drops the job held so far without waiting for or collecting it.
  Future& operator=(Future&& other) noexcept;
  Future(const Future&) = delete;
  Future& operator=(const Future&) = delete;
  // A valid future collects and discards its job first, waiting for it as get does.
  ~Future();

  // True when the job has finished; the future stays valid.
  bool waitFor(long timeoutMs);
  // The outputs in the model's output order; the future is no longer valid afterwards.
  std::vector<NDArray<T>> get(StatusCode& status);

 private:
  std::unique_ptr<FutureImpl<T>> mImpl;
  bool mValid = false;
};

extern template class Future<float>;
extern template class Future<int8_t>;

}  // namespace norvalis
