#pragma once

// KVF format version 5 (version word 0x00050000): format 6 with a 20-byte header, no
// `max_batch_data_size`, three sequence-length maxima and flat cache designations.

#include <cstdint>
#include <string>

#include "kvf/kvf.h"
#include "kvf/kvf_v6.h"
#include "kvf/saveload.h"

namespace norvalis::kvf::kvf_v5 {

inline constexpr uint32_t kFormatVersion = 0x00050000;

extern const kvf_v6::Layout kLayout;

bool save(const std::string& path, const Model& model, uint32_t formatVersion);
bool load(const std::string& path, Model& model, bool keepBinariesInFile);

// The flat "@CAD" record of formats 5 and 4: the type word, the cache designation's
// own targets and its size. The type is not read back: a record loads as `Default`
// with one batch of index 0 that holds copies of the targets.
bool attach_cache_designations(const Bundle& bundle, ChecksumWriter& w);
bool readCacheDesignation(LoaderV2& in, CacheDesignation& out, std::string& error);

}  // namespace norvalis::kvf::kvf_v5
