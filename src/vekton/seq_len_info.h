#pragma once

#include <cstdint>
#include <vector>

namespace norvalis {

// The sequence extents of one NPU run and the values of its RMEM words.
struct SeqLenInfo {
  // Per input shape given: [height, width, channel] in units of the input's original dimension.
  std::vector<std::vector<int32_t>> inputSeqLens;
  // Per bundle output: [1, 1, 1] unless a sequence length sets it.
  std::vector<std::vector<int32_t>> outputSeqLens;
  // One value per RMEM id of the bundle, in RMEM id order.
  std::vector<int32_t> rmemValues;
  // The memory-format byte: non-zero when the shapes were in channel-height-width order;
  // 127 for runs that carry no sequence data.
  uint8_t isCHW = 127;
};

}  // namespace norvalis
