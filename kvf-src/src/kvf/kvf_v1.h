#pragma once

// KVF format version 1 (version words 0x00010000 to 0x00010002, named V1, V1R1 and
// V1R2): one single-core bundle, framed by running byte sums with the total checksum
// as the last word of the file.

#include <cstdint>
#include <string>

#include "kvf/kvf.h"

namespace norvalis::kvf::kvf_v1 {

inline constexpr uint32_t kRevision0 = 0x00010000;
inline constexpr uint32_t kRevision1 = 0x00010001;
inline constexpr uint32_t kRevision2 = 0x00010002;

// Writes the model, which must hold exactly one bundle, as a version 1 file.
bool save(const std::string& path, const Model& model, uint32_t version);
// Reads a version 1 file; its images are always extracted into the model's working
// directory. A failed load leaves the model unchanged.
bool load(const std::string& path, Model& model);

}  // namespace norvalis::kvf::kvf_v1
