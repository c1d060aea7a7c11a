#pragma once

#include "vekton/export.h"

#include <string>

#include "vekton/export.h"

namespace norvalis {

// The library's version, "v0.30.1".
VEKTON_API const std::string& getVektonVersion();
// The source revision the library was built from: eight lower-case hexadecimal digits.
VEKTON_API const std::string& getVektonGitVersion();
// Vendor and product id of the NPU the library's built-in hardware description describes
// ("norvalis", "kelta2-v4"). Filled on first use; the references stay valid for the life
// of the process.
VEKTON_API const std::string& getVektonVendor();
VEKTON_API const std::string& getVektonProduct();

// The summary table of the container at `path` (hardware, core modes, model variants
// with their shapes and layers); empty when the container cannot be loaded or described,
// the reason logged.
VEKTON_API std::string getModelSummary(const std::string& path);

}  // namespace norvalis
