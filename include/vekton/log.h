#pragma once

#include "vekton/types.h"

namespace norvalis {

// Sets the level of every logger of the process.
void setLogLevel(LogLevel level);

}  // namespace norvalis
