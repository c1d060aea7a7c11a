#pragma once

// The model summary: a text table of a container's hardware, core modes and model
// variants with their shapes and layers.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "kvf/kvf.h"
#include "vekton/description/model_desc.h"
#include "vekton/types.h"

namespace norvalis {

// Enumerator texts; a value outside the enumeration logs and gives "Unreachable".
std::string toString(CoreMode mode);
std::string toString(Cluster cluster);
std::string toString(Core core);
std::string toString(kvf::HardwareVersion version);
// The same for a core mode stored as a 32-bit word.
std::string coreModeToString(uint32_t mode);

// "(d0, d1, ...)"; "()" for no dimensions.
std::string shapeToString(const std::vector<int64_t>& shape);
// "[" shapes "]", four shapes a line; every line but the last ends in ", ".
std::vector<std::string> shapesToLines(const std::vector<std::vector<int64_t>>& shapes);

// The "Supported Core Modes and Cores" table of one bundle's core configurations.
void writeSupportedCoreModes(const std::vector<kvf::CoreConfig>& configs, std::ostream& out);

// Loads the container at `path`, describes it and writes its summary to `out`; on any
// failure logs the reason and writes nothing.
void writeModelSummary(const std::string& path, std::ostream& out);

// The text for a loaded container whose variants are described by `descs`, the
// bundles of their NPU layers by `npuOps`.
void writeSummaryText(const std::string& path, const kvf::Model& model, const std::vector<ModelDesc>& descs,
                      const NPUOpAccess& npuOps, std::ostream& out);

}  // namespace norvalis
