#include "kvf/checksum.h"

#include <cstring>

namespace norvalis::kvf {

uint32_t byteSumScalar(const uint8_t* data, size_t len) {
  // Eight bytes at a time: a 64-bit accumulator cannot overflow before 2^56 bytes.
  uint64_t sum = 0;
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t w;
    std::memcpy(&w, data + i, 8);
    // Add byte pairs, then pairs of 16-bit lanes, then the two 32-bit halves.
    uint64_t a = (w & 0x00ff00ff00ff00ffULL) + ((w >> 8) & 0x00ff00ff00ff00ffULL);
    a = (a & 0x0000ffff0000ffffULL) + ((a >> 16) & 0x0000ffff0000ffffULL);
    sum += (a & 0xffffffffULL) + (a >> 32);
  }
  for (; i < len; ++i) sum += data[i];
  return static_cast<uint32_t>(sum);
}

bool cpuHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

uint32_t byteSum(const uint8_t* data, size_t len) {
  if (len >= 64 && cpuHasAvx2()) return byteSumAvx2(data, len);
  return byteSumScalar(data, len);
}

}  // namespace norvalis::kvf
