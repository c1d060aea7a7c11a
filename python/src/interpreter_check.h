#pragma once

// The module's interpreter check. Free of Python headers so that it can be tested alone.

#include <cstring>
#include <string>

namespace norvalis::python {

// True when the interpreter version text `runtime` names the major.minor version
// `compiled`: it starts with `compiled` and the next character is not a decimal digit
// ("3.12.1" and "3.12 (main)" match "3.12"; "3.120" and "3.11.9" do not).
inline bool interpreterMatches(const char* runtime, const char* compiled) {
  const size_t n = std::strlen(compiled);
  if (std::strncmp(runtime, compiled, n) != 0) return false;
  return !(runtime[n] >= '0' && runtime[n] <= '9');
}

// The ImportError text for an interpreter that does not match.
inline std::string interpreterMismatchMessage(const char* compiled, const char* runtime) {
  return std::string("Python version mismatch: module was compiled for Python ") + compiled +
         ", but the interpreter version is incompatible: " + runtime + ".";
}

}  // namespace norvalis::python
