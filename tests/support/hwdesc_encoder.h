#pragma once

// Test-side encoder of hardware descriptions (formats 1 to 4) from value tables, written
// from the format descriptions independently of the library's readers.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace norvalis::testing::hwdesc {

using Bytes = std::vector<uint8_t>;

// Little-endian appenders.
void putU8(Bytes& out, uint8_t v);
void putU32(Bytes& out, uint32_t v);
void putU64(Bytes& out, uint64_t v);
void putText(Bytes& out, const std::string& text);  // bytes only, no count
void putTag(Bytes& out, const char* tag);            // four characters
void patchU32(Bytes& out, size_t offset, uint32_t v);

// Identity strings and the 20 overview bytes of formats 2 to 4.
struct Overview {
  std::string vendor = "vendor";
  std::string productId = "product";
  std::string productName = "name";
  uint32_t value0 = 0;
  uint32_t hardwareVersion = 0;
  uint8_t select0 = 0;
  uint8_t flag0 = 0;
  uint32_t value1 = 0;
  uint32_t select1 = 1;  // the stored word (the reader keeps word - 1)
  uint8_t ddrInterleaved = 0;
  uint8_t flag1 = 0;
};
void putOverview(Bytes& out, const Overview& ovl);

// ---- format 4 ----

struct V4Core {
  int32_t kind = 0;  // 0 local, 1 multicore, 2 global
  // BUFFER, WMEM, Area26, DDR, IMEM, DLMEM, CLMEM, RMEM, StatusRegister, ControlRegister, GLOBALIMEM
  std::array<uint64_t, 11> addresses{};
};

struct V4Module {
  int32_t type = 0;
  std::array<uint8_t, 15> capabilities{};
};

struct V4 {
  uint32_t version = 4;
  Overview overview;
  std::vector<std::vector<V4Core>> clusters;
  uint64_t systemValue0 = 0, systemValue1 = 0;
  uint32_t globalValue0 = 0, globalValue1 = 0;
  std::array<uint8_t, 11> switches{};
  std::array<V4Module, 9> modules{};  // types default to their position (see encodeV4)
  bool modulesTypedByPosition = true;
  std::array<uint64_t, 40> general{};
  std::array<uint64_t, 8> volatileValues{};
  std::array<uint32_t, 5> extra{};
  std::string trailer;
  std::set<std::string> omit;  // tags of sections to leave out, e.g. ".CFG"
};
Bytes encodeV4(const V4& d);

// The values of the library's built-in description.
V4 builtinV4();

// Byte positions of the section tags in encodeV4's output, by tag.
struct TagPosition {
  std::string tag;
  size_t position;
};
std::vector<TagPosition> v4TagPositions(const V4& d);

// ---- index records of formats 2 and 3 ----

struct IndexRecord {
  uint32_t key = 0;  // a Cluster value (> 0xffff) or a Core value
  int32_t index = 0;
  std::vector<int32_t> cores;  // cluster records only
};
// uint32 N (the record count unless `count` is given), then the records.
Bytes encodeIndexBlock(const std::vector<IndexRecord>& records, std::optional<uint32_t> count = {});

// ---- format 3 ----

struct V3 {
  uint32_t version = 3;
  Overview overview;
  std::vector<IndexRecord> records;
  std::optional<uint32_t> recordCount;  // N written in the block; default records.size()
  std::optional<int32_t> blockLength;   // M; default the block's real length
  // Slots 0 (.ABS), 1 (.AGO), 2 (.AGL) for BUFFER, WMEM, Area26, DDR, IMEM, DLMEM, CLMEM,
  // StatusRegister, ControlRegister, GLOBALIMEM.
  std::array<std::array<uint64_t, 10>, 3> layout{};
  uint64_t systemValue0 = 0, systemValue1 = 0;
  uint32_t globalValue0 = 0, globalValue1 = 0;
  std::array<uint8_t, 9> switches{};
  std::array<uint64_t, 27> general{};
  std::array<uint64_t, 7> volatileValues{};
  std::array<uint32_t, 5> extra{};
  uint32_t boundary = 0x12345678;
  std::set<std::string> omit;
};
Bytes encodeV3(const V3& d);

// ---- format 2 ----

struct V2 {
  uint32_t version = 2;
  Overview overview;
  std::vector<IndexRecord> records;
  std::optional<uint32_t> recordCount;
  std::optional<int32_t> blockLength;  // B; default the block's real length
  // 21 values per slot: BUFFER, BUFFERSE0..2, Area16, ALMEM, DAMEM, CAMEM, AAMEM, SMEM, WMEM,
  // DDR, IMEM, DLMEM, CLMEM, SRAMWMEM, SRAMACT, SRAMWEIGHT, StatusRegister, ControlRegister,
  // GLOBALIMEM.
  std::array<std::array<uint64_t, 21>, 3> layout{};
  std::array<uint64_t, 5> systemValues{};
  uint32_t globalValue0 = 0, globalValue1 = 0;
  uint32_t systemValue5 = 0;
  uint8_t systemValue6 = 0;
  std::array<uint8_t, 13> flags{};  // feature switches 1..13
  std::array<uint64_t, 27> parameters0to26{};
  std::array<uint64_t, 7> parameters45to51{};
  std::array<uint64_t, 5> parameters55to59{};
  std::array<uint64_t, 3> parameters52to54{};
  uint32_t boundary = 0x12345678;
};
Bytes encodeV2(const V2& d);

// ---- format 1 ----

struct V1Record {
  uint32_t coreName = 0;
  uint32_t unread = 0;
  std::array<uint64_t, 22> slots{};  // record offsets 8, 16, ..., 176
};

struct V1 {
  uint32_t version = 1;
  std::string productName = "name";
  std::optional<uint32_t> nameLength;  // default productName.size()
  std::array<uint32_t, 4> skipped{};
  std::array<uint32_t, 27> parameters0to26{};
  std::array<uint32_t, 8> flags{};
  std::array<uint32_t, 7> parameters45to51{};
  std::array<uint32_t, 5> parameters55to59{};
  std::vector<V1Record> records;
  std::optional<uint32_t> recordCount;  // default records.size()
  Bytes gap;                 // between the records and the product name
};
Bytes encodeV1(const V1& d);

}  // namespace norvalis::testing::hwdesc
