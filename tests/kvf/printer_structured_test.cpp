// The text listing and the structured metadata records.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <climits>
#include <sstream>

#include "kvf/printer.h"
#include "kvf/structured_meta.h"
#include "support/kvf_builder.h"
#include "support/log_capture.h"

namespace norvalis::kvf {
namespace {

using testing::designation;
using testing::KvfTempDir;

// Renders the model through its stream operator, so that whole listings can be compared as one
// string.
std::string listing(const Model& m) {
  std::ostringstream os;
  os << m;
  return os.str();
}

// A default model lists only the four header lines. The unset compiler version 0x7fffffff prints
// one byte per dotted part, high byte first, and the hardware version prints "Error".
TEST(KvfPrinter, FreshModel) {
  Model m;
  EXPECT_EQ(listing(m),
            "Format Version:    0x7fffffff\n"
            "Compiler Version:  127.255.255.255\n"
            "Hardware Version:  Error\n"
            "Total Dram MB:     0\n");
}

// Float lists show at most three values followed by "...", and always the size. An empty list
// shows "-". int8 values print as numbers, not characters. addHexDec prints hex, then decimal,
// with the hex at the width of the type, so int32 -1 is 0xffffffff. A designation's key is its
// core and mode, and an absolute one gets "(absolute)" after its value.
TEST(KvfPrinter, ValueFormats) {
  TextTable t;
  t.addList("a", std::vector<float>{0.5f});
  t.addList("b", std::vector<float>{0.5f, 0.25f, 1.0f, 2.0f});
  t.addList("c", std::vector<int8_t>{});
  t.addList("d", std::vector<int8_t>{-3, 4});
  t.addHexDec("e", uint64_t{4096});
  t.addHexDec("f", int32_t{-1});
  t.addDesignation(designation({Cluster::Cluster0, Core::Core0}, 0x100));
  t.addDesignation(designation({Cluster::Cluster1, Core::Core3}, 0x10, CoreMode::Global8, true));
  std::vector<std::string> values;
  for (const auto& r : t.rows()) values.push_back(r.key + "=" + r.value);
  EXPECT_EQ(values, (std::vector<std::string>{
                        "a=0.500000 (size: 1)",
                        "b=0.500000, 0.250000, 1.000000, ... (size: 4)",
                        "c=- (size: 0)",
                        "d=-3, 4 (size: 2)",
                        "e=0x1000 (4096)",
                        "f=0xffffffff (-1)",
                        "0x10001 (Single)=0x100 (256)",
                        "0x20004 (Global8)=0x10 (16) (absolute)",
                    }));
  // Each byte of the word is one dotted part, high byte first: 0x00080401 gives 0.8.4.1.
  EXPECT_EQ(compilerVersionText(0x00080401), "0.8.4.1");
  // The ESC byte is written as \x1b and the rest is unchanged, so a name cannot carry a terminal
  // control sequence into the listing.
  EXPECT_EQ(printableText("a\x1b[2Jb"), "a\\x1b[2Jb");
}

// Every byte value: control bytes as \xHH, every other byte (0x80 to 0xff too) as it is;
// and the integer formats at the limits of their types.
TEST(KvfPrinter, EveryByteAndTheIntegerLimits) {
  for (int b = 0; b < 256; ++b) {
    const std::string in = {'a', static_cast<char>(b), 'z'};
    // Only bytes below 0x20 and 0x7f count as control bytes; 0x80 to 0xff pass through unchanged.
    const bool control = b < 0x20 || b == 0x7f;
    const std::string expected = control ? fmt::format("a\\x{:02x}z", b) : in;
    EXPECT_EQ(printableText(in), expected) << "byte " << b;
  }
  TextTable t;
  // Hex is printed at the width of the value's type: INT32_MIN is 0x80000000, not sign-extended to
  // 64 bits. addU32 and addU64 print decimal only, and addTriple wraps its three values in
  // brackets.
  t.addHexDec("i32 min", INT32_MIN);
  t.addHexDec("i32 max", INT32_MAX);
  t.addHexDec("u64 max", UINT64_MAX);
  t.addU32("u32 max", UINT32_MAX);
  t.addU64("u64 max", UINT64_MAX);
  t.addTriple("u32", UINT32_MAX, 0u, 2147483648u);
  t.addTriple("i32", INT32_MIN, 0, INT32_MAX);
  t.addList("i8", std::vector<int8_t>{-128, -1, 127});
  t.addList("i32", std::vector<int32_t>{INT32_MIN, INT32_MAX});
  std::vector<std::string> values;
  for (const auto& r : t.rows()) values.push_back(r.key + "=" + r.value);
  EXPECT_EQ(values, (std::vector<std::string>{
                        "i32 min=0x80000000 (-2147483648)",
                        "i32 max=0x7fffffff (2147483647)",
                        "u64 max=0xffffffffffffffff (18446744073709551615)",
                        "u32 max=4294967295",
                        "u64 max=18446744073709551615",
                        "u32=[4294967295, 0, 2147483648]",
                        "i32=[-2147483648, 0, 2147483647]",
                        "i8=-128, -1, 127 (size: 3)",
                        "i32=-2147483648, 2147483647 (size: 2)",
                    }));
  // UINT32_MAX gives 255 in every part; 0x80000000 sets only the high byte, giving 128.0.0.0.
  EXPECT_EQ(compilerVersionText(UINT32_MAX), "255.255.255.255");
  EXPECT_EQ(compilerVersionText(0x80000000u), "128.0.0.0");
  EXPECT_EQ(hexText(UINT64_MAX), "0xffffffffffffffff");
}

// The value column starts two spaces past the longest indented key in the whole listing. Here that
// is 27 columns, set by the cache target and "Max Cache Batch Size:", against 19 in the fresh
// model.
TEST(KvfPrinter, WholeContainer) {
  KvfTempDir dir;
  Model m(dir.path());
  testing::KvfBuilder b(dir.path());
  b.versions(0x60000, 0x00080401, HardwareVersion::Kelta2).totalDramMB(256);
  Metadatum md;
  md.file_path = "/x/meta.bin";
  md.size = 12;
  b.metadatum(md);
  auto& bundle = b.bundle(InferenceScenario::LLM);
  Input in = testing::uniformInput("in", {1, 2, 3}, 0.5f, {designation({Cluster::Cluster0, Core::Core0}, 0x100)});
  in.reposition_type = RepositionType::Efficient;
  // One reference of src {0, 5}, num {} and dst {7}. Each is listed by size, first value (Head)
  // and last value (Tail), and the empty one shows "-" for both.
  in.references = {{{0, 5}, {}, {7}}};
  Output out = testing::uniformOutput("", {1, 1, 4}, 0.25f, {});
  out.reposition_type = RepositionType::EfficientInterleave;  // references are not listed
  out.references = {{{1}, {1}, {1}}};
  SequenceLength s;
  s.name = "seq";
  s.type = SequenceLengthType::Default;
  s.uses_cache = true;
  s.max_seq_len = 128;
  s.input_axes[0] = {testing::seqAxis(SequenceLengthAxisType::SequenceLength, kAxisHeight)};
  s.seqlen_rmem_ids = {0, 1, 2, 3};
  bundle.core(CoreId{Cluster::Cluster0, Core::Core0}).input(in).output(out).sequenceLength(s);
  // A 64-byte dummy. The listing shows "(dummy)" with the size from its record and an empty path.
  bundle.dummyBinary(64, SectionIdentifier::DDR_weight, {});
  bundle.get().getSectionBinaries()[0].is_in_kvf_file = true;
  bundle.rmem(RmemType::SequenceLength, 7, 1.0f, 0.5f);
  // One batch with index 2, placed on Cluster0/Core1 at 0x8000, which the listing keys as 0x10002.
  bundle.cache("kv", CacheType::Batch, 4096, {{2, {designation({Cluster::Cluster0, Core::Core1}, 0x8000)}}});
  b.build(m);

  EXPECT_EQ(listing(m),
            "Format Version:            0x60000\n"
            "Compiler Version:          0.8.4.1\n"
            "Hardware Version:          Kelta2\n"
            "Total Dram MB:             256\n"
            "Metadata #1:               \n"
            "  Filepath:                /x/meta.bin\n"
            "  Size:                    12\n"
            "BUNDLE #1:                 \n"
            "  Inference Scenario:      LLM\n"
            "  Core Identifier:         0x10001\n"
            "    Core Mode:             Single\n"
            "  Input Section #1:        (uniform scale, symmetric)\n"
            "    Name:                  in\n"
            "    IO Type:               Normal\n"
            "    User DataType:         Float32, Int8\n"
            "    NPU DataType:          Int8\n"
            "    Original Shape:        [1, 2, 3]\n"
            "    Reshaped Shape:        [1, 2, 3]\n"
            "    Shape:                 [1, 2, 3]\n"
            "    Index (SeqLen):        [-1, -1, -1]\n"
            "    Max Batch Data Size:   0\n"
            "    Scale:                 0.500000 (size: 1)\n"
            "    Zero Point:            0 (size: 1)\n"
            "    Reposition:            Efficient\n"
            "      Reference #0:        \n"
            "        src:               \n"
            "          Size:            2\n"
            "          Head:            0x0 (0)\n"
            "          Tail:            0x5 (5)\n"
            "        num:               \n"
            "          Size:            0\n"
            "          Head:            -\n"
            "          Tail:            -\n"
            "        dst:               \n"
            "          Size:            1\n"
            "          Head:            0x7 (7)\n"
            "          Tail:            0x7 (7)\n"
            "    Target:                \n"
            "      0x10001 (Single):    0x100 (256)\n"
            "  Output Section #1:       (uniform scale, symmetric)\n"
            "    Name:                  -\n"
            "    IO Type:               Normal\n"
            "    User DataType:         Float32, Int8\n"
            "    NPU DataType:          Int8\n"
            "    Original Shape:        [1, 1, 4]\n"
            "    Reshaped Shape:        [1, 1, 4]\n"
            "    Shape:                 [1, 1, 4]\n"
            "    Index (SeqLen):        [-1, -1, -1]\n"
            "    Max Batch Data Size:   0\n"
            "    Scale:                 0.250000 (size: 1)\n"
            "    Zero Point:            0 (size: 1)\n"
            "    Reposition:            EfficientInterleave\n"
            "    Target:                \n"
            "  SeqLen ID #1:            (Cache)\n"
            "    Name:                  seq\n"
            "    Type:                  Default\n"
            "    Max SeqLen:            128\n"
            "    Max Cache:             0\n"
            "    Max Cache Window:      0\n"
            "    Max Cache Batch Size:  0\n"
            "    Input #1:              \n"
            "      Axis:                Height\n"
            "        Type:              SequenceLength\n"
            "        Multiplier:        1.000000\n"
            "        Bias:              0.000000\n"
            "    RMEMs (SeqLen):        0, 1, 2, ... (size: 4)\n"
            "    RMEMs (Cache):         - (size: 0)\n"
            "  Binary Upload Info:      (dummy)\n"
            "    Filepath:              \n"
            "    Size:                  64\n"
            "    Identifier:            DDR weight\n"
            "    Target:                \n"
            "  RMEM ID #1:              \n"
            "    Rmem Type:             SequenceLength\n"
            "    ID:                    7\n"
            "    Multiplier (SeqLen):   1.000000\n"
            "    Bias (SeqLen):         0.500000\n"
            "  Cache #1:                \n"
            "    Name:                  kv\n"
            "    Type:                  Batch\n"
            "    Size:                  4096\n"
            "    Batch #1:              \n"
            "      Index:               2\n"
            "      Target:              \n"
            "        0x10002 (Single):  0x8000 (32768)\n");
}

// The status register address and the PE input size appear for format 0x20002 and are absent for
// 0x30000, with the same core configuration in both.
TEST(KvfPrinter, RegistersOnlyForFormatsOneAndTwo) {
  for (uint32_t format : {0x20002u, 0x30000u}) {
    Model m;
    m.setVersions(format, 0x80401, HardwareVersion::Kelta2);
    CoreConfig c = testing::coreConfig({Cluster::Cluster0, Core::Core0});
    c.status_register_addr = 0x1000;
    c.size_pe_input = 64;
    m.setFirstBundleCoreConfigs({c});
    const std::string text = listing(m);
    EXPECT_EQ(text.find("    Status Register Addr:   0x1000 (4096)\n") != std::string::npos, format == 0x20002u);
    EXPECT_EQ(text.find("Size PE Input:") != std::string::npos, format == 0x20002u);
  }
}

// A binary whose file cannot be opened lists its size as 18446744073709551615, all 64 bits set.
// The capture keeps whatever the failed open logs out of the test output.
TEST(KvfPrinter, MissingBinaryFileShowsAllOnesSize) {
  Model m;
  SectionBinary sb;
  sb.file_path = "/nonexistent/b.bin";
  m.setFirstBundleSectionBinaries({sb});
  testing::LogCapture cap;
  EXPECT_NE(listing(m).find("    Size:              18446744073709551615\n"), std::string::npos);
}

// ---------------------------------------------------------------------------------

TEST(KvfStructuredMeta, DefaultPayloadBytes) {
  // The default payloads are 12 bytes for MetaLLM and 32 for MetaMemory (4 + 8 + 16 + 4 bytes as
  // built below).
  EXPECT_EQ(MetaLLM().serialize(),
            (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}));
  std::vector<uint8_t> mem = {0xFF, 0xFF, 0xFF, 0x7F};
  mem.insert(mem.end(), 8, 0xFF);
  mem.insert(mem.end(), 16, 0x00);
  mem.insert(mem.end(), {0x02, 0, 0, 0});
  EXPECT_EQ(MetaMemory().serialize(), mem);
}

// toBytes/fromBytes and serialize/deserialize each carry every field across. A MetaLLM field that
// was never set comes back as its default, -1. A payload one byte short (11 of 12, 31 of 32) is
// refused with false, and the fields set before stay as they were.
TEST(KvfStructuredMeta, RoundTripAndShortPayloads) {
  MetaMemory a;
  a.setWord0(1);
  a.setLong0(2);
  a.setLong1(3);
  a.setLong2(4);
  a.setBool0(false);
  a.setBool1(true);
  MetaMemory b;
  EXPECT_TRUE(b.fromBytes(a.toBytes()));
  EXPECT_EQ(b.serialize(), a.serialize());
  EXPECT_FALSE(b.getBool0());
  EXPECT_TRUE(b.getBool1());
  EXPECT_EQ(b.getLong2(), 4u);

  MetaLLM l;
  l.setInt0(5);
  l.setInt2(-9);
  MetaLLM r;
  EXPECT_TRUE(r.deserialize(l.serialize()));
  EXPECT_EQ(r.getInt0(), 5);
  EXPECT_EQ(r.getInt1(), -1);
  EXPECT_EQ(r.getInt2(), -9);

  // Too short: nothing is read and nothing changes.
  EXPECT_FALSE(r.deserialize(std::vector<uint8_t>(11, 0)));
  EXPECT_EQ(r.getInt0(), 5);
  EXPECT_FALSE(b.deserialize(std::vector<uint8_t>(31, 0)));
  EXPECT_EQ(b.getWord0(), 1u);
}

// Payloads of every byte value: each field reads its bytes whole (unsigned past the signed
// maximum, signed at its limits), the flags only their two low bits.
TEST(KvfStructuredMeta, PayloadsOfEveryByteValue) {
  for (int v = 0; v < 256; ++v) {
    SCOPED_TRACE(v);
    const uint8_t b = static_cast<uint8_t>(v);
    // For each byte value the 4-byte and 8-byte fields read that byte repeated. b = 0x80 gives
    // word 0x80808080, which as int32 is -2139062144.
    const uint32_t word = 0x01010101u * b;
    const uint64_t wide = 0x0101010101010101ull * b;
    MetaMemory m;
    ASSERT_TRUE(m.deserialize(std::vector<uint8_t>(32, b)));
    EXPECT_EQ(m.getWord0(), word);
    EXPECT_EQ(m.getLong0(), wide);
    EXPECT_EQ(m.getLong1(), wide);
    EXPECT_EQ(m.getLong2(), wide);
    // With every byte equal to b, the flags come from its low two bits: bit 0 for bool1 and bit 1
    // for bool0.
    EXPECT_EQ(m.getBool1(), (b & 1) != 0);
    EXPECT_EQ(m.getBool0(), (b & 2) != 0);
    MetaLLM l;
    ASSERT_TRUE(l.deserialize(std::vector<uint8_t>(12, b)));
    EXPECT_EQ(l.getInt0(), static_cast<int32_t>(word));
    EXPECT_EQ(l.getInt1(), static_cast<int32_t>(word));
    EXPECT_EQ(l.getInt2(), static_cast<int32_t>(word));
  }
  // The limits of each field written and read back.
  MetaLLM l;
  l.setInt0(INT32_MIN);
  l.setInt1(INT32_MAX);
  l.setInt2(0);
  // Little-endian: INT32_MIN is 00 00 00 80, INT32_MAX is ff ff ff 7f, then four zero bytes for
  // int2.
  EXPECT_EQ(l.serialize(), (std::vector<uint8_t>{0, 0, 0, 0x80, 0xff, 0xff, 0xff, 0x7f, 0, 0, 0, 0}));
  MetaLLM lr;
  ASSERT_TRUE(lr.deserialize(l.serialize()));
  EXPECT_EQ(lr.getInt0(), INT32_MIN);
  EXPECT_EQ(lr.getInt1(), INT32_MAX);
  MetaMemory m;
  m.setWord0(UINT32_MAX);
  m.setLong0(UINT64_MAX);
  // Each value sets the top bit of its width, so a sign extension or a narrowing on the way back
  // would change it.
  m.setLong1(uint64_t{1} << 63);
  m.setLong2(0x80000000u);
  MetaMemory mr;
  ASSERT_TRUE(mr.deserialize(m.serialize()));
  EXPECT_EQ(mr.getWord0(), UINT32_MAX);
  EXPECT_EQ(mr.getLong0(), UINT64_MAX);
  EXPECT_EQ(mr.getLong1(), uint64_t{1} << 63);
  EXPECT_EQ(mr.getLong2(), 0x80000000u);
}

TEST(KvfStructuredMeta, MetadatumFromRecord) {
  // Building a Metadatum from a record sets only the matching flag and takes the record's
  // serialized bytes as its payload: 32 bytes for MetaMemory. size stays 0 and kind 255.
  const Metadatum m{MetaMemory()};
  EXPECT_TRUE(m.is_meta_memory);
  EXPECT_FALSE(m.is_meta_llm);
  EXPECT_EQ(m.payload.size(), 32u);
  EXPECT_EQ(m.size, 0u);
  EXPECT_EQ(m.kind, 255);
  const Metadatum l{MetaLLM()};
  EXPECT_TRUE(l.is_meta_llm);
  EXPECT_FALSE(l.is_meta_memory);
}

// MetaLLM(bundle) reads the first entry flagged is_meta_llm and skips entries with other flags. If
// that entry's file is missing, it logs an error from "load" and keeps its defaults. It does not
// move on to the later entry that does exist.
TEST(KvfStructuredMeta, FromBundleTakesTheFirstFlaggedEntry) {
  KvfTempDir dir;
  MetaLLM stored;
  stored.setInt1(42);
  testing::writeFileBytes(dir.file("llm.bin"), stored.serialize());
  Metadatum missing;
  missing.is_meta_llm = true;
  missing.file_path = dir.file("missing.bin");
  Metadatum present = missing;
  present.file_path = dir.file("llm.bin");
  Metadatum other;
  other.is_meta_memory = true;
  other.file_path = dir.file("llm.bin");

  Bundle b;
  b.setMetadata({other, present});
  EXPECT_EQ(MetaLLM(b).getInt1(), 42);

  b.setMetadata({missing, present});
  testing::LogCapture cap;
  const MetaLLM fromMissing(b);
  EXPECT_EQ(fromMissing.getInt1(), -1);
  const auto errors = cap.texts(spdlog::level::err);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "Payload does not exist : " + dir.file("missing.bin"));
  EXPECT_EQ(cap.records().back().function, "load");

  Model m(dir.path());
  // other points at the 12-byte MetaLLM file, so the model's only MetaMemory entry has a payload
  // 20 bytes short.
  m.setMetadata({other});
  // Its payload is too short for a MetaMemory: the defaults stay.
  EXPECT_EQ(MetaMemory(m).getWord0(), 0x7fffffffu);
}

}  // namespace
}  // namespace norvalis::kvf
