/*
 * Fills in the format 3 layout for the shared family reader and writer and supplies its
 * format-specific hooks. These hooks pack core configs, designation targets and IO records into
 * single flags words and unpack them again, and check a model before saving. The layout hands
 * these functions to the family code, so each encoder and its decoder must agree bit for bit on
 * the field positions in the header. PE sizes travel as 4-bit exponents, so only powers of two
 * survive a round trip.
 */
#include "kvf/kvf_v3.h"

#include <algorithm>
#include <bit>

#include "basekit/log.h"

namespace norvalis::kvf::kvf_v3 {

namespace {

// CoreMode::Error as a raw word; decodeCoreConfigFlags gives it to a core config whose stored mode
// field is 3, the value every mode of 3 or above is clamped to.
constexpr uint32_t kUnsetMode = static_cast<uint32_t>(CoreMode::Error);
// Largest size whose exponent still fits the 4-bit field; a size of 0x10000 would give exponent
// 16, which the 0xF mask in encodeCoreFlags would turn into 0.
constexpr uint32_t kLargestPeSize = 0xFFFF;  // exponent 15

// floor(log2(size)) for sizes of 2 and more, else 0.
uint32_t sizeExponent(uint32_t size) { return size >= 2 ? static_cast<uint32_t>(std::bit_width(size)) - 1 : 0; }

// Needed before encoding because each exponent field holds only 0 to 15.
bool peSizesFit(const CoreConfig& c) { return c.size_pe_input <= kLargestPeSize && c.size_pe_output <= kLargestPeSize; }

// Returns false at the first target whose PE sizes are too large, after logging the sizes and the
// section name passed in what.
bool targetsFit(const std::vector<SectionDesignation>& targets, const char* what) {
  for (const auto& d : targets) {
    if (!peSizesFit(d.target)) {
      SPDLOG_ERROR("PE sizes {} and {} of a designation target do not fit format 3 (largest {}).",
                   d.target.size_pe_input, d.target.size_pe_output, kLargestPeSize);
      SPDLOG_ERROR("Abort, {} caused an error while saving.", what);
      return false;
    }
  }
  return true;
}

}  // namespace

// Designators must follow the declaration order of family::Layout, and members not named keep
// their default initializers; finishBundle rebuilds sequence lengths because this layout has no
// sequence-length section.
const family::Layout kLayout{
    .formatVersion = kFormatVersion,
    .headerHasTotalDram = false,
    .ioHasMaxBatchDataSize = false,
    .seqLenHasMaxCacheBatchSize = false,
    .writeCacheDesignations = nullptr,
    .readCacheDesignation = nullptr,
    .hasSequenceLengthSection = false,
    .finishBundle = &family::rebuildSequenceLengths,
    .hasRmemAndCacheSections = false,
    .encodeCoreFlags = &encodeCoreFlags,
    .decodeTargetFlags = &decodeTargetFlags,
    .decodeCoreConfigFlags = &decodeCoreConfigFlags,
    .encodeIoFlags = &encodeIoFlags,
    .decodeIoFlags = &decodeIoFlags,
    .ioHasTypesAndZeroPoints = false,
    .coreConfigHasAddresses = true,
    .binarySizeIs64 = false,
    .binaryBoundaryShowsValue = false,
    .checkModel = &checkModel,
};

// Example: mode 1, input size 256 (exponent 8), output size 16 (exponent 4), not reserved, empty
// core and cluster sets gives 1 | 0x20 | 0x100 = 0x121. A size that is not a power of two rounds
// down, so 6 is stored as exponent 2 and reads back as 4; sizes 0 and 1 both read back as 1.
uint32_t encodeCoreFlags(const CoreConfig& c) {
  return std::min<uint32_t>(c.core_mode, 3) | ((sizeExponent(c.size_pe_input) & 0xFu) << 2) |
         ((sizeExponent(c.size_pe_output) & 0xFu) << 6) | (c.reserved ? 1u << 10 : 0u) |
         ((family::ownCoreSet(c) & 0x3Fu) << 12) | (family::encodeClusterSet(c.clusters) << 18);
}

// Sets only the mode and the two sets and leaves every other field of target as it was.
void decodeTargetFlags(uint32_t flags, CoreConfig& target) {
  target.core_mode = flags & 3u;
  family::decodeCoreSet((flags >> 12) & 0x3Fu, target.cores);
  family::decodeClusterSet((flags >> 18) & 3u, target.clusters);
}

void decodeCoreConfigFlags(uint32_t flags, CoreConfig& c) {
  decodeTargetFlags(flags, c);
  // A stored 3 may stand for any mode of 3 or more, so a core config reads it back as unset.
  if (c.core_mode == 3) c.core_mode = kUnsetMode;
  // Each size comes back as 1 shifted by its exponent, so the 0x121 example decodes to input 256
  // and output 16.
  c.size_pe_input = 1u << ((flags >> 2) & 0xFu);
  c.size_pe_output = 1u << ((flags >> 6) & 0xFu);
  c.reserved = (flags >> 10) & 1u;
}

// is_asymmetric has no bit here; decodeIoFlags always sets it back to false.
uint32_t encodeIoFlags(const family::IoFlags& f) {
  return (f.is_channelwise_scale ? 1u : 0u) |
         (std::min<uint32_t>(static_cast<uint32_t>(f.reposition_type), 7) << 1) |
         (static_cast<uint32_t>(f.io_type) << 4);
}

family::IoFlags decodeIoFlags(uint32_t flags) {
  family::IoFlags f;
  f.is_channelwise_scale = flags & 1u;
  const uint32_t reposition = (flags >> 1) & 7u;
  // 7 is the clamp value for reposition types of 7 and above, so it reads back as unset.
  f.reposition_type = reposition == 7 ? RepositionType::Unset : static_cast<RepositionType>(reposition);
  f.io_type = static_cast<IoType>((flags >> 4) & 0xFFu);
  f.is_asymmetric = false;
  return f;
}

// Scans each bundle's core configs, then the targets of its inputs, outputs and section binaries,
// and stops at the first size that does not fit; the second log line names the section where it
// was found.
bool checkModel(const Model& model) {
  for (const Bundle& b : model.getBundles()) {
    for (const CoreConfig& c : b.getCoreConfigs()) {
      if (!peSizesFit(c)) {
        SPDLOG_ERROR("PE sizes {} and {} of a core config do not fit format 3 (largest {}).", c.size_pe_input,
                     c.size_pe_output, kLargestPeSize);
        SPDLOG_ERROR("Abort, Cores caused an error while saving.");
        return false;
      }
    }
    for (const Input& in : b.getInputs()) {
      if (!targetsFit(in.targets, "Inputs")) return false;
    }
    for (const Output& out : b.getOutputs()) {
      if (!targetsFit(out.targets, "Outputs")) return false;
    }
    for (const SectionBinary& bin : b.getSectionBinaries()) {
      if (!targetsFit(bin.targets, "Binaries")) return false;
    }
  }
  return true;
}

}  // namespace norvalis::kvf::kvf_v3
