#pragma once

// Marks the declarations that libvekton.so exports; everything else is built hidden.
#define VEKTON_API __attribute__((visibility("default")))
