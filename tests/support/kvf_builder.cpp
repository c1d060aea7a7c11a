/*
 * Helpers that assemble KVF models for tests. Free functions fill single records with fixed
 * defaults, BundleBuilder and KvfBuilder collect them into bundles and a model, and ByteWriter
 * lays out container bytes by hand. Payload images and metadata files are written when they are
 * added, not at build time, so the payload directory must already exist. KvfBuilder owns its
 * BundleBuilders and copies their bundles into a kvf::Model in build(); save() builds a fresh
 * model that way and returns the result of its save().
 */
#include "support/kvf_builder.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "basekit/filesystem.h"
#include "basekit/fs_utils.h"

namespace norvalis::testing {

KvfTempDir::KvfTempDir() : mPath(basekit::createTempDirectory("kvftest_", 8)) {
  // An empty path is treated as failure.
  if (mPath.empty()) throw std::runtime_error("cannot create a temporary directory");
}

// Also deletes the payload files builders wrote into this directory.
KvfTempDir::~KvfTempDir() { filesystem::remove_all(mPath); }

std::vector<uint8_t> patternBytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  // The multiplier is odd, so every seed 0..255 gives a nonzero start, and the xorshift steps
  // below never turn a nonzero state into zero; seed 0 starts at the multiplier itself.
  uint32_t x = 0x9e3779b9u * (seed + 1u);
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Each byte is the top byte of the state after one 13/17/5 shift round, so a seed always
    // yields the same sequence.
    out[i] = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

std::vector<uint8_t> readFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // Reads to end of file; a path that cannot be opened yields an empty vector rather than an
  // error.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void writeFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  // trunc drops earlier content, so rewriting a shorter payload leaves no old tail.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Checked after the write, so both a failed open and a failed write throw.
  if (!f) throw std::runtime_error("cannot write " + path);
}

kvf::SectionDesignation designation(CoreId core, uint64_t address, CoreMode mode, bool absolute, uint32_t code) {
  kvf::SectionDesignation d;
  d.target.core_id = core;
  d.target.core_mode = static_cast<uint32_t>(mode);
  d.address = address;
  d.is_absolute = absolute;
  d.designation_code = code;
  return d;
}

kvf::CoreConfig coreConfig(CoreId core, CoreMode mode, std::vector<Core> cores, std::vector<Cluster> clusters) {
  kvf::CoreConfig c;
  c.core_id = core;
  c.core_mode = static_cast<uint32_t>(mode);
  c.cores = std::move(cores);
  c.clusters = std::move(clusters);
  return c;
}

namespace {

// Shared by inputs and outputs, so both record types must have every field set here.
template <typename Rec>
Rec uniformRecord(const std::string& name, kvf::Shape shape, float scale,
                  std::vector<kvf::SectionDesignation> targets) {
  Rec r;
  r.name = name;
  r.targets = std::move(targets);
  // One shape fills all three shape fields, so the record starts with no reshape.
  r.original_shape = r.reshaped_shape = r.shape = shape;
  r.scales = {scale};
  r.zero_points = {0};
  r.reposition_type = kvf::RepositionType::Default;
  r.io_type = kvf::IoType::Normal;
  r.user_data_types = {kvf::DataType::Float32, kvf::DataType::Int8};
  r.npu_data_type = kvf::DataType::Int8;
  return r;
}

kvf::Metadatum payloadMetadatum(const std::vector<uint8_t>& payload, uint8_t kind) {
  kvf::Metadatum m;
  m.payload = payload;
  m.kind = kind;
  return m;
}

}  // namespace

kvf::Input uniformInput(const std::string& name, kvf::Shape shape, float scale,
                        std::vector<kvf::SectionDesignation> targets) {
  return uniformRecord<kvf::Input>(name, shape, scale, std::move(targets));
}

kvf::Output uniformOutput(const std::string& name, kvf::Shape shape, float scale,
                          std::vector<kvf::SectionDesignation> targets) {
  return uniformRecord<kvf::Output>(name, shape, scale, std::move(targets));
}

kvf::SequenceLengthAxis seqAxis(kvf::SequenceLengthAxisType type, uint8_t axis, float multiplier, float bias) {
  kvf::SequenceLengthAxis a;
  a.type = type;
  a.axis = axis;
  a.multiplier = multiplier;
  a.bias = bias;
  return a;
}

// ---------------------------------------------------------------------------------

BundleBuilder::BundleBuilder(std::string payloadDir, size_t index, kvf::InferenceScenario scenario)
    : mDir(std::move(payloadDir)), mIndex(index) {
  mBundle.setInferenceScenario(scenario);
}

BundleBuilder& BundleBuilder::core(CoreId id, CoreMode mode, std::vector<Core> cores, std::vector<Cluster> clusters) {
  return core(coreConfig(id, mode, std::move(cores), std::move(clusters)));
}

BundleBuilder& BundleBuilder::core(const kvf::CoreConfig& config) {
  mBundle.getCoreConfigs().push_back(config);
  return *this;
}

BundleBuilder& BundleBuilder::input(const kvf::Input& in) {
  mBundle.getInputs().push_back(in);
  return *this;
}

BundleBuilder& BundleBuilder::output(const kvf::Output& out) {
  mBundle.getOutputs().push_back(out);
  return *this;
}

BundleBuilder& BundleBuilder::sequenceLength(const kvf::SequenceLength& s) {
  mBundle.getSequenceLengths().push_back(s);
  return *this;
}

BundleBuilder& BundleBuilder::binary(const std::vector<uint8_t>& image, kvf::SectionIdentifier id,
                                     std::vector<kvf::SectionDesignation> targets, uint8_t code, bool flag) {
  kvf::SectionBinary b;
  // Named by bundle index and a per-bundle counter shared with metadataFile, e.g. the third
  // payload file of bundle 1 is src_b1_2.img, so payload files of one KvfBuilder never share a
  // name.
  b.file_path = filesystem::join(mDir, "src_b" + std::to_string(mIndex) + "_" + std::to_string(mFiles++) + ".img");
  // Written at once: a missing directory throws here rather than at save time, and later changes
  // to the caller's vector do not reach the file.
  writeFileBytes(b.file_path, image);
  b.size = image.size();
  b.identifier = id;
  b.targets = std::move(targets);
  b.binary_code = code;
  b.binary_flag = flag;
  mBundle.getSectionBinaries().push_back(std::move(b));
  return *this;
}

BundleBuilder& BundleBuilder::dummyBinary(uint64_t size, kvf::SectionIdentifier id,
                                          std::vector<kvf::SectionDesignation> targets) {
  kvf::SectionBinary b;
  // A dummy has only a size; no file is written and file_path is not set.
  b.is_dummy = true;
  b.size = size;
  b.identifier = id;
  b.targets = std::move(targets);
  mBundle.getSectionBinaries().push_back(std::move(b));
  return *this;
}

BundleBuilder& BundleBuilder::metadata(const std::vector<uint8_t>& payload, uint8_t kind) {
  return metadatum(payloadMetadatum(payload, kind));
}

BundleBuilder& BundleBuilder::metadataFile(const std::vector<uint8_t>& payload, uint8_t kind) {
  kvf::Metadatum m;
  m.kind = kind;
  // Same counter as binary(), so a .meta file never takes the number of an .img file of the same
  // bundle.
  m.file_path = filesystem::join(mDir, "src_b" + std::to_string(mIndex) + "_" + std::to_string(mFiles++) + ".meta");
  writeFileBytes(m.file_path, payload);
  // Only the file path is recorded; the payload is not copied into the record, unlike metadata().
  return metadatum(m);
}

BundleBuilder& BundleBuilder::metadatum(const kvf::Metadatum& m) {
  mBundle.getMetadata().push_back(m);
  return *this;
}

BundleBuilder& BundleBuilder::rmem(kvf::RmemType type, uint32_t id, float multiplier, float bias) {
  // Aggregate initialisation: the four values fill the entry's fields in declaration order.
  mBundle.getRmemIds().push_back({type, id, multiplier, bias});
  return *this;
}

BundleBuilder& BundleBuilder::cache(const std::string& name, CacheType type, uint64_t size,
                                    std::vector<kvf::CacheBatch> batches) {
  kvf::CacheDesignation c;
  c.name = name;
  c.type = type;
  c.size = size;
  c.batches = std::move(batches);
  mBundle.getCacheDesignations().push_back(std::move(c));
  return *this;
}

// ---------------------------------------------------------------------------------

KvfBuilder::KvfBuilder(std::string payloadDir) : mDir(std::move(payloadDir)) {}

KvfBuilder& KvfBuilder::versions(uint32_t format, uint32_t compiler, kvf::HardwareVersion hardware) {
  mFormat = format;
  mCompiler = compiler;
  mHardware = hardware;
  return *this;
}

KvfBuilder& KvfBuilder::totalDramMB(uint32_t mb) {
  mTotalDramMB = mb;
  return *this;
}

KvfBuilder& KvfBuilder::metadata(const std::vector<uint8_t>& payload, uint8_t kind) {
  return metadatum(payloadMetadatum(payload, kind));
}

KvfBuilder& KvfBuilder::metadataFile(const std::vector<uint8_t>& payload, uint8_t kind) {
  kvf::Metadatum m;
  m.kind = kind;
  // Model-level files have their own prefix and counter, so they cannot clash with the src_b names
  // of bundle files.
  m.file_path = filesystem::join(mDir, "src_model_" + std::to_string(mFiles++) + ".meta");
  writeFileBytes(m.file_path, payload);
  return metadatum(m);
}

KvfBuilder& KvfBuilder::metadatum(const kvf::Metadatum& m) {
  mMetadata.push_back(m);
  return *this;
}

BundleBuilder& KvfBuilder::bundle(kvf::InferenceScenario scenario) {
  // The index is the count before insertion, so bundles are numbered 0, 1, ... in creation order,
  // and that number names their payload files.
  mBundles.emplace_back(mDir, mBundles.size(), scenario);
  return mBundles.back();
}

void KvfBuilder::build(kvf::Model& model) const {
  model.setVersions(mFormat, mCompiler, mHardware);
  model.setTotalDramMB(mTotalDramMB);
  model.setMetadata(mMetadata);
  std::vector<kvf::Bundle> bundles;
  // Each bundle is copied out of its builder, so later changes to a builder do not reach this
  // model.
  for (const auto& b : mBundles) bundles.push_back(b.get());
  model.setBundles(bundles);
}

bool KvfBuilder::save(const std::string& path, uint32_t formatVersion) const {
  kvf::Model model(mDir);
  build(model);
  // formatVersion is passed here on its own; the format given to versions() reaches the model
  // separately through build().
  return model.save(path, formatVersion);
}

// ---------------------------------------------------------------------------------

ByteWriter& ByteWriter::u8(uint8_t v) {
  mBytes.push_back(v);
  return *this;
}

ByteWriter& ByteWriter::u32(uint32_t v) {
  // Least significant byte first: 0x12345678 is written 78 56 34 12.
  for (int i = 0; i < 4; ++i) mBytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}

// Two's complement bits: -2 is written FE FF FF FF.
ByteWriter& ByteWriter::i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }

ByteWriter& ByteWriter::u64(uint64_t v) {
  for (int i = 0; i < 8; ++i) mBytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}

ByteWriter& ByteWriter::f32(float v) {
  uint32_t bits;
  // memcpy takes the float's bit pattern without converting the value; 0.5f gives 0x3F000000,
  // written 00 00 00 3F.
  std::memcpy(&bits, &v, 4);
  return u32(bits);
}

ByteWriter& ByteWriter::tag(const char (&t)[5]) {
  // Only the four characters; the literal's terminating zero is dropped.
  for (int i = 0; i < 4; ++i) mBytes.push_back(static_cast<uint8_t>(t[i]));
  return *this;
}

ByteWriter& ByteWriter::boundary() {
  for (uint8_t b : {0x12, 0x34, 0x56, 0x78}) mBytes.push_back(b);
  return *this;
}

ByteWriter& ByteWriter::str(const std::string& s) {
  // Length prefix then the raw bytes with no terminator; an empty string writes just 00 00 00 00.
  u32(static_cast<uint32_t>(s.size()));
  mBytes.insert(mBytes.end(), s.begin(), s.end());
  return *this;
}

ByteWriter& ByteWriter::bytes(const std::vector<uint8_t>& b) {
  mBytes.insert(mBytes.end(), b.begin(), b.end());
  return *this;
}

ByteWriter& ByteWriter::mark() {
  mMark = mBytes.size();
  return *this;
}

// The sum is taken before its own four bytes are appended, so it covers only bytes since mark();
// A1 B2 C3 sum to 0x216, written 16 02 00 00.
ByteWriter& ByteWriter::sumSinceMark() { return u32(plainByteSum(mBytes, mMark)); }

std::vector<uint8_t> ByteWriter::finishWithChecksumAt(size_t offset) const {
  std::vector<uint8_t> out = mBytes;
  // at() throws if the four bytes do not fit; zeroing them first keeps their old contents out of
  // the sum.
  for (int i = 0; i < 4; ++i) out.at(offset + static_cast<size_t>(i)) = 0;
  const uint32_t sum = plainByteSum(out);
  // Only the copy is patched, so the writer is unchanged and can keep growing or be finished
  // again.
  for (int i = 0; i < 4; ++i) out[offset + static_cast<size_t>(i)] = static_cast<uint8_t>(sum >> (8 * i));
  return out;
}

uint32_t plainByteSum(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
  uint32_t sum = 0;
  // Bounds past the end are clipped to the size, from >= to gives 0, and the sum wraps modulo
  // 2^32.
  for (size_t i = from; i < bytes.size() && i < to; ++i) sum += bytes[i];
  return sum;
}

}  // namespace norvalis::testing
