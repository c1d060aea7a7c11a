// One rich model saved in every format and loaded back. Each format is one row of the
// table: its version word and what the format cannot carry, written as the change that
// makes to the model. What a load gives back must equal the model with those changes.
// Also: the framing checks that every format shares, and conversions through format 6.

#include <gtest/gtest.h>

#include <sstream>

#include "kvf/kvf.h"
#include "support/kvf_builder.h"
#include "support/kvf_family_golden.h"
#include "support/log_capture.h"

namespace norvalis::kvf {
namespace {

using testing::ByteWriter;
using testing::designation;
using testing::KvfBuilder;
using testing::KvfTempDir;
using testing::readFileBytes;
using testing::seqAxis;
using testing::writeFileBytes;

// The short name for the sequence-length axis type used by every axis below.
constexpr auto kSeqLen = SequenceLengthAxisType::SequenceLength;
// CoreMode::Error as a plain number. Formats 3 and 2 load a core mode they cannot hold as this
// value.
constexpr uint32_t kUnsetMode = static_cast<uint32_t>(CoreMode::Error);

// ---------------------------------------------------------------------------------
// The model

CoreConfig richCore(CoreId id, CoreMode mode, std::vector<Core> cores, uint32_t peIn, uint32_t peOut) {
  // Every extra of a core configuration is set to a non-default value, so that noCoreExtras makes
  // a visible change. The status register differs per core by its core index.
  CoreConfig c = testing::coreConfig(id, mode, std::move(cores), {id.cluster});
  c.size_pe_input = peIn;
  c.size_pe_output = peOut;
  c.reserved = true;
  c.status_register_addr = 0x1000 + static_cast<uint64_t>(id.core);
  c.control_register_addr = 0x2000;
  // Above 2^32, so that a 32-bit field would lose the high bits.
  c.ddr_addr = 0x300000000ULL;
  return c;
}

// Written as every format reads its records back (own core in the core lists, sorted
// data types, a designation's core in its target), so that only the losses differ.
void buildRichModel(KvfBuilder& b) {
  b.versions(testing::kKvfV6, 0x80401, HardwareVersion::Kelta2).totalDramMB(1024);
  // One model-level metadatum from bytes and one from a file. A third, with no_payload, carries
  // only its size and flag, so payloadsInMemory leaves it as it is.
  b.metadata({1, 2, 3}, 4).metadataFile({4, 5, 6, 7});
  Metadatum sizeOnly;
  sizeOnly.no_payload = true;
  sizeOnly.size = 99;
  sizeOnly.is_meta_llm = true;
  b.metadatum(sizeOnly);

  auto& first = b.bundle(InferenceScenario::LLM);
  first.metadata({8, 9}, 2);
  first.core(richCore(testing::kC0Core0, CoreMode::Single, {Core::Core0}, 64, 48))
      .core(richCore(testing::kC0Core1, CoreMode::Multi, {Core::Core0, Core::Core1}, 1, 0));
  // Global mode, absolute, at an address above 32 bits. placedAsVersion2 keeps only the low two
  // bits of its mode.
  SectionDesignation absolute = designation(testing::kC1Core0, 0x100000000ULL, CoreMode::Global, true, 9);
  absolute.target.cores = {Core::Core0};
  SectionDesignation plain = designation(testing::kC0Core0, 0x1000);
  plain.target.cores = {Core::Core0};

  // Two channel scales with zero points 3 and -3. Formats 3 and 2 replace these with zeros and a
  // symmetric flag.
  Input seqIn = testing::channelwise(testing::uniformInput("tokens", {1, 128, 2}, 0.0f, {plain, absolute}),
                                     {0.5f, 0.25f}, {3, -3}, true);
  seqIn.reposition_type = RepositionType::Efficient;
  seqIn.references = {{{0, 1}, {2, 3}, {4, 5}}};
  // Sequence words, cache size and batch data size are all non-zero, so each loss function that
  // clears one of them changes the expected model.
  seqIn.extra_word = 0xABCDEF;
  seqIn.seq_len_width = 128;
  seqIn.max_cache = 256;
  seqIn.seq_len_index = {-1, 0, -1};
  seqIn.max_batch_data_size = 4096;
  Input plainIn = testing::uniformInput("mask", {1, 1, 8}, 0.125f, {plain});
  plainIn.io_type = IoType::InNPU;
  plainIn.reposition_type = RepositionType::NPUReposition;
  first.input(seqIn).input(plainIn);
  Output out = testing::uniformOutput("logits", {1, 128, 4}, 0.0625f, {plain});
  out.seq_len_width = 1;
  out.seq_len_index = {-1, 0, -1};
  out.max_batch_data_size = 512;
  first.output(out);

  SequenceLength s;
  s.name = "seq";
  s.type = SequenceLengthType::Default;
  s.uses_cache = true;
  s.max_seq_len = 128;
  s.max_cache = 256;
  s.max_cache_window = 64;
  s.max_cache_batch_size = 4;
  s.input_axes[0] = {seqAxis(kSeqLen, kAxisWidth)};
  // The output axis has multiplier 0.5 and bias 1.0. rebuiltSequenceLengths makes a plain axis, so
  // formats 4 and 3 lose these numbers.
  s.output_axes[0] = {seqAxis(kSeqLen, kAxisWidth, 0.5f, 1.0f)};
  s.seqlen_rmem_ids = {0};
  s.cache_rmem_ids = {1};
  first.sequenceLength(s);

  first.binary(testing::patternBytes(3000, 1), SectionIdentifier::IMEM, {plain}, 0x11, true);
  // 1 << 20 = 1048576 bytes, the size the listing check in the matrix test expects for the dummy.
  first.dummyBinary(1 << 20, SectionIdentifier::DDR_weight, {absolute});
  first.rmem(RmemType::SequenceLength, 7, 2.0f, -1.0f).rmem(RmemType::CacheSize, 9, 0.5f, 3.0f);
  first.rmem(RmemType::BatchId, 11, 1.0f, 0.0f);
  CacheDesignation cache = testing::flatCache();
  // Each target lists its own core in its cores, as every loader gives it back, so that only the
  // losses differ.
  for (auto* list : {&cache.targets, &cache.batches[0].targets}) {
    for (auto& d : *list) d.target.cores = {d.target.core_id.core};
  }
  first.get().getCacheDesignations().push_back(cache);

  // A second bundle in the Normal scenario, with a Global4 core and inputs and outputs that have
  // no placements.
  auto& second = b.bundle(InferenceScenario::Normal);
  second.core(richCore(testing::kC1Core0, CoreMode::Global4, {Core::Core0}, 1024, 2));
  second.input(testing::uniformInput("x", {2, 2, 2}, 1.0f, {}));
  second.output(testing::uniformOutput("y", {2, 2, 2}, 1.0f, {}));
}

// ---------------------------------------------------------------------------------
// Losses, each the change a format makes to what it saves

struct Expected {
  uint32_t totalDramMB = 0;
  std::vector<Bundle> bundles;
  std::vector<Metadatum> metadata;  // model level
};

template <typename F>
void forEachIo(Expected& e, F&& f) {
  for (auto& b : e.bundles) {
    for (auto& in : b.getInputs()) f(in);
    for (auto& out : b.getOutputs()) f(out);
  }
}

void noTotalDram(Expected& e) { e.totalDramMB = 0; }

// Core configs: register addresses, PE sizes and the reserved flag.
void noCoreExtras(Expected& e) {
  for (auto& b : e.bundles) {
    for (auto& c : b.getCoreConfigs()) {
      c.status_register_addr = c.control_register_addr = c.ddr_addr = 0;
      c.size_pe_input = c.size_pe_output = 0;
      c.reserved = false;
    }
  }
}

void noSequenceWords(Expected& e) {
  // Formats without these words also drop the input-only max_cache.
  forEachIo(e, [](auto& r) { r.seq_len_height = r.seq_len_width = r.seq_len_channel = 0; });
  for (auto& b : e.bundles) {
    for (auto& in : b.getInputs()) in.max_cache = 0;
  }
}

void noMaxBatchDataSize(Expected& e) {
  // The sequence lengths' max_cache_batch_size goes with the I/O field.
  forEachIo(e, [](auto& r) { r.max_batch_data_size = 0; });
  for (auto& b : e.bundles) {
    for (auto& s : b.getSequenceLengths()) s.max_cache_batch_size = 0;
  }
}

void noCacheTargets(Expected& e) {
  for (auto& b : e.bundles) {
    for (auto& c : b.getCacheDesignations()) c.targets.clear();
  }
}

// The flat cache record: type and name are lost, one batch copies the targets.
void flatCaches(Expected& e) {
  for (auto& b : e.bundles) {
    for (auto& c : b.getCacheDesignations()) {
      c.type = CacheType::Default;
      c.name.clear();
      c.batches = {{0, c.targets}};
    }
  }
}

// Multiplier and bias go back to 1 and 0, while the types and ids stay.
void unscaledRmemIds(Expected& e) {
  for (auto& b : e.bundles) {
    for (auto& r : b.getRmemIds()) {
      r.multiplier = 1.0f;
      r.bias = 0.0f;
    }
  }
}

// What formats 4 and 3 rebuild from the words: the first input's width word makes
// the only entry, which the output joins on the same axis.
void rebuiltSequenceLengths(Expected& e, bool withCacheAndRmemIds) {
  SequenceLength s;
  s.type = SequenceLengthType::Default;
  s.max_seq_len = 128;
  if (withCacheAndRmemIds) {
    s.uses_cache = true;
    s.max_cache = 256;
    s.seqlen_rmem_ids = {0};
    s.cache_rmem_ids = {1};
  }
  s.input_axes[0] = {seqAxis(kSeqLen, kAxisWidth)};
  s.output_axes[0] = {seqAxis(kSeqLen, kAxisWidth)};
  e.bundles[0].setSequenceLengths({s});
  e.bundles[1].setSequenceLengths({});
}

// Format 3's flags words and its missing types word, zero points, RMEM ids and caches.
void version3Records(Expected& e) {
  // Rounds down to a power of two: 48 gives 32, 1024 gives 1024. Sizes 0 and 1 give 1, which also
  // keeps 0 away from __builtin_clz, whose result is undefined for 0.
  const auto pow2 = [](uint32_t size) { return size < 2 ? 1u : 1u << (31 - __builtin_clz(size)); };
  for (auto& b : e.bundles) {
    for (auto& c : b.getCoreConfigs()) {
      // Modes numbered 3 or above cannot be stored and load as the unset mode.
      if (c.core_mode >= 3) c.core_mode = kUnsetMode;
      c.size_pe_input = pow2(c.size_pe_input);
      c.size_pe_output = pow2(c.size_pe_output);
    }
    for (auto& in : b.getInputs()) in.max_cache = 0;
    b.setRmemIds({});
    b.setCacheDesignations({});
  }
  forEachIo(e, [](auto& r) {
    r.user_data_types = {DataType::Float32, DataType::Int8};
    r.npu_data_type = DataType::Int8;
    r.is_asymmetric = false;
    r.zero_points.assign(r.scales.size(), 0);
    // Target modes are capped at 3 rather than reset.
    for (auto& d : r.targets) d.target.core_mode = std::min(d.target.core_mode, 3u);
  });
}

// Format 2 keeps a packed flags word per core configuration and placement, no names,
// types, zero points or model-level metadata (the first bundle's list stands in), and
// the reshaped shapes and reposition tables its revision has.
SectionDesignation placedAsVersion2(const SectionDesignation& d) {
  SectionDesignation out;
  out.core_id = d.designatedCore();
  out.address = d.address;
  out.is_absolute = d.is_absolute;
  out.core_mode = d.core_mode & 3u;
  out.target.core_id = out.core_id;
  out.target.core_mode = out.core_mode;
  return out;
}

// The revision decides what survives. Revisions 0 and 1 reset the inputs' reshaped shapes and
// reposition tables, and revision 2 keeps them. Only revision 0 resets the outputs' repositions.
void version2Records(Expected& e, uint32_t revision) {
  noTotalDram(e);
  noSequenceWords(e);
  noMaxBatchDataSize(e);
  const auto pow2 = [](uint32_t size) { return size < 2 ? 1u : 1u << (31 - __builtin_clz(size)); };
  for (auto& b : e.bundles) {
    b.setInferenceScenario(InferenceScenario::Normal);
    for (auto& m : b.getMetadata()) {
      // The flags and kind of each metadatum are not stored: kind becomes 255 and all three flags
      // false.
      m.kind = 255;
      m.is_meta_llm = m.is_meta_memory = m.no_payload = false;
    }
    for (auto& c : b.getCoreConfigs()) {
      if (c.core_mode >= 3) c.core_mode = kUnsetMode;
      c.size_pe_input = pow2(c.size_pe_input);
      c.size_pe_output = pow2(c.size_pe_output);
      c.cores.clear();
      c.clusters.clear();
    }
    for (auto& bin : b.getSectionBinaries()) {
      bin.binary_code = 255;
      for (auto& d : bin.targets) d = placedAsVersion2(d);
    }
    b.setSequenceLengths({});
    b.setRmemIds({});
    b.setCacheDesignations({});
    for (auto& in : b.getInputs()) {
      if (revision == 2) continue;
      in.reshaped_shape = in.original_shape;
      in.reposition_type = RepositionType::Default;
      in.references.clear();
    }
    for (auto& out : b.getOutputs()) {
      if (revision != 0) continue;
      out.reposition_type = RepositionType::Default;
      out.references.clear();
    }
  }
  forEachIo(e, [](auto& r) {
    for (auto& d : r.targets) d = placedAsVersion2(d);
    r.name.clear();
    r.extra_word = 0;
    r.io_type = IoType::Normal;
    r.user_data_types = {DataType::Float32, DataType::Int8};
    r.npu_data_type = DataType::Int8;
    r.is_asymmetric = false;
    r.zero_points.assign(r.scales.size(), 0);
    r.seq_len_index = {-1, -1, -1};
  });
  // Model-level metadata is loaded as the first bundle's list after the changes above, or as none
  // when there are no bundles.
  e.metadata = e.bundles.empty() ? std::vector<Metadatum>{} : e.bundles[0].getMetadata();
}

// One format: the test name, the version word written and read back, and the losses applied to the
// expected model.
struct FormatRow {
  const char* name;
  uint32_t version;
  void (*losses)(Expected& e);
};

const FormatRow kFormatRows[] = {
    {"Format6", testing::kKvfV6,
     [](Expected& e) {
       noCoreExtras(e);
       noSequenceWords(e);
       noCacheTargets(e);
     }},
    {"Format5", testing::kKvfV5,
     [](Expected& e) {
       noTotalDram(e);
       noCoreExtras(e);
       noSequenceWords(e);
       noMaxBatchDataSize(e);
       flatCaches(e);
     }},
    {"Format4", testing::kKvfV4,
     [](Expected& e) {
       noTotalDram(e);
       noCoreExtras(e);
       noMaxBatchDataSize(e);
       rebuiltSequenceLengths(e, true);
       unscaledRmemIds(e);
       flatCaches(e);
     }},
    {"Format3", testing::kKvfV3,
     [](Expected& e) {
       noTotalDram(e);
       noMaxBatchDataSize(e);
       rebuiltSequenceLengths(e, false);
       version3Records(e);
     }},
    {"Format2Revision0", 0x20000, [](Expected& e) { version2Records(e, 0); }},
    {"Format2Revision1", 0x20001, [](Expected& e) { version2Records(e, 1); }},
    {"Format2Revision2", 0x20002, [](Expected& e) { version2Records(e, 2); }},
    // Format 1 cannot hold this model (two bundles, multi-core placements); its round
    // trips are in v1_test.cpp.
};

// ---------------------------------------------------------------------------------
// Comparison: payload locations differ between a built and a loaded model, so they
// are replaced by the payload bytes.

std::vector<uint8_t> bytesAt(const std::string& path, uint64_t offset, uint64_t n) {
  const auto all = readFileBytes(path);
  // Returns an empty vector when the range runs past the end of the file, so a wrong offset shows
  // up as an image mismatch.
  if (offset + n > all.size()) return {};
  return {all.begin() + static_cast<long>(offset), all.begin() + static_cast<long>(offset + n)};
}

// Moves each payload into memory and clears its path, with the size taken from the bytes, so that
// built and loaded entries compare equal wherever the payload lives. Entries that already hold a
// payload keep it, and no_payload entries are left untouched.
void payloadsInMemory(std::vector<Metadatum>& list) {
  for (auto& m : list) {
    if (m.no_payload) continue;
    if (m.payload.empty()) m.payload = readFileBytes(m.file_path);
    m.size = static_cast<uint32_t>(m.payload.size());
    m.file_path.clear();
  }
}

// The images, in order; the records keep only what describes them.
std::vector<std::vector<uint8_t>> takeImages(std::vector<Bundle>& bundles) {
  std::vector<std::vector<uint8_t>> images;
  for (auto& b : bundles) {
    payloadsInMemory(b.getMetadata());
    for (auto& bin : b.getSectionBinaries()) {
      if (!bin.is_dummy) {
        images.push_back(bin.is_in_kvf_file ? bytesAt(bin.file_path, bin.file_offset, bin.size)
                                            : readFileBytes(bin.file_path));
      }
      bin.file_path.clear();
      bin.is_in_kvf_file = false;
      bin.file_offset = 0;
    }
  }
  return images;
}

// gtest uses this to print a row by name in failure messages.
void PrintTo(const FormatRow& row, std::ostream* os) { *os << row.name; }

class KvfFormatMatrix : public ::testing::TestWithParam<FormatRow> {};

// Builds the rich model, saves it in the row's format and checks the version word at offset 4. It
// then loads the file with both values of the second load argument and compares every part against
// the model with the row's losses applied. Finally, a save-load-save must reach a fixed point.
TEST_P(KvfFormatMatrix, RichModelComesBackWithTheDocumentedLosses) {
  const FormatRow& row = GetParam();
  KvfTempDir dir;
  KvfBuilder b(dir.path());
  buildRichModel(b);
  Model original(dir.path());
  b.build(original);
  ASSERT_TRUE(original.save(dir.file("m.kvf"), row.version));
  EXPECT_EQ(testing::u32At(readFileBytes(dir.file("m.kvf")), 4), row.version);

  Expected want{original.getTotalDramMB(), original.getBundles(), original.getMetadata()};
  row.losses(want);
  std::vector<Metadatum> wantMetadata = want.metadata;
  payloadsInMemory(wantMetadata);
  const auto wantImages = takeImages(want.bundles);

  for (bool keep : {true, false}) {
    Model m;
    ASSERT_TRUE(m.load(dir.file("m.kvf"), keep));
    EXPECT_EQ(m.getFormatVersion(), row.version);
    // The listing takes the dummy's size from its record and opens no file for it.
    std::ostringstream listing;
    EXPECT_EQ(testing::errorsOf([&] { listing << m; }), std::vector<std::string>{});
    const std::string text = listing.str();
    const size_t dummy = text.find("(dummy)");
    ASSERT_NE(dummy, std::string::npos);
    // The value after the first "Size:" that follows "(dummy)", past its padding: the 1 << 20
    // written for the dummy.
    const size_t size = text.find_first_not_of(' ', text.find("Size:", dummy) + 5);
    EXPECT_EQ(text.substr(size, text.find('\n', size) - size), "1048576");
    EXPECT_EQ(m.getCompilerVersion(), 0x80401u);
    EXPECT_EQ(m.getHardwareVersion(), HardwareVersion::Kelta2);
    EXPECT_EQ(m.getTotalDramMB(), want.totalDramMB);
    std::vector<Metadatum> metadata = m.getMetadata();
    payloadsInMemory(metadata);
    EXPECT_EQ(metadata, wantMetadata);
    std::vector<Bundle> bundles = m.getBundles();
    EXPECT_EQ(takeImages(bundles), wantImages) << keep;
    ASSERT_EQ(bundles.size(), want.bundles.size());
    for (size_t i = 0; i < bundles.size(); ++i) {
      const Bundle& got = bundles[i];
      const Bundle& exp = want.bundles[i];
      EXPECT_EQ(got.getInferenceScenario(), exp.getInferenceScenario()) << i;
      EXPECT_EQ(got.getMetadata(), exp.getMetadata()) << i;
      EXPECT_EQ(got.getCoreConfigs(), exp.getCoreConfigs()) << i;
      EXPECT_EQ(got.getInputs(), exp.getInputs()) << i;
      EXPECT_EQ(got.getOutputs(), exp.getOutputs()) << i;
      EXPECT_EQ(got.getSequenceLengths(), exp.getSequenceLengths()) << i;
      EXPECT_EQ(got.getSectionBinaries(), exp.getSectionBinaries()) << i;
      EXPECT_EQ(got.getRmemIds(), exp.getRmemIds()) << i;
      EXPECT_EQ(got.getCacheDesignations(), exp.getCacheDesignations()) << i;
    }
  }

  // After one load the model holds only what the format keeps: saving and loading
  // again changes no byte.
  Model once;
  // again.kvf is written from a load with true and third.kvf from a load with false. Equal bytes
  // mean the second argument changes nothing that a save writes.
  ASSERT_TRUE(once.load(dir.file("m.kvf"), true));
  ASSERT_TRUE(once.save(dir.file("again.kvf"), row.version));
  Model twice;
  ASSERT_TRUE(twice.load(dir.file("again.kvf"), false));
  ASSERT_TRUE(twice.save(dir.file("third.kvf"), row.version));
  EXPECT_EQ(readFileBytes(dir.file("third.kvf")), readFileBytes(dir.file("again.kvf")));
}

INSTANTIATE_TEST_SUITE_P(Formats, KvfFormatMatrix, ::testing::ValuesIn(kFormatRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------
// Framing shared by formats 6 to 3

class KvfFamilyFraming : public ::testing::TestWithParam<uint32_t> {};

// Every tag and boundary of the container with one empty bundle, broken with the
// checksum made right again, names its place.
TEST_P(KvfFamilyFraming, BrokenStructureReportsItsPlace) {
  // Offsets in the minimal container are counted from the end of the checksum word. The metadata
  // tag comes first, its boundary after the tag and count (+8), the body tag at +12, and the body
  // metadata tag at +20 after the body count. Its boundary is at +32, after two words, and each
  // bundle section then takes 12 bytes: tag, count and boundary.
  const uint32_t version = GetParam();
  const auto golden = testing::minimalContainer(version);
  const size_t header = testing::checksumOffset(version) + 4;
  const std::map<std::string, std::pair<std::string, std::string>> sections = {
      {"@CRE", {"Wrong Core Config Magic (0x58585858).", "Cores"}},
      {"@IPT", {"Wrong Body Input Magic (0x58585858).", "Inputs"}},
      {"@OPT", {"Wrong Body Output Magic (0x58585858).", "Outputs"}},
      {"@SQL", {"Wrong SequenceLength Magic (0x58585858).", "SequenceLengths"}},
      {"@BIN", {"Wrong Binary Magic (0x58585858).", "Section Binaries"}},
      {"@RMI", {"Wrong RmemId Config Magic (0x58585858).", "RmemIds"}},
      {"@CAD", {"Wrong Cache Designation Magic (0x58585858).", "Cache Designations"}},
  };
  std::vector<std::pair<size_t, std::string>> cases = {
      {header, "Wrong KVF Metadata Magic (0x58585858)."},
      {header + 8, "Boundary has been compromised (Metadata)."},
      {header + 12, "Wrong KVF Body Magic (0x58585858)."},
      {header + 20, "Wrong Body Metadata Magic (0x58585858)."},
      {header + 32, "Boundary has been compromised (Metadata)."},
  };
  size_t at = header + 36;
  for (const auto& t : testing::bundleSectionTags(version)) {
    cases.push_back({at, sections.at(t).first});
    cases.push_back({at + 8, "Boundary has been compromised (" + sections.at(t).second + ")."});
    at += 12;
  }
  cases.push_back({at, "Boundary has been compromised (KVF Bundle)."});
  // The final bundle boundary must be the last word of the file, so the offsets cover the whole
  // container.
  ASSERT_EQ(at + 4, golden.size());

  KvfTempDir dir;
  for (const auto& [offset, message] : cases) {
    auto bytes = golden;
    // Four 'X' bytes, which the messages print as 0x58585858.
    std::fill_n(bytes.begin() + static_cast<long>(offset), 4, 'X');
    ByteWriter w;
    w.bytes(bytes);
    // The checksum is recomputed, so the structure check reports the damage instead of the
    // checksum check.
    writeFileBytes(dir.file("s.kvf"), w.finishWithChecksumAt(testing::checksumOffset(version)));
    Model m;
    testing::LogCapture cap;
    EXPECT_FALSE(m.load(dir.file("s.kvf"), true)) << message;
    EXPECT_EQ(cap.texts(spdlog::level::err), std::vector<std::string>{message});
    // The header is stored before the body fails. No bundle is kept from a failed load.
    EXPECT_EQ(m.getFormatVersion(), version);  // the header was read
    EXPECT_TRUE(m.getBundles().empty());
  }
}

// A changed byte anywhere from offset 8 breaks the checksum before the model changes;
// boundaries in either byte order are accepted.
TEST_P(KvfFamilyFraming, ChecksumCoversEveryByteAndBoundariesMayBeReversed) {
  const uint32_t version = GetParam();
  const size_t at = testing::checksumOffset(version);
  const auto golden = testing::minimalContainer(version);
  KvfTempDir dir;
  // Every byte from offset 8 to the end is tried; the first 8 bytes are not. The format version
  // stays kNotSet, which shows that the checksum fails before anything from the header is stored.
  for (size_t i = 8; i < golden.size(); ++i) {
    auto bytes = golden;
    bytes[i] = static_cast<uint8_t>(bytes[i] + 0x11);
    writeFileBytes(dir.file("bad.kvf"), bytes);
    Model m;
    ASSERT_EQ(testing::errorsOf([&] { EXPECT_FALSE(m.load(dir.file("bad.kvf"), true)); }),
              std::vector<std::string>{"Validation Failed, Total Checksum Error!"})
        << i;
    ASSERT_EQ(m.getFormatVersion(), kNotSet) << i;
  }
  auto reversed = golden;
  // Each aligned word after the checksum that reads as 0x78563412 (the boundary bytes 12 34 56 78)
  // is reversed. The checksum is then made right again, so only the byte order of the boundaries
  // differs.
  for (size_t i = at + 4; i + 4 <= reversed.size(); i += 4) {
    if (testing::u32At(reversed, i) == 0x78563412) {
      std::reverse(reversed.begin() + static_cast<long>(i), reversed.begin() + static_cast<long>(i) + 4);
    }
  }
  ByteWriter w;
  w.bytes(reversed);
  writeFileBytes(dir.file("r.kvf"), w.finishWithChecksumAt(at));
  Model m;
  ASSERT_TRUE(m.load(dir.file("r.kvf"), true));
  EXPECT_EQ(m.getBundles().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Formats, KvfFamilyFraming,
                         ::testing::Values(testing::kKvfV6, testing::kKvfV5, testing::kKvfV4, testing::kKvfV3),
                         [](const auto& info) { return "Format" + std::to_string(info.param >> 16); });

// Counts and sizes that the rest of the file cannot hold are refused before anything
// is allocated or extracted.
TEST(KvfFamilyLoad, HostileCountsAreRefused) {
  // A header, empty model metadata and a body with one bundle, followed by every section before
  // @BIN, each empty with its boundary.
  const auto upToBinaries = [](uint32_t version) {
    ByteWriter w = testing::kvfHeader(version);
    w.tag("@MMA").u32(0).boundary().tag("@BDY").u32(1).tag("@MTA").u32(0).u32(0).boundary();
    for (const auto& t : testing::bundleSectionTags(version)) {
      if (t == "@BIN") break;
      testing::tagOf(w, t).u32(0).boundary();
    }
    return w;
  };
  ByteWriter v3Size = upToBinaries(testing::kKvfV3);
  // One binary whose size word 0xFFFFFFF0 (4294967280) cannot fit in what follows.
  v3Size.tag("@BIN").u32(1).u32(0).u32(0).u32(0xFFFFFFF0);
  ByteWriter v3Cores = testing::kvfHeader(testing::kKvfV3);
  v3Cores.tag("@MMA").u32(0).boundary().tag("@BDY").u32(1).tag("@MTA").u32(0).u32(0).boundary();
  // A count of 8 core records at 36 bytes each needs 288 bytes, far more than the file has left.
  v3Cores.tag("@CRE").u32(8).u32(0x10001).u32(0).boundary();
  ByteWriter v4Targets = upToBinaries(testing::kKvfV4);
  v4Targets.tag("@BIN").u32(0).boundary().tag("@RMI").u32(0).boundary();
  // One cache whose target count 0x10000000 (268435456) at 24 bytes each exceeds the file.
  v4Targets.tag("@CAD").u32(1).u32(1).u32(0x10000000);
  ByteWriter v5Rmem = upToBinaries(testing::kKvfV5);
  // An RMEM id count of 0x20000000 (536870912) at 20 bytes each.
  v5Rmem.tag("@BIN").u32(0).boundary().tag("@RMI").u32(0x20000000);
  const std::vector<std::tuple<const char*, uint32_t, ByteWriter, std::string>> cases = {
      {"format 3 binary size", testing::kKvfV3, v3Size, "Section binary exceeds the file: 4294967280 x 1 bytes"},
      {"format 3 core count", testing::kKvfV3, v3Cores, "Cores exceeds the file: 8 x 36 bytes"},
      {"format 4 cache targets", testing::kKvfV4, v4Targets, "Targets exceeds the file: 268435456 x 24 bytes"},
      {"format 5 RMEM ids", testing::kKvfV5, v5Rmem, "RmemIds exceeds the file: 536870912 x 20 bytes"},
  };
  KvfTempDir dir;
  for (const auto& [name, version, file, message] : cases) {
    ByteWriter padded = file;
    // 64 zero bytes of padding, so that the file does not simply end at the count. The check must
    // compare the count against the bytes left.
    for (int i = 0; i < 16; ++i) padded.u32(0);
    writeFileBytes(dir.file("h.kvf"), padded.finishWithChecksumAt(testing::checksumOffset(version)));
    Model m;
    const char* caseName = name;  // clang 14 cannot capture a structured binding
    const auto errors = testing::errorsOf([&] { EXPECT_FALSE(m.load(dir.file("h.kvf"), false)) << caseName; });
    ASSERT_EQ(errors.size(), 1u) << name << ::testing::PrintToString(errors);
    // The error must begin with the message; rfind at position 0 returns 0 only for a prefix
    // match.
    EXPECT_EQ(errors[0].rfind(message, 0), 0u) << name << ": " << errors[0];
  }
}

// ---------------------------------------------------------------------------------
// Through format 6: its reader keeps neither sequence-length words nor the targets of
// a cache designation, so older formats written from it lose them.

TEST(KvfFormatConversion, ModelsLoadedFromFormat6LoseWhatItDoesNotStore) {
  // A model saved and loaded through format 6 has already lost the sequence words and the cache
  // targets. Formats 5 and 4 then give back one cache with one empty batch 0, and format 3 keeps
  // no caches. Format 5 keeps its one sequence length. Formats 4 and 3 rebuild sequence lengths
  // from words that are now zero, so they get none, and every seq_len_index is back to -1.
  KvfTempDir dir;
  KvfBuilder b(dir.path());
  buildRichModel(b);
  ASSERT_TRUE(b.save(dir.file("m6.kvf"), testing::kKvfV6));
  Model fromV6;
  ASSERT_TRUE(fromV6.load(dir.file("m6.kvf"), true));

  for (uint32_t version : {testing::kKvfV5, testing::kKvfV4, testing::kKvfV3}) {
    const std::string path = dir.file("down" + std::to_string(version >> 16) + ".kvf");
    ASSERT_TRUE(fromV6.save(path, version));
    Model m;
    ASSERT_TRUE(m.load(path, false));
    const Bundle& bundle = m.getBundles().at(0);
    if (version != testing::kKvfV3) {
      ASSERT_EQ(bundle.getCacheDesignations().size(), 1u) << version;
      const CacheDesignation& c = bundle.getCacheDesignations()[0];
      EXPECT_TRUE(c.targets.empty()) << version;
      EXPECT_EQ(c.batches, (std::vector<CacheBatch>{{0, {}}})) << version;
    }
    if (version == testing::kKvfV5) {
      EXPECT_EQ(bundle.getSequenceLengths().size(), 1u);
      continue;
    }
    EXPECT_TRUE(bundle.getSequenceLengths().empty()) << version;
    for (const auto& in : bundle.getInputs()) {
      EXPECT_EQ(in.seq_len_index, (std::array<int32_t, 3>{-1, -1, -1})) << version;
      EXPECT_EQ(in.max_batch_data_size, 0u) << version;
    }
    for (const auto& out : bundle.getOutputs()) {
      EXPECT_EQ(out.seq_len_index, (std::array<int32_t, 3>{-1, -1, -1})) << version;
    }
  }
}

}  // namespace
}  // namespace norvalis::kvf
