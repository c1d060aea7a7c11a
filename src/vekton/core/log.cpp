#include "vekton/log.h"

#include "basekit/logging.h"

namespace norvalis {

// LogLevel values 1 to 6 are spdlog's debug to off.
void setLogLevel(LogLevel level) {
  basekit::setLogLevel(static_cast<spdlog::level::level_enum>(static_cast<int>(level)));
}

}  // namespace norvalis
