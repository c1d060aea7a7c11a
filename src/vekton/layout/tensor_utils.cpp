#include "vekton/layout/tensor_utils.h"

#include <cstdio>
#include <cstring>

#include "basekit/log.h"

namespace norvalis {

namespace {

using tessark::ScalarType;

template <typename T>
tessark::Tensor cloneOf(const std::vector<T>& values, ScalarType type) {
  const int64_t n = static_cast<int64_t>(values.size());
  // The description only reads the vector; the clone owns its copy.
  const tessark::Tensor view(const_cast<T*>(values.data()), &n, 1, type);
  return view.clone();
}

}  // namespace

StatusCode tensorToVector(const tessark::Tensor& tensor, std::vector<float>& out) {
  if (tensor.dtype() != ScalarType::float32) {
    SPDLOG_ERROR("Dtype not matched. {} vs. {}", static_cast<int>(ScalarType::float32),
                 static_cast<int>(tensor.dtype()));
    return StatusCode::Model_DtypeMismatched;
  }
  const tessark::Tensor compact = tensor.to(ScalarType::float32).contiguous();
  if (!compact.defined()) return StatusCode::BadAlloc;  // the copy could not be allocated (logged)
  const int64_t n = compact.numel();
  out.resize(static_cast<size_t>(n));
  if (n > 0) std::memcpy(out.data(), compact.data(), static_cast<size_t>(n) * sizeof(float));
  return StatusCode::OK;
}

tessark::Tensor vectorToTensor(const std::vector<int32_t>& values) { return cloneOf(values, ScalarType::int32); }
tessark::Tensor vectorToTensor(const std::vector<int64_t>& values) { return cloneOf(values, ScalarType::int64); }
tessark::Tensor vectorToTensor(const std::vector<float>& values) { return cloneOf(values, ScalarType::float32); }
tessark::Tensor vectorToTensor(const std::vector<double>& values) { return cloneOf(values, ScalarType::float64); }

StatusCode saveTensor(const tessark::Tensor& tensor, std::string path) {
  const tessark::Tensor compact = tensor.defined() ? tensor.contiguous() : tensor;
  path += ".bin";
  const int64_t count = compact.defined() ? compact.numel() : 0;
  if (tensor.defined() && !compact.defined()) return StatusCode::Model_FailedToSaveTensor;  // copy failed (logged)
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    SPDLOG_ERROR("Failed to open file, {}", path);
    return StatusCode::Model_FailedToSaveTensor;
  }
  // Every element at its own width: nothing past the tensor's data is read.
  const size_t bytes = static_cast<size_t>(count) * compact.itemsize();
  const bool written = bytes == 0 || std::fwrite(compact.data(), 1, bytes, file) == bytes;
  // A short write (a full device) shows at the write or when the buffer is flushed at close.
  if (std::fclose(file) != 0 || !written) {
    SPDLOG_ERROR("Failed to write file, {}", path);
    return StatusCode::Model_FailedToSaveTensor;
  }
  return StatusCode::OK;
}

}  // namespace norvalis
