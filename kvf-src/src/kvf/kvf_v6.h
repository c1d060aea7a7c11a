#pragma once

// KVF format version 6 (version word 0x00060000): reader and writer, and the record
// codecs that formats 4 and 5 share with it.

#include <cstdint>
#include <string>
#include <vector>

#include "kvf/kvf.h"
#include "kvf/saveload.h"

namespace norvalis::kvf::kvf_v6 {

inline constexpr uint32_t kFormatVersion = 0x00060000;

// How a format of the version 6 family lays out the fields that differ between its
// versions. Format 6 is kLayout; older versions bring their own.
struct Layout {
  uint32_t formatVersion;
  bool headerHasTotalDram;           // u32 total DRAM MB before the checksum word
  bool ioHasMaxBatchDataSize;        // u32 after seq_len_index in input/output records
  bool seqLenHasMaxCacheBatchSize;   // fourth maximum of a sequence-length record
  // The "@CAD" section, which differs per version.
  bool (*writeCacheDesignations)(const Bundle& bundle, ChecksumWriter& w);
  // Reads the records of "@CAD" after its tag and count; false with `error` set.
  bool (*readCacheDesignation)(LoaderV2& in, CacheDesignation& out, std::string& error);
};

extern const Layout kLayout;

bool save(const std::string& path, const Model& model, uint32_t formatVersion);
bool load(const std::string& path, Model& model, bool keepBinariesInFile);

// The same for any format of the family, laid out by `layout`.
bool save(const std::string& path, const Model& model, uint32_t formatVersion, const Layout& layout);
bool load(const std::string& path, Model& model, bool keepBinariesInFile, const Layout& layout);

// Section writers ("@MMA" records, "@MTA", "@CRE", "@IPT", "@OPT", "@SQL", "@BIN",
// "@RMI", "@CAD"). Each returns false after logging what stopped it.
bool attach_metadata(const std::vector<Metadatum>& metadata, ChecksumWriter& w);
bool attach_model_metadata(const Model& model, ChecksumWriter& w);
bool attach_bundle(const Bundle& bundle, ChecksumWriter& w);
bool attach_cores(const Bundle& bundle, ChecksumWriter& w);
bool attach_input(const Bundle& bundle, ChecksumWriter& w, const Layout& layout = kLayout);
bool attach_output(const Bundle& bundle, ChecksumWriter& w, const Layout& layout = kLayout);
bool attach_sequence_lengths(const Bundle& bundle, ChecksumWriter& w, const Layout& layout = kLayout);
bool attach_binary(const Bundle& bundle, ChecksumWriter& w);
bool attach_rmem_ids(const Bundle& bundle, ChecksumWriter& w);
bool attach_cache_designations(const Bundle& bundle, ChecksumWriter& w);

// Section designations: 24 bytes. Inputs and outputs store their designated core,
// binaries and cache batches `target.core_id`.
void writeDesignation(const SectionDesignation& d, ChecksumWriter& w, bool useDesignatedCore);
SectionDesignation read(LoaderV2& in);

// The set fields.
uint32_t encodeCoreSet(const std::vector<Core>& cores);          // 6 bits
uint32_t encodeClusterSet(const std::vector<Cluster>& clusters);  // 2 bits
uint32_t encodeDataTypeSet(const std::vector<DataType>& types);   // 15 bits
void decodeCoreSet(uint32_t bits, std::vector<Core>& out);
void decodeClusterSet(uint32_t bits, std::vector<Cluster>& out);
void decodeDataTypeSet(uint32_t bits, std::vector<DataType>& out);

// Format 6 cache-designation record (type, name, size, batches).
bool readCacheDesignation(LoaderV2& in, CacheDesignation& out, std::string& error);

}  // namespace norvalis::kvf::kvf_v6
