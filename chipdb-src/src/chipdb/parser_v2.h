#pragma once

#include "chipdb/parser.h"

namespace norvalis::chipdb {

// Format version 2: untagged, every field at a fixed distance from the one before it;
// per-core addresses computed from the address layout table.
class ParserV2 : public Parser {
 public:
  int populate(Platform& platform, const void* data, unsigned size) override;
};

}  // namespace norvalis::chipdb
