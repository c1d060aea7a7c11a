#pragma once

#include "vekton/export.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vekton/status.h"

namespace norvalis {

enum class Cluster : int32_t { Cluster0 = 0x10000, Cluster1 = 0x20000, Error = 0x7fff0000 };

enum class Core : int32_t {
  Core0 = 1,
  Core1 = 2,
  Core2 = 3,
  Core3 = 4,
  All = 0xfffc,
  GlobalCore = 0xfffe,
  Error = 0xffff,
};

enum class CoreMode : uint8_t { Single = 0, Multi = 1, Global = 2, Global4 = 3, Global8 = 4, Error = 15 };
enum class CoreAllocationPolicy : int32_t { Auto = 0, Manual = 1 };
enum class SchedulePolicy : int32_t { FIFO = 0, LIFO = 1, ByPriority = 2, Undefined = 3 };
enum class LatencySetPolicy : int32_t { Auto = 0, Manual = 1 };
enum class MaintenancePolicy : int32_t { Maintain = 0, DropExpired = 1, Undefined = 2 };
enum class CollaborationModel : int32_t { Unified = 0, Separated = 1, Undefined = 2 };
enum class CoreStatus : int32_t { Vacant = 0, Ready = 1, Idle = 2, Running = 3 };
enum class InferenceResult : int32_t { Successful = 0, Expired = 1, Unexpected = 2 };
enum class LogLevel : int8_t { DEBUG = 1, INFO = 2, WARN = 3, ERR = 4, FATAL = 5, OFF = 6 };
enum class CacheType : uint8_t { Default = 0, Batch = 1, Error = 15 };

struct CoreId {
  Cluster cluster = Cluster::Error;
  Core core = Core::Error;

  friend bool operator==(const CoreId& a, const CoreId& b) {
    return a.cluster == b.cluster && a.core == b.core;
  }
  friend bool operator!=(const CoreId& a, const CoreId& b) { return !(a == b); }
  // By cluster, then core, as signed 32-bit values.
  friend bool operator<(const CoreId& a, const CoreId& b) {
    const auto ac = static_cast<int32_t>(a.cluster), bc = static_cast<int32_t>(b.cluster);
    if (ac != bc) return ac < bc;
    return static_cast<int32_t>(a.core) < static_cast<int32_t>(b.core);
  }
};

// A host buffer in the NPU's layout; it does not own its bytes.
struct Buffer {
  int8_t* data = nullptr;
  uint64_t size = 0;
};

struct BufferInfo {
  uint32_t original_height = 0;
  uint32_t original_width = 0;
  uint32_t original_channel = 0;
  uint32_t reshaped_height = 0;
  uint32_t reshaped_width = 0;
  uint32_t reshaped_channel = 0;
  uint32_t height = 0;
  uint32_t width = 0;
  uint32_t channel = 0;
  uint32_t max_height = 0;
  uint32_t max_width = 0;
  uint32_t max_channel = 0;
  uint32_t max_cache_size = 0;

  // Products wrap modulo 2^32.
  uint32_t original_size() const { return original_height * original_width * original_channel; }
  uint32_t reshaped_size() const { return reshaped_height * reshaped_width * reshaped_channel; }
  uint32_t size() const { return height * width * channel; }
};

struct Scale {
  std::vector<float> scale_list;
  float scale = 0.0f;
  bool is_uniform = false;

  float operator[](int i) const { return is_uniform ? scale : scale_list[static_cast<size_t>(i)]; }
};

// 64-bit FNV-1a of `name` as 16 lower-case hexadecimal digits.
inline std::string fnv1aHex(const std::string& name) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : name) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<size_t>(i)] = kHex[h & 0xf];
  return out;
}

struct CacheInfo {
  CacheType cache_type = CacheType::Error;
  std::string name;
  std::string layer_hash;
  uint64_t size = 0;
  uint64_t num_batches = 0;
};

namespace internal {

struct VEKTON_API NDArrayData {
  std::shared_ptr<void> owner;
  void* data = nullptr;

  NDArrayData() = default;
  NDArrayData(std::shared_ptr<void> o, void* d) : owner(std::move(o)), data(d) {}
  // Allocates `bytes` uninitialised bytes; status is BadAlloc (data null) when that fails.
  NDArrayData(long bytes, StatusCode& status);
  NDArrayData(const NDArrayData&) = default;
  NDArrayData(NDArrayData&&) noexcept = default;
  NDArrayData& operator=(const NDArrayData& other);
  NDArrayData& operator=(NDArrayData&&) noexcept = default;
};

// Copies `shape` into `out`; false, `out` left empty, when memory for it cannot be had.
VEKTON_API bool copyShape(const std::vector<int64_t>& shape, std::vector<int64_t>& out) noexcept;

// Element count of `shape` (1 for an empty shape); -1 when an extent is negative
// or count * elemSize does not fit in a signed 64-bit byte size.
VEKTON_API int64_t checkedElementCount(const std::vector<int64_t>& shape, size_t elemSize);

}  // namespace internal

template <typename T>
class VEKTON_API NDArray {
 public:
  NDArray() = default;

  // Owning array of the shape's element count. A negative extent, a byte size that
  // overflows or memory that cannot be had gives BadAlloc with no storage and an element
  // count of 0 (with no shape when the shape itself cannot be kept).
  NDArray(const std::vector<int64_t>& shape, StatusCode& status) {
    const int64_t count = internal::checkedElementCount(shape, sizeof(T));
    if (count < 0) {
      status = StatusCode::BadAlloc;
      internal::copyShape(shape, mShape);
      return;
    }
    if (!internal::copyShape(shape, mShape)) {
      status = StatusCode::BadAlloc;
      return;
    }
    internal::NDArrayData storage(static_cast<long>(count * static_cast<int64_t>(sizeof(T))), status);
    if (status != StatusCode::OK) return;
    mSize = count;
    mData = std::move(storage);
  }

  // View over caller memory; nothing is owned.
  NDArray(T* data, const std::vector<int64_t>& shape)
      : mSize(countOf(shape)), mData(nullptr, data), mShape(shape) {}

  // Shares `owner`'s storage.
  NDArray(std::shared_ptr<void> owner, T* data, const std::vector<int64_t>& shape)
      : mSize(countOf(shape)), mData(std::move(owner), data), mShape(shape) {}

  T* data() const { return static_cast<T*>(mData.data); }
  int64_t size() const { return mSize; }
  const std::vector<int64_t>& shape() const { return mShape; }
  const std::shared_ptr<void>& owner() const { return mData.owner; }

 private:
  static int64_t countOf(const std::vector<int64_t>& shape) {
    const int64_t c = internal::checkedElementCount(shape, sizeof(T));
    return c < 0 ? 0 : c;
  }

  int64_t mSize = 0;
  internal::NDArrayData mData;
  std::vector<int64_t> mShape;
};

extern template class NDArray<float>;
extern template class NDArray<int8_t>;

}  // namespace norvalis
