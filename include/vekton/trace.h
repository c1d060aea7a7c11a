#pragma once

#include "vekton/export.h"

namespace norvalis {

// Starts recording trace events into `path` (a JSON array in the Chrome trace-event
// layout). True when recording started or already runs; false for a null path or a
// file that cannot be written.
VEKTON_API bool startTracingEvents(const char* path);
// Stops recording and completes the trace file. Harmless when not recording.
VEKTON_API void stopTracingEvents();

}  // namespace norvalis
