#pragma once

// Containers for the model tests: one bundle with an input, an output and an IMEM binary,
// designated per core mode as a compiler lays them out, saved with the library's writer.

#include <string>
#include <vector>

#include "support/kvf_builder.h"

namespace norvalis::testing {

inline constexpr CoreId kC0Global{Cluster::Cluster0, Core::GlobalCore};
inline constexpr CoreId kC1Global{Cluster::Cluster1, Core::GlobalCore};

inline std::vector<CoreId> localCores(Cluster c) {
  return {{c, Core::Core0}, {c, Core::Core1}, {c, Core::Core2}, {c, Core::Core3}};
}
inline std::vector<CoreId> clusterCores(Cluster c) {
  auto cores = localCores(c);
  cores.push_back({c, Core::GlobalCore});
  return cores;
}
inline std::vector<CoreId> allCores() {
  auto cores = clusterCores(Cluster::Cluster0);
  for (CoreId id : clusterCores(Cluster::Cluster1)) cores.push_back(id);
  return cores;
}

// The core configurations of one mode and the cores its inputs, outputs and binaries name.
struct ModeLayout {
  CoreMode mode;
  std::vector<CoreId> configs;
  std::vector<CoreId> io;
  std::vector<CoreId> bins;
};

inline ModeLayout singleLayout(std::vector<CoreId> cores) { return {CoreMode::Single, cores, cores, cores}; }
inline ModeLayout multiLayout() {
  return {CoreMode::Multi, clusterCores(Cluster::Cluster0), localCores(Cluster::Cluster0), {kC0Global}};
}
// Both clusters' global cores; with no other global-core configuration in the bundle only
// Cluster0's is designated.
inline ModeLayout globalLayout(bool onlyGlobalConfigs) {
  std::vector<CoreId> named = onlyGlobalConfigs ? std::vector<CoreId>{kC0Global} : std::vector<CoreId>{kC0Global, kC1Global};
  return {CoreMode::Global, {kC0Global, kC1Global}, named, named};
}
inline ModeLayout global4Layout() { return {CoreMode::Global4, clusterCores(Cluster::Cluster0), {kC0Global}, {kC0Global}}; }
inline ModeLayout global8Layout() { return {CoreMode::Global8, allCores(), {kC0Global}, {kC0Global}}; }

struct IoAddresses {
  uint64_t input = 0x1000;
  uint64_t output = 0x2000;
  uint64_t binary = 0;
};

// A bundle with input "x" (1 x 1 x 64), output "y" (1 x 1 x 10) and a 64-byte IMEM binary,
// designated for each layout.
inline BundleBuilder& ioBundle(KvfBuilder& kb, const std::vector<ModeLayout>& modes, IoAddresses at = {}) {
  BundleBuilder& b = kb.bundle();
  b.input(uniformInput("x", {1, 1, 64}, 0.5f, {}))
      .output(uniformOutput("y", {1, 1, 10}, 0.25f, {}))
      .binary(patternBytes(64, 1), kvf::SectionIdentifier::IMEM, {});
  kvf::Bundle& bundle = b.get();
  for (const ModeLayout& m : modes) {
    for (CoreId c : m.configs) {
      kvf::CoreConfig config = coreConfig(c, m.mode);
      config.size_pe_input = config.size_pe_output = 8;
      b.core(config);
    }
    for (CoreId c : m.io) {
      bundle.getInputs()[0].targets.push_back(designation(c, at.input, m.mode));
      bundle.getOutputs()[0].targets.push_back(designation(c, at.output, m.mode));
    }
    for (CoreId c : m.bins) bundle.getSectionBinaries()[0].targets.push_back(designation(c, at.binary, m.mode));
  }
  return b;
}

// Saves containers into one private directory.
class Containers {
 public:
  std::string save(const KvfBuilder& kb) {
    const std::string path = mDir.file("m" + std::to_string(mCount++) + ".kvf");
    if (!kb.save(path)) throw std::runtime_error("cannot save " + path);
    return path;
  }
  KvfBuilder builder() const { return KvfBuilder(mDir.path()); }
  std::string missing() const { return mDir.file("absent.kvf"); }
  const std::string& dir() const { return mDir.path(); }

 private:
  KvfTempDir mDir;
  int mCount = 0;
};

}  // namespace norvalis::testing
