#pragma once

// KVF format version 6 (version word 0x00060000): reader and writer, and the record
// codecs that formats 5, 4 and 3 share with it through their layouts.

#include <cstdint>
#include <string>
#include <vector>

#include "kvf/kvf.h"
#include "kvf/saveload.h"

namespace norvalis::kvf::kvf_v6 {

inline constexpr uint32_t kFormatVersion = 0x00060000;

// The flags word of inputs and outputs, as fields.
struct IoFlags {
  bool is_channelwise_scale = false;
  RepositionType reposition_type = RepositionType::Unset;
  IoType io_type = IoType::Unset;
  bool is_asymmetric = false;
};

// Format 6 bit layouts of the flags words that format 3 lays out differently. The
// core flags word serves a core config and the `target` of a section designation.
uint32_t encodeCoreFlags(const CoreConfig& c);
void decodeCoreFlags(uint32_t flags, CoreConfig& c);
uint32_t encodeIoFlags(const IoFlags& f);
IoFlags decodeIoFlags(uint32_t flags);
// The core set of `cores` together with the bit of the config's own core.
uint32_t ownCoreSet(const CoreConfig& c);

// How a format of the version 6 family (formats 3 to 6) lays out the fields that differ
// between its versions. Format 6 is kLayout; older versions bring their own. The
// members after the first six default to format 6.
struct Layout {
  uint32_t formatVersion;
  bool headerHasTotalDram;           // u32 total DRAM MB before the checksum word
  bool ioHasMaxBatchDataSize;        // u32 after seq_len_index in input/output records
  bool seqLenHasMaxCacheBatchSize;   // fourth maximum of a sequence-length record
  // The "@CAD" section, which differs per version.
  bool (*writeCacheDesignations)(const Bundle& bundle, ChecksumWriter& w);
  // Reads the records of "@CAD" after its tag and count; false with `error` set.
  bool (*readCacheDesignation)(LoaderV2& in, CacheDesignation& out, std::string& error);

  // Without "@SQL" (formats 4 and 3), inputs and outputs carry the sequence-length
  // words ahead of their shapes instead of `seq_len_index`, and `finishBundle`
  // rebuilds the bundle's sequence lengths from them once the bundle is read.
  bool hasSequenceLengthSection = true;
  bool inputHasMaxCache = false;     // u32 `max_cache` after the shapes of an input
  void (*finishBundle)(Bundle& bundle) = nullptr;
  bool hasRmemAndCacheSections = true;  // "@RMI" and "@CAD"
  bool rmemIdHasScale = true;           // `multiplier` and `bias` in an RMEM id record

  // Record forms of format 3.
  uint32_t (*encodeCoreFlags)(const CoreConfig& c) = &kvf_v6::encodeCoreFlags;
  void (*decodeTargetFlags)(uint32_t flags, CoreConfig& target) = &kvf_v6::decodeCoreFlags;
  void (*decodeCoreConfigFlags)(uint32_t flags, CoreConfig& c) = &kvf_v6::decodeCoreFlags;
  uint32_t (*encodeIoFlags)(const IoFlags& f) = &kvf_v6::encodeIoFlags;
  IoFlags (*decodeIoFlags)(uint32_t flags) = &kvf_v6::decodeIoFlags;
  bool ioHasTypesAndZeroPoints = true;  // types word and zero points of inputs/outputs
  bool coreConfigHasAddresses = false;  // the three register addresses of a core config
  bool binarySizeIs64 = true;           // u64 payload size of a section binary (else u32)
  bool binaryBoundaryShowsValue = true; // the value read in the broken-boundary message
  // Refuses, after logging why, a model the format cannot hold; run before the file
  // is opened.
  bool (*checkModel)(const Model& model) = nullptr;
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
bool attach_cores(const Bundle& bundle, ChecksumWriter& w, const Layout& layout = kLayout);
bool attach_input(const Bundle& bundle, ChecksumWriter& w, const Layout& layout = kLayout);
bool attach_output(const Bundle& bundle, ChecksumWriter& w, const Layout& layout = kLayout);
bool attach_sequence_lengths(const Bundle& bundle, ChecksumWriter& w, const Layout& layout = kLayout);
bool attach_binary(const Bundle& bundle, ChecksumWriter& w, const Layout& layout = kLayout);
bool attach_rmem_ids(const Bundle& bundle, ChecksumWriter& w, const Layout& layout = kLayout);
bool attach_cache_designations(const Bundle& bundle, ChecksumWriter& w);

// Section designations: 24 bytes. Inputs and outputs store their designated core,
// binaries and cache batches `target.core_id`.
void writeDesignation(const SectionDesignation& d, ChecksumWriter& w, bool useDesignatedCore,
                      const Layout& layout = kLayout);
SectionDesignation read(LoaderV2& in, const Layout& layout = kLayout);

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
