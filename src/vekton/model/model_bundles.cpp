/*
 * Computes, for each bundle of a loaded container, the device offsets of its data slots, and makes
 * a copy of the bundle list that keeps only one core mode. The sizes and ends in calcSlotOffsets
 * come from add, mul and roundUp, which report 64-bit overflow instead of wrapping silently, and
 * from outputSlotSize, which measures an output as the second slot lays it out. calcSlotOffsets
 * first finds a reference core and the end of its fixed device data. It then places each bundle's
 * second slot after the previous bundle's slot. filterBundlesByCoreMode runs keepMode over each
 * designated record list of every bundle.
 */
#include "vekton/model/model_bundles.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "basekit/log.h"
#include "chipdb/chip_db.h"
#include "vekton/description/seq_len.h"

namespace norvalis {

namespace {

using kvf::SectionIdentifier;

bool isDeviceMemoryKind(SectionIdentifier id) {
  const auto v = static_cast<uint32_t>(id);
  // This relies on the numeric order of SectionIdentifier: every value from DDR through DDR_L2SRAM
  // counts, plus DDR_Etc.
  return (v >= static_cast<uint32_t>(SectionIdentifier::DDR) && v <= static_cast<uint32_t>(SectionIdentifier::DDR_L2SRAM)) ||
         id == SectionIdentifier::DDR_Etc;
}

// Returns false on overflow. In that case `out` holds the wrapped sum and callers do not use it.
bool add(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }
// Multiplies `acc` in place. After an overflow, false is returned and `acc` holds the wrapped
// product.
bool mul(uint64_t& acc, uint64_t v) { return !__builtin_mul_overflow(acc, v, &acc); }
// `granule` must be nonzero. For example, 100 with a granule of 64 gives 64 + 64 = 128, while 128
// stays 128.
bool roundUp(uint64_t v, uint64_t granule, uint64_t& out) {
  const uint64_t rem = v % granule;
  return rem == 0 ? (out = v, true) : add(v - rem, granule, out);
}

// Size of an output's data as the second slot lays it out (elements), or false after a
// message when a sequence-length index is outside its table or the size exceeds 64 bits.
bool outputSlotSize(const kvf::Output& out, const std::vector<kvf::SequenceLength>& seqLens, uint64_t granule,
                    uint64_t& size) {
  const kvf::Shape& s = out.shape;
  if (out.io_type != kvf::IoType::SequentialNormal) {
    // For a non-sequential output, the size is height × width × channel; for example, 4 × 5 × 8 =
    // 160.
    size = s.height;
    if (mul(size, s.width) && mul(size, s.channel)) return true;
    SPDLOG_ERROR("Failed to calculate slot offsets - the size of output \"{}\" exceeds 64 bits.", out.name);
    return false;
  }
  const kvf::Shape& o = out.original_shape;
  const uint32_t orig[3] = {o.height, o.width, o.channel};
  const uint32_t shape[3] = {s.height, s.width, s.channel};
  size = 1;
  // Each axis uses the larger of the original extent times its maximum sequence length and the
  // laid-out shape. For example, with original {1,10,3}, shape {1,16,32}, maxima {1,2,1} and
  // granule 16: axis 0 gives 1, axis 1 gives max(20,16) = 20, axis 2 rounds 3 up to 16 and takes
  // max(16,32) = 32, so the size is 640.
  for (int axis = 0; axis < 3; ++axis) {
    StatusCode status = StatusCode::OK;
    const uint32_t maxLen = getMaxSequenceSize(seqLens, out.seq_len_index[static_cast<size_t>(axis)], status);
    // A failing lookup of the sequence length ends the sizing with false.
    if (status != StatusCode::OK) return false;
    uint64_t extent = orig[axis];
    bool fits = mul(extent, maxLen);
    if (fits && axis == 2) fits = roundUp(extent, granule, extent);
    if (!fits || !mul(size, std::max<uint64_t>(extent, shape[axis]))) {
      SPDLOG_ERROR("Failed to calculate slot offsets - the size of output \"{}\" exceeds 64 bits.", out.name);
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<std::vector<uint64_t>> calcSlotOffsets(const std::vector<kvf::Bundle>& bundles, bool doubleBuffered) {
  std::vector<std::vector<uint64_t>> offsets;
  offsets.reserve(bundles.size());
  if (!doubleBuffered) {
    // A single-buffered model has one slot per bundle, at offset 0.
    for (size_t i = 0; i < bundles.size(); ++i) offsets.push_back({0});
    return offsets;
  }

  // The second core id of bundle 0's first binary designation names the reference core.
  if (bundles.empty() || bundles[0].getSectionBinaries().empty() ||
      bundles[0].getSectionBinaries()[0].targets.empty()) {
    SPDLOG_ERROR("Failed to calculate slot offsets - the first section binary of bundle 0 has no designation.");
    return {};
  }
  // The core of the first target of bundle 0's first section binary is the reference core.
  const CoreId reference = bundles[0].getSectionBinaries()[0].targets[0].target.core_id;
  const uint32_t referenceWord = coreWord(reference);
  // A designation matches the reference side when it has the same core word, or when it is in
  // Multi mode within the reference cluster.
  const auto matchesIo = [&](const kvf::SectionDesignation& d) {
    return coreWord(d.designatedCore()) == referenceWord ||
           (d.target.core_mode == static_cast<uint32_t>(CoreMode::Multi) && d.target.core_id.cluster == reference.cluster);
  };

  // End of the fixed device data on the reference core.
  uint64_t end = 0;
  // `end` is the largest address + size over every device-memory section designated to the
  // reference core word.
  for (const kvf::Bundle& bundle : bundles) {
    for (const kvf::SectionBinary& binary : bundle.getSectionBinaries()) {
      if (!isDeviceMemoryKind(binary.identifier)) continue;
      for (const kvf::SectionDesignation& d : binary.targets) {
        if (coreWord(d.designatedCore()) != referenceWord) continue;
        uint64_t sectionEnd = 0;
        if (!add(d.address, binary.size, sectionEnd)) {
          SPDLOG_ERROR("Failed to calculate slot offsets - a section of {} bytes at 0x{:x} exceeds 64 bits.",
                       binary.size, d.address);
          return {};
        }
        end = std::max(end, sectionEnd);
      }
    }
  }
  uint64_t base = 0;
  // For example, an end of 0x1234 rounds up to a base of 0x1240.
  if (!roundUp(end, 64, base)) {
    SPDLOG_ERROR("Failed to calculate slot offsets - the device data end 0x{:x} exceeds 64 bits.", end);
    return {};
  }

  std::unique_ptr<Platform> platform;
  bool wrapped = false;  // the previous bundle's second slot ended below address 0
  for (size_t b = 0; b < bundles.size(); ++b) {
    const kvf::Bundle& bundle = bundles[b];
    if (wrapped) {
      SPDLOG_ERROR("Failed to calculate slot offsets - the second slot of bundle {} wraps around.", b - 1);
      return {};
    }
    // The granule comes from the bundle's first core config. A value of 0 or 1 falls back to the
    // platform's PE output size, kept at 1 or more so roundUp never divides by zero. The Platform
    // is made at most once for all bundles.
    uint64_t granule = bundle.getCoreConfigs().empty() ? 0 : bundle.getCoreConfigs().front().size_pe_output;
    if (granule <= 1) {
      if (!platform) platform = std::make_unique<Platform>();
      granule = std::max<uint64_t>(platform->getSizePEOutput(), 1);
    }

    uint64_t lowest = std::numeric_limits<uint64_t>::max();
    for (const kvf::Input& in : bundle.getInputs()) {
      for (const kvf::SectionDesignation& d : in.targets) {
        if (matchesIo(d)) lowest = std::min(lowest, d.address);
      }
    }
    // The sentinel is still the maximum only when no input designation matched.
    if (lowest == std::numeric_limits<uint64_t>::max()) {
      SPDLOG_ERROR("Failed to calculate slot offsets - bundle {} has no input on the reference core 0x{:x}.", b,
                   referenceWord);
      return {};
    }

    uint64_t highest = 0;
    for (const kvf::Output& out : bundle.getOutputs()) {
      bool sized = false;
      uint64_t size = 0;
      for (const kvf::SectionDesignation& d : out.targets) {
        if (!matchesIo(d)) continue;
        // Each output is sized once, at its first matching designation, and that size serves all
        // of its designations.
        if (!sized && !outputSlotSize(out, bundle.getSequenceLengths(), granule, size)) return {};
        sized = true;
        uint64_t outEnd = 0;
        if (!add(d.address, size, outEnd)) {
          SPDLOG_ERROR("Failed to calculate slot offsets - output \"{}\" at 0x{:x} exceeds 64 bits.", out.name,
                       d.address);
          return {};
        }
        highest = std::max(highest, outEnd);
      }
    }

    // Applied to addresses modulo 2^64: an input at `lowest` moves to `base`.
    offsets.push_back({0, base - lowest});
    // The next bundle's slot starts past this one; only a next bundle needs it placed.
    uint64_t next = 0;
    // For example, with base 0x1240, lowest 0x200 and highest 0x900: next = 0x1B40, and next −
    // lowest = 0x1940, which is already a multiple of 64. The following slot therefore starts at
    // 0x1940. Overflow, or an end below `lowest`, marks the slot as wrapped.
    wrapped = !add(base, highest, next) || next < lowest || !roundUp(next - lowest, 64, base);
  }
  return offsets;
}

namespace {

template <class Rec>
std::vector<Rec> keepMode(const std::vector<Rec>& records, uint32_t mode) {
  // Each record is copied with only the designations of `mode`. A record left with no designation
  // is dropped.
  std::vector<Rec> out;
  for (const Rec& r : records) {
    Rec kept = r;
    kept.targets.clear();
    for (const kvf::SectionDesignation& d : r.targets) {
      if (d.target.core_mode == mode) kept.targets.push_back(d);
    }
    if (!kept.targets.empty()) out.push_back(std::move(kept));
  }
  return out;
}

}  // namespace

std::vector<kvf::Bundle> filterBundlesByCoreMode(const std::vector<kvf::Bundle>& bundles, CoreMode mode) {
  const auto m = static_cast<uint32_t>(mode);
  // The caller's bundles are not changed; filtering happens on this copy.
  std::vector<kvf::Bundle> out = bundles;
  for (kvf::Bundle& bundle : out) {
    std::vector<kvf::CoreConfig> configs;
    for (const kvf::CoreConfig& c : bundle.getCoreConfigs()) {
      // Core configs are kept by their own core_mode field.
      if (c.core_mode == m) configs.push_back(c);
    }
    bundle.setCoreConfigs(configs);
    bundle.setInputs(keepMode(bundle.getInputs(), m));
    bundle.setOutputs(keepMode(bundle.getOutputs(), m));
    bundle.setSectionBinaries(keepMode(bundle.getSectionBinaries(), m));
    std::vector<kvf::CacheDesignation> caches = bundle.getCacheDesignations();
    // Cache designations all stay, even when every batch is filtered out of them.
    for (kvf::CacheDesignation& cache : caches) cache.batches = keepMode(cache.batches, m);
    bundle.setCacheDesignations(caches);
  }
  return out;
}

}  // namespace norvalis
