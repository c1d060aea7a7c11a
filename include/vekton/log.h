#pragma once

#include "vekton/export.h"

#include "vekton/types.h"

namespace norvalis {

// Sets the level of every logger of the process.
VEKTON_API void setLogLevel(LogLevel level);

}  // namespace norvalis
