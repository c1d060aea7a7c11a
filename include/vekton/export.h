#pragma once

// Marks the declarations that libvekton.so exports; everything else is hidden.
#if defined(VEKTON_STATIC_INTERNAL)
#define VEKTON_API
#else
#define VEKTON_API __attribute__((visibility("default")))
#endif
