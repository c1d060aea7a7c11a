// The .npy reader on arbitrary bytes, through an in-memory stream (the reader that
// loadNpy runs before it decides on the exit status).
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "basekit/log.h"
#include "tessark/free_functions.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvalis::tessark;
  if (size == 0 || size > (1 << 20)) return 0;
  std::FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (f == nullptr) return 0;
  Tensor t;
  if (detail::readNpy(f, t)) {
    // Touch every element that the reader claims to have filled.
    volatile float sink = 0;
    const auto* p = static_cast<const float*>(t.data());
    for (int64_t i = 0; i < t.numel(); ++i) sink = sink + p[i];
  }
  std::fclose(f);
  return 0;
}
