/*
 * Writes and reads the version 2 KVF layout, which holds any number of bundles after a header
 * whose fifth word is the total checksum. Saving writes the header with a zero word marked by
 * markChecksum and runs Writer over each bundle: cores, inputs, outputs, section binaries,
 * metadata and end word. It then patches the checksum and commits the AtomicOutputFile. Loading
 * first runs verify over magic, version and checksum, rewinds, and streams through the file with
 * Reader, which bounds every count against the bytes left before reserving or reading. The
 * revision chooses, through IoLayout, which optional parts of input and output records are
 * present.
 */
#include "kvf/kvf_v2.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <fmt/format.h>
#include <iostream>

#include "basekit/filesystem.h"
#include "basekit/fs_utils.h"
#include "basekit/log.h"
#include "kvf/saveload.h"

namespace norvalis::kvf::kvf_v2 {

namespace {


// Smallest records, for bounding the counts read from a file.
constexpr uint64_t kCoreConfigSize = 36;
// A core id word, an 8-byte address and a flags word.
constexpr uint64_t kDesignationSize = 16;
// Target count, two shapes, flags, scale sum and boundary, counted with no targets and no scales.
constexpr uint64_t kMinIoRecord = 40;
// An entry count and the section sum.
constexpr uint64_t kMinReference = 8;
// Target count, flags, size, sum and boundary, counted with no image.
constexpr uint64_t kMinBinary = 20;
// Flags, size, the trailing zero word and the boundary, counted with no payload.
constexpr uint64_t kMinMetadatum = 16;
// A tag and a count for each of the CRE, IPT, OPT, BIN and MTA sections, plus the bundle end word.
constexpr uint64_t kMinBundle = 5 * 8 + 4;

// Pseudo-core numbers, left out of the core masks the writer builds.
constexpr uint32_t kPseudoCoreMulti = 0xFFFD;
constexpr uint32_t kPseudoCoreGlobal = 0xFFFE;

bool isRevision(uint32_t version) { return version >= kRevision0 && version <= kRevision2; }

// Which optional parts of the input and output records a revision stores.
struct IoLayout {
  bool reshaped;
  bool references;
};

// Inputs store the reshaped shape and references only in revision 2. Outputs always store the
// reshaped shape and store references from revision 1 on.
IoLayout inputLayout(uint32_t version) { return {version == kRevision2, version == kRevision2}; }
IoLayout outputLayout(uint32_t version) { return {true, version != kRevision0}; }

bool hasReferences(RepositionType t) {
  const auto v = static_cast<uint8_t>(t);
  // Only reposition types 1 to 3 carry a reference list.
  return v >= 1 && v <= 3;
}

uint32_t count32(size_t n) { return static_cast<uint32_t>(n); }

// Bit (k - 1) for core k, the shift taken modulo 32.
uint32_t coreBit(uint32_t k) { return 1u << ((k - 1u) & 31u); }

// For example, own core 2 with cores {1, kPseudoCoreMulti} gives 0x2 | 0x1 = 0x3.
uint32_t coreMask(uint32_t ownCore, const std::vector<Core>& cores) {
  uint32_t mask = coreBit(ownCore);
  for (Core c : cores) {
    const auto k = static_cast<uint32_t>(c);
    if (k != kPseudoCoreMulti && k != kPseudoCoreGlobal) mask |= coreBit(k);
  }
  return mask;
}

// floor(log2(size)) for sizes of 2 and more, else 0.
uint32_t sizeExponent(uint32_t size) { return size >= 2 ? static_cast<uint32_t>(std::bit_width(size)) - 1u : 0u; }

// ---------------------------------------------------------------------------------
// Writer

struct Writer {
  // All output goes through the ChecksumWriter, whose failed() flag is checked at the end of each
  // section or record.
  ChecksumWriter& w;
  uint32_t version;

  // Record checks report on the standard error stream.
  static bool fail(const std::string& message) {
    std::cerr << message << std::endl;
    return false;
  }

  void shape(const Shape& s) {
    w.writeU32(s.height);
    w.writeU32(s.width);
    w.writeU32(s.channel);
  }

  // Form A (inputs, outputs): id, address, flags. Form B (binaries): id, flags, address.
  void designation(const SectionDesignation& d, bool formB) {
    const CoreId core = d.designatedCore();
    // Cluster values carry the cluster number from bit 16, and only two bits of it are stored.
    const uint32_t clusterNumber = (static_cast<uint32_t>(core.cluster) >> 16) & 0x3u;
    // Flags: bits 0 and 1 hold the core mode, bits 2 and 3 the cluster number, the core mask
    // starts at bit 4, and bit 10 marks absolute addresses.
    const uint32_t flags = (d.core_mode & 0x3u) | (clusterNumber << 2) |
                           ((coreMask(static_cast<uint32_t>(core.core), d.cores) & 0xFFu) << 4) |
                           (d.is_absolute ? 1u << 10 : 0u);
    // The full id word is stored. Reader masks it with 0x7FFF0000 for the cluster and 0xFFFF for
    // the core.
    w.writeU32(static_cast<uint32_t>(core.cluster) | static_cast<uint32_t>(core.core));
    if (formB) w.writeU32(flags);
    w.writeU64(d.address);
    if (!formB) w.writeU32(flags);
  }

  bool cores(const Bundle& bundle) {
    w.writeU32(kTagCRE);
    w.writeU32(count32(bundle.getCoreConfigs().size()));
    for (const CoreConfig& c : bundle.getCoreConfigs()) {
      // Only the exponent is stored, so sizes round down to a power of two. 24 is written as 4 and
      // read back as 16; 0 and 1 read back as 1.
      const uint32_t in = sizeExponent(c.size_pe_input);
      const uint32_t out = sizeExponent(c.size_pe_output);
      // Each exponent has four bits, so a size of 65536 gives 16 and is refused.
      if (in > 15 || out > 15) {
        return fail(fmt::format("Size PE of {} does not fit a version 2 core configuration.",
                                in > 15 ? c.size_pe_input : c.size_pe_output));
      }
      uint32_t clusterMask = 0;
      // Cluster number n sets bit n - 1.
      for (Cluster cl : c.clusters) clusterMask |= coreBit(static_cast<uint32_t>(cl) >> 16);
      // Bits 0 and 1 hold the mode clamped to 3, bits 2 to 5 the input exponent, bits 6 to 9 the
      // output exponent, bit 10 reserved, bits 12 to 17 the core mask and bits 18 and 19 the
      // cluster mask.
      const uint32_t flags = std::min<uint32_t>(c.core_mode, 3u) | (in << 2) | (out << 6) |
                             (c.reserved ? 1u << 10 : 0u) |
                             ((coreMask(static_cast<uint32_t>(c.core_id.core), c.cores) & 0x3Fu) << 12) |
                             ((clusterMask & 0x3u) << 18);
      w.writeU32(static_cast<uint32_t>(c.core_id.cluster) | static_cast<uint32_t>(c.core_id.core));
      w.writeU64(c.status_register_addr);
      w.writeU64(c.control_register_addr);
      w.writeU64(c.ddr_addr);
      w.writeU32(flags);
      w.writeU32(kBoundaryWord);
    }
    return !w.failed();
  }

  template <typename Rec>
  bool scaleCheck(const Rec& r) {
    const uint32_t channel = r.original_shape.channel;
    if (r.is_channelwise_scale && r.scales.size() != channel) {
      return fail(fmt::format("Supposed to have {} scales, but found {} scales", channel, r.scales.size()));
    }
    if (!r.is_channelwise_scale && r.scales.size() != 1) {
      return fail(fmt::format("Supposed to have uniform scale, but found {} scales", r.scales.size()));
    }
    // The reader takes no scale at all for a channel of 0.
    if (!r.is_channelwise_scale && channel == 0) {
      return fail("Supposed to have uniform scale, but the original shape has no channel");
    }
    return true;
  }

  template <typename Rec>
  bool ioRecord(const Rec& r, IoLayout layout) {
    // Input and output targets use designation form A.
    w.writeU32(count32(r.targets.size()));
    for (const auto& d : r.targets) designation(d, false);
    shape(r.original_shape);
    shape(r.shape);
    // Without a stored reshaped shape, Reader sets it to the original, so only an unset or equal
    // shape comes back unchanged.
    if (layout.reshaped) {
      shape(r.reshaped_shape);
    } else if (r.reshaped_shape != Shape{} && r.reshaped_shape != r.original_shape) {
      return fail(fmt::format("Reshaped size is not equal to original one. Can't save as version {}", version));
    }
    w.writeU32(ioFlags(r));
    // The same condition decides on the reading side whether a list is present, so writer and
    // reader agree.
    if (layout.references && hasReferences(r.reposition_type)) {
      w.writeU32(count32(r.references.size()));
      for (const auto& ref : r.references) {
        // The three lists are written back to back under one count, so their lengths must match.
        if (ref.src.size() != ref.num.size() || ref.src.size() != ref.dst.size()) {
          return fail("Wrong reposition reference composition");
        }
        w.writeU32(count32(ref.src.size()));
        // One section sum covers the three lists and follows them.
        w.beginSection();
        w.write(ref.src.data(), ref.src.size() * 4);
        w.write(ref.num.data(), ref.num.size() * 4);
        w.write(ref.dst.data(), ref.dst.size() * 4);
        w.writeU32(w.endSection());
      }
    }
    // Scales are checked only after the references are written, so a failure here still returns
    // before commit.
    if (!scaleCheck(r)) return false;
    w.beginSection();
    w.write(r.scales.data(), r.scales.size() * sizeof(float));
    w.writeU32(w.endSection());
    w.writeU32(kBoundaryWord);
    return !w.failed();
  }

  template <typename Rec>
  bool ioSection(uint32_t tag, const std::vector<Rec>& list, IoLayout layout) {
    w.writeU32(tag);
    w.writeU32(count32(list.size()));
    for (const Rec& r : list) {
      if (!ioRecord(r, layout)) return false;
    }
    return true;
  }

  bool binaries(const Bundle& bundle) {
    w.writeU32(kTagBIN);
    w.writeU32(count32(bundle.getSectionBinaries().size()));
    for (const SectionBinary& b : bundle.getSectionBinaries()) {
      // Binary targets use designation form B.
      w.writeU32(count32(b.targets.size()));
      for (const auto& d : b.targets) designation(d, true);
      std::vector<uint8_t> image;
      if (!b.is_dummy) {
        std::string error;
        if (!readImage(b, image, error)) {
          return fail(error.empty() ? "Binary Payload Error : " + b.file_path + " does NOT exist!" : error);
        }
      }
      // A dummy has no image. Its size field carries b.size, while the section written after it is
      // empty.
      const uint64_t size = b.is_dummy ? b.size : image.size();
      if (size > UINT32_MAX) return fail(fmt::format("Binary size {} does not fit a version 2 record.", size));
      // Flags: bit 0 dummy, bit 1 binary_flag, bits 2 to 6 identifier, bits 8 and up binary_code.
      w.writeU32((b.is_dummy ? 1u : 0u) | (b.binary_flag ? 2u : 0u) |
                 ((static_cast<uint32_t>(b.identifier) & 0x1Fu) << 2) | (static_cast<uint32_t>(b.binary_code) << 8));
      w.writeU32(static_cast<uint32_t>(size));
      w.beginSection();
      w.write(image.data(), image.size());
      w.writeU32(w.endSection());
      w.writeU32(kBoundaryWord);
      if (w.failed()) return false;
    }
    return true;
  }

  bool metadata(const Bundle& bundle) {
    w.writeU32(kTagMTA);
    w.writeU32(count32(bundle.getMetadata().size()));
    for (const Metadatum& m : bundle.getMetadata()) {
      // A payload held in memory is preferred to the file.
      std::vector<uint8_t> fromFile;
      const std::vector<uint8_t>* payload = &m.payload;
      if (m.payload.empty()) {
        if (!basekit::readBinaryFile(m.file_path, fromFile)) {
          return fail("Metadata Payload Error : " + m.file_path + " does NOT exist!");
        }
        payload = &fromFile;
      }
      if (payload->size() > UINT32_MAX) {
        return fail(fmt::format("Metadata size {} does not fit a version 2 record : {}", payload->size(),
                                m.file_path));
      }
      // Flags: bits 0 to 2 flag0 to flag2, bit 3 is_meta_llm, bit 4 no_payload, bits 5 and up
      // kind, bit 13 is_meta_memory.
      w.writeU32((m.flag0 ? 1u : 0u) | (m.flag1 ? 2u : 0u) | (m.flag2 ? 4u : 0u) | (m.is_meta_llm ? 8u : 0u) |
                 (m.no_payload ? 16u : 0u) | (static_cast<uint32_t>(m.kind) << 5) |
                 (m.is_meta_memory ? 1u << 13 : 0u));
      w.writeU32(count32(payload->size()));
      w.write(payload->data(), payload->size());
      // Unlike binaries, the payload is not summed as a section; a zero word follows it.
      w.writeU32(0);
      w.writeU32(kBoundaryWord);
      if (w.failed()) return false;
    }
    return true;
  }

  bool bundle(const Bundle& b) {
    if (!cores(b) || !ioSection(kTagIPT, b.getInputs(), inputLayout(version)) ||
        !ioSection(kTagOPT, b.getOutputs(), outputLayout(version)) || !binaries(b) || !metadata(b)) {
      return false;
    }
    // The end word lets Reader confirm that each bundle stopped where expected.
    w.writeU32(kBundleEnd);
    return !w.failed();
  }
};

// ---------------------------------------------------------------------------------
// Reader

struct Reader {
  // Reads sequentially from LoaderV2. Each failure stores a message in error and returns false,
  // and load logs that message.
  LoaderV2& in;
  const Model& model;
  uint32_t version;
  // keep and absolutePath go to takeImage for each binary, and chunk is the buffer passed along
  // with them.
  bool keep;
  std::string absolutePath;
  std::vector<uint8_t> chunk;
  std::string error;

  template <typename... Args>
  bool fail(fmt::format_string<Args...> f, Args&&... args) {
    error = fmt::format(f, std::forward<Args>(args)...);
    return false;
  }

  bool boundary(const char* message) {
    if (in.readU32() == kBoundaryWord) return true;
    error = message;
    return false;
  }

  // A count of records of at least `unit` bytes each; they must fit in the rest of the file.
  bool count(uint32_t& n, uint64_t unit, const char* what) {
    // For example, n 1000 with unit 36 is refused when the rest of the file is too short for 36000
    // bytes, as in.fits judges it.
    n = in.readU32();
    if (in.hadShortRead()) return fail("The file ends before the end of {}.", what);
    if (in.fits(n, unit)) return true;
    return fail("{} exceeds the file: {} x {} bytes with {} bytes left.", what, n, unit, in.remaining());
  }

  SectionDesignation designation(bool formB) {
    // Flag bits 4 to 9 name, in order, cores 1 to 4 and the two pseudo cores.
    static constexpr uint32_t kFlagCores[] = {1, 2, 3, 4, kPseudoCoreMulti, kPseudoCoreGlobal};
    SectionDesignation d;
    const uint32_t id = in.readU32();
    uint32_t flags = 0;
    if (formB) flags = in.readU32();
    d.address = in.read<uint64_t>();
    if (!formB) flags = in.readU32();
    // The top bit of the word is dropped from the cluster.
    d.core_id = {static_cast<Cluster>(id & 0x7FFF0000u), static_cast<Core>(id & 0xFFFFu)};
    d.core_mode = flags & 0x3u;
    for (uint32_t i = 0; i < 6; ++i) {
      // The designation's own core is left out of cores, since the writer always sets its bit. For
      // example, core 2 with bits 4 and 5 set gives cores {1}.
      if ((flags >> (4 + i)) & 1u && kFlagCores[i] != static_cast<uint32_t>(d.core_id.core)) {
        d.cores.push_back(static_cast<Core>(kFlagCores[i]));
      }
    }
    d.is_absolute = (flags >> 10) & 1u;
    d.target.core_id = d.core_id;
    d.target.core_mode = d.core_mode;
    d.target.cores = d.cores;
    return d;
  }

  bool designations(std::vector<SectionDesignation>& out, bool formB) {
    uint32_t n = 0;
    if (!count(n, kDesignationSize, "Targets")) return false;
    // count has bounded n by the bytes left, so the reserve stays in proportion to the file.
    out.reserve(n);
    for (uint32_t i = 0; i < n; ++i) out.push_back(designation(formB));
    return true;
  }

  void shape(Shape& s) {
    s.height = in.readU32();
    s.width = in.readU32();
    s.channel = in.readU32();
  }

  template <typename Rec>
  bool ioRecord(Rec& r, IoLayout layout, const char* boundaryMessage) {
    if (!designations(r.targets, false)) return false;
    shape(r.original_shape);
    shape(r.shape);
    if (layout.reshaped) {
      shape(r.reshaped_shape);
    } else {
      r.reshaped_shape = r.original_shape;
    }
    const uint32_t flags = in.readU32();
    r.is_channelwise_scale = flags & 1u;
    r.reposition_type = RepositionType::Default;
    if (layout.references) {
      const uint32_t type = (flags >> 1) & 0x7u;
      // Bits 1 to 3 of the flags give the reposition type, and 7 means Unset.
      r.reposition_type = type == 7 ? RepositionType::Unset : static_cast<RepositionType>(type);
      if (hasReferences(r.reposition_type) && !references(r.references)) return false;
    }
    const uint32_t channel = r.original_shape.channel;
    // No scale is read for channel 0, even for a uniform record; the writer refuses to write that
    // case.
    const uint32_t numScales = channel == 0 ? 0 : (r.is_channelwise_scale ? channel : 1);
    if (!in.fits(numScales, 4)) {
      return fail("Scales exceeds the file: {} x 4 bytes with {} bytes left.", numScales, in.remaining());
    }
    r.scales.reserve(numScales);
    for (uint32_t i = 0; i < numScales; ++i) r.scales.push_back(in.read<float>());
    // Passes over the scale section's sum; verify has already compared the whole file against the
    // total checksum.
    in.skip(4);
    if (!boundary(boundaryMessage)) return false;
    completeUnstoredFields(r);
    return true;
  }

  bool references(std::vector<RepositionReference>& out) {
    uint32_t m = 0;
    if (!count(m, kMinReference, "References")) return false;
    out.reserve(m);
    for (uint32_t i = 0; i < m; ++i) {
      RepositionReference ref;
      uint32_t k = 0;
      // Each unit of k stands for three int32 values, one in each list, hence 12 bytes.
      if (!count(k, 12, "Reference")) return false;
      for (auto* list : {&ref.src, &ref.num, &ref.dst}) {
        list->reserve(k);
        for (uint32_t j = 0; j < k; ++j) list->push_back(in.read<int32_t>());
      }
      // Passes over the section sum that follows the three lists.
      in.skip(4);
      out.push_back(std::move(ref));
    }
    return true;
  }

  template <typename Rec>
  bool ioSection(std::vector<Rec>& out, IoLayout layout, const char* what, const char* boundaryMessage) {
    // Skips the section tag, which is not compared.
    in.skip(4);
    uint32_t n = 0;
    if (!count(n, kMinIoRecord, what)) return false;
    out.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      Rec r;
      if (!ioRecord(r, layout, boundaryMessage)) return false;
      out.push_back(std::move(r));
    }
    return true;
  }

  bool coreConfigs(std::vector<CoreConfig>& out) {
    uint32_t n = 0;
    if (!count(n, kCoreConfigSize, "Cores")) return false;
    out.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      CoreConfig c;
      const uint32_t id = in.readU32();
      c.core_id = {static_cast<Cluster>(id & 0x7FFF0000u), static_cast<Core>(id & 0xFFFFu)};
      c.status_register_addr = in.read<uint64_t>();
      c.control_register_addr = in.read<uint64_t>();
      c.ddr_addr = in.read<uint64_t>();
      const uint32_t flags = in.readU32();
      const uint32_t mode = flags & 0x3u;
      // Mode 3 is read as CoreMode::Error.
      c.core_mode = mode == 3 ? static_cast<uint32_t>(CoreMode::Error) : mode;
      // Exponent e gives 1 << e; for example, 4 reads as 16.
      c.size_pe_input = 1u << ((flags >> 2) & 0xFu);
      c.size_pe_output = 1u << ((flags >> 6) & 0xFu);
      c.reserved = (flags >> 10) & 1u;
      if (!boundary("Organizing core : Boundary has been compromised.")) return false;
      out.push_back(std::move(c));
    }
    return true;
  }

  bool sectionBinary(SectionBinary& b, size_t bundleIndex, size_t index) {
    if (!designations(b.targets, true)) return false;
    const uint32_t flags = in.readU32();
    b.size = in.readU32();
    b.is_dummy = flags & 1u;
    b.binary_flag = flags & 2u;
    b.identifier = static_cast<SectionIdentifier>((flags >> 2) & 0x1Fu);
    // binary_code is not read back from the flags and is always set to 255 here.
    b.binary_code = 255;
    b.is_in_kvf_file = keep;
    // A dummy has no image bytes, so only the sum word and the boundary follow its size.
    if (!b.is_dummy) {
      if (!in.fits(b.size, 1)) {
        return fail("Section binary exceeds the file: {} bytes with {} bytes left.", b.size, in.remaining());
      }
      if (!takeImage(in, b, keep, absolutePath, model.getWorkingDirectory(), bundleIndex, index, chunk, error)) {
        return false;
      }
    }
    in.skip(4);
    return boundary("Organizing KVF : Boundary has been compromised.");
  }

  bool metadatum(Metadatum& m, const std::string& fileName) {
    const uint32_t flags = in.readU32();
    m.size = in.readU32();
    // Only the three plain flags are read back.
    m.flag0 = flags & 1u;
    m.flag1 = flags & 2u;
    m.flag2 = flags & 4u;
    if (!in.fits(m.size, 1)) {
      return fail("Metadata payload exceeds the file: {} bytes with {} bytes left.", m.size, in.remaining());
    }
    // The payload file goes into the model's working directory under the name from metadataName.
    m.file_path = filesystem::join(model.getWorkingDirectory(), fileName);
    std::vector<uint8_t> payload(m.size, 0);
    if (m.size > 0) in.readBytes(payload.data(), m.size);
    ExtractedFile file(m.file_path);
    file.write(payload.data(), payload.size());
    if (!file.close()) return fail("Failed to write a metadata file ({}).", m.file_path);
    in.skip(static_cast<uint64_t>(m.size) + 4);
    return boundary("Organizing metadata : Boundary has been compromised.");
  }

  // Payload files of the first bundle keep their plain names (meta0.bin, ...); later
  // bundles get names of their own so that no entry's file is overwritten.
  static std::string metadataName(size_t bundleIndex, size_t index) {
    const std::string plain = "meta" + std::to_string(index) + ".bin";
    // For example, bundle 1, entry 0 gives bundle1_meta0.bin.
    return bundleIndex == 0 ? plain : "bundle" + std::to_string(bundleIndex) + "_" + plain;
  }

  bool bundle(Bundle& bundle, size_t i) {
    const uint32_t tag = in.readU32();
    if (tag != kTagCRE) return fail("Wrong Core Config Magic!, {}", tag);
    if (!coreConfigs(bundle.getCoreConfigs())) return false;
    if (!ioSection(bundle.getInputs(), inputLayout(version), "Inputs",
                   "Organizing input : Boundary has been compromised.") ||
        !ioSection(bundle.getOutputs(), outputLayout(version), "Outputs",
                   "Organizing output : Boundary has been compromised.")) {
      return false;
    }
    // Skips the BIN tag.
    in.skip(4);
    uint32_t n = 0;
    if (!count(n, kMinBinary, "Section Binaries")) return false;
    auto& binaries = bundle.getSectionBinaries();
    binaries.reserve(n);
    for (uint32_t j = 0; j < n; ++j) {
      SectionBinary b;
      if (!sectionBinary(b, i, j)) return false;
      binaries.push_back(std::move(b));
    }
    // Skips the MTA tag; n is reused for the metadata count.
    in.skip(4);
    if (!count(n, kMinMetadatum, "Metadata")) return false;
    auto& metadata = bundle.getMetadata();
    metadata.reserve(n);
    for (uint32_t j = 0; j < n; ++j) {
      Metadatum m;
      if (!metadatum(m, metadataName(i, j))) return false;
      metadata.push_back(std::move(m));
    }
    if (in.readU32() != kBundleEnd) return fail("Organizing KVF bundle : Boundary has been compromised.");
    bundle.setInferenceScenario(InferenceScenario::Normal);
    return true;
  }

  bool bundles(std::vector<Bundle>& out) {
    const uint32_t tag = in.readU32();
    if (tag != kTagBDY) return fail("Wrong KVF Body Magic, {}", tag);
    uint32_t n = 0;
    // Each bundle needs at least kMinBundle bytes: its empty sections and the end word.
    if (!count(n, kMinBundle, "Bundles")) return false;
    out.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      Bundle b;
      if (!bundle(b, i)) return false;
      out.push_back(std::move(b));
    }
    return true;
  }
};

// Magic, version word and total checksum; nothing of the model changes here.
bool verify(LoaderV2& in) {
  if (in.readU32() != kMagic) {
    SPDLOG_ERROR("Validation Failed, Wrong Magic!");
    return false;
  }
  if (!isRevision(in.readU32())) {
    SPDLOG_ERROR("Validation Failed, Wrong Format Version!");
    return false;
  }
  // The hardware and compiler words are passed over, so the checksum word is read at offset 16.
  in.skip(8);
  const uint32_t stored = in.readU32();
  if (in.getChecksumVerified(stored) != stored) {
    SPDLOG_ERROR("Validation Failed, Total Checksum Error!");
    return false;
  }
  return true;
}

}  // namespace

bool save(const std::string& path, const Model& model, uint32_t version) {
  if (!isRevision(version)) {
    SPDLOG_ERROR("Unexpected format version, {}", version);
    return false;
  }
  // Nothing at `path` is touched unless the model is complete.
  if (!model.verify()) return false;
  AtomicOutputFile out;
  if (!out.open(path)) return false;
  ChecksumWriter w(path, out.file());
  w.writeU32(kMagic);
  w.writeU32(version);
  w.writeU32(static_cast<uint32_t>(model.getHardwareVersion()));
  w.writeU32(model.getKnownCompilerVersion());
  // The checksum word at offset 16 is written as 0 here and filled in by patchChecksum once all
  // bundles are written.
  w.markChecksum();
  w.writeU32(0);
  w.writeU32(kTagBDY);
  w.writeU32(count32(model.getBundles().size()));
  Writer writer{w, version};
  for (const Bundle& bundle : model.getBundles()) {
    // A failed bundle returns before commit.
    if (!writer.bundle(bundle)) return false;
  }
  if (!w.patchChecksum() || w.failed()) return false;
  return out.commit();
}

bool load(const std::string& path, Model& model, bool keepBinariesInFile) {
  LoaderV2 in(path);
  if (!in.isOpen()) return false;
  if (!verify(in)) return false;

  // verify consumed the header, so reading restarts at offset 0 and takes the header again for its
  // values.
  in.rewind();
  in.skip(4);
  const uint32_t version = in.readU32();
  const uint32_t hardware = in.readU32();
  const uint32_t compiler = in.readU32();
  if (!isRevision(version)) {
    SPDLOG_ERROR("Unexpected format version, {}", version);
    return false;
  }
  // The versions are set before the bundles are read, so they stay set even when reading the
  // bundles fails.
  model.setVersions(version, compiler, static_cast<HardwareVersion>(hardware));
  // Skips the checksum word.
  in.skip(4);

  // keepBinariesInFile and the file's absolute path travel to takeImage for each section binary.
  Reader reader{in, model, version, keepBinariesInFile, filesystem::absolute(path), {}, {}};
  std::vector<Bundle> bundles;
  if (!reader.bundles(bundles)) {
    SPDLOG_ERROR("{}", reader.error);
    return false;
  }
  // The model-level list is a copy of the first bundle's; empty without a bundle.
  model.setMetadata(bundles.empty() ? std::vector<Metadatum>{} : bundles.front().getMetadata());
  model.setBundles(bundles);
  return true;
}

}  // namespace norvalis::kvf::kvf_v2
