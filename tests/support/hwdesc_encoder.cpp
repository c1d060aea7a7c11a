/*
 * Serializes hardware descriptions in four format versions into byte vectors for decoder tests.
 * Integers are written little-endian, strings as a 32-bit length followed by the raw characters,
 * and tags as four characters. Formats 3 and 4 go through an Emitter that writes tagged sections
 * and drops any tag listed in omit. Formats 1 and 2 are flat field sequences. Optional counts and
 * lengths let tests write values that disagree with the data, and v4TagPositions reports where
 * each format 4 tag lands.
 */
#include "support/hwdesc_encoder.h"

#include <cstring>

namespace norvalis::testing::hwdesc {

void putU8(Bytes& out, uint8_t v) { out.push_back(v); }
// Least significant byte first: 0x01020304 becomes 04 03 02 01.
void putU32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putU64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putText(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }
// Copies exactly four characters with no terminator, so tag must have at least four characters.
void putTag(Bytes& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }
// Rewrites four bytes already in out, little-endian like putU32. offset + 4 must not exceed
// out.size(), since operator[] doesn't check bounds.
void patchU32(Bytes& out, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[offset + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// The length prefix counts the string's bytes, and no terminator follows.
static void putString(Bytes& out, const std::string& s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  putText(out, s);
}

// Fields are written in this fixed order: three strings, two U32, two U8, two U32, two U8.
void putOverview(Bytes& out, const Overview& o) {
  putString(out, o.vendor);
  putString(out, o.productId);
  putString(out, o.productName);
  putU32(out, o.value0);
  putU32(out, o.hardwareVersion);
  putU8(out, o.select0);
  putU8(out, o.flag0);
  putU32(out, o.value1);
  putU32(out, o.select1);
  putU8(out, o.ddrInterleaved);
  putU8(out, o.flag1);
}

// ---- format 4 ----

namespace {

// Holds the output, a reference to the tags to leave out, and, when positions is non-null, a log
// of each written tag's byte offset. Because omit is a reference, an Emitter must not outlive the
// description it came from.
struct Emitter {
  Bytes out;
  const std::set<std::string>& omit;
  std::vector<TagPosition>* positions;
  // Starts a section; false when it is omitted (its content is then not written).
  bool section(const char* tag) {
    if (omit.count(tag)) return false;
    // The offset is taken before the tag is written, so it points at the tag's first byte. Omitted
    // tags are not logged.
    if (positions) positions->push_back({tag, out.size()});
    putTag(out, tag);
    return true;
  }
};

// After the version word, sections follow in a fixed order. A body is written only when its tag
// is, so omitting a tag drops its body too.
Bytes encodeV4Impl(const V4& d, std::vector<TagPosition>* positions) {
  Emitter e{{}, d.omit, positions};
  putU32(e.out, d.version);
  if (e.section(".OVL")) putOverview(e.out, d.overview);
  if (e.section(".SYS")) {
    // The .SYS body holds the cluster count, then each cluster's core count, then each core's kind
    // and addresses, cluster by cluster. For two clusters, the counts take 4 + 8 bytes.
    putU32(e.out, static_cast<uint32_t>(d.clusters.size()));
    for (const auto& c : d.clusters) putU32(e.out, static_cast<uint32_t>(c.size()));
    for (const auto& c : d.clusters) {
      for (const auto& core : c) {
        putU32(e.out, static_cast<uint32_t>(core.kind));
        for (uint64_t a : core.addresses) putU64(e.out, a);
      }
    }
    putU64(e.out, d.systemValue0);
    putU64(e.out, d.systemValue1);
  }
  // .CFG has no body, so the return value is not needed.
  e.section(".CFG");
  if (e.section(".GBL")) {
    putU32(e.out, d.globalValue0);
    putU32(e.out, d.globalValue1);
  }
  if (e.section(".SWC")) {
    for (uint8_t s : d.switches) putU8(e.out, s);
  }
  if (e.section(".SMD")) {
    for (size_t m = 0; m < d.modules.size(); ++m) {
      // With modulesTypedByPosition set, each module's type word is its index instead of its type
      // field.
      putU32(e.out, static_cast<uint32_t>(d.modulesTypedByPosition ? static_cast<int32_t>(m) : d.modules[m].type));
      for (uint8_t c : d.modules[m].capabilities) putU8(e.out, c);
    }
  }
  if (e.section(".GNL")) {
    for (uint64_t v : d.general) putU64(e.out, v);
  }
  if (e.section(".VOL")) {
    for (uint64_t v : d.volatileValues) putU64(e.out, v);
  }
  if (e.section(".CSW")) {
    for (uint32_t v : d.extra) putU32(e.out, v);
  }
  // The trailer goes last, raw, with no tag or length prefix.
  putText(e.out, d.trailer);
  return e.out;
}

}  // namespace

Bytes encodeV4(const V4& d) { return encodeV4Impl(d, nullptr); }

std::vector<TagPosition> v4TagPositions(const V4& d) {
  std::vector<TagPosition> positions;
  // Runs the same encoder and discards the bytes, so the positions match encodeV4 of the same
  // description.
  encodeV4Impl(d, &positions);
  return positions;
}

// Builds two clusters. Each has four kind-0 cores followed by a kind-2 core copied from the first
// core, with new addresses at indices 4, 7, 8 and 9.
V4 builtinV4() {
  V4 d;
  d.overview = {"norvalis", "kelta2-v4", "Kelta2", 5, 3, 3, 1, 25, 3, 1, 1};
  for (uint64_t x = 0; x < 2; ++x) {
    std::vector<V4Core> cores;
    const uint64_t globalImem = 0x108800000 + 0x10000000 * x;
    for (uint64_t j = 0; j < 4; ++j) {
      // Addresses step by cluster x and core j. For example, core j of cluster 1 has base
      // 0x110000000 + 0x1000000 * j.
      const uint64_t base = 0x100000000 + 0x10000000 * x + 0x1000000 * j;
      const uint64_t status = 0x10300000 + 0x1000 * x + 0x100 * j;
      cores.push_back({0,
                       {base, base + 0xb00000, 0x109000000 + 0x10000000 * x + 0x400000 * j,
                        0x800000000 + 0x200000000 * x + 0x80000000 * j, base + 0x800000, base + 0xa00000,
                        base + 0x900000, base + 0xc00000, status, status + 8, globalImem}});
    }
    V4Core global = cores[0];
    global.kind = 2;
    global.addresses[4] = globalImem;                       // IMEM
    global.addresses[7] = 0x108c00000 + 0x10000000 * x;     // RMEM
    global.addresses[8] = 0x10300800 + 0x1000 * x;          // StatusRegister
    global.addresses[9] = global.addresses[8] + 8;          // ControlRegister
    cores.push_back(global);
    d.clusters.push_back(cores);
  }
  d.systemValue0 = 0xdeadffff;
  d.systemValue1 = 0xc0debeef;
  d.globalValue0 = 4;
  d.globalValue1 = 0;
  d.switches = {1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  const std::vector<std::vector<int>> caps = {{},
                                              {0, 1, 2, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14},
                                              {0, 1, 2, 4, 5, 8, 9},
                                              {0, 8, 9},
                                              {0, 1, 6, 8, 9},
                                              {0, 8, 9},
                                              {0, 8, 9},
                                              {0, 8, 9},
                                              {0}};
  // Module m gets type m and a 1 at each capability index listed in caps[m]. Other capability
  // bytes keep their defaults.
  for (size_t m = 0; m < 9; ++m) {
    d.modules[m].type = static_cast<int32_t>(m);
    for (int c : caps[m]) d.modules[m].capabilities[static_cast<size_t>(c)] = 1;
  }
  // Parameter values by number; .GNL and .VOL carry them in their own orders.
  auto param = [](int n) -> uint64_t {
    // A number with no case yields 0xbad.
    switch (n) {
      case 1: case 2: case 33: return 1;
      case 3: case 7: case 21: case 24: case 34: return 2;
      case 4: case 5: case 10: case 26: return 3;
      case 6: case 18: case 19: case 20: case 22: case 27: case 37: return 4;
      case 8: case 9: case 28: return 64;
      case 11: return 0x100000;
      case 12: case 30: return 26;
      case 13: case 39: return 11;
      case 14: case 15: return 0;
      case 23: return 8;
      case 29: return 46;
      case 31: return 0x10000;
      case 35: return 128;
      case 36: return 384;
      case 38: case 40: case 41: return 5;
      case 42: return 16;
      case 43: return 0xfffffffffffffffeULL;
      case 44: return 12;
      case 46: case 47: case 48: return 256;
      case 49: case 50: case 51: return 128;
      case 60: return 4096;
      case 61: return 16;
      default: return 0xbad;
    }
  };
  // general[i] is the number of the parameter written at position i of .GNL. Position 0 holds
  // parameter 27, whose value is 4, and position 8 holds parameter 33, whose value is 1.
  const int general[40] = {27, 1,  2,  3,  4,  5,  6,  7,  33, 8,  9,  10, 11, 12, 13, 14, 15, 34, 35, 18,
                           19, 20, 21, 22, 23, 24, 36, 37, 38, 39, 40, 41, 42, 43, 26, 28, 44, 29, 30, 31};
  for (size_t i = 0; i < 40; ++i) d.general[i] = param(general[i]);
  // .VOL takes parameters 46–51, then 61, then 60, which gives 256, 256, 256, 128, 128, 128, 16,
  // 4096.
  const int vol[8] = {46, 47, 48, 49, 50, 51, 61, 60};
  for (size_t i = 0; i < 8; ++i) d.volatileValues[i] = param(vol[i]);
  d.extra = {3, 0, 0, 1, 1024};
  d.trailer = "0x12345678";
  return d;
}

// ---- index records ----

Bytes encodeIndexBlock(const std::vector<IndexRecord>& records, std::optional<uint32_t> count) {
  // count overrides the record-count word when given. Each record is a key and an index. A key
  // above 0xffff also carries a core count and core list, so key 0x10000 with cores {1, 2} takes
  // 20 bytes.
  Bytes out;
  putU32(out, count.value_or(static_cast<uint32_t>(records.size())));
  for (const auto& r : records) {
    putU32(out, r.key);
    putU32(out, static_cast<uint32_t>(r.index));
    if (r.key > 0xffff) {
      putU32(out, static_cast<uint32_t>(r.cores.size()));
      for (int32_t c : r.cores) putU32(out, static_cast<uint32_t>(c));
    }
  }
  return out;
}

// ---- format 3 ----

Bytes encodeV3(const V3& d) {
  // Uses the same tagged-section scheme as format 4, without a position log.
  Emitter e{{}, d.omit, nullptr};
  putU32(e.out, d.version);
  if (e.section(".OVL")) putOverview(e.out, d.overview);
  if (e.section(".SDS")) {
    const Bytes block = encodeIndexBlock(d.records, d.recordCount);
    // The block is preceded by its byte length. blockLength overrides that length so a test can
    // write one that doesn't match the block.
    putU32(e.out, static_cast<uint32_t>(d.blockLength.value_or(static_cast<int32_t>(block.size()))));
    e.out.insert(e.out.end(), block.begin(), block.end());
  }
  // The three layout arrays each go under their own tag, in this order.
  const char* layoutTags[3] = {".ABS", ".AGO", ".AGL"};
  for (size_t s = 0; s < 3; ++s) {
    if (e.section(layoutTags[s])) {
      for (uint64_t v : d.layout[s]) putU64(e.out, v);
    }
  }
  if (e.section(".MSC")) {
    putU64(e.out, d.systemValue0);
    putU64(e.out, d.systemValue1);
  }
  if (e.section(".GBL")) {
    putU32(e.out, d.globalValue0);
    putU32(e.out, d.globalValue1);
  }
  if (e.section(".SWC")) {
    for (uint8_t s : d.switches) putU8(e.out, s);
  }
  if (e.section(".GNL")) {
    for (uint64_t v : d.general) putU64(e.out, v);
  }
  if (e.section(".VOL")) {
    for (uint64_t v : d.volatileValues) putU64(e.out, v);
  }
  if (e.section(".CSW")) {
    for (uint32_t v : d.extra) putU32(e.out, v);
    // .CSW ends with the boundary word after the extra values.
    putU32(e.out, d.boundary);
  }
  return e.out;
}

// ---- format 2 ----

Bytes encodeV2(const V2& d) {
  // Format 2 has no tags, so nothing can be omitted, and the fields follow one another directly.
  Bytes out;
  putU32(out, d.version);
  putOverview(out, d.overview);
  const Bytes block = encodeIndexBlock(d.records, d.recordCount);
  putU32(out, static_cast<uint32_t>(d.blockLength.value_or(static_cast<int32_t>(block.size()))));
  out.insert(out.end(), block.begin(), block.end());
  for (const auto& slot : d.layout) {
    for (uint64_t v : slot) putU64(out, v);
  }
  for (uint64_t v : d.systemValues) putU64(out, v);
  putU32(out, d.globalValue0);
  putU32(out, d.globalValue1);
  putU32(out, d.systemValue5);
  putU8(out, d.systemValue6);
  for (uint8_t f : d.flags) putU8(out, f);
  for (uint64_t v : d.parameters0to26) putU64(out, v);
  for (uint64_t v : d.parameters45to51) putU64(out, v);
  for (uint64_t v : d.parameters55to59) putU64(out, v);
  // Parameters 55–59 go out ahead of 52–54.
  for (uint64_t v : d.parameters52to54) putU64(out, v);
  putU32(out, d.boundary);
  return out;
}

// ---- format 1 ----

Bytes encodeV1(const V1& d) {
  // Every field is 32 bits except the records' 64-bit slots. The name length comes early, but the
  // name itself comes last, after the gap bytes.
  Bytes out;
  putU32(out, d.version);
  // nameLength can differ from the real name size.
  putU32(out, d.nameLength.value_or(static_cast<uint32_t>(d.productName.size())));
  for (uint32_t v : d.skipped) putU32(out, v);
  for (uint32_t v : d.parameters0to26) putU32(out, v);
  for (uint32_t v : d.flags) putU32(out, v);
  for (uint32_t v : d.parameters45to51) putU32(out, v);
  for (uint32_t v : d.parameters55to59) putU32(out, v);
  putU32(out, d.recordCount.value_or(static_cast<uint32_t>(d.records.size())));
  for (const auto& r : d.records) {
    putU32(out, r.coreName);
    putU32(out, r.unread);
    for (uint64_t v : r.slots) putU64(out, v);
  }
  out.insert(out.end(), d.gap.begin(), d.gap.end());
  putText(out, d.productName);
  return out;
}

}  // namespace norvalis::testing::hwdesc
