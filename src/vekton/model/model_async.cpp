// The asynchronous Model overloads.

#include "vekton/model.h"
#include "vekton/model/model_facade.h"

namespace norvalis {

Future<float> Model::inferAsync(const std::vector<NDArray<float>>& inputs, StatusCode& status) {
  // Takes float inputs in HWC layout. A default-made Future comes back when there is no
  // implementation or when the edge caught a failure, and `status` tells which of these happened.
  return forwardValueCall("Model::inferAsync", mImpl.get(), status, Future<float>(),
                          [&](ModelImpl& m) { return m.inferAsync(inputs, MemoryFormat::HWC, status); });
}

Future<float> Model::inferAsyncCHW(const std::vector<NDArray<float>>& inputs, StatusCode& status) {
  // Same call as inferAsync, except that the inputs are read as CHW.
  return forwardValueCall("Model::inferAsyncCHW", mImpl.get(), status, Future<float>(),
                          [&](ModelImpl& m) { return m.inferAsync(inputs, MemoryFormat::CHW, status); });
}

Future<int8_t> Model::inferAsync(const std::vector<NDArray<int8_t>>& inputs, StatusCode& status) {
  // The explicit template argument int8_t asks for int8 outputs to match the int8 inputs.
  return forwardValueCall("Model::inferAsync", mImpl.get(), status, Future<int8_t>(),
                          [&](ModelImpl& m) { return m.inferAsync<int8_t>(inputs, MemoryFormat::HWC, status); });
}

Future<int8_t> Model::inferAsyncCHW(const std::vector<NDArray<int8_t>>& inputs, StatusCode& status) {
  // The int8 path with the inputs read as CHW.
  return forwardValueCall("Model::inferAsyncCHW", mImpl.get(), status, Future<int8_t>(),
                          [&](ModelImpl& m) { return m.inferAsync<int8_t>(inputs, MemoryFormat::CHW, status); });
}

Future<float> Model::inferAsyncToFloat(const std::vector<NDArray<int8_t>>& inputs, StatusCode& status) {
  // The inputs are int8, but the template argument float asks ModelImpl for float outputs.
  return forwardValueCall("Model::inferAsyncToFloat", mImpl.get(), status, Future<float>(),
                          [&](ModelImpl& m) { return m.inferAsync<float>(inputs, MemoryFormat::HWC, status); });
}

Future<float> Model::inferAsyncCHWToFloat(const std::vector<NDArray<int8_t>>& inputs, StatusCode& status) {
  // The float-output int8 path with the inputs read as CHW.
  return forwardValueCall("Model::inferAsyncCHWToFloat", mImpl.get(), status, Future<float>(),
                          [&](ModelImpl& m) { return m.inferAsync<float>(inputs, MemoryFormat::CHW, status); });
}

}  // namespace norvalis
