#pragma once

// Helpers shared by the host layer computations: element access by type and the checks
// that every axis and position taken from a record or a tensor passes before it reaches
// the tensor library.

#include <cstdint>
#include <string>
#include <vector>

#include "basekit/log.h"
#include "tessark/tensor.h"
#include "vekton/host_ops/op_desc.h"

// Logs at error level under the given function name (the operation a helper or a lambda
// reports for).
#define VEKTON_ERROR_IN(function, ...)                                                                \
  spdlog::default_logger_raw()->log(spdlog::source_loc{__FILE__, __LINE__, function}, spdlog::level::err, \
                                    __VA_ARGS__)

namespace norvalis::hostops {

// "[d0, d1, ...]".
std::string shapeText(const std::vector<int64_t>& shape);

// One element at `p` of type `t`, as a double (bool as 0 or 1; undefined as 0).
double readAsDouble(const void* p, tessark::ScalarType t);

// Calls f(char* element) for every element of t in row-major logical order.
template <typename F>
void forEachElement(const tessark::Tensor& t, F&& f) {
  const int64_t n = t.numel();
  if (n <= 0) return;
  const auto& shape = t.shape();
  const auto& strides = t.strides();
  const size_t rank = shape.size();
  char* base = static_cast<char*>(t.data());
  // data() is the lowest-addressed element; a negative stride starts at the far end.
  for (size_t d = 0; d < rank; ++d)
    if (strides[d] < 0) base += (shape[d] - 1) * -strides[d];
  std::vector<int64_t> pos(rank, 0);
  char* p = base;
  for (int64_t i = 0; i < n; ++i) {
    f(p);
    for (size_t d = rank; d-- > 0;) {
      if (++pos[d] < shape[d]) {
        p += strides[d];
        break;
      }
      p -= (shape[d] - 1) * strides[d];
      pos[d] = 0;
    }
  }
}

// Every element of t as an int64 (floating values truncated toward zero).
std::vector<int64_t> toInt64Values(const tessark::Tensor& t);

// The checks log their message under `function`, the operation that calls them.
// `axis` lies in [0, limit); otherwise logs the layer's axis message.
bool checkAxis(const char* function, const OpDesc& op, int64_t axis, int64_t limit);
// `index` lies in [0, size); otherwise logs the layer's index message.
bool checkIndex(const char* function, const OpDesc& op, int64_t index, int64_t size);
// At least `count` input tensors, each defined; otherwise logs.
bool checkInputs(const char* function, const OpDesc& op, const std::vector<tessark::Tensor>& inputs, size_t count);
// Every tensor is defined; otherwise logs the missing-operand message.
bool checkOperands(const char* function, const OpDesc& op, std::initializer_list<const tessark::Tensor*> operands);

}  // namespace norvalis::hostops
