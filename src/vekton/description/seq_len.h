#pragma once

// Sequence-length table of a bundle: the largest length of an entry, and the extents
// and RMEM values of one run (derived by NPUOpDesc::acquireSeqLenInfo).

#include <cstdint>
#include <vector>

#include "kvf/kvf.h"
#include "vekton/status.h"

namespace norvalis {

struct SeqLenInfo {
  std::vector<std::vector<int>> inputSeqLens;   // per input shape: [height, width, channel] extents
  std::vector<std::vector<int>> outputSeqLens;  // per bundle output; [1, 1, 1] unless a length sets it
  std::vector<int> rmemValues;                  // per RMEM id of the bundle; 0 unless a length sets it
  uint8_t isCHW = 0;
};

// "Max SeqLen" of entry `index`; 0 for index -1. Any other index outside the table
// logs and gives Model_BrokenKVF.
uint32_t getMaxSequenceSize(const std::vector<kvf::SequenceLength>& seqLens, int32_t index, StatusCode& status);

}  // namespace norvalis
