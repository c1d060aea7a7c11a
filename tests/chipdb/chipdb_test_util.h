/*
 * Shared helpers for the chipdb tests. platformFrom builds a Platform through the ordinary
 * constructor while a scoped override supplies other description bytes. builtinBytes copies the
 * library's built-in description. dump flattens every readable Platform value into text, so two
 * Platforms can be compared as a whole. kUnset64 and kUnset32 are the initial values the tests
 * expect for fields a description leaves out.
 */
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "chipdb/chip_db.h"
#include "chipdb/description_source.h"
#include "support/hwdesc_encoder.h"

namespace norvalis::testing {

namespace cp = constant::platform;
using MT = cp::MemoryType;

// A Platform built through the ordinary constructor from other description bytes.
inline std::unique_ptr<Platform> platformFrom(const std::vector<uint8_t>& bytes) {
  // The override is destroyed when the function returns, after make_unique has finished, so only
  // this construction sees the other bytes.
  chipdb::ScopedDescriptionOverride source(bytes);
  return std::make_unique<Platform>();
}

// The built-in description's bytes as the library holds them.
inline std::vector<uint8_t> builtinBytes() {
  return std::vector<uint8_t>(chipdb::gBuiltinDescription,
                              chipdb::gBuiltinDescription + chipdb::gBuiltinDescriptionSize);
}

// Everything a Platform holds, as text, for whole-object comparisons.
inline std::string dump(const Platform& p) {
  std::string out = std::to_string(p.getDescriptionVersion()) + "|" + p.getVendor() + "|" + p.getProductId() + "|" +
                    p.getProductName() + "\n";
// The field-list macros apply these once per field name. Each pastes the name into get##name or
// is##name and uses it as the label.
#define NORVALIS_DUMP(name) out += #name "=" + std::to_string(p.get##name()) + "\n";
#define NORVALIS_DUMP_FLAG(name) out += #name "=" + std::to_string(p.is##name()) + "\n";
  NORVALIS_PLATFORM_U32_FIELDS(NORVALIS_DUMP)
  NORVALIS_PLATFORM_U64_FIELDS(NORVALIS_DUMP)
  NORVALIS_PLATFORM_PARAMETERS(NORVALIS_DUMP)
  NORVALIS_PLATFORM_OVERVIEW_FLAGS(NORVALIS_DUMP_FLAG)
  NORVALIS_PLATFORM_FEATURE_FLAGS(NORVALIS_DUMP_FLAG)
#undef NORVALIS_DUMP
#undef NORVALIS_DUMP_FLAG
  for (int slot = 0; slot < 3; ++slot) {
    // Memory types 0 to 30 are tried in each of the three slots. A std::out_of_range from
    // getLayoutValue marks a pair with no value, and it is skipped, so the dump lists only the
    // pairs present.
    for (uint32_t t = 0; t <= 30; ++t) {
      try {
        out += "layout" + std::to_string(slot) + "/" + std::to_string(t) + "=" +
               std::to_string(p.getLayoutValue(slot, static_cast<MT>(t))) + "\n";
      } catch (const std::out_of_range&) {
      }
    }
  }
  for (const auto& [id, cluster] : p.getClusterMap()) {
    out += "cluster " + std::to_string(static_cast<uint32_t>(id)) + " as " +
           std::to_string(static_cast<uint32_t>(cluster.getCluster())) + "\n";
    // Looking cores up on the copy leaves the const Platform and the list being iterated
    // untouched.
    Platform::ClusterInfo copy = cluster;  // getCore may insert (MultiCore looks up GlobalCore)
    for (const auto& core : cluster.getCores()) {
      const auto& info = copy.getCore(core);
      out += " core " + std::to_string(static_cast<uint32_t>(core)) + " " + info.toString() + "\n";
      for (const auto& [type, address] : info.getAddresses()) {
        out += "  " + std::to_string(static_cast<uint32_t>(type)) + "=" + std::to_string(address) + "\n";
      }
    }
  }
  for (const auto& [type, module] : p.getModuleMap()) {
    out += "module " + std::to_string(type) + ":";
    // One '1' or '0' character per capability, from 0 to kNumCapabilities-1.
    for (int c = 0; c < Platform::ModuleInfo::kNumCapabilities; ++c) out += module.hasCapability(c) ? "1" : "0";
    out += "\n";
  }
  return out;
}

constexpr uint64_t kUnset64 = 0xdeadc0dedeadc0deULL;
constexpr uint32_t kUnset32 = 0xdeadc0de;

}  // namespace norvalis::testing
