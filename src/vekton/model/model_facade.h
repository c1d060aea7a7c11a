#pragma once

// The forwarding of the public Model and ModelVariantHandle calls to their ModelImpl. Each
// runs at the API's edge (vekton/core/api_edge.h): no exception leaves it. A model that holds
// no implementation (default-made or moved-from) answers Model_NotLaunched. `Impl` is
// ModelImpl, const for the calls of a variant handle.

#include <utility>
#include <vector>

#include "vekton/core/api_edge.h"
#include "vekton/model/model_impl.h"

namespace norvalis {

// One single-buffer list per buffer, in order: the single-list buffer calls in the form of
// the list-of-lists ones.
inline std::vector<std::vector<Buffer>> asLists(const std::vector<Buffer>& buffers) {
  std::vector<std::vector<Buffer>> lists;
  lists.reserve(buffers.size());
  for (const Buffer& b : buffers) lists.push_back({b});
  return lists;
}

// Calls that return a status.
template <typename Impl, typename Run>
StatusCode forwardCall(const char* call, Impl* impl, Run&& run) {
  return callAtEdge(call, [&] { return impl == nullptr ? StatusCode::Model_NotLaunched : run(*impl); });
}

// Calls that return outputs and set `status`: `run` fills the outputs and returns the
// status; the outputs are returned as far as they were filled.
template <typename Out, typename Run>
Out collectCall(const char* call, ModelImpl* impl, StatusCode& status, Run&& run) {
  Out outputs;
  status = forwardCall(call, impl, [&](ModelImpl& m) { return run(m, outputs); });
  return outputs;
}

// Calls that return a value and set `status` themselves; `fallback` is the value of a call
// that failed at the edge or found no implementation.
template <typename R, typename Impl, typename Run>
R forwardValueCall(const char* call, Impl* impl, StatusCode& status, R fallback, Run&& run) {
  if (impl == nullptr) {
    status = StatusCode::Model_NotLaunched;
    return fallback;
  }
  return callAtEdge(call, status, std::move(fallback), [&] { return run(*impl); });
}

// Calls without a status (the buffer acquisitions), whose failure is an empty result.
template <typename R, typename Impl, typename Run>
R forwardQueryCall(const char* call, Impl* impl, Run&& run) {
  if (impl == nullptr) return R();
  StatusCode ignored = StatusCode::OK;
  return callAtEdge(call, ignored, R(), [&] { return run(*impl); });
}

}  // namespace norvalis
