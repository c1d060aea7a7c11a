#pragma once

// Golden bytes for the tests of container formats 6 to 3, written field by field from
// the layouts: headers, the container with one empty bundle, and the parts that the
// full containers of formats 5, 4 and 3 share.

#include <cstdint>
#include <string>
#include <vector>

#include "kvf/kvf.h"
#include "support/kvf_builder.h"

namespace norvalis::testing {

inline constexpr uint32_t kKvfV6 = 0x60000;
inline constexpr uint32_t kKvfV5 = 0x50000;
inline constexpr uint32_t kKvfV4 = 0x40000;
inline constexpr uint32_t kKvfV3 = 0x30000;

// Offset of the total checksum word: 20 in format 6, 16 in formats 5 to 3.
inline size_t checksumOffset(uint32_t version) { return version == kKvfV6 ? 20 : 16; }

inline uint32_t u32At(const std::vector<uint8_t>& b, size_t offset) {
  return b.at(offset) | b.at(offset + 1) << 8 | b.at(offset + 2) << 16 | static_cast<uint32_t>(b.at(offset + 3)) << 24;
}

// Header with a zero checksum word; hardware Kelta2 (3), compiler 0x80401. Format 6
// adds the total DRAM word.
inline ByteWriter kvfHeader(uint32_t version, uint32_t dram = 0) {
  ByteWriter w;
  w.tag(".KVF").u32(version).u32(3).u32(0x00080401);
  if (version == kKvfV6) w.u32(dram);
  w.u32(0);
  return w;
}

inline ByteWriter& tagOf(ByteWriter& w, const std::string& t) {
  const char tag[5] = {t.at(0), t.at(1), t.at(2), t.at(3), 0};
  return w.tag(tag);
}

// The sections of a bundle after "@MTA", in file order.
inline std::vector<std::string> bundleSectionTags(uint32_t version) {
  switch (version) {
    case kKvfV6:
    case kKvfV5:
      return {"@CRE", "@IPT", "@OPT", "@SQL", "@BIN", "@RMI", "@CAD"};
    case kKvfV4:
      return {"@CRE", "@IPT", "@OPT", "@BIN", "@RMI", "@CAD"};
    default:
      return {"@CRE", "@IPT", "@OPT", "@BIN"};
  }
}

// No model metadata and one bundle (scenario Normal) with every section empty.
inline std::vector<uint8_t> minimalContainer(uint32_t version) {
  ByteWriter w = kvfHeader(version);
  w.tag("@MMA").u32(0).boundary();
  w.tag("@BDY").u32(1);
  w.tag("@MTA").u32(0).u32(0).boundary();
  for (const auto& t : bundleSectionTags(version)) tagOf(w, t).u32(0).boundary();
  w.boundary();
  return w.finishWithChecksumAt(checksumOffset(version));
}

// Id word, flags word, absolute bit and code, reserved 0, address.
inline void designationBytes(ByteWriter& w, uint32_t id, uint32_t flags, uint32_t code, uint64_t address) {
  w.u32(id).u32(flags).u32(code).u32(0).u64(address);
}

// Model metadata: payload A1 B2 C3 (flag0, kind 5) and a 7-byte entry without payload;
// "@BDY" with one bundle; its "@MTA" (LLM) with payload 10 20 (kind 9, is_meta_memory).
inline void commonHeadBytes(ByteWriter& w) {
  w.tag("@MMA").u32(2);
  w.u32(0xA1).u32(3).mark().bytes({0xA1, 0xB2, 0xC3}).sumSinceMark().boundary();
  w.u32(0x1FF0).u32(7).u32(0).boundary();
  w.boundary();
  w.tag("@BDY").u32(1);
  w.tag("@MTA").u32(1).u32(3);
  w.u32(0x2120).u32(2).mark().bytes({0x10, 0x20}).sumSinceMark().boundary();
  w.boundary();
}

inline BundleBuilder& commonHead(KvfBuilder& b, uint32_t version) {
  b.versions(version, 0x00080401, kvf::HardwareVersion::Kelta2).totalDramMB(512);
  kvf::Metadatum m0;
  m0.payload = {0xA1, 0xB2, 0xC3};
  m0.kind = 5;
  m0.flag0 = true;
  kvf::Metadatum m1;
  m1.no_payload = true;
  m1.size = 7;
  b.metadatum(m0).metadatum(m1);
  auto& bundle = b.bundle(kvf::InferenceScenario::LLM);
  kvf::Metadatum m2;
  m2.payload = {0x10, 0x20};
  m2.kind = 9;
  m2.is_meta_memory = true;
  return bundle.metadatum(m2);
}

// "in0": channel-wise scales 0.5, 0.25, 0.125 with zero points 1, -2, 3 (asymmetric),
// shapes reshaped 2x4x3, original 1x8x3 and NPU 1x8x16, Efficient with one reference.
inline kvf::Input goldenInput(std::vector<kvf::SectionDesignation> targets) {
  kvf::Input in = channelwise(uniformInput("in0", {1, 8, 3}, 0.0f, std::move(targets)), {0.5f, 0.25f, 0.125f},
                              {1, -2, 3}, true);
  in.reshaped_shape = {2, 4, 3};
  in.shape = {1, 8, 16};
  in.extra_word = 0x1122334455667788ULL;
  in.reposition_type = kvf::RepositionType::Efficient;
  in.references = {{{0, 16}, {8, 8}, {0, 32}}};
  return in;
}

// The nine shape words of goldenInput().
inline void goldenInputShapeBytes(ByteWriter& w) { w.u32(2).u32(4).u32(3).u32(1).u32(8).u32(3).u32(1).u32(8).u32(16); }

// What follows the fixed words of goldenInput(): the scales and their sum, the zero
// points and their sum (formats 6 to 4), the reference, the record's boundary.
inline void goldenInputTailBytes(ByteWriter& w, bool zeroPoints) {
  w.mark().f32(0.5f).f32(0.25f).f32(0.125f).sumSinceMark();
  if (zeroPoints) w.mark().u8(1).u8(0xFE).u8(3).sumSinceMark();
  w.u32(1).u32(2).mark().i32(0).i32(16).i32(8).i32(8).i32(0).i32(32).sumSinceMark().boundary();
  w.boundary();
}

// "@BIN": a 5-byte image (binary_flag, IMEM_INIT, code 0x5A) on Cluster0 Core0 with the
// given designation flags, and a dummy of 1 MiB (DDR). Formats 6 to 4 store the sizes
// as u64, format 3 as u32. `payloadAt` receives the offset of the image bytes.
inline void binarySectionBytes(ByteWriter& w, bool size64, uint32_t designationFlags, size_t& payloadAt) {
  w.tag("@BIN").u32(2);
  w.u32(0x5A12).u32(1);
  designationBytes(w, 0x10001, designationFlags, 0x3E, 0);
  size64 ? w.u64(5) : w.u32(5);
  payloadAt = w.size();
  w.mark().bytes({1, 2, 3, 4, 5}).sumSinceMark().boundary();
  w.u32(0xFF3D).u32(0);
  size64 ? w.u64(0x100000) : w.u32(0x100000);
  w.u32(0).boundary();
  w.boundary();
}

inline void binarySection(BundleBuilder& bundle) {
  bundle.binary({1, 2, 3, 4, 5}, kvf::SectionIdentifier::IMEM_INIT, {designation(kC0Core0, 0)}, 0x5A, true);
  bundle.dummyBinary(0x100000, kvf::SectionIdentifier::DDR, {});
}

// The flat "@CAD" of formats 5 and 4: type Batch (1), two targets of its own, 4096 bytes.
inline void flatCacheSectionBytes(ByteWriter& w) {
  w.tag("@CAD").u32(1).u32(1).u32(2);
  designationBytes(w, 0x10001, 0x20, 0x3E, 0x8000);
  designationBytes(w, 0x20001, 0x20, 0x3E, 0x9000);
  w.u64(4096).boundary();
  w.boundary();
}

// The cache designation the flat record stores: its name and batches are not stored.
inline kvf::CacheDesignation flatCache() {
  kvf::CacheDesignation c;
  c.type = CacheType::Batch;
  c.name = "kv";
  c.size = 4096;
  c.targets = {designation(kC0Core0, 0x8000), designation(kC1Core0, 0x9000)};
  c.batches = {{0, {designation(kC0Core0, 0x7000)}}, {1, {}}};
  return c;
}

}  // namespace norvalis::testing
