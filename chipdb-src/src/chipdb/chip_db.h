#pragma once

// The in-memory hardware description of one NPU: clusters, cores and their device
// addresses, feature switches, module capabilities and numeric hardware parameters.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace norvalis {

namespace constant::platform {

enum class Cluster : uint32_t { Cluster0 = 0x10000, Cluster1 = 0x20000, Error = 0x7fff0000 };

enum class Core : uint32_t {
  Core0 = 1,
  Core1 = 2,
  Core2 = 3,
  Core3 = 4,
  MultiCore = 0xfffd,
  GlobalCore = 0xfffe,
  Error = 0xffff,
};

enum class MemoryType : uint32_t {
  IMEM = 0,
  CLMEM = 1,
  DLMEM = 2,
  ALMEM = 3,
  DAMEM = 4,
  CAMEM = 5,
  AAMEM = 6,
  DDR = 7,
  DDRIMEM = 8,
  DDRCLMEM = 9,
  DDRDLMEM = 10,
  DDRWEIGHT = 11,
  BUFFER = 12,
  BUFFERSE0 = 13,
  BUFFERSE1 = 14,
  BUFFERSE2 = 15,
  Area16 = 16,
  WMEM = 17,
  SMEM = 18,
  BRAM = 19,
  SRAMWMEM = 20,
  SRAMACT = 21,
  SRAMWEIGHT = 22,
  GLOBALIMEM = 23,
  StatusRegister = 24,
  ControlRegister = 25,
  Area26 = 26,
  IMEMINIT = 27,
  IMEMINITSTART = 28,
  DDRSRAM = 29,
  RMEM = 30,
  Invalid = 0x7fffffff,
};

enum class ModuleType : int32_t {
  Default = 0,
  Conv = 1,
  DConv = 2,
  MaxPool = 3,
  Add = 4,
  Transpose = 5,
  Resize = 6,
  Multifunction = 7,
  TopK = 8,
};

std::string clusterToString(Cluster cluster);
// "" for any value that names no core.
std::string coreToString(Core core);
// "Error" for 16, 26 and anything outside 0..30.
std::string memoryTypeToString(MemoryType type);
// "Error" for anything above 8 taken as unsigned.
std::string moduleTypeToString(ModuleType type);

}  // namespace constant::platform

// Scalar members of Platform: (name). Getters are get<name> (is<name> for flags),
// setters set<name>; every setter stores its argument and returns true.
#define NORVALIS_PLATFORM_U32_FIELDS(X)                                                            \
  X(OverviewValue0) X(HardwareVersion) X(OverviewValue1) X(OverviewSelect0) X(OverviewSelect1)     \
  X(GlobalValue0) X(GlobalValue1) X(SystemValue5) X(SystemValue6) X(ExtraValue0) X(ExtraValue1)   \
  X(ExtraValue2) X(ExtraValue3) X(ExtraValue4)

#define NORVALIS_PLATFORM_U64_FIELDS(X) \
  X(SystemValue0) X(SystemValue1) X(SystemValue2) X(SystemValue3) X(SystemValue4)

// Hardware parameters 0..61 in order; parameters 8 and 9 carry their own names.
#define NORVALIS_PLATFORM_PARAMETERS(X)                                                              \
  X(Parameter0) X(Parameter1) X(Parameter2) X(Parameter3) X(Parameter4) X(Parameter5) X(Parameter6) \
  X(Parameter7) X(SizePEInput) X(SizePEOutput) X(Parameter10) X(Parameter11) X(Parameter12)         \
  X(Parameter13) X(Parameter14) X(Parameter15) X(Parameter16) X(Parameter17) X(Parameter18)         \
  X(Parameter19) X(Parameter20) X(Parameter21) X(Parameter22) X(Parameter23) X(Parameter24)         \
  X(Parameter25) X(Parameter26) X(Parameter27) X(Parameter28) X(Parameter29) X(Parameter30)         \
  X(Parameter31) X(Parameter32) X(Parameter33) X(Parameter34) X(Parameter35) X(Parameter36)         \
  X(Parameter37) X(Parameter38) X(Parameter39) X(Parameter40) X(Parameter41) X(Parameter42)         \
  X(Parameter43) X(Parameter44) X(Parameter45) X(Parameter46) X(Parameter47) X(Parameter48)         \
  X(Parameter49) X(Parameter50) X(Parameter51) X(Parameter52) X(Parameter53) X(Parameter54)         \
  X(Parameter55) X(Parameter56) X(Parameter57) X(Parameter58) X(Parameter59) X(Parameter60)         \
  X(Parameter61)

// Overview flags, then feature switches 0..21 in order (switch 16 is CacheSupported).
#define NORVALIS_PLATFORM_OVERVIEW_FLAGS(X) X(OverviewFlag0) X(DdrInterleaved) X(OverviewFlag1)
#define NORVALIS_PLATFORM_FEATURE_FLAGS(X)                                                          \
  X(FeatureFlag0) X(FeatureFlag1) X(FeatureFlag2) X(FeatureFlag3) X(FeatureFlag4) X(FeatureFlag5)  \
  X(FeatureFlag6) X(FeatureFlag7) X(FeatureFlag8) X(FeatureFlag9) X(FeatureFlag10) X(FeatureFlag11) \
  X(FeatureFlag12) X(FeatureFlag13) X(FeatureFlag14) X(FeatureFlag15) X(CacheSupported)            \
  X(FeatureFlag17) X(FeatureFlag18) X(FeatureFlag19) X(FeatureFlag20) X(FeatureFlag21)

// The 22 memory types of the address layout table: (accessor word, type).
#define NORVALIS_PLATFORM_LAYOUT_TYPES(X)                                                       \
  X(Buffer, BUFFER) X(BufferSE0, BUFFERSE0) X(BufferSE1, BUFFERSE1) X(BufferSE2, BUFFERSE2)     \
  X(Area16, Area16) X(Almem, ALMEM) X(Damem, DAMEM) X(Camem, CAMEM) X(Aamem, AAMEM)             \
  X(Smem, SMEM) X(Wmem, WMEM) X(Ddr, DDR) X(Imem, IMEM) X(Dlmem, DLMEM) X(Clmem, CLMEM)         \
  X(SramWmem, SRAMWMEM) X(SramAct, SRAMACT) X(SramWeight, SRAMWEIGHT)                          \
  X(StatusRegister, StatusRegister) X(ControlRegister, ControlRegister)                       \
  X(GlobalImem, GLOBALIMEM) X(Area26, Area26)

class Platform {
 public:
  using ClusterId = constant::platform::Cluster;
  using CoreValue = constant::platform::Core;
  using MemoryType = constant::platform::MemoryType;
  using ModuleType = constant::platform::ModuleType;

  // Core numbering of the version-1 description and of getCoreCapability.
  enum class CoreName : uint32_t { GlobalCore = 0, Core0 = 1, Core1 = 2, Core2 = 3, Core3 = 4 };
  struct CoreNameHash {
    size_t operator()(CoreName name) const noexcept { return static_cast<size_t>(name); }
  };

  class ClusterInfo;

  class CoreInfo {
   public:
    // An empty record: core Error, no cluster, no addresses.
    CoreInfo() = default;
    CoreInfo(ClusterInfo* cluster, CoreValue core);

    CoreValue getCore() const { return mCore; }
    bool setAddress(MemoryType type, uint64_t address);
    // Throws std::out_of_range ("map::at") when the core has no address of that type.
    uint64_t getAddress(MemoryType type) const;
    const std::map<MemoryType, uint64_t>& getAddresses() const { return mAddresses; }
    // Cluster digit and core letter ("00", "1x"), or "Cluster Error" / "Core Error".
    std::string toString() const;

   private:
    friend class ClusterInfo;
    CoreValue mCore = CoreValue::Error;
    ClusterInfo* mClusterInfo = nullptr;
    std::map<MemoryType, uint64_t> mAddresses;
  };

  class ClusterInfo {
   public:
    // An empty record: cluster Error, no cores.
    ClusterInfo() = default;
    explicit ClusterInfo(ClusterId cluster) : mCluster(cluster) {}
    // Copies and moves point the cores that belonged to the source at the new record.
    ClusterInfo(const ClusterInfo& other);
    ClusterInfo(ClusterInfo&& other) noexcept;
    ClusterInfo& operator=(const ClusterInfo& other);
    ClusterInfo& operator=(ClusterInfo&& other) noexcept;
    ~ClusterInfo() = default;

    ClusterId getCluster() const { return mCluster; }
    // MultiCore is looked up as GlobalCore; a missing core is inserted empty.
    CoreInfo& getCore(CoreValue core);
    bool setCore(CoreValue core, const CoreInfo& info);
    std::vector<CoreValue> getCores() const;

   private:
    void rebind(const ClusterInfo* from);

    ClusterId mCluster = ClusterId::Error;
    std::map<CoreValue, CoreInfo> mCores;
  };

  class ModuleInfo {
   public:
    explicit ModuleInfo(ModuleType type = ModuleType::Default) : mType(type) {}
    ModuleType getType() const { return mType; }
#define NORVALIS_MODULE_CAPABILITY(N)                          \
  bool hasCapability##N() const { return mCapabilities[N]; } \
  void setCapability##N(bool v) { mCapabilities[N] = v; }
    NORVALIS_MODULE_CAPABILITY(0)
    NORVALIS_MODULE_CAPABILITY(1)
    NORVALIS_MODULE_CAPABILITY(2)
    NORVALIS_MODULE_CAPABILITY(3)
    NORVALIS_MODULE_CAPABILITY(4)
    NORVALIS_MODULE_CAPABILITY(5)
    NORVALIS_MODULE_CAPABILITY(6)
    NORVALIS_MODULE_CAPABILITY(7)
    NORVALIS_MODULE_CAPABILITY(8)
    NORVALIS_MODULE_CAPABILITY(9)
    NORVALIS_MODULE_CAPABILITY(10)
    NORVALIS_MODULE_CAPABILITY(11)
    NORVALIS_MODULE_CAPABILITY(12)
    NORVALIS_MODULE_CAPABILITY(13)
    NORVALIS_MODULE_CAPABILITY(14)
#undef NORVALIS_MODULE_CAPABILITY
    static constexpr int kNumCapabilities = 15;
    // Capability n (0..14) by number.
    bool hasCapability(int n) const { return mCapabilities[n]; }
    void setCapability(int n, bool v) { mCapabilities[n] = v; }

   private:
    ModuleType mType;
    bool mCapabilities[kNumCapabilities] = {};
  };

  // Initial values, then the description every Platform is built from (the built-in one).
  Platform();
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;
  Platform(Platform&&) = delete;
  Platform& operator=(Platform&&) = delete;

  uint32_t getDescriptionVersion() const { return mDescriptionVersion; }
  uint32_t getDescriptionSize() const { return mDescriptionSize; }

  std::string getVendor() const { return mVendor; }
  std::string getProductId() const { return mProductId; }
  std::string getProductName() const { return mProductName; }
  bool setVendor(const std::string& v) { mVendor = v; return true; }
  bool setProductId(const std::string& v) { mProductId = v; return true; }
  bool setProductName(const std::string& v) { mProductName = v; return true; }

#define NORVALIS_U32_ACCESSORS(name)                     \
  uint32_t get##name() const { return m##name; }         \
  bool set##name(uint32_t v) { m##name = v; return true; }
  NORVALIS_PLATFORM_U32_FIELDS(NORVALIS_U32_ACCESSORS)
#undef NORVALIS_U32_ACCESSORS

#define NORVALIS_U64_ACCESSORS(name)                     \
  uint64_t get##name() const { return m##name; }         \
  bool set##name(uint64_t v) { m##name = v; return true; }
  NORVALIS_PLATFORM_U64_FIELDS(NORVALIS_U64_ACCESSORS)
  NORVALIS_PLATFORM_PARAMETERS(NORVALIS_U64_ACCESSORS)
#undef NORVALIS_U64_ACCESSORS

#define NORVALIS_FLAG_ACCESSORS(name)                 \
  bool is##name() const { return m##name; }           \
  bool set##name(bool v) { m##name = v; return true; }
  NORVALIS_PLATFORM_OVERVIEW_FLAGS(NORVALIS_FLAG_ACCESSORS)
  NORVALIS_PLATFORM_FEATURE_FLAGS(NORVALIS_FLAG_ACCESSORS)
#undef NORVALIS_FLAG_ACCESSORS

  // Address layout table: slot 0 base, slot 1 step per core index, slot 2 step per
  // cluster index. getLayoutValue throws std::out_of_range ("map::at") on a miss.
  uint64_t getLayoutValue(int slot, MemoryType type) const;
  bool setLayoutValue(int slot, MemoryType type, uint64_t value);
#define NORVALIS_LAYOUT_ACCESSORS(word, type)                                                \
  uint64_t get##word##Layout(int slot) const { return getLayoutValue(slot, MemoryType::type); } \
  bool set##word##Layout(int slot, uint64_t v) { return setLayoutValue(slot, MemoryType::type, v); }
  NORVALIS_PLATFORM_LAYOUT_TYPES(NORVALIS_LAYOUT_ACCESSORS)
#undef NORVALIS_LAYOUT_ACCESSORS

  std::map<ClusterId, ClusterInfo>& getClusterMap() { return mClusters; }
  std::map<int, ModuleInfo>& getModuleMap() { return mModules; }
  const std::map<ClusterId, ClusterInfo>& getClusterMap() const { return mClusters; }
  const std::map<int, ModuleInfo>& getModuleMap() const { return mModules; }
  // A missing cluster is inserted empty and returned.
  ClusterInfo& getCluster(ClusterId cluster);
  std::vector<ClusterId> getClusters() const;

  // A scalar by the byte offset at which a version-1 description stores it, less 4.
  // Logs and returns 0xffffffff for a code that names no property.
  uint32_t getProperty(uint32_t code) const;
  // Deprecated numbering of the cores of Cluster0; throws std::out_of_range without one.
  std::vector<CoreName> getCoreCapability() const;
  // The value a version-1 core record holds at `recordOffset`, read back from this object.
  uint64_t getV1Value(unsigned coreName, unsigned recordOffset, uint64_t base);
  // Positions of the version-1 core records by CoreName, counted from byte 4.
  const std::map<int, uint32_t>& getV1RecordOffsets() const { return mV1RecordOffsets; }

  // Logs the cluster and core tree with each core's main addresses at info level.
  void print() const;

 private:
  bool loadBuiltinDescription();

  uint32_t mDescriptionVersion = 0xdeadc0de;
  uint32_t mDescriptionSize = 0;
  std::string mVendor;
  std::string mProductId;
  std::string mProductName;
  std::map<int, std::map<MemoryType, uint64_t>> mAddressLayout;
  std::map<ClusterId, ClusterInfo> mClusters;
  std::map<int, ModuleInfo> mModules;
#define NORVALIS_U32_MEMBER(name) uint32_t m##name = 0xdeadc0de;
  NORVALIS_PLATFORM_U32_FIELDS(NORVALIS_U32_MEMBER)
#undef NORVALIS_U32_MEMBER
#define NORVALIS_U64_MEMBER(name) uint64_t m##name = 0xdeadc0dedeadc0deULL;
  NORVALIS_PLATFORM_U64_FIELDS(NORVALIS_U64_MEMBER)
  NORVALIS_PLATFORM_PARAMETERS(NORVALIS_U64_MEMBER)
#undef NORVALIS_U64_MEMBER
#define NORVALIS_FLAG_MEMBER(name) bool m##name = false;
  NORVALIS_PLATFORM_OVERVIEW_FLAGS(NORVALIS_FLAG_MEMBER)
  NORVALIS_PLATFORM_FEATURE_FLAGS(NORVALIS_FLAG_MEMBER)
#undef NORVALIS_FLAG_MEMBER
  std::map<int, uint32_t> mV1RecordOffsets;
};

namespace chipdb {

// CoreName numbering to Core: 0 GlobalCore, 1..4 Core0..Core3, anything else Error.
constant::platform::Core coreIndexToCore(unsigned index);

// Memory type of a version-1 core record's value slot (offsets 8..136, step 8);
// MemoryType::Invalid (0x7fffffff) for any other offset.
constant::platform::MemoryType v1RecordOffsetToMemoryType(unsigned offset);

// Parameter n (0..61) and feature switch n (0..21) by number, for the description readers.
using ParameterSetter = bool (Platform::*)(uint64_t);
using ParameterGetter = uint64_t (Platform::*)() const;
using FlagSetter = bool (Platform::*)(bool);
using FlagGetter = bool (Platform::*)() const;
ParameterSetter parameterSetter(int n);
ParameterGetter parameterGetter(int n);
FlagSetter featureFlagSetter(int n);
FlagGetter featureFlagGetter(int n);
inline constexpr int kNumParameters = 62;
inline constexpr int kNumFeatureFlags = 22;

// The Platform built when the library is loaded, before the logging set-up and the
// tracer; it lives until process exit. Only read after construction.
Platform& globalPlatform();

}  // namespace chipdb

}  // namespace norvalis
