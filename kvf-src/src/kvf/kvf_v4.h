#pragma once

// KVF format version 4 (version word 0x00040000): format 5 without "@SQL". Inputs and
// outputs carry sequence-length words instead, from which the reader rebuilds the
// bundle's sequence lengths; RMEM ids have no multiplier and bias.

#include <cstdint>
#include <string>

#include "kvf/family.h"

namespace norvalis::kvf::kvf_v4 {

inline constexpr uint32_t kFormatVersion = 0x00040000;

extern const family::Layout kLayout;

inline constexpr auto& save = family::saveAs<kLayout>;
inline constexpr auto& load = family::loadAs<kLayout>;

}  // namespace norvalis::kvf::kvf_v4
