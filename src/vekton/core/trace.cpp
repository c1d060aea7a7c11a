/*
 * Forwards trace start and stop to basekit's shared traceEventTracer, passing start's result back.
 */
#include "vekton/trace.h"

#include "basekit/tracer.h"

namespace norvalis {

bool startTracingEvents(const char* path) { return basekit::traceEventTracer.start(path); }

void stopTracingEvents() { basekit::traceEventTracer.stop(); }

}  // namespace norvalis
