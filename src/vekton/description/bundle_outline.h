#pragma once

// The geometry of a bundle's inputs and outputs, as the model description and the summary
// read it, with the names and output shapes of the bundle's layer that the model
// description hands back. It has the members of the full bundle description that those
// readers use, so either can be given to them.

#include <cstdint>
#include <string>
#include <vector>

#include "kvf/kvf.h"
#include "vekton/status.h"
#include "vekton/types.h"

namespace norvalis {

struct BundleOutline {
  struct Record {
    BufferInfo buffer_info;
  };

  BundleOutline() = default;
  // Original shapes and the maxima the sequence lengths allow; Model_BrokenKVF when an
  // input or output names a sequence length the bundle lacks.
  BundleOutline(const kvf::Bundle& bundle, StatusCode& status);

  std::vector<Record> mInputReposInfos;
  std::vector<Record> mOutputReposInfos;
  std::vector<std::vector<int64_t>> mOutputShapes;
  std::vector<std::string> mInputNames;
  std::vector<std::string> mOutputNames;
};

}  // namespace norvalis
