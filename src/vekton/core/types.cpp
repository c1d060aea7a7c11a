/*
 * Allocates and copies tensor storage without throwing: NDArrayData owns a malloc'd block through
 * a shared_ptr freeing it and reports failure as a status, and the helpers copy shapes and count
 * elements against overflow. NDArray is instantiated for float and int8_t.
 */
#include "vekton/types.h"

#include <cstdlib>
#include <limits>
#include <new>

namespace norvalis {
namespace internal {

NDArrayData::NDArrayData(long bytes, StatusCode& status) {
  // A negative size gives BadAlloc; zero asks for one byte so a working malloc is not taken for
  // failure.
  void* block = bytes >= 0 ? std::malloc(static_cast<size_t>(bytes == 0 ? 1 : bytes)) : nullptr;
  if (block == nullptr) {
    status = StatusCode::BadAlloc;
    return;
  }
  try {
    owner = std::shared_ptr<void>(block, std::free);
  } catch (const std::bad_alloc&) {
    // The owner's record could not be made; the block is freed by then.
    status = StatusCode::BadAlloc;
    return;
  }
  data = block;
  status = StatusCode::OK;
}

bool copyShape(const std::vector<int64_t>& shape, std::vector<int64_t>& out) noexcept {
  try {
    out = shape;
    return true;
  } catch (...) {
    out.clear();
    return false;
  }
}

NDArrayData& NDArrayData::operator=(const NDArrayData& other) {
  if (this != &other) {
    owner = other.owner;
    data = other.data;
  }
  return *this;
}

int64_t checkedElementCount(const std::vector<int64_t>& shape, size_t elemSize) {
  int64_t count = 1;
  for (int64_t d : shape) {
    if (d < 0) return -1;
    // Dividing before multiplying catches overflow: {2,3} gives 6, a negative dimension or a
    // product past INT64_MAX gives -1.
    if (d != 0 && count > std::numeric_limits<int64_t>::max() / d) return -1;
    count *= d;
  }
  if (elemSize != 0 && count > std::numeric_limits<int64_t>::max() / static_cast<int64_t>(elemSize)) return -1;
  return count;
}

}  // namespace internal

template class NDArray<float>;
template class NDArray<int8_t>;

}  // namespace norvalis
