#pragma once

// KVF format version 2 (version words 0x00020000 to 0x00020002, revisions 0 to 2):
// reader and writer.

#include <cstdint>
#include <string>
#include <vector>

#include "kvf/kvf.h"

namespace norvalis::kvf::kvf_v2 {

inline constexpr uint32_t kRevision0 = 0x00020000;
inline constexpr uint32_t kRevision1 = 0x00020001;
inline constexpr uint32_t kRevision2 = 0x00020002;

// Format 2 stores its boundary word as the value 0x12345678 (bytes 78 56 34 12) and
// accepts no other; every bundle ends with kBundleEnd.
inline constexpr uint32_t kBoundaryWord = 0x12345678;
inline constexpr uint32_t kBundleEnd = 0xDEADBEEF;

bool save(const std::string& path, const Model& model, uint32_t version);
bool load(const std::string& path, Model& model, bool keepBinariesInFile);

}  // namespace norvalis::kvf::kvf_v2
