/*
 * Passes the public log level on, unchanged, to basekit's setLogLevel.
 */
#include "vekton/log.h"

#include "basekit/logging.h"

namespace norvalis {

void setLogLevel(LogLevel level) { basekit::setLogLevel(level); }

}  // namespace norvalis
