/*
 * Builds the text summary of a model container. writeModelSummary loads it, turns each bundle into
 * an NPUOpDesc and each metadata entry (or one default entry) into a ModelDesc variant, and only
 * then hands them to writeSummaryText, so a failed step leaves the stream untouched.
 * writeSummaryText writes the path and hardware box, the core-mode table of the first bundle, the
 * variant count and one layer table per variant. Rows are built from fixed-width padding helpers
 * so the bars line up. A field longer than its width is never cut and pushes the bar right.
 */
#include "vekton/description/summary.h"

#include <algorithm>
#include <map>
#include <sstream>

#include "basekit/log.h"
#include "vekton/description/npu_op_desc.h"
#include "vekton/version.h"

namespace norvalis {

namespace {

// Pads with spaces to width n: left pads on the right and right pads on the left. A string already
// n or longer is returned whole, so an overlong field widens its row instead of being truncated.
std::string left(size_t n, const std::string& x) { return x.size() >= n ? x : x + std::string(n - x.size(), ' '); }
std::string right(size_t n, const std::string& x) { return x.size() >= n ? x : std::string(n - x.size(), ' ') + x; }

const char* const kRule = "+---------------------------------------------------------------------------------------+\n";
const char* const kPathRule =
    "+-----------------+---------------------------------------------------------------------+\n";
const char* const kModeRule =
    "+------------+-----------+--------------------------------------------------------------+\n";
const char* const kCountRule = "                    +-----------------------------------------------+\n";

// The first line follows the caller's 18-character label. Later lines follow a blank label of the
// same width plus one space, so continued shapes sit under the shapes that follow the opening
// bracket.
void writeShapeLines(const char* first, const std::vector<std::vector<int64_t>>& shapes, std::ostream& out) {
  const auto lines = shapesToLines(shapes);
  for (size_t k = 0; k < lines.size(); ++k) {
    if (k == 0) {
      out << first << left(70, lines[k]) << "|\n";
    } else {
      out << "|                 " << left(70, " " + lines[k]) << "|\n";
    }
  }
}

void writeRow(const std::string& index, const std::string& layer, const std::string& shape,
              const std::string& inputs, std::ostream& out) {
  // Index (right-aligned), gap, layer, shape and input columns are 4, 2, 47, 22 and 12 characters
  // wide, so with both bars each row is 89 characters.
  out << "|" << right(4, index) << "  " << left(47, layer) << left(22, shape) << left(12, inputs) << "|\n";
}

// Indexes of the earlier layers that produce the inputs of layer `l`.
std::string inputLayers(const std::vector<OpDesc>& ops, size_t l) {
  std::string text;
  // Each input name is matched only against layers before l, and the first producer found wins. A
  // name no earlier layer produces, such as a model input, adds nothing; a name listed twice adds
  // its index twice.
  for (const auto& name : ops[l].mInputList) {
    for (size_t j = 0; j < l; ++j) {
      const OpDesc& p = ops[j];
      // An unsupported layer is recognised by its own layer name, a supported one by the names in
      // its output list.
      const bool produces = p.mIsUnsupported
                                ? p.mLayerName == name
                                : std::find(p.mOutputList.begin(), p.mOutputList.end(), name) != p.mOutputList.end();
      if (produces) {
        text += (text.empty() ? "" : ", ") + std::to_string(j);
        break;
      }
    }
  }
  // '-' marks a layer none of whose inputs come from an earlier layer.
  return text.empty() ? "-" : text;
}

void writeLayers(const ModelDesc& desc, const NPUOpAccess& npuOps, std::ostream& out) {
  const auto& ops = desc.mOpDescs;
  for (size_t l = 0; l < ops.size(); ++l) {
    const OpDesc& op = ops[l];
    const std::string index = std::to_string(l);
    const std::string type = "(" + op.mLayerType + ")";
    const std::string inputs = inputLayers(ops, l);
    // An unsupported layer takes two rows: its source shape on the first, and its type in
    // parentheses on the second under the name.
    if (op.mIsUnsupported) {
      writeRow(index, op.mLayerName, shapeToString(op.mSrcShape), inputs, out);
      writeRow("", type, "", "", out);
      continue;
    }
    // A supported layer shows its bundle's output shapes one per row, the list bracketed as a
    // whole; with two outputs the rows read '[(...),' and ' (...)]'. The index, name and input
    // indexes go on the first row, and the type goes on the second.
    const auto& shapes = npuOps.outputShapes(static_cast<size_t>(op.mBundleIndex));
    const size_t n = shapes.size();
    for (size_t k = 0; k < n; ++k) {
      const std::string shape = (k == 0 ? "[" : " ") + shapeToString(shapes[k]) + (k + 1 == n ? "]" : ",");
      writeRow(k == 0 ? index : "", k == 0 ? op.mLayerName : k == 1 ? type : "", shape, k == 0 ? inputs : "", out);
    }
    // With one output the type needs a row of its own. With no outputs this is the only row, and
    // it carries no index or name.
    if (n <= 1) writeRow("", type, "", "", out);
  }
}

void writeVariant(size_t v, const ModelDesc& desc, const NPUOpAccess& npuOps, std::ostream& out) {
  out << kRule;
  out << "|                                   Model Variant #" << left(4, std::to_string(v))
      << "                                 |\n";
  out << kRule;
  writeShapeLines("| Input shapes  : ", desc.mModelInputShapes, out);
  writeShapeLines("| Output shapes : ", desc.mModelOutputShapes, out);
  out << kRule;
  out << "| Idx  Layer                                          Output shape          Input Layer |\n";
  out << "|      (type)                                                               Idxes       |\n";
  out << kRule;
  writeLayers(desc, npuOps, out);
  out << kRule;
}

// Fallback text for a value no case covers; the raw value is logged in hex.
std::string unreachable(const char* type, uint64_t raw) {
  SPDLOG_ERROR(
      "Unhandled {} value (raw = {:x}): reached unreachable code path. {} enum may be incomplete or corrupted.", type,
      raw, type);
  return "Unreachable";
}

}  // namespace

std::string coreModeToString(uint32_t mode) {
  switch (mode) {
    case 0: return "Single";
    case 1: return "Multi";
    case 2: return "Global";
    case 3: return "Global4";
    case 4: return "Global8";
    case 15: return "Error";
    default: return unreachable("CoreMode", mode);
  }
}

std::string toString(CoreMode mode) { return coreModeToString(static_cast<uint32_t>(mode)); }

std::string toString(Cluster cluster) {
  // The switch has no default, so a value outside the listed enumerators leaves it and reaches the
  // fallback after it.
  switch (cluster) {
    case Cluster::Cluster0: return "Cluster0";
    case Cluster::Cluster1: return "Cluster1";
    case Cluster::Error: return "Error";
  }
  return unreachable("Cluster", static_cast<uint32_t>(cluster));
}

std::string toString(Core core) {
  switch (core) {
    case Core::Core0: return "Core0";
    case Core::Core1: return "Core1";
    case Core::Core2: return "Core2";
    case Core::Core3: return "Core3";
    case Core::All: return "All";
    case Core::GlobalCore: return "GlobalCore";
    case Core::Error: return "Error";
  }
  return unreachable("Core", static_cast<uint32_t>(core));
}

std::string toString(kvf::HardwareVersion version) {
  switch (version) {
    case kvf::HardwareVersion::H522T: return "H522T";
    case kvf::HardwareVersion::Kelta: return "Kelta";
    case kvf::HardwareVersion::Fendral: return "Fendral";
    case kvf::HardwareVersion::Kelta2: return "Kelta2";
    case kvf::HardwareVersion::Fendral2: return "Fendral2";
    case kvf::HardwareVersion::Dummy: return "Dummy";
    case kvf::HardwareVersion::NotSet: return "Error";
  }
  return unreachable("kvf::HardwareVersion", static_cast<uint32_t>(version));
}

std::string shapeToString(const std::vector<int64_t>& shape) {
  std::string s = "(";
  // For example, {1, 3, 224} gives '(1, 3, 224)'.
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + ")";
}

std::vector<std::string> shapesToLines(const std::vector<std::vector<int64_t>>& shapes) {
  std::vector<std::string> lines;
  std::string line = "[";
  for (size_t i = 0; i < shapes.size(); ++i) {
    line += shapeToString(shapes[i]);
    if (i + 1 < shapes.size()) {
      line += ", ";
      // A line is closed after every fourth shape only when more shapes follow, and it keeps its
      // trailing ', '. With five shapes the lines are '[s0, s1, s2, s3, ' and 's4]'. An empty list
      // gives the single line '[]'.
      if ((i + 1) % 4 == 0) {
        lines.push_back(line);
        line.clear();
      }
    }
  }
  lines.push_back(line + "]");
  return lines;
}

void writeSupportedCoreModes(const std::vector<kvf::CoreConfig>& configs, std::ostream& out) {
  out << kRule;
  out << "|                            Supported Core Modes and Cores                             |\n";
  out << kModeRule;
  out << "| Core Mode  | Cluster   | Cores                                                        |\n";
  out << kModeRule;
  // Mode, then cluster, by numeric value; cores in configuration order.
  std::map<uint32_t, std::map<uint32_t, std::vector<Core>>> groups;
  for (const auto& c : configs) {
    // A configuration that repeats a core is kept, so that core is listed again.
    groups[c.core_mode][static_cast<uint32_t>(c.core_id.cluster)].push_back(c.core_id.core);
  }
  for (const auto& [mode, clusters] : groups) {
    bool first = true;
    for (const auto& [cluster, cores] : clusters) {
      std::string list = "[";
      for (size_t i = 0; i < cores.size(); ++i) list += (i ? ", " : "") + norvalis::toString(cores[i]);
      list += "]";
      // The mode name appears only on the first cluster row of its group, and a rule closes each
      // mode group. With no configurations only the headings are written.
      out << "| " << left(10, first ? coreModeToString(mode) : "") << " | "
          << left(9, norvalis::toString(static_cast<Cluster>(cluster))) << " | " << left(60, list) << " |\n";
      first = false;
    }
    out << kModeRule;
  }
}

void writeSummaryText(const std::string& path, const kvf::Model& model, const std::vector<ModelDesc>& descs,
                      const NPUOpAccess& npuOps, std::ostream& out) {
  out << kPathRule;
  out << "| KVF File Path   | " << left(67, path) << " |\n";
  out << kPathRule;
  out << "| Target Hardware | " << left(67, norvalis::toString(model.getHardwareVersion())) << " |\n";
  out << kPathRule;
  out << "\n";
  const std::vector<kvf::CoreConfig> none;
  // Core modes come from the first bundle only. With no bundles the empty list gives a table of
  // headings alone.
  writeSupportedCoreModes(model.getBundles().empty() ? none : model.getBundles()[0].getCoreConfigs(), out);
  out << "\n";
  out << kCountRule;
  out << "                    |       Total Number of Model Variants: " << left(5, std::to_string(descs.size()))
      << "   |\n";
  out << kCountRule;
  for (size_t v = 0; v < descs.size(); ++v) {
    // Variants after the first are separated by a blank line.
    if (v > 0) out << "\n";
    writeVariant(v, descs[v], npuOps, out);
  }
}

void writeModelSummary(const std::string& path, std::ostream& out) {
  kvf::Model model;
  if (!model.load(path, true)) {
    SPDLOG_ERROR("Failed to load kvf file: {}", path);
    return;
  }
  std::vector<NPUOpDesc> ops;
  ops.reserve(model.getBundles().size());
  for (const auto& bundle : model.getBundles()) {
    StatusCode status = StatusCode::OK;
    // A bundle that fails to parse stops the summary before anything is written.
    ops.emplace_back(bundle, status);
    if (status != StatusCode::OK) {
      SPDLOG_ERROR("Failed to parse bundles in kvf file: {}", path);
      return;
    }
  }
  NPUOpList<NPUOpDesc> access(ops);
  const auto& metadata = model.getMetadata();
  // Without metadata there is one variant, initialised with index 0 and no file path. Otherwise
  // there is one variant per metadata entry with that entry's file path, and the first failure
  // stops the summary.
  std::vector<ModelDesc> descs(metadata.empty() ? 1 : metadata.size());
  if (metadata.empty()) {
    if (descs[0].initVariant(0, nullptr, access) != StatusCode::OK) {
      SPDLOG_ERROR("Failed to init ModelDesc from kvf file: {}", path);
      return;
    }
  } else {
    for (size_t i = 0; i < metadata.size(); ++i) {
      if (descs[i].initVariant(i, &metadata[i].file_path, access) != StatusCode::OK) {
        SPDLOG_ERROR("Failed to init ModelDesc from metadatas in kvf file: {}", path);
        return;
      }
    }
  }
  writeSummaryText(path, model, descs, access, out);
}

std::string getModelSummary(const std::string& path) {
  std::ostringstream out;
  // Returns an empty string when loading or describing fails, since writeModelSummary then writes
  // nothing.
  writeModelSummary(path, out);
  return out.str();
}

}  // namespace norvalis
