#pragma once

// Building KVF containers in tests.
//
//   KvfTempDir dir;                                   // private directory, removed at the end
//   KvfBuilder b(dir.path());                         // payload files go into dir
//   b.versions(0x60000, 0x80401, kvf::HardwareVersion::Kelta2).totalDramMB(512);
//   b.metadata({1, 2, 3});                            // model-level payload in memory
//   auto& bundle = b.bundle(kvf::InferenceScenario::Normal);
//   bundle.core({Cluster::Cluster0, Core::Core0})
//       .input(uniformInput("in", {1, 8, 16}, 0.5f, {designation(kC0Core0, 0x1000)}))
//       .output(uniformOutput("out", {1, 1, 10}, 0.25f, {designation(kC0Core0, 0x2000)}))
//       .binary(patternBytes(4096, 7), kvf::SectionIdentifier::IMEM, {designation(kC0Core0, 0)})
//       .rmem(kvf::RmemType::SequenceLength, 3);
//   b.save(dir.file("m.kvf"));                         // or b.build(model)
//
// ByteWriter writes container bytes field by field (little-endian), for golden files
// written from the layout rather than by the library's writer.

#include <cstdint>
#include <string>
#include <vector>

#include "kvf/kvf.h"

namespace norvalis::testing {

inline constexpr CoreId kC0Core0{Cluster::Cluster0, Core::Core0};
inline constexpr CoreId kC0Core1{Cluster::Cluster0, Core::Core1};
inline constexpr CoreId kC1Core0{Cluster::Cluster1, Core::Core0};

// A private directory under /tmp, removed with everything in it when the object ends.
class KvfTempDir {
 public:
  KvfTempDir();
  ~KvfTempDir();
  KvfTempDir(const KvfTempDir&) = delete;
  KvfTempDir& operator=(const KvfTempDir&) = delete;

  const std::string& path() const { return mPath; }
  std::string file(const std::string& name) const { return mPath + "/" + name; }

 private:
  std::string mPath;
};

// n bytes of a deterministic pattern that differs per seed.
std::vector<uint8_t> patternBytes(size_t n, uint8_t seed);
std::vector<uint8_t> readFileBytes(const std::string& path);
void writeFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// A designation as formats 3 to 6 give it: the core in `target`, `core_id` unset.
kvf::SectionDesignation designation(CoreId core, uint64_t address, CoreMode mode = CoreMode::Single,
                                    bool absolute = false, uint32_t code = 31);
kvf::CoreConfig coreConfig(CoreId core, CoreMode mode = CoreMode::Single, std::vector<Core> cores = {},
                           std::vector<Cluster> clusters = {});

// Int8 on the NPU, Float32 and Int8 for the user, Normal IO type, Default reposition,
// one scale and one zero point 0. `shape` is the original, reshaped and NPU shape.
kvf::Input uniformInput(const std::string& name, kvf::Shape shape, float scale,
                        std::vector<kvf::SectionDesignation> targets);
kvf::Output uniformOutput(const std::string& name, kvf::Shape shape, float scale,
                          std::vector<kvf::SectionDesignation> targets);
// Makes the record channel-wise with the given scales and zero points (one per channel).
template <typename Rec>
Rec channelwise(Rec r, std::vector<float> scales, std::vector<int8_t> zeroPoints, bool asymmetric) {
  r.is_channelwise_scale = true;
  r.original_shape.channel = static_cast<uint32_t>(scales.size());
  r.scales = std::move(scales);
  r.zero_points = std::move(zeroPoints);
  r.is_asymmetric = asymmetric;
  return r;
}

kvf::SequenceLengthAxis seqAxis(kvf::SequenceLengthAxisType type, uint8_t axis, float multiplier = 1.0f,
                                float bias = 0.0f);

class BundleBuilder {
 public:
  BundleBuilder(std::string payloadDir, size_t index, kvf::InferenceScenario scenario);

  BundleBuilder& core(CoreId id, CoreMode mode = CoreMode::Single, std::vector<Core> cores = {},
                      std::vector<Cluster> clusters = {});
  BundleBuilder& core(const kvf::CoreConfig& config);
  BundleBuilder& input(const kvf::Input& in);
  BundleBuilder& output(const kvf::Output& out);
  BundleBuilder& sequenceLength(const kvf::SequenceLength& s);
  // A section binary whose image is written to a file in the payload directory.
  BundleBuilder& binary(const std::vector<uint8_t>& image, kvf::SectionIdentifier id,
                        std::vector<kvf::SectionDesignation> targets, uint8_t code = 255, bool flag = false);
  BundleBuilder& dummyBinary(uint64_t size, kvf::SectionIdentifier id, std::vector<kvf::SectionDesignation> targets);
  // Bundle-level metadata with its payload in memory, or in a file of the payload directory.
  BundleBuilder& metadata(const std::vector<uint8_t>& payload, uint8_t kind = 255);
  BundleBuilder& metadataFile(const std::vector<uint8_t>& payload, uint8_t kind = 255);
  BundleBuilder& metadatum(const kvf::Metadatum& m);
  BundleBuilder& rmem(kvf::RmemType type, uint32_t id, float multiplier = 1.0f, float bias = 0.0f);
  BundleBuilder& cache(const std::string& name, CacheType type, uint64_t size, std::vector<kvf::CacheBatch> batches);

  kvf::Bundle& get() { return mBundle; }
  const kvf::Bundle& get() const { return mBundle; }

 private:
  std::string mDir;
  size_t mIndex;
  size_t mFiles = 0;
  kvf::Bundle mBundle;
};

class KvfBuilder {
 public:
  // Payload files are written into `payloadDir`, which must exist.
  explicit KvfBuilder(std::string payloadDir);

  KvfBuilder& versions(uint32_t format, uint32_t compiler, kvf::HardwareVersion hardware);
  KvfBuilder& totalDramMB(uint32_t mb);
  KvfBuilder& metadata(const std::vector<uint8_t>& payload, uint8_t kind = 255);
  KvfBuilder& metadataFile(const std::vector<uint8_t>& payload, uint8_t kind = 255);
  KvfBuilder& metadatum(const kvf::Metadatum& m);
  // Appends a bundle; the reference stays valid until the next call of bundle().
  BundleBuilder& bundle(kvf::InferenceScenario scenario = kvf::InferenceScenario::Normal);

  // Copies everything into `model`.
  void build(kvf::Model& model) const;
  // Builds a model (working directory: the payload directory) and saves it.
  bool save(const std::string& path, uint32_t formatVersion = 0x60000) const;

  const std::string& payloadDir() const { return mDir; }

 private:
  std::string mDir;
  uint32_t mFormat = 0x60000;
  uint32_t mCompiler = 0x80401;
  kvf::HardwareVersion mHardware = kvf::HardwareVersion::Kelta2;
  uint32_t mTotalDramMB = 0;
  size_t mFiles = 0;
  std::vector<kvf::Metadatum> mMetadata;
  std::vector<BundleBuilder> mBundles;
};

// Little-endian field writer for container bytes.
class ByteWriter {
 public:
  ByteWriter& u8(uint8_t v);
  ByteWriter& u32(uint32_t v);
  ByteWriter& i32(int32_t v);
  ByteWriter& u64(uint64_t v);
  ByteWriter& f32(float v);
  ByteWriter& tag(const char (&t)[5]);
  ByteWriter& boundary();  // bytes 12 34 56 78
  ByteWriter& str(const std::string& s);  // u32 length, bytes
  ByteWriter& bytes(const std::vector<uint8_t>& b);
  // Section sum of the bytes written since mark().
  ByteWriter& mark();
  ByteWriter& sumSinceMark();

  size_t size() const { return mBytes.size(); }
  // Stores the byte sum of every other byte as the u32 at `offset`.
  std::vector<uint8_t> finishWithChecksumAt(size_t offset) const;
  const std::vector<uint8_t>& data() const { return mBytes; }

 private:
  std::vector<uint8_t> mBytes;
  size_t mMark = 0;
};

uint32_t plainByteSum(const std::vector<uint8_t>& bytes, size_t from = 0, size_t to = SIZE_MAX);

}  // namespace norvalis::testing
