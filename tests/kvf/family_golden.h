#pragma once

// The full golden containers of formats 5, 4 and 3, which one table test runs.

#include <cstdint>
#include <functional>
#include <vector>

#include "kvf/kvf.h"
#include "support/kvf_builder.h"

namespace norvalis::kvf {

// A format's full golden container: its bytes, the model that saves to exactly them,
// and the checks on the model loaded from them (which may save and load again in `dir`).
// The loaded model saves to the bytes again but for the one byte the format does not
// read back.
struct FullGolden {
  uint32_t version;
  std::vector<uint8_t> bytes;
  size_t resavedChangeAt;
  uint8_t resavedValue;
  void (*build)(testing::KvfBuilder& b);
  bool keepBinariesInFile;
  std::function<void(Model& loaded, testing::KvfTempDir& dir)> check;
};

FullGolden fullGoldenV5();
FullGolden fullGoldenV4();
FullGolden fullGoldenV3();

}  // namespace norvalis::kvf
