/*
 * Gives the container's enumerations their printable texts and element sizes, and implements
 * Model's lifetime, accessors and the entry points of loading and saving. A model either owns a
 * temporary working directory, which it removes when destroyed and hands over when moved, or
 * borrows one it never touches. Loading reads the first eight bytes of a regular file and passes
 * the file to the reader that findFormat picks for the little-endian word at offset 4. Saving
 * picks the writer for the requested version, after refusing clusters that the id words of formats
 * from 2 on cannot hold. Both turn exceptions from the format code into a logged false, except
 * that load rethrows std::bad_alloc.
 */
#include "kvf/kvf.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <stdexcept>

#include "basekit/filesystem.h"
#include "basekit/fs_utils.h"
#include "basekit/log.h"
#include "kvf/formats.h"

namespace norvalis::kvf {

// ---------------------------------------------------------------------------------
// Enumeration texts

uint32_t elementBytes(DataType v) {
  switch (v) {
    case DataType::Float32:
      return 4;
    case DataType::Float16:
      return 2;
    default:
      return 1;
  }
}

const char* toString(DataType v) {
  switch (v) {
    case DataType::Float32: return "Float32";
    case DataType::Float16: return "Float16";
    case DataType::Int8: return "Int8";
    case DataType::Uint8: return "Uint8";
    default: return "Error";
  }
}

const char* toString(HardwareVersion v) {
  switch (v) {
    case HardwareVersion::H522T: return "H522T";
    case HardwareVersion::Kelta: return "Kelta";
    case HardwareVersion::Fendral: return "Fendral";
    case HardwareVersion::Kelta2: return "Kelta2";
    case HardwareVersion::Fendral2: return "Fendral2";
    case HardwareVersion::Dummy: return "Dummy";
    default: return "Error";
  }
}

const char* toString(InferenceScenario v) {
  switch (v) {
    case InferenceScenario::Normal: return "Normal";
    case InferenceScenario::RNN: return "RNN";
    case InferenceScenario::LSTM: return "LSTM";
    case InferenceScenario::LLM: return "LLM";
    case InferenceScenario::CollectiveNormal: return "CollectiveNormal";
    case InferenceScenario::BackwardRNN: return "BackwardRNN";
    case InferenceScenario::BackwardLSTM: return "BackwardLSTM";
    default: return "Error";
  }
}

const char* toString(IoType v) {
  switch (v) {
    case IoType::Normal: return "Normal";
    case IoType::Cell: return "Cell";
    case IoType::Hidden: return "Hidden";
    case IoType::TotalHidden: return "TotalHidden";
    case IoType::SequentialNormal: return "SequentialNormal";
    case IoType::InNPU: return "InNPU";
    default: return "Error";
  }
}

const char* toString(RepositionType v) {
  switch (v) {
    case RepositionType::Default: return "Default";
    case RepositionType::Efficient: return "Efficient";
    case RepositionType::EfficientInterleave: return "EfficientInterleave";
    case RepositionType::EfficientRuntimeInterleave: return "EfficientRuntimeInterleave";
    case RepositionType::RuntimeSequential: return "RuntimeSequential";
    case RepositionType::NPUReposition: return "NPUReposition";
    default: return "Error";
  }
}

const char* toString(SectionIdentifier v) {
  switch (v) {
    case SectionIdentifier::IMEM: return "IMEM";
    case SectionIdentifier::CLMEM: return "CLMEM";
    case SectionIdentifier::DLMEM: return "DLMEM";
    case SectionIdentifier::SRAM: return "SRAM";
    // Multi-word identifiers print with spaces instead of underscores, so the text is not the
    // enumerator name: IMEM_INIT prints "IMEM INIT" and DDR_Etc prints "DDR Etc.".
    case SectionIdentifier::IMEM_INIT: return "IMEM INIT";
    case SectionIdentifier::IMEM_INITSTART: return "IMEM INITSTART";
    case SectionIdentifier::IMEM_CACHE: return "IMEM CACHE";
    case SectionIdentifier::IMEM_CACHE_REARRANGE: return "IMEM CACHE REARRANGE";
    case SectionIdentifier::DDR: return "DDR";
    case SectionIdentifier::DDR_IMEM: return "DDR IMEM";
    case SectionIdentifier::DDR_CLMEM: return "DDR CLMEM";
    case SectionIdentifier::DDR_DLMEM: return "DDR DLMEM";
    case SectionIdentifier::DDR_weight: return "DDR weight";
    case SectionIdentifier::DDR_L2SRAM: return "DDR L2SRAM";
    case SectionIdentifier::DDR_Etc: return "DDR Etc.";
    default: return "Error";
  }
}

const char* toString(SequenceLengthType v) {
  switch (v) {
    case SequenceLengthType::Default: return "Default";
    case SequenceLengthType::Constant: return "Constant";
    case SequenceLengthType::PatchSize: return "PatchSize";
    case SequenceLengthType::Batch: return "Batch";
    default: return "Error";
  }
}

const char* toString(SequenceLengthAxisType v) {
  switch (v) {
    case SequenceLengthAxisType::SequenceLength: return "SequenceLength";
    case SequenceLengthAxisType::Cache: return "Cache";
    case SequenceLengthAxisType::WindowCache: return "WindowCache";
    case SequenceLengthAxisType::Batch: return "Batch";
    default: return "Error";
  }
}

const char* toString(RmemType v) {
  // Indexed by the numeric value, so the order must follow RmemType exactly. BatchSeqLen (19)
  // gives kNames[19] "BatchSeqLen"; a value of 20 fails i < 20 and gives "Error", as does any
  // enumerator added without a name here.
  static const char* const kNames[] = {
      "DramBaseOffset",   "SequenceLength",   "CacheSize",
      "CacheTailStart",   "CacheTailSize",    "CacheTailMask",
      "CacheMoveSrc",     "CacheMoveDst",     "CacheMoveSize",
      "CacheClearStart",  "CacheClearSize",   "CacheWindowSize",
      "SkipLastLayers",   "DramActivationOffset", "FramebufferCommandQueueFlag",
      "BatchId",          "InputActivationOffset", "OutputActivationOffset",
      "BatchLen",         "BatchSeqLen",
  };
  const auto i = static_cast<size_t>(v);
  return i < std::size(kNames) ? kNames[i] : "Error";
}

const char* toString(CacheType v) {
  switch (v) {
    case CacheType::Default: return "Default";
    case CacheType::Batch: return "Batch";
    default: return "Error";
  }
}

// Takes the raw core mode word: 0 to 4 have names, every other value gives "Error".
const char* coreModeText(uint32_t coreMode) {
  switch (coreMode) {
    case 0: return "Single";
    case 1: return "Multi";
    case 2: return "Global";
    case 3: return "Global4";
    case 4: return "Global8";
    default: return "Error";
  }
}

const char* axisText(uint8_t axis) {
  switch (axis) {
    case kAxisHeight: return "Height";
    case kAxisWidth: return "Width";
    case kAxisChannel: return "Channel";
    default: return "Error";
  }
}

bool isKnownCompilerVersion(uint32_t v) {
  // kNotSet is in the list, so an unset compiler version counts as known and
  // getKnownCompilerVersion returns it as it is rather than kDummyVersion.
  static const uint32_t kKnown[] = {0x10000, 0x20000, 0x70a00, 0x70b00, 0x70c00, 0x80000, 0x80100,
                                    0x80200, 0x80201, 0x80300, 0x80400, 0x80401, 0x80500, kNotSet};
  for (uint32_t k : kKnown) {
    if (k == v) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------
// Model: construction, ownership of the working directory

Model::Model() {
  mWorkingDirectory = basekit::createTempDirectory("kvf_", 8);
  // Ownership is claimed even when no directory could be made; releaseDirectory skips an empty
  // path, so that case removes nothing.
  mOwnsWorkingDirectory = true;
}

// Not owned, so releaseDirectory never removes this path, neither in the destructor nor in a move
// assignment.
Model::Model(const std::string& workingDirectory)
    : mWorkingDirectory(workingDirectory), mOwnsWorkingDirectory(false) {}

Model::~Model() { releaseDirectory(); }

void Model::releaseDirectory() {
  // Removes the tree only when it is owned, non-empty and still exists. Dropping ownership
  // afterwards makes a second call, such as the destructor after a move assignment, do nothing.
  if (mOwnsWorkingDirectory && !mWorkingDirectory.empty() && filesystem::exists(mWorkingDirectory)) {
    filesystem::remove_all(mWorkingDirectory);
  }
  mOwnsWorkingDirectory = false;
}

Model::Model(Model&& other) noexcept
    : mFormatVersion(other.mFormatVersion),
      mCompilerVersion(other.mCompilerVersion),
      mHardwareVersion(other.mHardwareVersion),
      mTotalDramMB(other.mTotalDramMB),
      mMetadata(std::move(other.mMetadata)),
      mBundles(std::move(other.mBundles)),
      mWorkingDirectory(std::move(other.mWorkingDirectory)),
      mOwnsWorkingDirectory(other.mOwnsWorkingDirectory) {
  // Without clearing the source's path and ownership, the source's destructor would delete the
  // directory that this model now owns.
  other.mWorkingDirectory.clear();
  other.mOwnsWorkingDirectory = false;
}

Model& Model::operator=(Model&& other) noexcept {
  if (this != &other) {
    // The current directory is released before being overwritten; otherwise an owned temporary
    // directory would stay on disk with nothing left to remove it.
    releaseDirectory();
    mFormatVersion = other.mFormatVersion;
    mCompilerVersion = other.mCompilerVersion;
    mHardwareVersion = other.mHardwareVersion;
    mTotalDramMB = other.mTotalDramMB;
    mMetadata = std::move(other.mMetadata);
    mBundles = std::move(other.mBundles);
    mWorkingDirectory = std::move(other.mWorkingDirectory);
    mOwnsWorkingDirectory = other.mOwnsWorkingDirectory;
    other.mWorkingDirectory.clear();
    other.mOwnsWorkingDirectory = false;
  }
  return *this;
}

// ---------------------------------------------------------------------------------
// Accessors

uint32_t Model::getKnownCompilerVersion() const {
  // An unknown version comes back as kDummyVersion; e.g. 0x80600 is not in the list and yields
  // kDummyVersion, while 0x80500 is returned unchanged.
  return isKnownCompilerVersion(mCompilerVersion) ? mCompilerVersion : kDummyVersion;
}

void Model::setVersions(uint32_t format, uint32_t compiler, HardwareVersion hardware) {
  mFormatVersion = format;
  mCompilerVersion = compiler;
  mHardwareVersion = hardware;
}

void Model::setAnyHardwareVersions(uint32_t compiler, HardwareVersion hardware) {
  setVersions(kAnyHardwareFormatVersion, compiler, hardware);
}

// Always returns true. The working directory and its ownership are untouched.
bool Model::reset() {
  mFormatVersion = kNotSet;
  mCompilerVersion = kNotSet;
  mHardwareVersion = HardwareVersion::NotSet;
  mBundles.clear();
  return true;
}

const std::vector<CoreConfig>& Model::getFirstBundleCoreConfigs() const { return mBundles.at(0).getCoreConfigs(); }
const std::vector<Input>& Model::getFirstBundleInputs() const { return mBundles.at(0).getInputs(); }
const std::vector<Output>& Model::getFirstBundleOutputs() const { return mBundles.at(0).getOutputs(); }
const std::vector<SequenceLength>& Model::getFirstBundleSequenceLengths() const {
  return mBundles.at(0).getSequenceLengths();
}
const std::vector<SectionBinary>& Model::getFirstBundleSectionBinaries() const {
  return mBundles.at(0).getSectionBinaries();
}
const std::vector<RmemId>& Model::getFirstBundleRmemIds() const { return mBundles.at(0).getRmemIds(); }
const std::vector<CacheDesignation>& Model::getFirstBundleCacheDesignations() const {
  return mBundles.at(0).getCacheDesignations();
}

// A bundle is appended only when there is none, and it starts with inference scenario NotSet.
// Every first-bundle setter goes through here, so no setter ever touches a later bundle.
Bundle& Model::firstBundleForWrite() {
  if (mBundles.empty()) mBundles.emplace_back();
  return mBundles.front();
}

void Model::setFirstBundleCoreConfigs(const std::vector<CoreConfig>& v) { firstBundleForWrite().setCoreConfigs(v); }
void Model::setFirstBundleInputs(const std::vector<Input>& v) { firstBundleForWrite().setInputs(v); }
void Model::setFirstBundleOutputs(const std::vector<Output>& v) { firstBundleForWrite().setOutputs(v); }
void Model::setFirstBundleSequenceLengths(const std::vector<SequenceLength>& v) {
  firstBundleForWrite().setSequenceLengths(v);
}
void Model::setFirstBundleSectionBinaries(const std::vector<SectionBinary>& v) {
  firstBundleForWrite().setSectionBinaries(v);
}
void Model::setFirstBundleRmemIds(const std::vector<RmemId>& v) { firstBundleForWrite().setRmemIds(v); }
void Model::setFirstBundleCacheDesignations(const std::vector<CacheDesignation>& v) {
  firstBundleForWrite().setCacheDesignations(v);
}

// ---------------------------------------------------------------------------------
// Lifecycle

bool Model::load(const std::string& path, bool keepBinariesInFile) {
  if (!filesystem::exists(path)) {
    SPDLOG_ERROR("Unable to load; No such file exists:'{}'", path);
    return false;
  }
  if (filesystem::is_directory(path)) {
    SPDLOG_ERROR("Unable to load; Is a directory: '{}'", path);
    return false;
  }
  // Only a regular file is read: a FIFO, socket or device could stall or never end.
  std::string reason;
  // The descriptor serves only to read the header; the chosen reader opens `path` again itself.
  const int fd = basekit::openRegularFile(path, reason);
  if (fd < 0) {
    SPDLOG_ERROR("Unable to load; Cannot open a file: '{}'", path);
    return false;
  }
  // Zero-filled so a short read leaves no garbage. pread reads bytes 0 to 7 without moving the
  // file offset, and the descriptor is closed before any reader runs.
  uint8_t head[8] = {};
  const ssize_t got = ::pread(fd, head, sizeof(head), 0);
  ::close(fd);
  // Payloads are always extracted somewhere: never into the process's directory.
  if (mWorkingDirectory.empty()) {
    SPDLOG_ERROR("Unable to load; no working directory for '{}'", path);
    return false;
  }
  // A file too short to hold the version word matches no version.
  const FormatEntry* format = nullptr;
  if (got == static_cast<ssize_t>(sizeof(head))) {
    // Bytes 4 to 7 assembled little-endian: 00 00 06 00 give 0x06 << 16 = 0x00060000, the version
    // 6 row. Bytes 0 to 3 are read but not used here.
    const uint32_t word = static_cast<uint32_t>(head[4]) | (static_cast<uint32_t>(head[5]) << 8) |
                          (static_cast<uint32_t>(head[6]) << 16) | (static_cast<uint32_t>(head[7]) << 24);
    format = findFormat(word);
  }
  // Reported on std::cerr rather than through the log, unlike the other failures of load.
  if (format == nullptr || format->load == nullptr) {
    std::cerr << "Unable to load; no matching KVF version!" << std::endl;
    return false;
  }
  try {
    return format->load(path, *this, keepBinariesInFile);
  } catch (const std::bad_alloc&) {
    throw;  // memory, not the file: the caller reports it as such
  } catch (const std::exception& e) {
    SPDLOG_ERROR("Unable to load '{}': {}", path, e.what());
    return false;
  }
}

namespace {

// Formats 2 to 6 keep 15 bits of a cluster (id word AND 0x7FFF0000): a cluster with the top
// bit set, which format 1 reads, would come back as another cluster. The first such cluster
// of `model`, or 0.
uint32_t clusterPastFormat(const Model& model) {
  // Tests bit 31 of the cluster value, the bit that the 15 bits stored by formats 2 to 6 cannot
  // carry.
  auto top = [](CoreId id) { return (static_cast<uint32_t>(id.cluster) & 0x80000000u) != 0; };
  // Within one designation the core_id is checked before the target's, and the first hit in list
  // order wins.
  auto inDesignations = [&](const std::vector<SectionDesignation>& list) -> uint32_t {
    for (const SectionDesignation& d : list) {
      if (top(d.core_id)) return static_cast<uint32_t>(d.core_id.cluster);
      if (top(d.target.core_id)) return static_cast<uint32_t>(d.target.core_id.cluster);
    }
    return 0;
  };
  // The search runs bundle by bundle: core configs, then designations of inputs, outputs and
  // section binaries, then each cache designation's own targets followed by its batches. Sequence
  // lengths, RMEM ids and metadata hold no core ids and are not searched. A hit always has bit 31
  // set, so it can never be mistaken for the result 0.
  for (const Bundle& b : model.getBundles()) {
    for (const CoreConfig& c : b.getCoreConfigs())
      if (top(c.core_id)) return static_cast<uint32_t>(c.core_id.cluster);
    uint32_t found = 0;
    for (const Input& r : b.getInputs())
      if ((found = inDesignations(r.targets)) != 0) return found;
    for (const Output& r : b.getOutputs())
      if ((found = inDesignations(r.targets)) != 0) return found;
    for (const SectionBinary& r : b.getSectionBinaries())
      if ((found = inDesignations(r.targets)) != 0) return found;
    for (const CacheDesignation& c : b.getCacheDesignations()) {
      if ((found = inDesignations(c.targets)) != 0) return found;
      for (const CacheBatch& batch : c.batches)
        if ((found = inDesignations(batch.targets)) != 0) return found;
    }
  }
  return 0;
}

}  // namespace

bool Model::save(const std::string& path, uint32_t formatVersion) const {
  const FormatEntry* format = findFormat(formatVersion);
  if (format == nullptr || format->save == nullptr) {
    std::cerr << "Unable to save; no matching KVF version!" << std::endl;
    return false;
  }
  // Words of format 1 lie below 0x20000 and keep the top bit, so the cluster check runs only for
  // later formats.
  if (formatVersion >= 0x20000) {
    if (const uint32_t cluster = clusterPastFormat(*this); cluster != 0) {
      SPDLOG_ERROR("Unable to save '{}': cluster 0x{:x} does not fit the id words of format 0x{:x}.", path, cluster,
                   formatVersion);
      return false;
    }
  }
  // std::bad_alloc derives from std::exception, so unlike load, running out of memory while
  // writing also ends as a logged false.
  try {
    return format->save(path, *this, formatVersion);
  } catch (const std::exception& e) {
    SPDLOG_ERROR("Unable to save '{}': {}", path, e.what());
    return false;
  }
}

// Checks the format, hardware and compiler versions and then that a bundle exists, stopping at the
// first one missing, so only one problem is logged per call. The contents of the bundles are not
// inspected.
bool Model::verify() const {
  if (mFormatVersion == kNotSet) {
    SPDLOG_ERROR("Please specify the format version!");
    return false;
  }
  if (mHardwareVersion == HardwareVersion::NotSet) {
    SPDLOG_ERROR("Please specify the hardware for which KVF is built!");
    return false;
  }
  if (mCompilerVersion == kNotSet) {
    SPDLOG_ERROR("Please specify the compiler version!");
    return false;
  }
  if (mBundles.empty()) {
    SPDLOG_ERROR("No bundle, no meaning.");
    return false;
  }
  return true;
}

}  // namespace norvalis::kvf
