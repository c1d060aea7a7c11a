// The asynchronous Model overloads.

#include "vekton/model.h"
#include "vekton/model/model_impl.h"

namespace norvalis {

namespace {

// A moved-from model has no implementation and nothing launched.
template <typename T, typename F>
Future<T> forward(ModelImpl* impl, StatusCode& status, F f) {
  if (impl == nullptr) {
    status = StatusCode::Model_NotLaunched;
    return Future<T>();
  }
  return f(*impl);
}

}  // namespace

Future<float> Model::inferAsync(const std::vector<NDArray<float>>& inputs, StatusCode& status) {
  return forward<float>(mImpl.get(), status,
                        [&](ModelImpl& m) { return m.inferAsync(inputs, MemoryFormat::HWC, status); });
}

Future<float> Model::inferAsyncCHW(const std::vector<NDArray<float>>& inputs, StatusCode& status) {
  return forward<float>(mImpl.get(), status,
                        [&](ModelImpl& m) { return m.inferAsync(inputs, MemoryFormat::CHW, status); });
}

Future<int8_t> Model::inferAsync(const std::vector<NDArray<int8_t>>& inputs, StatusCode& status) {
  return forward<int8_t>(mImpl.get(), status,
                         [&](ModelImpl& m) { return m.inferAsync<int8_t>(inputs, MemoryFormat::HWC, status); });
}

Future<int8_t> Model::inferAsyncCHW(const std::vector<NDArray<int8_t>>& inputs, StatusCode& status) {
  return forward<int8_t>(mImpl.get(), status,
                         [&](ModelImpl& m) { return m.inferAsync<int8_t>(inputs, MemoryFormat::CHW, status); });
}

Future<float> Model::inferAsyncToFloat(const std::vector<NDArray<int8_t>>& inputs, StatusCode& status) {
  return forward<float>(mImpl.get(), status,
                        [&](ModelImpl& m) { return m.inferAsync<float>(inputs, MemoryFormat::HWC, status); });
}

Future<float> Model::inferAsyncCHWToFloat(const std::vector<NDArray<int8_t>>& inputs, StatusCode& status) {
  return forward<float>(mImpl.get(), status,
                        [&](ModelImpl& m) { return m.inferAsync<float>(inputs, MemoryFormat::CHW, status); });
}

}  // namespace norvalis
