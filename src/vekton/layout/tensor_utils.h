#pragma once

// Host tensors to and from plain containers and raw files.

#include <cstdint>
#include <string>
#include <vector>

#include "tessark/tensor.h"
#include "vekton/status.h"

namespace norvalis {

// The elements of a float32 tensor in row-major order of its shape. Any other type
// gives Model_DtypeMismatched and leaves `out` as it was.
StatusCode tensorToVector(const tessark::Tensor& tensor, std::vector<float>& out);

// A one-dimensional tensor holding a copy of the values (int32, int64, float32, float64).
tessark::Tensor vectorToTensor(const std::vector<int32_t>& values);
tessark::Tensor vectorToTensor(const std::vector<int64_t>& values);
tessark::Tensor vectorToTensor(const std::vector<float>& values);
tessark::Tensor vectorToTensor(const std::vector<double>& values);

// Writes the elements in row-major order, element size x count bytes in host byte
// order without any header, to `path` + ".bin" (replaced when it exists). OK, or
// Model_FailedToSaveTensor when the file cannot be opened or the data not be read.
StatusCode saveTensor(const tessark::Tensor& tensor, std::string path);

}  // namespace norvalis
