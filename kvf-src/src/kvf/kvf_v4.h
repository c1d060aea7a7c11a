#pragma once

// KVF format version 4 (version word 0x00040000): format 5 without "@SQL". Inputs and
// outputs carry sequence-length words instead, from which the reader rebuilds the
// bundle's sequence lengths; RMEM ids have no multiplier and bias.

#include <cstdint>
#include <string>

#include "kvf/kvf.h"
#include "kvf/kvf_v6.h"

namespace norvalis::kvf::kvf_v4 {

inline constexpr uint32_t kFormatVersion = 0x00040000;

extern const kvf_v6::Layout kLayout;

bool save(const std::string& path, const Model& model, uint32_t formatVersion);
bool load(const std::string& path, Model& model, bool keepBinariesInFile);

// Builds the bundle's sequence lengths from the sequence-length words of its inputs
// and outputs, sets their `seq_len_index`, and lets the RMEM ids of the kinds
// SequenceLength and CacheSize refer to every rebuilt entry by their position.
void rebuildSequenceLengths(Bundle& bundle);

}  // namespace norvalis::kvf::kvf_v4
