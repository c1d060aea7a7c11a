#pragma once

// KVF format version 5 (version word 0x00050000): format 6 with a 20-byte header, no
// `max_batch_data_size`, three sequence-length maxima and flat cache designations.

#include <cstdint>
#include <string>

#include "kvf/family.h"

namespace norvalis::kvf::kvf_v5 {

inline constexpr uint32_t kFormatVersion = 0x00050000;

extern const family::Layout kLayout;

inline constexpr auto& save = family::saveAs<kLayout>;
inline constexpr auto& load = family::loadAs<kLayout>;

}  // namespace norvalis::kvf::kvf_v5
