#pragma once

// KVF format version 6 (version word 0x00060000): the newest layout of the family of
// formats 3 to 6, with a 24-byte header and named, batched cache designations.

#include <cstdint>
#include <string>

#include "kvf/family.h"

namespace norvalis::kvf::kvf_v6 {

inline constexpr uint32_t kFormatVersion = 0x00060000;

extern const family::Layout kLayout;

inline constexpr auto& save = family::saveAs<kLayout>;
inline constexpr auto& load = family::loadAs<kLayout>;

// The "@CAD" records of format 6: type, name, size and batches of targets.
bool writeCacheDesignations(const Bundle& bundle, ChecksumWriter& w, const family::Layout& layout);
bool readCacheDesignation(LoaderV2& in, CacheDesignation& out, const family::Layout& layout, std::string& error);

}  // namespace norvalis::kvf::kvf_v6
