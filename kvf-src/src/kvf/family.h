#pragma once

// The container formats 3 to 6 share one table-driven reader and writer: a Layout per
// format names the fields in which its version differs. The record codecs live here too.

#include <cstdint>
#include <string>
#include <vector>

#include "kvf/kvf.h"
#include "kvf/saveload.h"

namespace norvalis::kvf::family {

// The flags word of inputs and outputs, as fields.
struct IoFlags {
  bool is_channelwise_scale = false;
  RepositionType reposition_type = RepositionType::Unset;
  IoType io_type = IoType::Unset;
  bool is_asymmetric = false;
};

// Bit layouts of the flags words as formats 4 to 6 store them (format 3 has its own).
// The core flags word serves a core config and the `target` of a section designation.
uint32_t encodeCoreFlags(const CoreConfig& c);
void decodeCoreFlags(uint32_t flags, CoreConfig& c);
uint32_t encodeIoFlags(const IoFlags& f);
IoFlags decodeIoFlags(uint32_t flags);
// The core set of `cores` together with the bit of the config's own core.
uint32_t ownCoreSet(const CoreConfig& c);

// How a format of the family lays out the fields that differ between its versions.
// Each format brings its own; the members after the first six default to format 6.
struct Layout {
  uint32_t formatVersion;
  bool headerHasTotalDram;           // u32 total DRAM MB before the checksum word
  bool ioHasMaxBatchDataSize;        // u32 after seq_len_index in input/output records
  bool seqLenHasMaxCacheBatchSize;   // fourth maximum of a sequence-length record
  // The "@CAD" section, which differs per version.
  bool (*writeCacheDesignations)(const Bundle& bundle, ChecksumWriter& w, const Layout& layout);
  // Reads one record of "@CAD"; false with `error` set.
  bool (*readCacheDesignation)(LoaderV2& in, CacheDesignation& out, const Layout& layout, std::string& error);

  // Without "@SQL" (formats 4 and 3), inputs and outputs carry the sequence-length
  // words ahead of their shapes instead of `seq_len_index`, and `finishBundle`
  // rebuilds the bundle's sequence lengths from them once the bundle is read.
  bool hasSequenceLengthSection = true;
  bool inputHasMaxCache = false;     // u32 `max_cache` after the shapes of an input
  void (*finishBundle)(Bundle& bundle) = nullptr;
  bool hasRmemAndCacheSections = true;  // "@RMI" and "@CAD"
  bool rmemIdHasScale = true;           // `multiplier` and `bias` in an RMEM id record

  // Record forms of format 3.
  uint32_t (*encodeCoreFlags)(const CoreConfig& c) = &family::encodeCoreFlags;
  void (*decodeTargetFlags)(uint32_t flags, CoreConfig& target) = &family::decodeCoreFlags;
  void (*decodeCoreConfigFlags)(uint32_t flags, CoreConfig& c) = &family::decodeCoreFlags;
  uint32_t (*encodeIoFlags)(const IoFlags& f) = &family::encodeIoFlags;
  IoFlags (*decodeIoFlags)(uint32_t flags) = &family::decodeIoFlags;
  bool ioHasTypesAndZeroPoints = true;  // types word and zero points of inputs/outputs
  bool coreConfigHasAddresses = false;  // the three register addresses of a core config
  bool binarySizeIs64 = true;           // u64 payload size of a section binary (else u32)
  bool binaryBoundaryShowsValue = true; // the value read in the broken-boundary message
  // Refuses, after logging why, a model the format cannot hold; run before the file
  // is opened.
  bool (*checkModel)(const Model& model) = nullptr;
};

// Writer and reader of a format of the family, laid out by `layout`.
bool save(const std::string& path, const Model& model, uint32_t formatVersion, const Layout& layout);
bool load(const std::string& path, Model& model, bool keepBinariesInFile, const Layout& layout);

// The same with the layout bound, as the version dispatch takes them.
template <const Layout& L>
bool saveAs(const std::string& path, const Model& model, uint32_t formatVersion) {
  return save(path, model, formatVersion, L);
}
template <const Layout& L>
bool loadAs(const std::string& path, Model& model, bool keepBinariesInFile) {
  return load(path, model, keepBinariesInFile, L);
}

// Section writers ("@MMA" records, "@MTA", "@CRE", "@IPT", "@OPT", "@SQL", "@BIN",
// "@RMI"; "@CAD" belongs to the layout). Each returns false after logging what stopped it.
bool attach_metadata(const std::vector<Metadatum>& metadata, ChecksumWriter& w);
bool attach_model_metadata(const Model& model, ChecksumWriter& w);
bool attach_bundle(const Bundle& bundle, ChecksumWriter& w);
bool attach_cores(const Bundle& bundle, ChecksumWriter& w, const Layout& layout);
bool attach_input(const Bundle& bundle, ChecksumWriter& w, const Layout& layout);
bool attach_output(const Bundle& bundle, ChecksumWriter& w, const Layout& layout);
bool attach_sequence_lengths(const Bundle& bundle, ChecksumWriter& w, const Layout& layout);
bool attach_binary(const Bundle& bundle, ChecksumWriter& w, const Layout& layout);
bool attach_rmem_ids(const Bundle& bundle, ChecksumWriter& w, const Layout& layout);

// Section designations: 24 bytes. Inputs and outputs store their designated core,
// binaries and cache batches `target.core_id`.
void writeDesignation(const SectionDesignation& d, ChecksumWriter& w, bool useDesignatedCore, const Layout& layout);
SectionDesignation readDesignation(LoaderV2& in, const Layout& layout);
inline constexpr uint64_t kDesignationSize = 24;

// The set fields.
uint32_t encodeCoreSet(const std::vector<Core>& cores);          // 6 bits
uint32_t encodeClusterSet(const std::vector<Cluster>& clusters);  // 2 bits
uint32_t encodeDataTypeSet(const std::vector<DataType>& types);   // 15 bits
void decodeCoreSet(uint32_t bits, std::vector<Core>& out);
void decodeClusterSet(uint32_t bits, std::vector<Cluster>& out);
void decodeDataTypeSet(uint32_t bits, std::vector<DataType>& out);

// Without "@SQL" (formats 4 and 3): builds the bundle's sequence lengths from the
// sequence-length words of its inputs and outputs, sets their `seq_len_index`, and lets
// the RMEM ids of the kinds SequenceLength and CacheSize refer to every rebuilt entry by
// their position.
void rebuildSequenceLengths(Bundle& bundle);

// The flat "@CAD" record of formats 5 and 4: the type word, the cache designation's
// own targets and its size. The type is not read back: a record loads as `Default`
// with one batch of index 0 that holds copies of the targets.
bool writeFlatCacheDesignations(const Bundle& bundle, ChecksumWriter& w, const Layout& layout);
bool readFlatCacheDesignation(LoaderV2& in, CacheDesignation& out, const Layout& layout, std::string& error);

}  // namespace norvalis::kvf::family
