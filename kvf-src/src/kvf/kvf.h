#pragma once

// In-memory image of one compiled-model container (KVF file): the model, its bundles,
// the records a bundle holds and the enumerations stored in them.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "vekton/types.h"

namespace norvalis::kvf {

// Sentinels of the version words and the inference scenario.
inline constexpr uint32_t kNotSet = 0x7fffffff;
inline constexpr uint32_t kDummyVersion = 0x7ffffffe;
// Format version word of a container valid for any hardware.
inline constexpr uint32_t kAnyHardwareFormatVersion = 0x6fff0000;

enum class DataType : uint8_t { Float32 = 0, Float16 = 1, Int8 = 2, Uint8 = 3, Unset = 15 };

enum class HardwareVersion : uint32_t {
  H522T = 0,
  Kelta = 1,
  Fendral = 2,
  Kelta2 = 3,
  Fendral2 = 4,
  Dummy = 0x7ffffffe,
  NotSet = 0x7fffffff,
};

enum class InferenceScenario : uint32_t {
  Normal = 0,
  RNN = 1,
  LSTM = 2,
  LLM = 3,
  CollectiveNormal = 4,
  BackwardRNN = 5,
  BackwardLSTM = 6,
  NotSet = 0x7fffffff,
};

enum class IoType : uint8_t {
  Normal = 0,
  Cell = 1,
  Hidden = 2,
  TotalHidden = 3,
  SequentialNormal = 4,
  InNPU = 5,
  Unset = 255,
};

enum class RepositionType : uint8_t {
  Default = 0,
  Efficient = 1,
  EfficientInterleave = 2,
  EfficientRuntimeInterleave = 3,
  RuntimeSequential = 4,
  NPUReposition = 5,
  Unset = 15,
};

enum class SectionIdentifier : uint32_t {
  IMEM = 0,
  CLMEM = 1,
  DLMEM = 2,
  SRAM = 3,
  IMEM_INIT = 4,
  IMEM_INITSTART = 5,
  IMEM_CACHE = 6,
  IMEM_CACHE_REARRANGE = 7,
  DDR = 15,
  DDR_IMEM = 16,
  DDR_CLMEM = 17,
  DDR_DLMEM = 18,
  DDR_weight = 19,
  DDR_L2SRAM = 20,
  DDR_Etc = 30,
  Unset = 31,
};

enum class SequenceLengthType : uint8_t { Default = 0, Constant = 1, PatchSize = 2, Batch = 3, Unset = 255 };

enum class SequenceLengthAxisType : uint8_t {
  SequenceLength = 0,
  Cache = 1,
  WindowCache = 2,
  Batch = 3,
  Unset = 255,
};

enum class RmemType : uint8_t {
  DramBaseOffset = 0,
  SequenceLength = 1,
  CacheSize = 2,
  CacheTailStart = 3,
  CacheTailSize = 4,
  CacheTailMask = 5,
  CacheMoveSrc = 6,
  CacheMoveDst = 7,
  CacheMoveSize = 8,
  CacheClearStart = 9,
  CacheClearSize = 10,
  CacheWindowSize = 11,
  SkipLastLayers = 12,
  DramActivationOffset = 13,
  FramebufferCommandQueueFlag = 14,
  BatchId = 15,
  InputActivationOffset = 16,
  OutputActivationOffset = 17,
  BatchLen = 18,
  BatchSeqLen = 19,
};

// Axis of a SequenceLengthAxis (stored as a byte; 15 before reading).
enum Axis : uint8_t { kAxisHeight = 0, kAxisWidth = 1, kAxisChannel = 2, kAxisUnset = 15 };

// Printer texts; any value outside an enumeration's list gives "Error".
const char* toString(DataType v);
// Bytes of one element: 4 for Float32, 2 for Float16, 1 otherwise.
uint32_t elementBytes(DataType v);
const char* toString(HardwareVersion v);
const char* toString(InferenceScenario v);
const char* toString(IoType v);
const char* toString(RepositionType v);
const char* toString(SectionIdentifier v);
const char* toString(SequenceLengthType v);
const char* toString(SequenceLengthAxisType v);
const char* toString(RmemType v);
const char* toString(CacheType v);
const char* coreModeText(uint32_t coreMode);
const char* axisText(uint8_t axis);

inline constexpr CoreId kUnsetCoreId{Cluster::Error, Core::Error};

// Height, width, channel.
struct Shape {
  uint32_t height = 0;
  uint32_t width = 0;
  uint32_t channel = 0;

  friend bool operator==(const Shape&, const Shape&) = default;
};

struct CoreConfig {
  CoreId core_id = kUnsetCoreId;
  uint64_t status_register_addr = 0;
  uint64_t control_register_addr = 0;
  uint64_t ddr_addr = 0;
  uint32_t core_mode = static_cast<uint32_t>(CoreMode::Error);  // a CoreMode value
  uint32_t size_pe_input = 0;
  uint32_t size_pe_output = 0;
  bool reserved = false;
  std::vector<Core> cores;
  std::vector<Cluster> clusters;

  friend bool operator==(const CoreConfig&, const CoreConfig&) = default;
};

struct SectionDesignation {
  CoreId core_id = kUnsetCoreId;
  uint64_t address = 0;
  bool is_absolute = false;
  uint32_t core_mode = static_cast<uint32_t>(CoreMode::Error);  // a CoreMode value
  std::vector<Core> cores;
  CoreConfig target;
  uint32_t designation_code = 31;

  // `core_id` when set (both halves compared), otherwise `target.core_id`.
  CoreId designatedCore() const { return core_id != kUnsetCoreId ? core_id : target.core_id; }

  friend bool operator==(const SectionDesignation&, const SectionDesignation&) = default;
};

struct RepositionReference {
  std::vector<int32_t> src;
  std::vector<int32_t> num;
  std::vector<int32_t> dst;

  friend bool operator==(const RepositionReference&, const RepositionReference&) = default;
};

// One model input of a bundle.
struct Input {
  std::vector<SectionDesignation> targets;
  Shape original_shape;
  Shape shape;
  Shape reshaped_shape;
  bool is_channelwise_scale = false;
  std::vector<float> scales;
  RepositionType reposition_type = RepositionType::Unset;
  std::vector<RepositionReference> references;
  uint64_t extra_word = 0;
  uint32_t seq_len_height = 0;
  uint32_t seq_len_width = 0;
  uint32_t seq_len_channel = 0;
  uint32_t max_cache = 0;
  IoType io_type = IoType::Unset;
  std::vector<DataType> user_data_types;
  DataType npu_data_type = DataType::Unset;
  bool is_asymmetric = false;
  std::vector<int8_t> zero_points;
  std::array<int32_t, 3> seq_len_index{-1, -1, -1};
  uint32_t max_batch_data_size = 0;
  std::string name;

  friend bool operator==(const Input&, const Input&) = default;
};

// One model output of a bundle: the fields of an input without `max_cache`.
struct Output {
  std::vector<SectionDesignation> targets;
  Shape original_shape;
  Shape shape;
  Shape reshaped_shape;
  bool is_channelwise_scale = false;
  std::vector<float> scales;
  RepositionType reposition_type = RepositionType::Unset;
  std::vector<RepositionReference> references;
  uint64_t extra_word = 0;
  uint32_t seq_len_height = 0;
  uint32_t seq_len_width = 0;
  uint32_t seq_len_channel = 0;
  IoType io_type = IoType::Unset;
  std::vector<DataType> user_data_types;
  DataType npu_data_type = DataType::Unset;
  bool is_asymmetric = false;
  std::vector<int8_t> zero_points;
  std::array<int32_t, 3> seq_len_index{-1, -1, -1};
  uint32_t max_batch_data_size = 0;
  std::string name;

  friend bool operator==(const Output&, const Output&) = default;
};

struct SequenceLengthAxis {
  SequenceLengthAxisType type = SequenceLengthAxisType::Unset;
  uint8_t axis = kAxisUnset;
  float multiplier = 1.0f;
  float bias = 0.0f;

  friend bool operator==(const SequenceLengthAxis&, const SequenceLengthAxis&) = default;
};

struct SequenceLength {
  SequenceLengthType type = SequenceLengthType::Unset;
  bool uses_cache = false;
  uint32_t max_seq_len = 0;
  uint32_t max_cache = 0;
  uint32_t max_cache_window = 0;
  uint32_t max_cache_batch_size = 0;
  std::map<int32_t, std::vector<SequenceLengthAxis>> input_axes;
  std::map<int32_t, std::vector<SequenceLengthAxis>> output_axes;
  std::vector<int32_t> seqlen_rmem_ids;
  std::vector<int32_t> cache_rmem_ids;
  std::string name;

  friend bool operator==(const SequenceLength&, const SequenceLength&) = default;
};

struct SectionBinary {
  std::vector<SectionDesignation> targets;
  std::string file_path;
  uint64_t size = 0;
  bool is_dummy = false;
  bool binary_flag = false;
  SectionIdentifier identifier = SectionIdentifier::Unset;
  uint8_t binary_code = 255;
  bool is_in_kvf_file = false;
  uint64_t file_offset = 0;

  friend bool operator==(const SectionBinary&, const SectionBinary&) = default;
};

class StructuredMeta;

struct Metadatum {
  uint32_t size = 0;
  std::string file_path;
  uint8_t kind = 255;
  bool flag0 = false;
  bool flag1 = false;
  bool flag2 = false;
  bool is_meta_llm = false;
  bool is_meta_memory = false;
  bool no_payload = false;
  std::vector<uint8_t> payload;

  Metadatum() = default;
  // The record's payload in memory, flagged with its kind (structured_meta.cpp).
  explicit Metadatum(const StructuredMeta& meta);

  friend bool operator==(const Metadatum&, const Metadatum&) = default;
};

struct RmemId {
  RmemType type = RmemType::DramBaseOffset;
  uint32_t id = 0;
  float multiplier = 0.0f;
  float bias = 0.0f;

  friend bool operator==(const RmemId&, const RmemId&) = default;
};

struct CacheBatch {
  uint32_t index = 0;
  std::vector<SectionDesignation> targets;

  friend bool operator==(const CacheBatch&, const CacheBatch&) = default;
};

struct CacheDesignation {
  std::vector<SectionDesignation> targets;
  uint64_t size = 0;
  CacheType type = CacheType::Error;
  std::string name;
  std::vector<CacheBatch> batches;

  friend bool operator==(const CacheDesignation&, const CacheDesignation&) = default;
};

class Bundle {
 public:
  InferenceScenario& getInferenceScenario() { return mInferenceScenario; }
  const InferenceScenario& getInferenceScenario() const { return mInferenceScenario; }
  void setInferenceScenario(InferenceScenario v) { mInferenceScenario = v; }

  std::vector<CoreConfig>& getCoreConfigs() { return mCoreConfigs; }
  const std::vector<CoreConfig>& getCoreConfigs() const { return mCoreConfigs; }
  void setCoreConfigs(const std::vector<CoreConfig>& v) { mCoreConfigs = v; }

  std::vector<Input>& getInputs() { return mInputs; }
  const std::vector<Input>& getInputs() const { return mInputs; }
  void setInputs(const std::vector<Input>& v) { mInputs = v; }

  std::vector<Output>& getOutputs() { return mOutputs; }
  const std::vector<Output>& getOutputs() const { return mOutputs; }
  void setOutputs(const std::vector<Output>& v) { mOutputs = v; }

  std::vector<SequenceLength>& getSequenceLengths() { return mSequenceLengths; }
  const std::vector<SequenceLength>& getSequenceLengths() const { return mSequenceLengths; }
  void setSequenceLengths(const std::vector<SequenceLength>& v) { mSequenceLengths = v; }

  std::vector<SectionBinary>& getSectionBinaries() { return mSectionBinaries; }
  const std::vector<SectionBinary>& getSectionBinaries() const { return mSectionBinaries; }
  void setSectionBinaries(const std::vector<SectionBinary>& v) { mSectionBinaries = v; }

  std::vector<Metadatum>& getMetadata() { return mMetadata; }
  const std::vector<Metadatum>& getMetadata() const { return mMetadata; }
  void setMetadata(const std::vector<Metadatum>& v) { mMetadata = v; }

  std::vector<RmemId>& getRmemIds() { return mRmemIds; }
  const std::vector<RmemId>& getRmemIds() const { return mRmemIds; }
  void setRmemIds(const std::vector<RmemId>& v) { mRmemIds = v; }

  std::vector<CacheDesignation>& getCacheDesignations() { return mCacheDesignations; }
  const std::vector<CacheDesignation>& getCacheDesignations() const { return mCacheDesignations; }
  void setCacheDesignations(const std::vector<CacheDesignation>& v) { mCacheDesignations = v; }

  friend bool operator==(const Bundle&, const Bundle&) = default;

 private:
  InferenceScenario mInferenceScenario = InferenceScenario::NotSet;
  std::vector<CoreConfig> mCoreConfigs;
  std::vector<Input> mInputs;
  std::vector<Output> mOutputs;
  std::vector<SequenceLength> mSequenceLengths;
  std::vector<SectionBinary> mSectionBinaries;
  std::vector<Metadatum> mMetadata;
  std::vector<RmemId> mRmemIds;
  std::vector<CacheDesignation> mCacheDesignations;
};

// Compiler versions that getKnownCompilerVersion answers unchanged.
bool isKnownCompilerVersion(uint32_t v);

class Model {
 public:
  // Creates a private working directory "/tmp/kvf_XXXXXXXX" (mode 0700) that the model
  // owns and removes when destroyed. When no directory can be made the working
  // directory is empty and every load fails.
  Model();
  // Uses `workingDirectory` as it is; it is never created nor removed by the model.
  explicit Model(const std::string& workingDirectory);
  ~Model();

  // A model owns its directory: it can be moved (the source gives up the directory)
  // but not copied.
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  Model(Model&& other) noexcept;
  Model& operator=(Model&& other) noexcept;

  uint32_t getFormatVersion() const { return mFormatVersion; }
  uint32_t getCompilerVersion() const { return mCompilerVersion; }
  uint32_t getKnownCompilerVersion() const;
  HardwareVersion getHardwareVersion() const { return mHardwareVersion; }
  uint32_t getTotalDramMB() const { return mTotalDramMB; }
  void setTotalDramMB(uint32_t mb) { mTotalDramMB = mb; }
  void setVersions(uint32_t format, uint32_t compiler, HardwareVersion hardware);
  void setAnyHardwareVersions(uint32_t compiler, HardwareVersion hardware);

  std::vector<Metadatum>& getMetadata() { return mMetadata; }
  const std::vector<Metadatum>& getMetadata() const { return mMetadata; }
  void setMetadata(const std::vector<Metadatum>& v) { mMetadata = v; }

  std::vector<Bundle>& getBundles() { return mBundles; }
  const std::vector<Bundle>& getBundles() const { return mBundles; }
  void setBundles(const std::vector<Bundle>& v) { mBundles = v; }

  const std::string& getWorkingDirectory() const { return mWorkingDirectory; }

  // Version words unset and bundles dropped; metadata, DRAM size and directory stay.
  bool reset();

  // Lists of the first bundle; std::out_of_range when there is none.
  const std::vector<CoreConfig>& getFirstBundleCoreConfigs() const;
  const std::vector<Input>& getFirstBundleInputs() const;
  const std::vector<Output>& getFirstBundleOutputs() const;
  const std::vector<SequenceLength>& getFirstBundleSequenceLengths() const;
  const std::vector<SectionBinary>& getFirstBundleSectionBinaries() const;
  const std::vector<RmemId>& getFirstBundleRmemIds() const;
  const std::vector<CacheDesignation>& getFirstBundleCacheDesignations() const;

  // Replace a list of the first bundle, appending a default bundle when there is none.
  void setFirstBundleCoreConfigs(const std::vector<CoreConfig>& v);
  void setFirstBundleInputs(const std::vector<Input>& v);
  void setFirstBundleOutputs(const std::vector<Output>& v);
  void setFirstBundleSequenceLengths(const std::vector<SequenceLength>& v);
  void setFirstBundleSectionBinaries(const std::vector<SectionBinary>& v);
  void setFirstBundleRmemIds(const std::vector<RmemId>& v);
  void setFirstBundleCacheDesignations(const std::vector<CacheDesignation>& v);

  // Reads the container at `path`, choosing the reader by the format version word at
  // offset 4. With `keepBinariesInFile` section binaries stay inside the container
  // (their records hold its absolute path and the image offset). Memory that runs out
  // leaves as std::bad_alloc: it is no fault of the file.
  bool load(const std::string& path, bool keepBinariesInFile);
  // Writes the model in the given format version. An existing file at `path` is only
  // replaced when the whole container was written.
  bool save(const std::string& path, uint32_t formatVersion) const;
  // Completeness check run by every writer.
  bool verify() const;
  // May the container run on the chip of the built-in hardware description?
  bool isSupportedHardware() const;

 private:
  Bundle& firstBundleForWrite();
  void releaseDirectory();

  uint32_t mFormatVersion = kNotSet;
  uint32_t mCompilerVersion = kNotSet;
  HardwareVersion mHardwareVersion = HardwareVersion::NotSet;
  uint32_t mTotalDramMB = 0;
  std::vector<Metadatum> mMetadata;
  std::vector<Bundle> mBundles;
  std::string mWorkingDirectory;
  bool mOwnsWorkingDirectory = false;
};

// Text listing of the whole container (printer.cpp).
std::ostream& operator<<(std::ostream& os, const Model& model);

}  // namespace norvalis::kvf
