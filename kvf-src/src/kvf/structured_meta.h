#pragma once

// Typed metadata records carried as metadata payloads of a container.

#include <cstdint>
#include <string>
#include <vector>

#include "kvf/kvf.h"

namespace norvalis::kvf {

class StructuredMeta {
 public:
  virtual std::vector<uint8_t> serialize() const = 0;
  // Sets the fields from payload bytes; a payload shorter than the record's layout
  // changes nothing and answers false.
  virtual bool deserialize(const std::vector<uint8_t>& bytes) = 0;

  // Reads the payload file at `path` and deserializes it.
  bool load(const std::string& path);
  std::vector<uint8_t> toBytes() const { return serialize(); }
  bool fromBytes(const std::vector<uint8_t>& bytes) { return deserialize(bytes); }

 protected:
  // Records are used by value or through references, never deleted through the base.
  StructuredMeta() = default;
  StructuredMeta(const StructuredMeta&) = default;
  StructuredMeta& operator=(const StructuredMeta&) = default;
  ~StructuredMeta() = default;
};

// 12-byte payload: int0, int1, int2.
class MetaLLM : public StructuredMeta {
 public:
  static constexpr size_t kPayloadSize = 12;

  MetaLLM() = default;
  // The first metadatum flagged is_meta_llm of the bundle (or model), if any.
  explicit MetaLLM(const Bundle& bundle);
  explicit MetaLLM(const Model& model);

  std::vector<uint8_t> serialize() const override;
  bool deserialize(const std::vector<uint8_t>& bytes) override;

  int32_t getInt0() const { return int0; }
  int32_t getInt1() const { return int1; }
  int32_t getInt2() const { return int2; }
  void setInt0(int32_t v) { int0 = v; }
  void setInt1(int32_t v) { int1 = v; }
  void setInt2(int32_t v) { int2 = v; }

 private:
  void loadFirst(const std::vector<Metadatum>& list);

  int32_t int0 = -1;
  int32_t int1 = -1;
  int32_t int2 = 0x7fffffff;
};

// 32-byte payload: word0, long2, long0, long1, flags (bit 0 bool1, bit 1 bool0).
class MetaMemory : public StructuredMeta {
 public:
  static constexpr size_t kPayloadSize = 32;

  MetaMemory() = default;
  // The first metadatum flagged is_meta_memory of the bundle (or model), if any.
  explicit MetaMemory(const Bundle& bundle);
  explicit MetaMemory(const Model& model);

  std::vector<uint8_t> serialize() const override;
  bool deserialize(const std::vector<uint8_t>& bytes) override;

  uint32_t getWord0() const { return word0; }
  uint64_t getLong0() const { return long0; }
  uint64_t getLong1() const { return long1; }
  bool getBool0() const { return bool0; }
  uint64_t getLong2() const { return long2; }
  bool getBool1() const { return bool1; }
  void setWord0(uint32_t v) { word0 = v; }
  void setLong0(uint64_t v) { long0 = v; }
  void setLong1(uint64_t v) { long1 = v; }
  void setBool0(bool v) { bool0 = v; }
  void setLong2(uint64_t v) { long2 = v; }
  void setBool1(bool v) { bool1 = v; }

 private:
  void loadFirst(const std::vector<Metadatum>& list);

  uint32_t word0 = 0x7fffffff;
  uint64_t long0 = 0;
  uint64_t long1 = 0;
  bool bool0 = true;
  uint64_t long2 = 0xffffffffffffffffULL;
  bool bool1 = false;
};

}  // namespace norvalis::kvf
