// The library's load-time objects, in one translation unit so that their order is
// fixed: the global Platform, then the logging set-up, then the trace-event tracer.
// Destruction runs in reverse: the tracer completes its file before the Platform goes.
#include "basekit/logging.h"

namespace norvalis {
namespace {

const bool gLoggingReady = (basekit::initLogging(), true);

}  // namespace
}  // namespace norvalis
