/*
 * Describes format 6 to the shared family reader and writer and supplies its cache designation
 * hooks. Each designation is written as type, name, 64-bit size and its batches. Each batch holds
 * a target count, the designations, a zero word and an index. A boundary word closes each
 * designation and another closes the whole list. The reader takes one designation per call and
 * skips the zero word the writer emits.
 */
#include "kvf/kvf_v6.h"

#include <fmt/format.h>

namespace norvalis::kvf::kvf_v6 {

// Positional initialization: the three true values switch on the total-DRAM header word,
// max_batch_data_size and max_cache_batch_size; members after the two hooks keep their defaults.
const family::Layout kLayout{kFormatVersion, true, true, true, &writeCacheDesignations, &readCacheDesignation};

bool writeCacheDesignations(const Bundle& bundle, ChecksumWriter& w, const family::Layout& layout) {
  w.writeU32(kTagCAD);
  w.writeU32(static_cast<uint32_t>(bundle.getCacheDesignations().size()));
  for (const CacheDesignation& c : bundle.getCacheDesignations()) {
    w.writeU32(static_cast<uint32_t>(c.type));
    w.writeString(c.name);
    w.writeU64(c.size);
    w.writeU32(static_cast<uint32_t>(c.batches.size()));
    for (const CacheBatch& batch : c.batches) {
      w.writeU32(static_cast<uint32_t>(batch.targets.size()));
      for (const auto& d : batch.targets) family::writeDesignation(d, w, false, layout);
      w.writeU32(0);
      w.writeU32(batch.index);
    }
    w.writeBoundary();
  }
  // Closes the whole list, after the per-designation boundaries.
  w.writeBoundary();
  // Only the writer's failed state is checked, once at the end.
  return !w.failed();
}

bool readCacheDesignation(LoaderV2& in, CacheDesignation& c, const family::Layout& layout, std::string& error) {
  // Type, name length, size, batch count, boundary.
  constexpr uint64_t kMinBatch = 12;
  // 4 + 4 + 8 + 4 + 4 = 24 bytes, checked before anything is read.
  if (!in.fits(1, 24)) {
    error = fmt::format("Cache Designations exceeds the file: 1 x 24 bytes with {} bytes left.", in.remaining());
    return false;
  }
  // Only the low 4 bits of the type word are kept.
  c.type = static_cast<CacheType>(in.read<uint32_t>() & 0xFu);
  const uint32_t len = in.read<uint32_t>();
  if (!in.fits(len, 1)) {
    error = fmt::format("Name exceeds the file: {} x 1 bytes with {} bytes left.", len, in.remaining());
    return false;
  }
  c.name.assign(len, '\0');
  if (len > 0) in.readBytes(c.name.data(), len);
  in.skip(len);
  c.size = in.read<uint64_t>();
  const uint32_t k = in.read<uint32_t>();
  // Checks that k batches of at least 12 bytes each fit before reserving space, so a corrupt count
  // fails here instead of growing the vector.
  if (!in.fits(k, kMinBatch)) {
    error = fmt::format("Batches exceeds the file: {} x {} bytes with {} bytes left.", k, kMinBatch, in.remaining());
    return false;
  }
  c.batches.reserve(k);
  for (uint32_t i = 0; i < k; ++i) {
    CacheBatch batch;
    const uint32_t t = in.read<uint32_t>();
    if (!in.fits(t, family::kDesignationSize)) {
      error = fmt::format("Targets exceeds the file: {} x {} bytes with {} bytes left.", t, family::kDesignationSize,
                          in.remaining());
      return false;
    }
    batch.targets.reserve(t);
    for (uint32_t j = 0; j < t; ++j) batch.targets.push_back(family::readDesignation(in, layout));
    // Skips the zero word the writer puts after the targets.
    in.skip(4);
    batch.index = in.read<uint32_t>();
    c.batches.push_back(std::move(batch));
  }
  const uint32_t v = in.read<uint32_t>();
  // The closing boundary catches a record whose counts led the reader out of step.
  if (!isBoundary(v)) {
    error = fmt::format("Boundary has been compromised ({}, 0x{:x}).", "Cache Designation", v);
    return false;
  }
  return true;
}

}  // namespace norvalis::kvf::kvf_v6
