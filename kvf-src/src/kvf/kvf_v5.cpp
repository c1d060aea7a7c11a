#include "kvf/kvf_v5.h"

#include <fmt/format.h>

namespace norvalis::kvf::kvf_v5 {

namespace {
constexpr uint32_t kTagCAD = makeTag("@CAD");
constexpr uint64_t kDesignationSize = 24;
}  // namespace

const kvf_v6::Layout kLayout{
    .formatVersion = kFormatVersion,
    .headerHasTotalDram = false,
    .ioHasMaxBatchDataSize = false,
    .seqLenHasMaxCacheBatchSize = false,
    .writeCacheDesignations = &attach_cache_designations,
    .readCacheDesignation = &readCacheDesignation,
};

bool save(const std::string& path, const Model& model, uint32_t formatVersion) {
  return kvf_v6::save(path, model, formatVersion, kLayout);
}

bool load(const std::string& path, Model& model, bool keepBinariesInFile) {
  return kvf_v6::load(path, model, keepBinariesInFile, kLayout);
}

bool attach_cache_designations(const Bundle& bundle, ChecksumWriter& w) {
  w.writeU32(kTagCAD);
  w.writeU32(static_cast<uint32_t>(bundle.getCacheDesignations().size()));
  for (const CacheDesignation& c : bundle.getCacheDesignations()) {
    w.writeU32(static_cast<uint32_t>(c.type));
    w.writeU32(static_cast<uint32_t>(c.targets.size()));
    for (const auto& d : c.targets) kvf_v6::writeDesignation(d, w, false);
    w.writeU64(c.size);
    w.writeBoundary();
  }
  w.writeBoundary();
  return !w.failed();
}

bool readCacheDesignation(LoaderV2& in, CacheDesignation& c, std::string& error) {
  (void)in.read<uint32_t>();  // the type word is not read back
  const uint32_t t = in.read<uint32_t>();
  if (in.hadShortRead()) {
    error = "The file ends before the end of Cache Designation.";
    return false;
  }
  // Each target, then the size and the boundary.
  if (!in.fits(t, kDesignationSize) || in.remaining() - uint64_t{t} * kDesignationSize < 12) {
    error = fmt::format("Targets exceeds the file: {} x {} bytes with {} bytes left.", t, kDesignationSize,
                        in.remaining());
    return false;
  }
  c.targets.reserve(t);
  for (uint32_t i = 0; i < t; ++i) c.targets.push_back(kvf_v6::read(in));
  c.size = in.read<uint64_t>();
  const uint32_t v = in.read<uint32_t>();
  if (!isBoundary(v)) {
    error = fmt::format("Boundary has been compromised ({}, 0x{:x}).", "Cache Designation", v);
    return false;
  }
  c.type = CacheType::Default;
  c.batches.push_back(CacheBatch{0, c.targets});
  return true;
}

}  // namespace norvalis::kvf::kvf_v5
