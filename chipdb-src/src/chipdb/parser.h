#pragma once

#include "chipdb/chip_db.h"

namespace norvalis::chipdb {

// Reader of one hardware-description format version.
class Parser {
 public:
  virtual ~Parser() = default;
  // Fills `platform` from the `size` bytes at `data` (starting with the version word).
  // Returns 1 on success and 0 on failure; a failure keeps what was stored before it.
  // Never reads outside the `size` bytes.
  virtual int populate(Platform& platform, const void* data, unsigned size) = 0;
};

}  // namespace norvalis::chipdb
