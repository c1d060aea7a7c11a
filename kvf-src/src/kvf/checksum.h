#pragma once

#include <cstddef>
#include <cstdint>

namespace norvalis::kvf {

// Sum of the unsigned byte values, wrapping modulo 2^32: the checksum of every KVF
// format. Uses the AVX2 path when the CPU has it.
uint32_t byteSum(const uint8_t* data, size_t len);

// The two paths behind byteSum; they give identical results for every input.
uint32_t byteSumScalar(const uint8_t* data, size_t len);
uint32_t byteSumAvx2(const uint8_t* data, size_t len);  // only call when cpuHasAvx2()
bool cpuHasAvx2();

}  // namespace norvalis::kvf
