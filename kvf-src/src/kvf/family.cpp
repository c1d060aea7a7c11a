/*
 * Writes and reads one KVF container format family; a Layout chooses which optional words and
 * sections exist and which version-specific encoders and hooks run. save checks the model, then
 * streams a header, the model metadata and each bundle's sections through a ChecksumWriter into an
 * atomic output file, and patches the total checksum last. load verifies magic, version and
 * checksum, then a Reader walks the same order and checks every count against the bytes left
 * before reserving. Writer and reader must branch on the same layout flags in the same order.
 * Older formats rebuild sequence lengths from per-record words and use flat cache designations.
 */
#include "kvf/family.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "basekit/filesystem.h"
#include "basekit/fs_utils.h"
#include "basekit/log.h"

namespace norvalis::kvf::family {

namespace {

// Counts are stored as 32-bit words; the size_t is narrowed by a plain cast.
uint32_t count32(size_t n) { return static_cast<uint32_t>(n); }

// ORs the cluster value (high half) with the core value (low half). Cluster1 with Core2 gives
// 0x20000 | 3 = 0x20003, which the readers split again with the masks 0x7FFF0000 and 0xFFFF.
uint32_t coreIdWord(const CoreId& id) { return static_cast<uint32_t>(id.cluster) | static_cast<uint32_t>(id.core); }

// Each core value k from 1 to 6 maps to bit k-1: Core0 gives 1 and Core3 gives 8. All, GlobalCore
// and Error give 0, so they add nothing to a set.
uint32_t coreBit(Core core) {
  const auto k = static_cast<uint32_t>(core);
  return k >= 1 && k <= 6 ? 1u << (k - 1) : 0u;
}

// Packs the core-flags word: mode in bits 0–3, core set in bits 5–10, cluster set in bits 11–12,
// and bit 4 stays 0. Example: mode 1, cores {Core0, Core1} (0b11) and Cluster0 (0b1) give 1 | 0x60
// | 0x800 = 0x861.
uint32_t setFlags(uint32_t coreMode, uint32_t coreSet, uint32_t clusterSet) {
  return (coreMode & 0xFu) | ((coreSet & 0x3Fu) << 5) | ((clusterSet & 0x3u) << 11);
}

// ---------------------------------------------------------------------------------
// Payload sources of the writers

// Writes the payload size (u64, or u32 without `size64`) and streams the payload of
// `path` from `offset` into the writer in chunks, followed by its section sum: `size`
// bytes, or with `takeWhole` everything from `offset` on. A payload shorter than
// `size`, or too large for the size word, is refused.
bool streamFile(const std::string& path, uint64_t offset, uint64_t size, bool takeWhole, bool size64,
                ChecksumWriter& w, uint64_t& written, std::string& error) {
  // Reset first, so a refusal reports 0 bytes written.
  written = 0;
  std::string reason;
  const int fd = basekit::openRegularFile(path, reason);
  struct stat st {};
  // An open or fstat failure closes the descriptor if it was opened, then refuses.
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    error = fmt::format("Metadata payload does not exist : {}", path);
    return false;
  }
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  // An offset past the end leaves 0 bytes available instead of wrapping. Example: a 1000-byte file
  // read from offset 200 has 800 available; takeWhole takes those 800, while a size of 900 is
  // refused.
  const uint64_t available = offset <= fileSize ? fileSize - offset : 0;
  const uint64_t want = takeWhole ? available : size;
  if (want > available) {
    ::close(fd);
    error = fmt::format("Binary payload holds {} bytes, fewer than its size {} : {}", available, want, path);
    return false;
  }
  // Only the 32-bit size word limits the payload; with size64 any size that fits the file is
  // accepted.
  if (!size64 && want > UINT32_MAX) {
    ::close(fd);
    error = fmt::format("Section binary of {} bytes does not fit the 4-byte size word : {}", want, path);
    return false;
  }
  // Set before the size word is written, so the caller sees the intended size even when the writer
  // fails.
  written = want;
  if (!(size64 ? w.writeU64(want) : w.writeU32(static_cast<uint32_t>(want)))) {
    ::close(fd);
    return true;  // the writer has failed; the caller sees it
  }
  // One buffer of at most kChunkSize bytes is reused for every chunk. A 0-byte payload allocates
  // nothing and skips the loop, leaving an empty section whose sum is still written.
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(want, kChunkSize)));
  w.beginSection();
  uint64_t done = 0;
  bool ok = true;
  while (done < want) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(want - done, kChunkSize));
    size_t got = 0;
    // pread takes an explicit position and may return fewer bytes than asked. The inner loop
    // retries after EINTR and stops on end of file (0) or any other error.
    while (got < n) {
      const ssize_t r = ::pread(fd, chunk.data() + got, n - got, static_cast<off_t>(offset + done + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    // A short chunk ends the loop with an error message, but endSection below still runs, so the
    // writer's section is closed either way.
    if (got != n) {
      error = fmt::format("Failed to read a section binary, {}", path);
      ok = false;
      break;
    }
    // A writer failure ends the loop without a message. The sum is then still written, and the
    // caller's failed() check reports the failure.
    if (!w.write(chunk.data(), n)) break;
    done += n;
  }
  // The section sum covers the payload bytes only, not the size word before them.
  const uint32_t sum = w.endSection();
  ::close(fd);
  if (!ok) return false;
  w.writeU32(sum);
  return true;
}

// ---------------------------------------------------------------------------------
// Input and output records

template <typename Rec>
bool checkScales(const Rec& r, bool checkZeroPoints, std::string& error) {
  // Counts are judged against the original shape's channel, the same value ioRecord uses to work
  // out how many scales to read back.
  const uint32_t channel = r.original_shape.channel;
  if (r.is_channelwise_scale) {
    // Channel-wise records need one scale per channel: channel 3 needs exactly 3.
    if (r.scales.size() != channel) {
      error = fmt::format("Supposed to have {} scales, but {} scales are found.", channel, r.scales.size());
      return false;
    }
  } else {
    if (r.scales.size() != 1) {
      error = fmt::format("Supposed to have uniform scale, but {} scales are found.", r.scales.size());
      return false;
    }
    // The reader takes no scale at all for a channel of 0.
    if (channel == 0) {
      error = "Supposed to have uniform scale, but the original shape has no channel.";
      return false;
    }
  }
  // When the caller asks for zero points, they follow the same count rule as the scales.
  if (checkZeroPoints) {
    if (r.is_channelwise_scale) {
      if (r.zero_points.size() != channel) {
        error = fmt::format("Supposed to have {} zero points, but {} zero points are found.", channel,
                            r.zero_points.size());
        return false;
      }
    } else if (r.zero_points.size() != 1) {
      error = fmt::format("Supposed to have uniform scale, but {} zero points are found.", r.zero_points.size());
      return false;
    }
  }
  return true;
}

// Writes three 32-bit words per shape, height first; ioRecord reads shapes back in the same order.
void writeShape(const Shape& s, ChecksumWriter& w) {
  w.writeU32(s.height);
  w.writeU32(s.width);
  w.writeU32(s.channel);
}

// Reposition types 1 to 3 carry a reference list after the scales, both when writing and when
// reading; every other type has none.
bool hasReferences(RepositionType t) {
  const auto v = static_cast<uint8_t>(t);
  return v >= 1 && v <= 3;
}

// Writes the tag, the count and every record; `isOutput` selects the zero-point rule:
// outputs always match their zero points to the scales, inputs when they store them.
template <typename Rec>
bool writeIoSection(uint32_t tag, const std::vector<Rec>& list, bool isOutput, ChecksumWriter& w,
                    const Layout& layout, std::string& error) {
  // The section starts with its tag and record count; each record then carries its own target and
  // reference counts.
  w.writeU32(tag);
  w.writeU32(count32(list.size()));
  for (const Rec& r : list) {
    const bool zeroPoints = layout.ioHasTypesAndZeroPoints;
    // Records are checked as they are written, so a bad record ends the save after earlier records
    // have already gone out.
    if (!checkScales(r, zeroPoints && (isOutput || r.is_asymmetric), error)) return false;
    for (const auto& ref : r.references) {
      // src, num and dst must have the same length, because only src's size is written and the
      // reader reads that many entries of each.
      if (hasReferences(r.reposition_type) &&
          (ref.src.size() != ref.num.size() || ref.src.size() != ref.dst.size())) {
        error = "Wrong reposition reference composition";
        return false;
      }
    }
    w.writeString(r.name);
    w.writeU32(count32(r.targets.size()));
    // Targets are written with their designated core rather than the target's own core id.
    for (const auto& d : r.targets) writeDesignation(d, w, true, layout);
    w.writeU64(r.extra_word);
    w.writeU32(layout.encodeIoFlags({r.is_channelwise_scale, r.reposition_type, r.io_type, r.is_asymmetric}));
    if (zeroPoints) {
      // The types word packs the user data-type set in bits 0–14 and the NPU data type in bits
      // 15–18.
      w.writeU32(encodeDataTypeSet(r.user_data_types) | ((static_cast<uint32_t>(r.npu_data_type) & 0xFu) << 15));
    }
    // Formats without a sequence-length section store three per-axis words here;
    // rebuildSequenceLengths turns them into entries later.
    if (!layout.hasSequenceLengthSection) {
      w.writeU32(r.seq_len_height);
      w.writeU32(r.seq_len_width);
      w.writeU32(r.seq_len_channel);
    }
    writeShape(r.reshaped_shape, w);
    writeShape(r.original_shape, w);
    writeShape(r.shape, w);
    // Formats with the section store, per axis, the index of the record's sequence-length entry
    // instead.
    if (layout.hasSequenceLengthSection) {
      for (int32_t v : r.seq_len_index) w.write(v);
    }
    if (layout.ioHasMaxBatchDataSize) w.writeU32(r.max_batch_data_size);
    if constexpr (std::is_same_v<Rec, Input>) {
      if (layout.inputHasMaxCache) w.writeU32(r.max_cache);
    }
    w.beginSection();
    // The scales get their own summed section; an empty list still writes a sum word.
    if (!r.scales.empty()) w.write(r.scales.data(), r.scales.size() * sizeof(float));
    w.writeU32(w.endSection());
    if (zeroPoints) {
      w.beginSection();
      // Zero points are single bytes. A symmetric record writes an empty section, and the reader
      // then fills in zeros.
      if (r.is_asymmetric && !r.zero_points.empty()) w.write(r.zero_points.data(), r.zero_points.size());
      w.writeU32(w.endSection());
    }
    if (hasReferences(r.reposition_type)) {
      w.writeU32(count32(r.references.size()));
      for (const auto& ref : r.references) {
        w.writeU32(count32(ref.src.size()));
        // src, num and dst go back to back as 4-byte values under one section sum, followed by the
        // reference's boundary.
        w.beginSection();
        if (!ref.src.empty()) {
          w.write(ref.src.data(), ref.src.size() * 4);
          w.write(ref.num.data(), ref.num.size() * 4);
          w.write(ref.dst.data(), ref.dst.size() * 4);
        }
        w.writeU32(w.endSection());
        w.writeBoundary();
      }
    }
    // Each record ends with a boundary, then a failure check, so a writer error stops the section
    // at the first failing record.
    w.writeBoundary();
    if (w.failed()) return false;
  }
  w.writeBoundary();
  return !w.failed();
}

// Each map key (a record index) is followed by its axis list. Each axis packs its type in bits 0–7
// and the axis in bits 8–11, then writes multiplier and bias as raw floats. std::map yields the
// keys in ascending order.
void writeAxes(const std::map<int32_t, std::vector<SequenceLengthAxis>>& axes, ChecksumWriter& w) {
  w.writeU32(count32(axes.size()));
  for (const auto& [key, list] : axes) {
    w.write(key);
    w.writeU32(count32(list.size()));
    for (const auto& a : list) {
      w.writeU32(static_cast<uint32_t>(a.type) | ((static_cast<uint32_t>(a.axis) & 0xFu) << 8));
      w.write(a.multiplier);
      w.write(a.bias);
      w.writeBoundary();
    }
    w.writeBoundary();
  }
}

// Writes a count word, then the ids as one summed section of 4-byte values; the sum is written
// even for an empty list.
void writeIdList(const std::vector<int32_t>& ids, ChecksumWriter& w) {
  w.writeU32(count32(ids.size()));
  w.beginSection();
  if (!ids.empty()) w.write(ids.data(), ids.size() * 4);
  w.writeU32(w.endSection());
}

}  // namespace

// ---------------------------------------------------------------------------------
// Set fields and designations

uint32_t encodeCoreSet(const std::vector<Core>& cores) {
  // The bits of every listed core are ORed together; duplicates and cores without a bit change
  // nothing.
  uint32_t bits = 0;
  for (Core c : cores) bits |= coreBit(c);
  return bits;
}

// Cluster0 is bit 0 and Cluster1 is bit 1; any other cluster value adds nothing.
uint32_t encodeClusterSet(const std::vector<Cluster>& clusters) {
  uint32_t bits = 0;
  for (Cluster c : clusters) {
    if (c == Cluster::Cluster0) bits |= 1;
    if (c == Cluster::Cluster1) bits |= 2;
  }
  return bits;
}

// Data-type value k sets bit k for k up to 14. Larger values are dropped, so the set fits the 15
// bits below the NPU type.
uint32_t encodeDataTypeSet(const std::vector<DataType>& types) {
  uint32_t bits = 0;
  for (DataType t : types) {
    const auto k = static_cast<uint32_t>(t);
    if (k <= 14) bits |= 1u << k;
  }
  return bits;
}

// Only bits 0–3 are turned back into Core0 to Core3. They are appended in ascending order to
// whatever out already holds.
void decodeCoreSet(uint32_t bits, std::vector<Core>& out) {
  for (uint32_t k = 0; k < 4; ++k) {
    if (bits & (1u << k)) out.push_back(static_cast<Core>(k + 1));
  }
}

void decodeClusterSet(uint32_t bits, std::vector<Cluster>& out) {
  if (bits & 1) out.push_back(Cluster::Cluster0);
  if (bits & 2) out.push_back(Cluster::Cluster1);
}

// Inverse of encodeDataTypeSet; types are appended in ascending value order.
void decodeDataTypeSet(uint32_t bits, std::vector<DataType>& out) {
  for (uint32_t k = 0; k <= 14; ++k) {
    if (bits & (1u << k)) out.push_back(static_cast<DataType>(k));
  }
}

// A core configuration's set includes its own core as well as the listed ones; Core::All or
// GlobalCore adds no bit.
uint32_t ownCoreSet(const CoreConfig& c) { return encodeCoreSet(c.cores) | coreBit(c.core_id.core); }

uint32_t encodeCoreFlags(const CoreConfig& c) {
  return setFlags(c.core_mode, ownCoreSet(c), encodeClusterSet(c.clusters));
}

// Reverses encodeCoreFlags using the same bit positions; cores and clusters are appended to the
// configuration's existing lists.
void decodeCoreFlags(uint32_t flags, CoreConfig& c) {
  c.core_mode = flags & 0xFu;
  decodeCoreSet((flags >> 5) & 0x3Fu, c.cores);
  decodeClusterSet((flags >> 11) & 0x3u, c.clusters);
}

// Packs the channel-wise flag in bit 0, the reposition type in bits 1–4, the io type from bit 5
// and asymmetry in bit 13. decodeIoFlags reads the io type as 8 bits, bits 5–12.
uint32_t encodeIoFlags(const IoFlags& f) {
  return (f.is_channelwise_scale ? 1u : 0u) | ((static_cast<uint32_t>(f.reposition_type) & 0xFu) << 1) |
         (static_cast<uint32_t>(f.io_type) << 5) | (f.is_asymmetric ? 1u << 13 : 0u);
}

IoFlags decodeIoFlags(uint32_t flags) {
  IoFlags f;
  f.is_channelwise_scale = flags & 1u;
  f.reposition_type = static_cast<RepositionType>((flags >> 1) & 0xFu);
  f.io_type = static_cast<IoType>((flags >> 5) & 0xFFu);
  f.is_asymmetric = flags & (1u << 13);
  return f;
}

// Writes 24 bytes: the core-id word, the target flags, a word with the absolute bit and the 6-bit
// designation code, a zero word and the 64-bit address. Input and output targets pass
// useDesignatedCore; binaries and cache designations do not.
void writeDesignation(const SectionDesignation& d, ChecksumWriter& w, bool useDesignatedCore, const Layout& layout) {
  const CoreId id = useDesignatedCore ? d.designatedCore() : d.target.core_id;
  w.writeU32(coreIdWord(id));
  w.writeU32(layout.encodeCoreFlags(d.target));
  w.writeU32((d.is_absolute ? 1u : 0u) | ((d.designation_code & 0x3Fu) << 1));
  w.writeU32(0);
  w.writeU64(d.address);
}

// Reads the 24 bytes that writeDesignation writes. The zero word is skipped, and the flags go
// through the layout's target decoder.
SectionDesignation readDesignation(LoaderV2& in, const Layout& layout) {
  SectionDesignation d;
  const uint32_t id = in.read<uint32_t>();
  const uint32_t flags = in.read<uint32_t>();
  const uint32_t third = in.read<uint32_t>();
  in.skip(4);
  d.address = in.read<uint64_t>();
  d.target.core_id = {static_cast<Cluster>(id & 0x7FFF0000u), static_cast<Core>(id & 0xFFFFu)};
  layout.decodeTargetFlags(flags, d.target);
  d.is_absolute = (third & 1u) != 0;
  d.designation_code = (third >> 1) & 0x3Fu;
  return d;
}

// ---------------------------------------------------------------------------------
// Section writers

bool attach_metadata(const std::vector<Metadatum>& metadata, ChecksumWriter& w) {
  for (const Metadatum& m : metadata) {
    // fromFile holds a payload loaded from disk for this metadatum only; payload points at either
    // it or the in-memory bytes.
    std::vector<uint8_t> fromFile;
    const std::vector<uint8_t>* payload = &m.payload;
    uint64_t size = m.size;
    if (!m.no_payload) {
      // An in-memory payload takes precedence; file_path is read only when payload is empty.
      if (m.payload.empty()) {
        if (!basekit::readBinaryFile(m.file_path, fromFile)) {
          SPDLOG_ERROR("Metadata payload does not exist : {}", m.file_path);
          return false;
        }
        payload = &fromFile;
      }
      // Size 0 means the whole payload. Example: a 300-byte payload with size 0 writes 300 bytes;
      // a size of 400 is refused, as is anything beyond the 32-bit size word.
      if (size == 0) size = payload->size();
      if (size > payload->size() || size > UINT32_MAX) {
        SPDLOG_ERROR("Metadata payload holds {} bytes, fewer than its size {} : {}", payload->size(), size,
                     m.file_path);
        return false;
      }
    }
    // Flag word: three plain flags in bits 0–2, the LLM bit 3, the no-payload bit 4, the kind from
    // bit 5 (read back as 8 bits) and the memory bit 13. Reader::metadatum decodes the same
    // positions.
    const uint32_t flags = (m.flag0 ? 1u : 0u) | (m.flag1 ? 2u : 0u) | (m.flag2 ? 4u : 0u) |
                           (m.is_meta_llm ? 8u : 0u) | (m.no_payload ? 16u : 0u) |
                           (static_cast<uint32_t>(m.kind) << 5) | (m.is_meta_memory ? 1u << 13 : 0u);
    w.writeU32(flags);
    w.writeU32(static_cast<uint32_t>(size));
    // A metadatum without payload keeps its size word but writes no bytes and a zero sum.
    uint32_t sum = 0;
    if (!m.no_payload) {
      w.beginSection();
      w.write(payload->data(), static_cast<size_t>(size));
      sum = w.endSection();
    }
    w.writeU32(sum);
    w.writeBoundary();
    if (w.failed()) return false;
  }
  return true;
}

// Uses the same words that save writes for the model metadata: tag, count, records, boundary.
bool attach_model_metadata(const Model& model, ChecksumWriter& w) {
  w.writeU32(kTagMMA);
  w.writeU32(count32(model.getMetadata().size()));
  if (!attach_metadata(model.getMetadata(), w)) return false;
  w.writeBoundary();
  return !w.failed();
}

// A bundle's metadata section also carries its inference scenario between the count and the
// records, where Reader::bundle expects it.
bool attach_bundle(const Bundle& bundle, ChecksumWriter& w) {
  w.writeU32(kTagMTA);
  w.writeU32(count32(bundle.getMetadata().size()));
  w.writeU32(static_cast<uint32_t>(bundle.getInferenceScenario()));
  if (!attach_metadata(bundle.getMetadata(), w)) return false;
  w.writeBoundary();
  return !w.failed();
}

// Each core record holds the id word, the layout-encoded flags, three 64-bit addresses when the
// layout has them, and a boundary.
bool attach_cores(const Bundle& bundle, ChecksumWriter& w, const Layout& layout) {
  w.writeU32(kTagCRE);
  w.writeU32(count32(bundle.getCoreConfigs().size()));
  for (const CoreConfig& c : bundle.getCoreConfigs()) {
    w.writeU32(coreIdWord(c.core_id));
    w.writeU32(layout.encodeCoreFlags(c));
    if (layout.coreConfigHasAddresses) {
      w.writeU64(c.status_register_addr);
      w.writeU64(c.control_register_addr);
      w.writeU64(c.ddr_addr);
    }
    w.writeBoundary();
  }
  w.writeBoundary();
  return !w.failed();
}

bool attach_input(const Bundle& bundle, ChecksumWriter& w, const Layout& layout) {
  std::string error;
  // Inputs and outputs differ only in tag and zero-point rule. A failed check leaves a message,
  // which is logged here; a plain writer failure leaves error empty and logs nothing.
  if (!writeIoSection(kTagIPT, bundle.getInputs(), false, w, layout, error)) {
    if (!error.empty()) SPDLOG_ERROR("{}", error);
    return false;
  }
  return true;
}

bool attach_output(const Bundle& bundle, ChecksumWriter& w, const Layout& layout) {
  std::string error;
  if (!writeIoSection(kTagOPT, bundle.getOutputs(), true, w, layout, error)) {
    if (!error.empty()) SPDLOG_ERROR("{}", error);
    return false;
  }
  return true;
}

// Each record holds the name, the type in bits 0–7 with the cache bit 8, three limits, an optional
// cache batch size, the input and output axis maps, and two summed id lists.
bool attach_sequence_lengths(const Bundle& bundle, ChecksumWriter& w, const Layout& layout) {
  w.writeU32(kTagSQL);
  w.writeU32(count32(bundle.getSequenceLengths().size()));
  for (const SequenceLength& s : bundle.getSequenceLengths()) {
    w.writeString(s.name);
    w.writeU32(static_cast<uint32_t>(s.type) | (s.uses_cache ? 1u << 8 : 0u));
    w.writeU32(s.max_seq_len);
    w.writeU32(s.max_cache);
    w.writeU32(s.max_cache_window);
    if (layout.seqLenHasMaxCacheBatchSize) w.writeU32(s.max_cache_batch_size);
    writeAxes(s.input_axes, w);
    writeAxes(s.output_axes, w);
    writeIdList(s.seqlen_rmem_ids, w);
    writeIdList(s.cache_rmem_ids, w);
    w.writeBoundary();
  }
  w.writeBoundary();
  return !w.failed();
}

bool attach_binary(const Bundle& bundle, ChecksumWriter& w, const Layout& layout) {
  w.writeU32(kTagBIN);
  w.writeU32(count32(bundle.getSectionBinaries().size()));
  for (const SectionBinary& b : bundle.getSectionBinaries()) {
    // Flag word: dummy bit 0, binary flag bit 1, identifier in bits 2–6, binary code from bit 8.
    const uint32_t flags = (b.is_dummy ? 1u : 0u) | (b.binary_flag ? 2u : 0u) |
                           ((static_cast<uint32_t>(b.identifier) & 0x1Fu) << 2) |
                           (static_cast<uint32_t>(b.binary_code) << 8);
    w.writeU32(flags);
    w.writeU32(count32(b.targets.size()));
    for (const auto& d : b.targets) writeDesignation(d, w, false, layout);
    // A dummy binary stores only its size and a zero sum, no bytes; a size over 32 bits needs the
    // 64-bit layout.
    if (b.is_dummy) {
      if (layout.binarySizeIs64) {
        w.writeU64(b.size);
      } else if (b.size <= UINT32_MAX) {
        w.writeU32(static_cast<uint32_t>(b.size));
      } else {
        SPDLOG_ERROR("Dummy section binary of {} bytes does not fit the 4-byte size word", b.size);
        return false;
      }
      w.writeU32(0);
    } else {
      // An image kept inside a container file starts at its offset there.
      const bool inFile = b.is_in_kvf_file;
      std::string error;
      uint64_t written = 0;
      // An image inside a container file is read from file_offset for exactly size bytes. A
      // separate file with size 0 is taken whole.
      if (!streamFile(b.file_path, inFile ? b.file_offset : 0, b.size, !inFile && b.size == 0, layout.binarySizeIs64, w,
                      written, error)) {
        if (!error.empty()) SPDLOG_ERROR("{}", error);
        return false;
      }
    }
    w.writeBoundary();
    if (w.failed()) return false;
  }
  w.writeBoundary();
  return !w.failed();
}

bool attach_rmem_ids(const Bundle& bundle, ChecksumWriter& w, const Layout& layout) {
  w.writeU32(kTagRMI);
  w.writeU32(count32(bundle.getRmemIds().size()));
  for (const RmemId& r : bundle.getRmemIds()) {
    w.writeU32(static_cast<uint32_t>(r.type));
    w.writeU32(r.id);
    // Multiplier and bias are written only when the layout has them; otherwise the reader
    // substitutes 1 and 0.
    if (layout.rmemIdHasScale) {
      w.write(r.multiplier);
      w.write(r.bias);
    }
    w.writeBoundary();
  }
  w.writeBoundary();
  return !w.failed();
}

// ---------------------------------------------------------------------------------
// save

bool save(const std::string& path, const Model& model, uint32_t formatVersion, const Layout& layout) {
  // The requested version must match the layout, and the layout alone decides what is written.
  if (formatVersion != layout.formatVersion) {
    SPDLOG_ERROR("Unexpected format version, {}", formatVersion);
    return false;
  }
  // Nothing at `path` is touched unless the model is complete.
  if (!model.verify()) return false;
  // Layout-specific checks run after the generic ones and, like them, before the output file is
  // opened.
  if (layout.checkModel != nullptr && !layout.checkModel(model)) return false;
  AtomicOutputFile out;
  if (!out.open(path)) return false;
  ChecksumWriter w(path, out.file());

  // Header: magic, format version, hardware and compiler versions and the optional total DRAM,
  // then a zero word at the marked place, which patchChecksum fills in at the end.
  w.writeU32(kMagic);
  w.writeU32(layout.formatVersion);
  w.writeU32(static_cast<uint32_t>(model.getHardwareVersion()));
  w.writeU32(model.getCompilerVersion());
  if (layout.headerHasTotalDram) w.writeU32(model.getTotalDramMB());
  w.markChecksum();
  w.writeU32(0);

  // Writes the model metadata with the same words as attach_model_metadata.
  w.writeU32(kTagMMA);
  w.writeU32(count32(model.getMetadata().size()));
  if (!attach_metadata(model.getMetadata(), w)) {
    SPDLOG_ERROR("Abort, KVF Metadata caused an error while saving.");
    return false;
  }
  w.writeBoundary();
  w.writeU32(kTagBDY);
  w.writeU32(count32(model.getBundles().size()));

  // Each bundle's sections follow the fixed order that Reader::bundle expects: metadata, cores,
  // inputs, outputs, optional sequence lengths, binaries, then optional RMEM ids and cache
  // designations, and a closing boundary.
  for (const Bundle& bundle : model.getBundles()) {
    if (!attach_bundle(bundle, w)) {
      SPDLOG_ERROR("Abort, Bundles caused an error while saving.");
      return false;
    }
    if (!attach_cores(bundle, w, layout)) {
      SPDLOG_ERROR("Abort, Cores caused an error while saving.");
      return false;
    }
    if (!attach_input(bundle, w, layout)) {
      SPDLOG_ERROR("Abort, Inputs caused an error while saving.");
      return false;
    }
    if (!attach_output(bundle, w, layout)) {
      SPDLOG_ERROR("Abort, Outputs caused an error while saving.");
      return false;
    }
    if (layout.hasSequenceLengthSection && !attach_sequence_lengths(bundle, w, layout)) {
      SPDLOG_ERROR("Abort, SequenceLengths caused an error while saving.");
      return false;
    }
    if (!attach_binary(bundle, w, layout)) {
      SPDLOG_ERROR("Abort, Binaries caused an error while saving.");
      return false;
    }
    if (layout.hasRmemAndCacheSections && !attach_rmem_ids(bundle, w, layout)) {
      SPDLOG_ERROR("Abort, RmemIds caused an error while saving.");
      return false;
    }
    // Cache designations are written by the layout's own writer, so their record format depends on
    // the version.
    if (layout.hasRmemAndCacheSections && !layout.writeCacheDesignations(bundle, w, layout)) {
      SPDLOG_ERROR("Abort, CacheDesignations caused an error while saving.");
      return false;
    }
    w.writeBoundary();
    if (w.failed()) return false;
  }
  // Every failure above returns before commit, so only a fully written file with its patched
  // checksum is committed.
  if (!w.patchChecksum() || w.failed()) return false;
  return out.commit();
}

// ---------------------------------------------------------------------------------
// load

namespace {

// Holds the state shared by the load steps: the input, the model being filled, whether binaries
// stay in the container file, the layout, the file's absolute path, a reusable read buffer and the
// error message. Each step stores its message and returns false, and load logs it.
struct Reader {
  LoaderV2& in;
  Model& model;
  bool keep;
  const Layout& layout;
  std::string absolutePath;
  std::vector<uint8_t> chunk;
  std::string error;

  template <typename... Args>
  bool fail(fmt::format_string<Args...> f, Args&&... args) {
    // Stores the formatted message and returns false, so a step can end with return fail(...).
    error = fmt::format(f, std::forward<Args>(args)...);
    return false;
  }

  // `count` records of at least `unit` bytes must fit in the rest of the file.
  bool need(uint64_t count, uint64_t unit, const char* what) {
    // Called before any count is trusted, so a corrupt count fails before a large reserve or
    // allocation. Example: 1000 records of at least 12 bytes need 12000 bytes left.
    if (in.fits(count, unit)) return true;
    return fail("{} exceeds the file: {} x {} bytes with {} bytes left.", what, count, unit, in.remaining());
  }

  bool boundary(const char* what) {
    const uint32_t v = in.read<uint32_t>();
    // A boundary word closes every record and section; any other value means the reader is out of
    // step with the writer.
    if (isBoundary(v)) return true;
    return fail("Boundary has been compromised ({}).", what);
  }

  bool tag(uint32_t expected, const char* message) {
    const uint32_t v = in.read<uint32_t>();
    if (v == expected) return true;
    // message is a runtime format string that shows the word read as {:x}.
    error = fmt::format(fmt::runtime(message), v);
    return false;
  }

  // A count read past the end of the file stops the load: records cannot follow it.
  bool count(uint32_t& n, uint64_t unit, const char* what) {
    n = in.read<uint32_t>();
    if (in.hadShortRead()) return fail("The file ends before the end of {}.", what);
    return need(n, unit, what);
  }

  // A length word followed by that many bytes; the size check comes before the string is
  // allocated.
  bool string(std::string& out, const char* what) {
    const uint32_t len = in.read<uint32_t>();
    if (!need(len, 1, what)) return false;
    out.assign(len, '\0');
    if (len > 0) in.readBytes(out.data(), len);
    // The bytes are skipped separately after they are read, the pattern every payload read here
    // follows.
    in.skip(len);
    return true;
  }

  template <typename T>
  void array(std::vector<T>& out, uint32_t n) {
    // Replaces out with n values read as raw bytes; callers check the size beforehand.
    out.assign(n, T{});
    if (n == 0) return;
    const size_t bytes = static_cast<size_t>(n) * sizeof(T);
    if (in.readBytes(out.data(), bytes) != bytes) SPDLOG_ERROR("Failed to read kvf, {} != {}", 0, 1);
    in.skip(bytes);
  }

  bool designations(std::vector<SectionDesignation>& out, const char* what) {
    uint32_t n = 0;
    // The target count is checked against the designation size before reserving.
    if (!count(n, kDesignationSize, what)) return false;
    out.reserve(n);
    for (uint32_t i = 0; i < n; ++i) out.push_back(readDesignation(in, layout));
    return true;
  }

  // Decodes attach_metadata's flag word. For a payload, writes its bytes to a file in the model's
  // working directory and records that path; the payload's sum word is skipped.
  bool metadatum(Metadatum& m, const std::string& fileName) {
    const uint32_t flags = in.read<uint32_t>();
    m.flag0 = flags & 1u;
    m.flag1 = flags & 2u;
    m.flag2 = flags & 4u;
    m.is_meta_llm = flags & 8u;
    m.no_payload = flags & 16u;
    m.kind = static_cast<uint8_t>((flags >> 5) & 0xFFu);
    m.is_meta_memory = flags & (1u << 13);
    m.size = in.read<uint32_t>();
    if (!m.no_payload) {
      if (!need(m.size, 1, "Metadata payload")) return false;
      m.file_path = filesystem::join(model.getWorkingDirectory(), fileName);
      // The whole payload is held in memory before it is written out.
      std::vector<uint8_t> payload(m.size, 0);
      if (m.size > 0) in.readBytes(payload.data(), m.size);
      ExtractedFile file(m.file_path);
      file.write(payload.data(), payload.size());
      if (!file.close()) return fail("Failed to write a metadata file ({}).", m.file_path);
      in.skip(m.size);
    }
    in.skip(4);
    return boundary("Metadatum");
  }

  // File names are prefix, index and .bin: model_meta0.bin for the first model metadatum,
  // model1_meta2.bin for bundle 1's third.
  bool metadataList(std::vector<Metadatum>& out, uint32_t n, const std::string& prefix) {
    out.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      Metadatum m;
      if (!metadatum(m, prefix + std::to_string(i) + ".bin")) return false;
      out.push_back(std::move(m));
    }
    return true;
  }

  static constexpr uint64_t kMinMetadatum = 16;
  static constexpr uint64_t kMinReference = 12;
  static constexpr uint64_t kMinAxisEntry = 12;
  static constexpr uint64_t kMinAxis = 16;
  // Type word, size and boundary: the smallest cache record of any version.
  static constexpr uint64_t kMinCacheDesignation = 16;

  // Id, flags and boundary make 12 bytes; the three 64-bit addresses bring it to 36.
  uint64_t minCoreConfig() const { return layout.coreConfigHasAddresses ? 36 : 12; }
  // Flags, target count, size word (4 or 8), sum and boundary.
  uint64_t minBinary() const { return layout.binarySizeIs64 ? 24 : 20; }
  // Type, id and boundary, plus multiplier and bias when stored.
  uint64_t minRmemId() const { return layout.rmemIdHasScale ? 20 : 12; }
  uint64_t minIoRecord() const {
    // Name length, target count, extra word (8), flags, types word, three shapes (36), max batch
    // size, scale sum, zero-point sum and boundary make 76 bytes. The max batch word, and the
    // types and zero-point sum words, come off when the layout lacks them; the sequence-length
    // words are not counted.
    return 76 - (layout.ioHasMaxBatchDataSize ? 0 : 4) - (layout.ioHasTypesAndZeroPoints ? 0 : 8);
  }
  // Name length, type word, three limits, optional batch size, two axis counts, two id counts with
  // their sums, and the boundary: 52 bytes with the batch word.
  uint64_t minSequenceLength() const { return 52 - (layout.seqLenHasMaxCacheBatchSize ? 0 : 4); }
  // "@MTA" and the bundle's closing boundary, and 12 bytes for each other section.
  uint64_t minBundle() const {
    // Example: with both optional layouts there are 7 sections, 16 + 7 × 12 + 4 = 104 bytes; with
    // neither, 16 + 4 × 12 + 4 = 68.
    const uint64_t sections =
        4 + (layout.hasSequenceLengthSection ? 1 : 0) + (layout.hasRmemAndCacheSections ? 2 : 0);
    return 16 + sections * 12 + 4;
  }

  template <typename Rec>
  bool ioRecord(Rec& r, const char* boundaryName) {
    // Reads one record in writeIoSection's order, so the layout flags must match those the writer
    // used.
    if (!string(r.name, "Name")) return false;
    if (!designations(r.targets, "Targets")) return false;
    r.extra_word = in.read<uint64_t>();
    const IoFlags flags = layout.decodeIoFlags(in.read<uint32_t>());
    r.is_channelwise_scale = flags.is_channelwise_scale;
    r.reposition_type = flags.reposition_type;
    r.io_type = flags.io_type;
    r.is_asymmetric = flags.is_asymmetric;
    if (layout.ioHasTypesAndZeroPoints) {
      const uint32_t types = in.read<uint32_t>();
      decodeDataTypeSet(types & 0x7FFFu, r.user_data_types);
      r.npu_data_type = static_cast<DataType>((types >> 15) & 0xFu);
    } else {
      // What a file without the types word was built for.
      r.user_data_types = {DataType::Float32, DataType::Int8};
      r.npu_data_type = DataType::Int8;
    }
    if (!layout.hasSequenceLengthSection) {
      r.seq_len_height = in.read<uint32_t>();
      r.seq_len_width = in.read<uint32_t>();
      r.seq_len_channel = in.read<uint32_t>();
    }
    for (Shape* s : {&r.reshaped_shape, &r.original_shape, &r.shape}) {
      s->height = in.read<uint32_t>();
      s->width = in.read<uint32_t>();
      s->channel = in.read<uint32_t>();
    }
    if (layout.hasSequenceLengthSection) {
      for (auto& v : r.seq_len_index) v = in.read<int32_t>();
    }
    if (layout.ioHasMaxBatchDataSize) r.max_batch_data_size = in.read<uint32_t>();
    if constexpr (std::is_same_v<Rec, Input>) {
      if (layout.inputHasMaxCache) r.max_cache = in.read<uint32_t>();
    }
    // The scale count follows checkScales: 0 for channel 0, the channel count for channel-wise
    // scales, otherwise 1. Example: channel 3, channel-wise, reads 3 floats (12 bytes).
    const uint32_t channel = r.original_shape.channel;
    const uint32_t numScales = channel == 0 ? 0 : (r.is_channelwise_scale ? channel : 1);
    if (!need(numScales, 4, "Scales")) return false;
    array(r.scales, numScales);
    // Skips the scales' sum word.
    in.skip(4);
    // Zero points start as zeros, one per scale, so symmetric records and layouts without zero
    // points still get a list of matching length.
    r.zero_points.assign(numScales, 0);
    if (layout.ioHasTypesAndZeroPoints) {
      if (r.is_asymmetric && channel != 0) {
        if (!need(numScales, 1, "Zero points")) return false;
        array(r.zero_points, numScales);
      }
      in.skip(4);
    }
    if (hasReferences(r.reposition_type)) {
      uint32_t numRefs = 0;
      if (!count(numRefs, kMinReference, "References")) return false;
      r.references.reserve(numRefs);
      for (uint32_t i = 0; i < numRefs; ++i) {
        RepositionReference ref;
        uint32_t f = 0;
        // Each entry holds one 4-byte src, num and dst value, hence the unit of 12.
        if (!count(f, 12, "Reference")) return false;
        array(ref.src, f);
        array(ref.num, f);
        array(ref.dst, f);
        r.references.push_back(std::move(ref));
        // Skips the reference's sum word and its boundary.
        in.skip(8);
      }
    }
    return boundary(boundaryName);
  }

  template <typename Rec>
  bool ioSection(uint32_t tagValue, const char* tagMessage, std::vector<Rec>& out, const char* recordName,
                 const char* sectionName) {
    // Reads the tag, the count checked against the layout's smallest record, the records and the
    // section boundary.
    if (!tag(tagValue, tagMessage)) return false;
    uint32_t n = 0;
    if (!count(n, minIoRecord(), sectionName)) return false;
    out.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      Rec r;
      if (!ioRecord(r, recordName)) return false;
      out.push_back(std::move(r));
    }
    return boundary(sectionName);
  }

  bool axes(std::map<int32_t, std::vector<SequenceLengthAxis>>& out) {
    uint32_t keys = 0;
    // Entries under an existing key are cleared before reading, so a repeated key keeps only its
    // last list.
    if (!count(keys, kMinAxisEntry, "SequenceLengthAxis")) return false;
    for (uint32_t k = 0; k < keys; ++k) {
      const int32_t key = in.read<int32_t>();
      auto& list = out[key];
      list.clear();
      uint32_t n = 0;
      if (!count(n, kMinAxis, "SequenceLengthAxis")) return false;
      list.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        SequenceLengthAxis a;
        const uint32_t word = in.read<uint32_t>();
        a.type = static_cast<SequenceLengthAxisType>(word & 0xFFu);
        a.axis = static_cast<uint8_t>((word >> 8) & 0xFu);
        a.multiplier = in.read<float>();
        a.bias = in.read<float>();
        if (!boundary("SequenceLengthAxis")) return false;
        list.push_back(a);
      }
      if (!boundary("SequenceLengthAxis")) return false;
    }
    return true;
  }

  bool sequenceLength(SequenceLength& s) {
    if (!string(s.name, "Name")) return false;
    const uint32_t word = in.read<uint32_t>();
    // The type sits in bits 0–7 and the cache flag in bit 8, as attach_sequence_lengths packs
    // them.
    s.type = static_cast<SequenceLengthType>(word & 0xFFu);
    s.uses_cache = (word >> 8) & 1u;
    s.max_seq_len = in.read<uint32_t>();
    s.max_cache = in.read<uint32_t>();
    s.max_cache_window = in.read<uint32_t>();
    if (layout.seqLenHasMaxCacheBatchSize) s.max_cache_batch_size = in.read<uint32_t>();
    if (!axes(s.input_axes) || !axes(s.output_axes)) return false;
    // Two id lists, each with a checked count, the ids and a skipped sum word.
    for (auto* ids : {&s.seqlen_rmem_ids, &s.cache_rmem_ids}) {
      uint32_t n = 0;
      if (!count(n, 4, "RMEM ids")) return false;
      array(*ids, n);
      in.skip(4);
    }
    return boundary("SequenceLength");
  }

  bool sectionBinary(SectionBinary& b, size_t bundleIndex, size_t index) {
    // The flag word comes first in the record but is decoded only after the targets and the size
    // have been read.
    const uint32_t flags = in.read<uint32_t>();
    if (!designations(b.targets, "Targets")) return false;
    b.size = layout.binarySizeIs64 ? in.read<uint64_t>() : in.read<uint32_t>();
    b.is_dummy = flags & 1u;
    b.binary_flag = flags & 2u;
    b.identifier = static_cast<SectionIdentifier>((flags >> 2) & 0x1Fu);
    b.binary_code = static_cast<uint8_t>((flags >> 8) & 0xFFu);
    // Every binary, dummies included, records whether images stay in the container file.
    b.is_in_kvf_file = keep;
    if (!b.is_dummy) {
      // The image bytes must fit in the file before takeImage handles them with the keep flag, the
      // container's absolute path and the working directory.
      if (!need(b.size, 1, "Section binary")) return false;
      if (!takeImage(in, b, keep, absolutePath, model.getWorkingDirectory(), bundleIndex, index, chunk, error)) {
        return false;
      }
    }
    // Skips the binary's sum word.
    in.skip(4);
    const uint32_t v = in.read<uint32_t>();
    if (isBoundary(v)) return true;
    // The layout decides whether the message shows the word that was read.
    if (!layout.binaryBoundaryShowsValue) return fail("Boundary has been compromised ({}).", "Section Binary");
    return fail("Boundary has been compromised ({}, 0x{:x}).", "Section Binary", v);
  }

  // Reads one bundle in save's section order. Metadata files are named after the bundle index b,
  // and binaries get b and their own index.
  bool bundle(Bundle& bundle, size_t b) {
    uint32_t n = 0;
    if (!tag(kTagMTA, "Wrong Body Metadata Magic (0x{:x}).")) return false;
    n = in.read<uint32_t>();
    // The scenario word sits between the metadata count and the records. The short-read check
    // covers both words before the count is trusted.
    bundle.setInferenceScenario(static_cast<InferenceScenario>(in.read<uint32_t>()));
    if (in.hadShortRead()) return fail("The file ends before the end of {}.", "Metadata");
    if (!need(n, kMinMetadatum, "Metadata")) return false;
    if (!metadataList(bundle.getMetadata(), n, "model" + std::to_string(b) + "_meta")) return false;
    if (!boundary("Metadata")) return false;

    if (!tag(kTagCRE, "Wrong Core Config Magic (0x{:x}).")) return false;
    if (!count(n, minCoreConfig(), "Cores")) return false;
    auto& cores = bundle.getCoreConfigs();
    cores.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t id = in.read<uint32_t>();
      const uint32_t flags = in.read<uint32_t>();
      CoreConfig c;
      if (layout.coreConfigHasAddresses) {
        c.status_register_addr = in.read<uint64_t>();
        c.control_register_addr = in.read<uint64_t>();
        c.ddr_addr = in.read<uint64_t>();
      }
      // The core's boundary is checked before its words are decoded into the configuration.
      if (!boundary("Core")) return false;
      c.core_id = {static_cast<Cluster>(id & 0x7FFF0000u), static_cast<Core>(id & 0xFFFFu)};
      layout.decodeCoreConfigFlags(flags, c);
      cores.push_back(std::move(c));
    }
    if (!boundary("Cores")) return false;

    if (!ioSection(kTagIPT, "Wrong Body Input Magic (0x{:x}).", bundle.getInputs(), "Input", "Inputs")) return false;
    if (!ioSection(kTagOPT, "Wrong Body Output Magic (0x{:x}).", bundle.getOutputs(), "Output", "Outputs"))
      return false;

    if (layout.hasSequenceLengthSection && !sequenceLengthSection(bundle)) return false;

    if (!tag(kTagBIN, "Wrong Binary Magic (0x{:x}).")) return false;
    if (!count(n, minBinary(), "Section Binaries")) return false;
    auto& binaries = bundle.getSectionBinaries();
    binaries.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      SectionBinary sb;
      if (!sectionBinary(sb, b, i)) return false;
      binaries.push_back(std::move(sb));
    }
    if (!boundary("Section Binaries")) return false;

    // RMEM ids and cache designations come together or not at all, in that order.
    if (layout.hasRmemAndCacheSections && !(rmemIdSection(bundle) && cacheSection(bundle))) return false;
    if (!boundary("KVF Bundle")) return false;
    // An optional layout hook runs on each fully read bundle before the bundle is stored.
    if (layout.finishBundle != nullptr) layout.finishBundle(bundle);
    return true;
  }

  bool sequenceLengthSection(Bundle& bundle) {
    uint32_t n = 0;
    if (!tag(kTagSQL, "Wrong SequenceLength Magic (0x{:x}).")) return false;
    if (!count(n, minSequenceLength(), "SequenceLengths")) return false;
    auto& seqLens = bundle.getSequenceLengths();
    seqLens.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      SequenceLength s;
      if (!sequenceLength(s)) return false;
      seqLens.push_back(std::move(s));
    }
    return boundary("SequenceLengths");
  }

  bool rmemIdSection(Bundle& bundle) {
    uint32_t n = 0;
    if (!tag(kTagRMI, "Wrong RmemId Config Magic (0x{:x}).")) return false;
    if (!count(n, minRmemId(), "RmemIds")) return false;
    auto& rmems = bundle.getRmemIds();
    rmems.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      RmemId r;
      // Only the low 8 bits of the type word are kept.
      r.type = static_cast<RmemType>(in.read<uint32_t>() & 0xFFu);
      r.id = in.read<uint32_t>();
      if (layout.rmemIdHasScale) {
        r.multiplier = in.read<float>();
        r.bias = in.read<float>();
      } else {
        // Without a stored scale, multiplier 1 and bias 0 leave values unchanged.
        r.multiplier = 1.0f;
        r.bias = 0.0f;
      }
      if (!boundary("RmemId")) return false;
      rmems.push_back(r);
    }
    return boundary("RmemIds");
  }

  bool cacheSection(Bundle& bundle) {
    uint32_t n = 0;
    if (!tag(kTagCAD, "Wrong Cache Designation Magic (0x{:x}).")) return false;
    if (!count(n, kMinCacheDesignation, "Cache Designations")) return false;
    auto& caches = bundle.getCacheDesignations();
    for (uint32_t i = 0; i < n; ++i) {
      CacheDesignation c;
      // Each record is read by the layout's reader, which sets error itself when it fails.
      if (!layout.readCacheDesignation(in, c, layout, error)) return false;
      caches.push_back(std::move(c));
    }
    return boundary("Cache Designations");
  }
};

// Magic, version word and total checksum; nothing of the model changes here.
bool verify(LoaderV2& in, const Layout& layout) {
  if (in.read<uint32_t>() != kMagic) {
    SPDLOG_ERROR("Validation Failed, Wrong Magic!");
    return false;
  }
  if (in.read<uint32_t>() != layout.formatVersion) {
    SPDLOG_ERROR("Validation Failed, Wrong Format Version!");
    return false;
  }
  // Skips the hardware and compiler words, and total DRAM when present, to reach the stored
  // checksum.
  in.skip(layout.headerHasTotalDram ? 12 : 8);
  const uint32_t stored = in.read<uint32_t>();
  // getChecksumVerified is given the stored value, and its result must equal that value.
  if (in.getChecksumVerified(stored) != stored) {
    SPDLOG_ERROR("Validation Failed, Total Checksum Error!");
    return false;
  }
  return true;
}

}  // namespace

bool load(const std::string& path, Model& model, bool keepBinariesInFile, const Layout& layout) {
  LoaderV2 in(path);
  if (!in.isOpen()) return false;
  if (!verify(in, layout)) return false;

  // After verification the header is read again from the start, with the magic word skipped.
  in.rewind();
  in.skip(4);
  const uint32_t version = in.read<uint32_t>();
  const uint32_t hardware = in.read<uint32_t>();
  const uint32_t compiler = in.read<uint32_t>();
  if (version != layout.formatVersion) {
    SPDLOG_ERROR("Unexpected format version, {}", version);
    return false;
  }
  // The versions are set before any section is read, so a later failure returns with them already
  // set.
  model.setVersions(layout.formatVersion, compiler, static_cast<HardwareVersion>(hardware));
  if (layout.headerHasTotalDram) model.setTotalDramMB(in.read<uint32_t>());
  // Skips the checksum word.
  in.skip(4);

  // The Reader starts with the container's absolute path, an empty read buffer and an empty error.
  Reader r{in, model, keepBinariesInFile, layout, filesystem::absolute(path), {}, {}};
// Reports the reader's error under this function's name.
#define KVF_FAMILY_FAILED()           \
  do {                            \
    SPDLOG_ERROR("{}", r.error);  \
    return false;                 \
  } while (0)
  if (!r.tag(kTagMMA, "Wrong KVF Metadata Magic (0x{:x}).")) KVF_FAMILY_FAILED();
  uint32_t n = 0;
  if (!r.count(n, Reader::kMinMetadatum, "Metadata")) KVF_FAMILY_FAILED();
  std::vector<Metadatum> metadata;
  if (!r.metadataList(metadata, n, "model_meta")) KVF_FAMILY_FAILED();
  if (!r.boundary("Metadata")) KVF_FAMILY_FAILED();
  // fail always returns false, so a short read anywhere in the metadata is reported here and stops
  // the load.
  if (in.hadShortRead() && !r.fail("The file ends before the end of {}.", "Metadata")) KVF_FAMILY_FAILED();
  // Metadata and bundles are handed to the model only after their whole section has been read.
  model.setMetadata(metadata);

  if (!r.tag(kTagBDY, "Wrong KVF Body Magic (0x{:x}).")) KVF_FAMILY_FAILED();
  if (!r.count(n, r.minBundle(), "Bundles")) KVF_FAMILY_FAILED();
  std::vector<Bundle> bundles;
  bundles.reserve(n);
  for (uint32_t b = 0; b < n; ++b) {
    Bundle bundle;
    if (!r.bundle(bundle, b)) KVF_FAMILY_FAILED();
    bundles.push_back(std::move(bundle));
  }
  if (in.hadShortRead() && !r.fail("The file ends before the end of {}.", "Bundles")) KVF_FAMILY_FAILED();
  model.setBundles(bundles);
  return true;
#undef KVF_FAMILY_FAILED
}

// ---------------------------------------------------------------------------------
// Formats 4 and 3: sequence lengths from the input and output records

namespace {

// The first axis (height, width, channel) whose sequence-length word is not 0.
template <typename Rec>
std::optional<uint8_t> firstSequenceAxis(const Rec& r) {
  // Height wins over width and width over channel, so a record with words on two axes gets an
  // entry for the first only.
  if (r.seq_len_height != 0) return kAxisHeight;
  if (r.seq_len_width != 0) return kAxisWidth;
  if (r.seq_len_channel != 0) return kAxisChannel;
  return std::nullopt;
}

template <typename Rec>
uint32_t sequenceWord(const Rec& r, uint8_t axis) {
  return axis == kAxisHeight ? r.seq_len_height : axis == kAxisWidth ? r.seq_len_width : r.seq_len_channel;
}

// A single identity axis: multiplier 1, bias 0.
std::vector<SequenceLengthAxis> oneAxis(uint8_t axis) {
  SequenceLengthAxis a;
  a.type = SequenceLengthAxisType::SequenceLength;
  a.axis = axis;
  a.multiplier = 1.0f;
  a.bias = 0.0f;
  return {a};
}

}  // namespace

// Builds a bundle's sequence-length list from the per-axis words of older records. Each input with
// a nonzero word gets one entry, outputs join matching entries, and every RMEM id of
// sequence-length or cache-size type is added to each entry.
void rebuildSequenceLengths(Bundle& bundle) {
  std::vector<SequenceLength> list;
  auto& inputs = bundle.getInputs();
  for (size_t i = 0; i < inputs.size(); ++i) {
    Input& in = inputs[i];
    const auto axis = firstSequenceAxis(in);
    if (!axis) continue;
    SequenceLength s;
    s.type = SequenceLengthType::Default;
    // Any nonzero max_cache turns uses_cache on.
    s.uses_cache = in.max_cache != 0;
    s.max_seq_len = sequenceWord(in, *axis);
    s.max_cache = in.max_cache;
    s.input_axes[static_cast<int32_t>(i)] = oneAxis(*axis);
    // The input records the entry index on its axis. Example: inputs 0 (width word 128) and 2
    // (height word 64) give entry 0 for input 0 on width with max_seq_len 128, and entry 1 for
    // input 2 on height.
    in.seq_len_index[*axis] = static_cast<int32_t>(list.size());
    list.push_back(std::move(s));
  }
  auto& outputs = bundle.getOutputs();
  for (size_t o = 0; o < outputs.size(); ++o) {
    Output& out = outputs[o];
    const auto axis = firstSequenceAxis(out);
    if (!axis) continue;
    // The first entry whose lowest-keyed input follows a sequence on the same axis.
    for (size_t k = 0; k < list.size(); ++k) {
      if (list[k].input_axes.empty()) continue;
      const int32_t key = list[k].input_axes.begin()->first;
      // The test uses the entry's input on the output's axis. In the example, an output with a
      // width word joins entry 0 because input 0's width word is 128. An output that matches no
      // entry keeps its seq_len_index.
      if (sequenceWord(inputs.at(static_cast<size_t>(key)), *axis) == 0) continue;
      list[k].output_axes[static_cast<int32_t>(o)] = oneAxis(*axis);
      out.seq_len_index[*axis] = static_cast<int32_t>(k);
      break;
    }
  }
  // RMEM ids are referred to by their position in the list, and each matching id goes to every
  // entry.
  const auto& rmems = bundle.getRmemIds();
  for (size_t r = 0; r < rmems.size(); ++r) {
    for (SequenceLength& s : list) {
      if (rmems[r].type == RmemType::SequenceLength) s.seqlen_rmem_ids.push_back(static_cast<int32_t>(r));
      if (rmems[r].type == RmemType::CacheSize) s.cache_rmem_ids.push_back(static_cast<int32_t>(r));
    }
  }
  // Replaces any existing sequence-length list.
  bundle.setSequenceLengths(list);
}

// ---------------------------------------------------------------------------------
// Formats 5 and 4: flat cache designations

bool writeFlatCacheDesignations(const Bundle& bundle, ChecksumWriter& w, const Layout& layout) {
  // Each flat record holds the type word, the target count, the designations with their own core,
  // a 64-bit size and a boundary.
  w.writeU32(kTagCAD);
  w.writeU32(static_cast<uint32_t>(bundle.getCacheDesignations().size()));
  for (const CacheDesignation& c : bundle.getCacheDesignations()) {
    w.writeU32(static_cast<uint32_t>(c.type));
    w.writeU32(static_cast<uint32_t>(c.targets.size()));
    for (const auto& d : c.targets) writeDesignation(d, w, false, layout);
    w.writeU64(c.size);
    w.writeBoundary();
  }
  w.writeBoundary();
  return !w.failed();
}

bool readFlatCacheDesignation(LoaderV2& in, CacheDesignation& c, const Layout& layout, std::string& error) {
  (void)in.read<uint32_t>();  // the type word is not read back
  const uint32_t t = in.read<uint32_t>();
  if (in.hadShortRead()) {
    error = "The file ends before the end of Cache Designation.";
    return false;
  }
  // Each target, then the size and the boundary.
  if (!in.fits(t, kDesignationSize) || in.remaining() - uint64_t{t} * kDesignationSize < 12) {
    error = fmt::format("Targets exceeds the file: {} x {} bytes with {} bytes left.", t, kDesignationSize,
                        in.remaining());
    return false;
  }
  c.targets.reserve(t);
  for (uint32_t i = 0; i < t; ++i) c.targets.push_back(readDesignation(in, layout));
  c.size = in.read<uint64_t>();
  const uint32_t v = in.read<uint32_t>();
  if (!isBoundary(v)) {
    error = fmt::format("Boundary has been compromised ({}, 0x{:x}).", "Cache Designation", v);
    return false;
  }
  // A flat record gets type Default and a single CacheBatch built from 0 and all of its targets.
  c.type = CacheType::Default;
  c.batches.push_back(CacheBatch{0, c.targets});
  return true;
}

}  // namespace norvalis::kvf::family
