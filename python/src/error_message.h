#pragma once

// The text of vekton.VektonError. Free of Python headers so that it can be tested alone.

#include <string>

#include "vekton/status.h"

namespace norvalis::python {

// Base address of the library's documentation site.
inline constexpr const char* kDocumentationBase = "https://docs.norvalis.dev/vekton/";

// "<status name> occurred." and, unless the library version `version` is "N/A" or has no
// ".", a second line pointing to the C++ API pages of that minor version ("v0.30.1" ->
// ".../v0.30/...").
inline std::string errorMessage(StatusCode code, const std::string& version) {
  std::string message = toString(code) + " occurred.";
  if (version == "N/A") return message;
  const size_t dot = version.rfind('.');
  if (dot == std::string::npos) return message;
  message += "\nPlease visit ";
  message += kDocumentationBase;
  message.append(version, 0, dot);
  message += "/doxygen/html_en/group__CPPAPI.html for more details.";
  return message;
}

}  // namespace norvalis::python
