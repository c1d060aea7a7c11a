#pragma once

#include <unordered_map>

#include "chipdb/parser.h"

namespace norvalis::chipdb {

// Format version 1: a fixed block of 32-bit words, 184-byte core records of Cluster0 and
// the product name in the last bytes of the description.
class ParserV1 : public Parser {
 public:
  int populate(Platform& platform, const void* data, unsigned size) override;

 private:
  // Position of each core record by CoreName, counted from byte 4.
  std::unordered_map<Platform::CoreName, unsigned, Platform::CoreNameHash> mRecordOffsets;
};

}  // namespace norvalis::chipdb
