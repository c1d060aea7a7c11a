#pragma once

// Load-time objects of the library are built in this order and destroyed in reverse,
// whichever translation unit or static library defines them: the global Platform,
// then the logging set-up, then the trace-event tracer.
#define VEKTON_INIT_PLATFORM __attribute__((init_priority(1001)))
#define VEKTON_INIT_LOGGING __attribute__((init_priority(1002)))
#define VEKTON_INIT_TRACER __attribute__((init_priority(1003)))
