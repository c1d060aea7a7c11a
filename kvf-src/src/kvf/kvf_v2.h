#pragma once

// KVF format version 2 (version words 0x00020000 to 0x00020002, revisions 0 to 2):
// reader and writer, and the helpers that format 1 shares with it.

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

// ---------------------------------------------------------------------------------
// Shared with format 1

// Fills what formats 1 and 2 do not store in an input or output record: Normal IO
// type, user data types Float32 and Int8, Int8 on the NPU, symmetric with one zero
// point 0 per scale, no sequence-length indices.
template <typename Rec>
void completeUnstoredFields(Rec& r) {
  r.io_type = IoType::Normal;
  r.user_data_types = {DataType::Float32, DataType::Int8};
  r.npu_data_type = DataType::Int8;
  r.is_asymmetric = false;
  r.zero_points.assign(r.scales.size(), 0);
  r.extra_word = 0;
  r.seq_len_index = {-1, -1, -1};
  r.max_batch_data_size = 0;
  r.name.clear();
}

// The flags word of an input or output record in formats 1 and 2: channel-wise bit,
// reposition type (above 7 stored as 7) in bits 1-3, IO type in bits 4-11.
template <typename Rec>
uint32_t ioFlags(const Rec& r) {
  const uint32_t reposition = static_cast<uint32_t>(r.reposition_type);
  return (r.is_channelwise_scale ? 1u : 0u) | ((reposition > 7 ? 7u : reposition) << 1) |
         (static_cast<uint32_t>(r.io_type) << 4);
}

}  // namespace norvalis::kvf::kvf_v2
