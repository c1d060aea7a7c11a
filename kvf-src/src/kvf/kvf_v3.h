#pragma once

// KVF format version 3 (version word 0x00030000): format 4 without "@RMI" and "@CAD",
// with flags words of its own (which carry the PE sizes and the reserved flag), core
// configs with their register addresses, no types word or zero points, and a 4-byte
// section-binary size.

#include <cstdint>
#include <string>

#include "kvf/kvf.h"
#include "kvf/family.h"

namespace norvalis::kvf::kvf_v3 {

inline constexpr uint32_t kFormatVersion = 0x00030000;

extern const family::Layout kLayout;

inline constexpr auto& save = family::saveAs<kLayout>;
inline constexpr auto& load = family::loadAs<kLayout>;

// Flags word of core configs and designation targets: core mode (bits 0-1, modes above
// 3 stored as 3), PE size exponents (2-5, 6-9), reserved (10), core set (12-17),
// cluster set (18-19). A designation reads back the mode and the sets only; a core
// config reads mode 3 as unset and every size as a power of two.
uint32_t encodeCoreFlags(const CoreConfig& c);
void decodeTargetFlags(uint32_t flags, CoreConfig& target);
void decodeCoreConfigFlags(uint32_t flags, CoreConfig& c);
// Flags word of inputs and outputs: channel-wise (bit 0), reposition type (1-3, types
// above 7 stored as 7, which reads back as unset), IO type (4-11).
uint32_t encodeIoFlags(const family::IoFlags& f);
family::IoFlags decodeIoFlags(uint32_t flags);

// Refuses a model whose PE sizes do not fit their exponent fields.
bool checkModel(const Model& model);

}  // namespace norvalis::kvf::kvf_v3
