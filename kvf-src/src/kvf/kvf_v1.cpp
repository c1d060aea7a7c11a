/*
 * Writes and reads the version 1 KVF layout, which stores one bundle as a header, a core section,
 * input and output sections and a section-binary section, with the total byte checksum as the
 * file's last word. Saving runs Writer through those sections in that order onto an
 * AtomicOutputFile, keeping a running sum of every byte as each word goes out, and commits only
 * after the trailing checksum is written. Loading reads the whole file into memory and lets Scan
 * check every sum and bound, recording where each input, output and binary record starts. Only
 * then does Builder decode those positions into a Bundle, so it reads only ranges Scan has
 * checked.
 */
#include "kvf/kvf_v1.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <fmt/format.h>
#include <iostream>
#include <streambuf>

#include "basekit/filesystem.h"
#include "basekit/fs_utils.h"
#include "basekit/log.h"
#include "kvf/checksum.h"
#include "kvf/saveload.h"

namespace norvalis::kvf::kvf_v1 {

namespace {


// Fixed parts of the records: core configuration, input/output record without its
// scales, section-binary record without its designations and image.
constexpr uint64_t kCoreConfigSize = 36;
// 44 bytes: the 8-byte address, two 12-byte shapes, the flags word, the scale block's sum and the
// boundary. Each scale adds 4 bytes.
constexpr uint64_t kIoRecordBase = 44;
// 16 bytes: the designation count, the image size, the image's sum and the boundary.
constexpr uint64_t kBinaryBase = 16;
// A 4-byte core id word followed by an 8-byte address.
constexpr uint64_t kBinaryDesignationSize = 12;
// Magic, version, hardware and compiler words, then the core tag and the core count, so the count
// sits at offset 20.
constexpr uint64_t kHeaderSize = 24;

bool isRevision(uint32_t version) { return version >= kRevision0 && version <= kRevision2; }

void toStandardError(const char* message) { std::cerr << message << std::endl; }

// ---------------------------------------------------------------------------------
// Writer

// std::ostream output onto the stdio stream of an AtomicOutputFile.
class FileOutBuf : public std::streambuf {
 public:
  // No buffer is installed, so every character goes through overflow or xsputn straight to the
  // stdio stream.
  explicit FileOutBuf(FILE* file) : mFile(file) {}

 protected:
  int_type overflow(int_type c) override {
    // A flush request carrying EOF is not a failure; not_eof reports success without writing
    // anything.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    return std::fputc(c, mFile) == EOF ? traits_type::eof() : c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // A short fwrite count makes std::ostream::write set badbit, which save detects through
    // out.good().
    return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<size_t>(n), mFile));
  }

 private:
  FILE* mFile;
};

// Writes words in host byte order. `total` is the running sum of every byte written through put,
// and save stores it as the final word of the file.
struct Writer {
  std::ostream& out;
  uint32_t version;
  uint32_t total = 0;

  void put(const void* data, size_t n) { writeWithSum(out, total, data, n); }
  void u32(uint32_t v) { put(&v, 4); }
  void u64(uint64_t v) { put(&v, 8); }
  void boundary() { u32(kBoundary); }
  // A block with a sum of its own, which is added to the total and stored after it.
  void block(const void* data, size_t n) {
    uint32_t sum = 0;
    writeWithSum(out, sum, data, n);
    // The block's bytes reach the total through its own sum. The stored sum word then goes through
    // u32 like any other word.
    total += sum;
    u32(sum);
  }

  // Revision 0 stores the core alone and accepts only Cluster0.
  bool idWord(const CoreId& id, uint32_t& word) const {
    if (version == kRevision0) {
      if (id.cluster != Cluster::Cluster0) {
        SPDLOG_ERROR("Failed to save as V1 format due to non-'Cluster0' value.");
        return false;
      }
      word = static_cast<uint32_t>(id.core);
      return true;
    }
    // Later revisions OR the cluster value and the core number into one word. Builder::coreId
    // splits that word again at bit 16.
    word = static_cast<uint32_t>(id.cluster) | static_cast<uint32_t>(id.core);
    return true;
  }

  // The largest end, relative to the core's DDR address, of the binaries placed on it.
  static uint64_t ddrExtent(const Bundle& bundle, const CoreConfig& c) {
    uint64_t extent = 0;
    for (const SectionBinary& b : bundle.getSectionBinaries()) {
      for (const SectionDesignation& d : b.targets) {
        if (d.designatedCore() != c.core_id) continue;
        if (!d.is_absolute) {
          // Relative addresses are already offsets from ddr_addr; for example, address 0x100 and
          // size 0x80 give 0x180.
          extent = std::max(extent, d.address + b.size);
        } else if (d.address >= c.ddr_addr) {
          extent = std::max(extent, d.address - c.ddr_addr + b.size);
        }
        // Only a binary's first designation naming this core counts.
        break;
      }
    }
    return extent;
  }

  bool cores(const Bundle& bundle) {
    // Dummies are never written as binaries. Their presence survives only as the DDR extent that
    // revision 2 puts in each core's second field.
    bool hasDummy = false;
    for (const SectionBinary& b : bundle.getSectionBinaries()) hasDummy = hasDummy || b.is_dummy;
    u32(kTagCRE);
    u32(static_cast<uint32_t>(bundle.getCoreConfigs().size()));
    for (const CoreConfig& c : bundle.getCoreConfigs()) {
      uint32_t id = 0;
      if (!idWord(c.core_id, id)) return false;
      const uint64_t extent = ddrExtent(bundle, c);
      uint64_t second = c.status_register_addr;
      // Revision 2 puts the DDR extent where earlier revisions store the status register address,
      // and Builder reads the field back the same way.
      if (version == kRevision2) {
        second = hasDummy ? extent : 0;
      } else if (hasDummy && extent != 0) {
        SPDLOG_ERROR("Failed to save as V1/V1R1 format due to non-zero ddr size.");
        return false;
      }
      // The size is stored doubled. 0x7FFFFFFF doubles to 0xFFFFFFFE, while 0x80000000 would wrap
      // past 32 bits.
      if (c.size_pe_output > UINT32_MAX / 2) {
        SPDLOG_ERROR("Size PE Output {} does not fit a version 1 core configuration.", c.size_pe_output);
        return false;
      }
      // Each core takes 36 bytes, matching kCoreConfigSize: id, second field, control and DDR
      // addresses, doubled size and boundary.
      u32(id);
      u64(second);
      u64(c.control_register_addr);
      u64(c.ddr_addr);
      u32(c.size_pe_output * 2);
      boundary();
    }
    return true;
  }

  template <typename Rec>
  bool ioRecord(const Rec& r) {
    // Only one address is stored per record, so every target must be relative, single-mode and
    // share the first target's address. An empty target list is refused. Builder restores the
    // targets with placedEverywhere.
    bool placed = !r.targets.empty();
    for (const auto& d : r.targets) {
      placed = placed && !d.is_absolute && d.core_mode == static_cast<uint32_t>(CoreMode::Single) &&
               d.address == r.targets.front().address;
    }
    if (!placed) {
      SPDLOG_ERROR("All section designations should be relative and for single mode.");
      return false;
    }
    // The reshaped shape has no field in this format, and Builder sets it equal to the original
    // shape.
    if (r.reshaped_shape != r.original_shape) {
      SPDLOG_ERROR("Reshaped size is not equal to original size.");
      return false;
    }
    // The reader takes as many scales as the channel count, or one uniform scale.
    if (r.is_channelwise_scale && r.scales.size() != r.original_shape.channel) {
      SPDLOG_ERROR("Supposed to have {} scales, but {} scales are found.", r.original_shape.channel, r.scales.size());
      return false;
    }
    if (!r.is_channelwise_scale && r.scales.size() != 1) {
      SPDLOG_ERROR("Supposed to have uniform scale, but {} scales are found.", r.scales.size());
      return false;
    }
    // Record layout: address, original shape, shape, flags, scale block with its sum, boundary.
    // Scan and Builder rely on these offsets.
    u64(r.targets.front().address);
    for (const Shape* s : {&r.original_shape, &r.shape}) {
      u32(s->height);
      u32(s->width);
      u32(s->channel);
    }
    u32(ioFlags(r));
    // The scales are summed as a block of their own. Scan checks that sum at record offset 36 +
    // 4k, where k is the scale count.
    block(r.scales.data(), r.scales.size() * sizeof(float));
    boundary();
    return true;
  }

  template <typename Rec>
  bool ioSection(uint32_t tag, const std::vector<Rec>& list) {
    u32(tag);
    u32(static_cast<uint32_t>(list.size()));
    for (const Rec& r : list) {
      if (!ioRecord(r)) return false;
    }
    return true;
  }

  bool binaries(const Bundle& bundle) {
    uint32_t stored = 0;
    // The count covers stored binaries only, because dummies are skipped below.
    for (const SectionBinary& b : bundle.getSectionBinaries()) stored += b.is_dummy ? 0 : 1;
    u32(kTagBIN);
    u32(stored);
    for (const SectionBinary& b : bundle.getSectionBinaries()) {
      if (b.is_dummy) continue;
      u32(static_cast<uint32_t>(b.targets.size()));
      for (const SectionDesignation& d : b.targets) {
        uint32_t id = 0;
        if (!idWord(d.designatedCore(), id)) return false;
        u32(id);
        u64(d.address);
      }
      std::vector<uint8_t> image;
      std::string error;
      // When readImage fails without a message, the failure is reported as a missing file.
      if (!readImage(b, image, error)) {
        if (error.empty()) {
          std::cerr << "[X] Binary Payload Error : " << b.file_path << " does not exist." << std::endl;
        } else {
          SPDLOG_ERROR("{}", error);
        }
        return false;
      }
      // The record's size field is 32 bits wide.
      if (image.size() > UINT32_MAX) {
        SPDLOG_ERROR("Binary size {} does not fit a version 1 record : {}", image.size(), b.file_path);
        return false;
      }
      u32(static_cast<uint32_t>(image.size()));
      block(image.data(), image.size());
      boundary();
    }
    return true;
  }
};

// ---------------------------------------------------------------------------------
// Reader

struct View {
  // Holds a reference, so the byte vector must outlive the View. Reads copy in host byte order at
  // the given offset and do no bounds check, so callers pass offsets Scan has validated.
  const std::vector<uint8_t>& bytes;

  uint32_t u32(uint64_t at) const {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  }
  uint64_t u64(uint64_t at) const {
    uint64_t v;
    std::memcpy(&v, bytes.data() + at, 8);
    return v;
  }
  uint32_t sum(uint64_t at, uint64_t n) const { return byteSum(bytes.data() + at, static_cast<size_t>(n)); }
};

// Record positions found by the first pass, each record checked to lie inside the file.
struct Positions {
  std::vector<uint64_t> inputs;
  std::vector<uint64_t> outputs;
  std::vector<uint64_t> binaries;
};

// First pass: the total checksum, then every record's block sum. Checksum failures
// go to the standard error stream; a file shorter than its counts and sizes claim
// is refused with a logged message.
class Scan {
 public:
  // mEnd is the offset of the trailing checksum word. Files under 4 bytes get 0 and are refused by
  // run's size check.
  explicit Scan(const std::vector<uint8_t>& bytes) : mView{bytes}, mEnd(bytes.size() >= 4 ? bytes.size() - 4 : 0) {}

  bool run(Positions& out) {
    // 28 bytes cover the header plus the checksum word, enough to read the core count at offset
    // 20.
    if (mView.bytes.size() < kHeaderSize + 4) return truncated("Header");
    // The total covers bytes [0, mEnd), that is, everything except the stored checksum.
    if (mView.u32(mEnd) != mView.sum(0, mEnd)) {
      toStandardError("Validation Failed, Total Checksum Error!");
      return false;
    }
    const uint64_t cores = mView.u32(20);
    // cores is a 32-bit count, so the product with 36 cannot overflow 64 bits.
    if (!has(kHeaderSize, cores * kCoreConfigSize)) return truncated("Cores");
    // The input section starts right after the core records. pos then advances through inputs,
    // outputs and binaries in file order.
    uint64_t pos = kHeaderSize + cores * kCoreConfigSize;
    return ioRecords(pos, out.inputs, "Inputs", "Validation Failed, Input Scale Checksum Error!") &&
           ioRecords(pos, out.outputs, "Outputs", "Validation Failed, Output Scale Checksum Error!") &&
           binaryRecords(pos, out.binaries);
  }

  const std::string& error() const { return mError; }

 private:
  // The check compares n with mEnd - pos rather than pos + n with mEnd, so large sizes cannot
  // wrap. For example, pos 100, n 30 and mEnd 120 fail because 30 > 20.
  bool has(uint64_t pos, uint64_t n) const { return pos <= mEnd && n <= mEnd - pos; }

  bool truncated(const char* what) {
    mError = fmt::format("The file ends before the end of {}.", what);
    return false;
  }

  bool ioRecords(uint64_t& pos, std::vector<uint64_t>& out, const char* what, const char* checksumMessage) {
    // The 8 bytes are the section tag, which is not compared, and the record count.
    if (!has(pos, 8)) return truncated(what);
    const uint32_t n = mView.u32(pos + 4);
    pos += 8;
    for (uint32_t i = 0; i < n; ++i) {
      if (!has(pos, kIoRecordBase)) return truncated(what);
      // Bit 0 of the flags word at offset 32 marks channelwise scales, whose count is the original
      // channel at offset 16; otherwise there is one scale. A channelwise record with channel 0
      // gets k = 0.
      const uint64_t k = (mView.u32(pos + 32) & 1u) != 0 ? mView.u32(pos + 16) : 1;
      if (!has(pos, kIoRecordBase + 4 * k)) return truncated(what);
      // The sum word follows the 4k scale bytes, at offset 36 + 4k.
      if (mView.u32(pos + 36 + 4 * k) != mView.sum(pos + 36, 4 * k)) {
        toStandardError(checksumMessage);
        return false;
      }
      out.push_back(pos);
      pos += kIoRecordBase + 4 * k;
    }
    return true;
  }

  bool binaryRecords(uint64_t& pos, std::vector<uint64_t>& out) {
    if (!has(pos, 8)) return truncated("Section Binaries");
    const uint32_t n = mView.u32(pos + 4);
    pos += 8;
    for (uint32_t i = 0; i < n; ++i) {
      if (!has(pos, 4)) return truncated("Section Binaries");
      // The product of a 32-bit count and 12 cannot overflow 64 bits.
      const uint64_t designations = mView.u32(pos) * kBinaryDesignationSize;
      if (!has(pos, kBinaryBase + designations)) return truncated("Section Binaries");
      // The image size follows the designations. The image bytes start 4 bytes later and are
      // followed by their sum.
      const uint64_t size = mView.u32(pos + 4 + designations);
      if (!has(pos, kBinaryBase + designations + size)) return truncated("Section Binaries");
      if (mView.u32(pos + 8 + designations + size) != mView.sum(pos + 8 + designations, size)) {
        toStandardError("Validation Failed, Binary Candidates Checksum Error!");
        return false;
      }
      out.push_back(pos);
      pos += kBinaryBase + designations + size;
    }
    return true;
  }

  View mView;
  uint64_t mEnd;
  std::string mError;
};

// Second pass: builds the bundle from the positions the first pass checked.
struct Builder {
  // View and directory are references, so the buffer and the directory string must outlive the
  // Builder. defaults is built once and copied for each input and output.
  Builder(View v, uint32_t revision, const std::string& directory)
      : view(v), version(revision), workingDirectory(directory), defaults(makeDefaultDesignations(0)) {}

  View view;
  uint32_t version;
  const std::string& workingDirectory;
  std::vector<SectionDesignation> defaults;
  std::string error;

  // Revision 0 stores no cluster; later revisions keep the whole upper half of the word.
  CoreId coreId(uint32_t word) const {
    // Bits 16 to 31 give the cluster and bits 0 to 15 the core. For example, 0x00020003 gives
    // cluster value 0x00020000 and core 3.
    const auto cluster = version == kRevision0 ? Cluster::Cluster0 : static_cast<Cluster>(word & 0xFFFF0000u);
    return {cluster, static_cast<Core>(word & 0xFFFFu)};
  }

  std::vector<SectionDesignation> placedEverywhere(uint64_t address) const {
    // Each record gets a copy of the default designations, all at the single stored address, with
    // target mirroring each designation's own fields.
    std::vector<SectionDesignation> out = defaults;
    for (auto& d : out) {
      d.address = address;
      d.target.core_id = d.core_id;
      d.target.core_mode = d.core_mode;
      d.target.cores = d.cores;
    }
    return out;
  }

  template <typename Rec>
  Rec ioRecord(uint64_t at) const {
    Rec r;
    r.targets = placedEverywhere(view.u64(at));
    for (Shape* s : {&r.original_shape, &r.shape}) {
      // The original shape is read at offsets 8, 12 and 16. After `at` moves by 12, the shape is
      // read at 20, 24 and 28.
      s->height = view.u32(at + 8);
      s->width = view.u32(at + 12);
      s->channel = view.u32(at + 16);
      at += 12;
    }
    r.reshaped_shape = r.original_shape;
    // By now `at` has moved 24 bytes, so at + 8 is the flags word at record offset 32 and at + 12
    // is the first scale at 36.
    r.is_channelwise_scale = (view.u32(at + 8) & 1u) != 0;
    const uint32_t k = r.is_channelwise_scale ? r.original_shape.channel : 1;
    r.scales.resize(k);
    // k is 0 for a channelwise record with no channels, and then memcpy is skipped.
    if (k > 0) std::memcpy(r.scales.data(), view.bytes.data() + at + 12, 4 * static_cast<size_t>(k));
    // Fields this format does not store get fixed values here, and completeUnstoredFields fills in
    // the rest.
    r.reposition_type = RepositionType::Default;
    completeUnstoredFields(r);
    return r;
  }

  bool binary(uint64_t at, size_t index, SectionBinary& b) {
    const uint32_t m = view.u32(at);
    for (uint32_t i = 0; i < m; ++i) {
      // Each designation is 12 bytes, so the i-th one starts at 4 + 12i.
      const uint64_t d = at + 4 + kBinaryDesignationSize * i;
      SectionDesignation s;
      s.core_id = coreId(view.u32(d));
      s.address = view.u64(d + 4);
      // Stored addresses are read back as absolute and single-mode.
      s.is_absolute = true;
      s.core_mode = static_cast<uint32_t>(CoreMode::Single);
      s.target.core_id = s.core_id;
      s.target.core_mode = static_cast<uint32_t>(CoreMode::Single);
      b.targets.push_back(std::move(s));
    }
    const uint64_t sizeAt = at + 4 + kBinaryDesignationSize * m;
    b.size = view.u32(sizeAt);
    // index counts stored binaries only, so names run binary0.bin, binary1.bin and so on,
    // regardless of the dummy that bundle may add in front.
    b.file_path = filesystem::join(workingDirectory, "binary" + std::to_string(index) + ".bin");
    ExtractedFile file(b.file_path);
    file.write(view.bytes.data() + sizeAt + 4, static_cast<size_t>(b.size));
    // Only the result of close is checked, and its message reaches load through error.
    if (!file.close()) {
      error = fmt::format("Failed to write a section binary file, {}", b.file_path);
      return false;
    }
    return true;
  }

  bool bundle(const Positions& positions, Bundle& out) {
    std::vector<CoreConfig> cores;
    uint64_t ddrSize = 0;
    // Scan has already checked that this many core records fit in the file.
    const uint32_t n = view.u32(20);
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t at = kHeaderSize + kCoreConfigSize * i;
      CoreConfig c;
      c.core_id = coreId(view.u32(at));
      const uint64_t second = view.u64(at + 4);
      c.status_register_addr = version == kRevision2 ? 0 : second;
      // With several cores, the value from the last core is the one kept.
      if (version == kRevision2) ddrSize = second;
      c.control_register_addr = view.u64(at + 12);
      c.ddr_addr = view.u64(at + 20);
      c.core_mode = static_cast<uint32_t>(CoreMode::Single);
      // The writer stores the size doubled; for example, 0x400 reads back as 0x200, set for both
      // input and output.
      c.size_pe_input = c.size_pe_output = view.u32(at + 28) >> 1;
      cores.push_back(std::move(c));
    }
    out.setCoreConfigs(cores);
    std::vector<Input> inputs;
    for (uint64_t at : positions.inputs) inputs.push_back(ioRecord<Input>(at));
    out.setInputs(inputs);
    std::vector<Output> outputs;
    for (uint64_t at : positions.outputs) outputs.push_back(ioRecord<Output>(at));
    out.setOutputs(outputs);

    std::vector<SectionBinary> binaries;
    // Revision 2 keeps the DDR extent of the core configurations in a leading dummy.
    if (ddrSize != 0) {
      SectionBinary dummy;
      dummy.targets = defaults;
      dummy.size = ddrSize;
      dummy.is_dummy = true;
      binaries.push_back(std::move(dummy));
    }
    // Positions come in file order, and j becomes the image file's index.
    for (size_t j = 0; j < positions.binaries.size(); ++j) {
      SectionBinary b;
      if (!binary(positions.binaries[j], j, b)) return false;
      binaries.push_back(std::move(b));
    }
    out.setSectionBinaries(binaries);
    out.setInferenceScenario(InferenceScenario::Normal);
    return true;
  }
};

}  // namespace

bool save(const std::string& path, const Model& model, uint32_t version) {
  if (!isRevision(version)) {
    SPDLOG_ERROR("Unexpected format version, {}", version);
    return false;
  }
  // Nothing at `path` is touched unless the model can be written.
  if (!model.verify()) return false;
  // The format holds a single bundle; only the first is written below.
  if (model.getBundles().size() > 1) {
    SPDLOG_ERROR("Failed to save as V1/V1R1/V1R2 due to multiple KVF container.");
    return false;
  }
  // commit is the last step, so every earlier return leaves it undone.
  AtomicOutputFile file;
  if (!file.open(path)) return false;
  FileOutBuf buffer(file.file());
  std::ostream out(&buffer);
  Writer w{out, version};
  w.u32(kMagic);
  w.u32(version);
  w.u32(static_cast<uint32_t>(model.getHardwareVersion()));
  w.u32(model.getKnownCompilerVersion());
  // The sections are written in file order, and the first failure stops the save before commit.
  const Bundle& bundle = model.getBundles().front();
  if (!w.cores(bundle) || !w.ioSection(kTagIPT, bundle.getInputs()) || !w.ioSection(kTagOPT, bundle.getOutputs()) ||
      !w.binaries(bundle)) {
    return false;
  }
  // The total checksum does not count itself.
  const uint32_t total = w.total;
  // Written straight to the stream rather than through the Writer, so it does not enter w.total.
  out.write(reinterpret_cast<const char*>(&total), 4);
  if (!out.good()) {
    // errno is passed only when the stdio stream reports an error; otherwise 0 is passed.
    logWriteFailure(path, std::ferror(file.file()) ? errno : 0);
    return false;
  }
  return file.commit();
}

bool load(const std::string& path, Model& model) {
  std::vector<uint8_t> bytes;
  // The whole file is read into memory, because Scan and Builder address records by offset.
  if (!basekit::readBinaryFile(path, bytes)) return false;
  Positions positions;
  Scan scan(bytes);
  // Checksum failures have already been printed and leave error empty, so only truncation is
  // logged here.
  if (!scan.run(positions)) {
    if (!scan.error().empty()) SPDLOG_ERROR("{}", scan.error());
    return false;
  }
  // Header offsets: 4 holds the version, 8 the hardware word and 12 the compiler word.
  const View view{bytes};
  // The version is checked only after the checksums, so a corrupted version word shows up as a
  // checksum error.
  const uint32_t version = view.u32(4);
  if (!isRevision(version)) {
    SPDLOG_ERROR("Unexpected format version, {}", version);
    return false;
  }
  Builder builder(view, version, model.getWorkingDirectory());
  Bundle bundle;
  if (!builder.bundle(positions, bundle)) {
    SPDLOG_ERROR("{}", builder.error);
    return false;
  }
  // The model changes only once the whole file has been read.
  model.setVersions(version, view.u32(12), static_cast<HardwareVersion>(view.u32(8)));
  model.setBundles({bundle});
  return true;
}

}  // namespace norvalis::kvf::kvf_v1
