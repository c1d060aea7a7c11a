/*
 * Reads and writes binary metadata records with a fixed layout. load reads a payload file and
 * passes its bytes to the record's own deserialize. Metadatum keeps a record's serialized bytes
 * and flags the record's exact type. MetaLLM and MetaMemory pack their fields at fixed offsets in
 * host byte order. Their Bundle and Model constructors load the first metadatum flagged for their
 * kind, and otherwise keep the field defaults.
 */
#include "kvf/structured_meta.h"

#include <cstring>
#include <typeinfo>

#include "basekit/fs_utils.h"
#include "basekit/log.h"

namespace norvalis::kvf {

namespace {

// Writes the raw bytes of v at offset at. The caller sizes out so that at + sizeof(T) fits, and
// memcpy allows offsets that are not aligned for T.
template <typename T>
void put(std::vector<uint8_t>& out, size_t at, T v) {
  std::memcpy(out.data() + at, &v, sizeof(T));
}

template <typename T>
T get(const std::vector<uint8_t>& in, size_t at) {
  T v;
  std::memcpy(&v, in.data() + at, sizeof(T));
  return v;
}

}  // namespace

bool StructuredMeta::load(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (!basekit::readBinaryFile(path, bytes)) {
    SPDLOG_ERROR("Payload does not exist : {}", path);
    return false;
  }
  return deserialize(bytes);
}

// typeid on a reference to a polymorphic class gives the dynamic type, and the match is exact, so
// a class derived from MetaLLM or MetaMemory sets neither flag.
Metadatum::Metadatum(const StructuredMeta& meta) : payload(meta.serialize()) {
  if (typeid(meta) == typeid(MetaLLM)) {
    is_meta_llm = true;
  } else if (typeid(meta) == typeid(MetaMemory)) {
    is_meta_memory = true;
  }
}

// ---------------------------------------------------------------------------------

MetaLLM::MetaLLM(const Bundle& bundle) { loadFirst(bundle.getMetadata()); }
MetaLLM::MetaLLM(const Model& model) { loadFirst(model.getMetadata()); }

void MetaLLM::loadFirst(const std::vector<Metadatum>& list) {
  for (const Metadatum& m : list) {
    if (m.is_meta_llm) {
      load(m.file_path);
      return;
    }
  }
}

std::vector<uint8_t> MetaLLM::serialize() const {
  std::vector<uint8_t> out(kPayloadSize, 0);
  put(out, 0, int0);
  put(out, 4, int1);
  put(out, 8, int2);
  return out;
}

bool MetaLLM::deserialize(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < kPayloadSize) return false;
  int0 = get<int32_t>(bytes, 0);
  int1 = get<int32_t>(bytes, 4);
  int2 = get<int32_t>(bytes, 8);
  return true;
}

// ---------------------------------------------------------------------------------

MetaMemory::MetaMemory(const Bundle& bundle) { loadFirst(bundle.getMetadata()); }
MetaMemory::MetaMemory(const Model& model) { loadFirst(model.getMetadata()); }

void MetaMemory::loadFirst(const std::vector<Metadatum>& list) {
  for (const Metadatum& m : list) {
    if (m.is_meta_memory) {
      load(m.file_path);
      return;
    }
  }
}

std::vector<uint8_t> MetaMemory::serialize() const {
  std::vector<uint8_t> out(kPayloadSize, 0);
  put(out, 0, word0);
  // A 4-byte word0 at offset 0 puts the 8-byte fields at 4, 12 and 20 and the flags word at 28,
  // which ends at kPayloadSize 32.
  put(out, 4, long2);
  put(out, 12, long0);
  put(out, 20, long1);
  // bool1 true with bool0 false packs to 1, and both true pack to 3.
  put(out, 28, static_cast<uint32_t>((bool1 ? 1u : 0u) | (bool0 ? 2u : 0u)));
  return out;
}

bool MetaMemory::deserialize(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < kPayloadSize) return false;
  word0 = get<uint32_t>(bytes, 0);
  long2 = get<uint64_t>(bytes, 4);
  long0 = get<uint64_t>(bytes, 12);
  long1 = get<uint64_t>(bytes, 20);
  const uint32_t flags = get<uint32_t>(bytes, 28);
  bool1 = (flags & 1u) != 0;
  bool0 = (flags & 2u) != 0;
  return true;
}

}  // namespace norvalis::kvf
