#pragma once

// File primitives of the KVF readers and writers: tags and boundary words, the record
// helpers of formats 1 and 2, the checksumming writer, the offset-tracking reader, and
// the atomic output file that every writer saves through.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "kvf/kvf.h"

namespace norvalis::kvf {

// Little-endian value of four characters in file order (".KVF" gives 0x46564b2e).
constexpr uint32_t makeTag(const char (&s)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24);
}

inline constexpr uint32_t kMagic = makeTag(".KVF");
// Section tags.
inline constexpr uint32_t kTagMMA = makeTag("@MMA");
inline constexpr uint32_t kTagBDY = makeTag("@BDY");
inline constexpr uint32_t kTagMTA = makeTag("@MTA");
inline constexpr uint32_t kTagCRE = makeTag("@CRE");
inline constexpr uint32_t kTagIPT = makeTag("@IPT");
inline constexpr uint32_t kTagOPT = makeTag("@OPT");
inline constexpr uint32_t kTagSQL = makeTag("@SQL");
inline constexpr uint32_t kTagBIN = makeTag("@BIN");
inline constexpr uint32_t kTagRMI = makeTag("@RMI");
inline constexpr uint32_t kTagCAD = makeTag("@CAD");
// The boundary word as written (bytes 12 34 56 78) and its byte-reversed form.
inline constexpr uint32_t kBoundary = 0x78563412;
inline constexpr uint32_t kBoundaryReversed = 0x12345678;
inline constexpr bool isBoundary(uint32_t v) { return v == kBoundary || v == kBoundaryReversed; }

// Chunk size of checksum reads and binary copies.
inline constexpr size_t kChunkSize = 2 * 1024 * 1024;
// Chunk size of the whole-file checksum: small enough to be summed while still in cache.
inline constexpr size_t kChecksumChunkSize = 256 * 1024;

// Writer of formats 2 to 6 over a stdio stream opened by the caller. Every byte it
// writes is counted once in the total sum, directly or through the section sum.
// A failed write is remembered: failed() stays true for the rest of the save.
class ChecksumWriter {
 public:
  ChecksumWriter(std::string path, FILE* file) : mPath(std::move(path)), mFile(file) {}

  bool write(const void* data, size_t len);
  template <typename T>
  bool write(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    return write(&value, sizeof(T));
  }
  bool writeU32(uint32_t v) { return write(&v, 4); }
  bool writeU64(uint64_t v) { return write(&v, 8); }
  bool writeBoundary() { return writeU32(kBoundary); }
  // u32 byte count, then the bytes.
  bool writeString(const std::string& s);

  void beginSection();
  uint32_t endSection();
  void markChecksum();
  // Stores the total sum at the marked position; false when that fails.
  bool patchChecksum();

  bool failed() const { return mFailed; }
  uint32_t totalSum() const { return mTotalSum; }

 private:
  std::string mPath;
  FILE* mFile;
  int64_t mChecksumPosition = 0;
  uint32_t mTotalSum = 0;
  uint32_t mSectionSum = 0;
  bool mSectionOpen = false;
  bool mFailed = false;
};

// ---------------------------------------------------------------------------------
// Records of formats 1 and 2

// Fills what formats 1 and 2 do not store in an input or output record: Normal IO
// type, user data types Float32 and Int8, Int8 on the NPU, symmetric with one zero
// point 0 per scale, no sequence-length indices.
template <typename Rec>
void completeUnstoredFields(Rec& r) {
  r.io_type = IoType::Normal;
  r.user_data_types = {DataType::Float32, DataType::Int8};
  r.npu_data_type = DataType::Int8;
  r.is_asymmetric = false;
  r.zero_points.assign(r.scales.size(), 0);
  r.extra_word = 0;
  r.seq_len_index = {-1, -1, -1};
  r.max_batch_data_size = 0;
  r.name.clear();
}

// The flags word of an input or output record in formats 1 and 2: channel-wise bit,
// reposition type (above 7 stored as 7) in bits 1-3, IO type in bits 4-11.
template <typename Rec>
uint32_t ioFlags(const Rec& r) {
  const uint32_t reposition = static_cast<uint32_t>(r.reposition_type);
  return (r.is_channelwise_scale ? 1u : 0u) | ((reposition > 7 ? 7u : reposition) << 1) |
         (static_cast<uint32_t>(r.io_type) << 4);
}

// Stream writer of format 1: writes the bytes and adds their sum to `sum`.
void writeWithSum(std::ostream& out, uint32_t& sum, const void* data, size_t len);

// Reader of formats 2 to 6. Every typed read, raw read and skip moves the tracked
// offset by the bytes it is meant to consume, whether or not they could be read.
// Reads never go past the file size taken when the file was opened.
class LoaderV2 {
 public:
  explicit LoaderV2(const std::string& path);
  ~LoaderV2();
  LoaderV2(const LoaderV2&) = delete;
  LoaderV2& operator=(const LoaderV2&) = delete;

  bool isOpen() const { return mFd >= 0; }
  void close();

  template <typename T>
  T read() {
    static_assert(std::is_trivially_copyable_v<T>);
    T value{};
    read(&value, sizeof(T));
    return value;
  }
  uint32_t readU32() { return read<uint32_t>(); }

  // Up to n bytes at the tracked offset; the offset does not move. Returns the count.
  size_t readBytes(void* buffer, size_t n);
  void skip(uint64_t n);
  // Back to the start of the file.
  void rewind() { mOffset = 0; }

  // Whole-file byte sum minus the four bytes of `stored`; 0 after a failed read.
  uint32_t getChecksumVerified(uint32_t stored);

  const std::string& path() const { return mPath; }
  int64_t size() const { return mSize; }
  int64_t offset() const { return mOffset; }
  // Bytes between the tracked offset and the end of the file.
  uint64_t remaining() const { return mOffset >= mSize ? 0 : static_cast<uint64_t>(mSize - mOffset); }
  // Do `count` records of at least `unitSize` bytes each fit in what remains?
  bool fits(uint64_t count, uint64_t unitSize) const;
  // Has a typed read come up short since the file was opened?
  bool hadShortRead() const { return mShortRead; }

 private:
  void read(void* out, size_t n);
  // Reads up to n bytes at `offset` (bounded by the file size); returns the count.
  size_t readAt(int64_t offset, void* out, size_t n);
  bool fill(int64_t offset);

  int mFd = -1;
  std::string mPath;
  int64_t mSize = 0;
  int64_t mOffset = 0;
  std::vector<uint8_t> mBuffer;
  int64_t mBufferStart = 0;
  size_t mBufferLength = 0;
  bool mShortRead = false;
};

// A file written in full or not at all. A regular (or missing) target is written as an
// unnamed file in the target's directory (O_TMPFILE) that is linked in under the
// target's name only by commit(), so a process that dies mid-save leaves nothing
// behind. Where the file system has no unnamed files, a named temporary file
// ".<name>.tmp<pid>-<random>" is used instead, and such files left by dead processes are
// removed by the next save to the same target. After the rename the directory is synced.
// An existing non-regular target (a device) is written in place. Anything not committed
// is removed when the object ends.
class AtomicOutputFile {
 public:
  AtomicOutputFile() = default;
  ~AtomicOutputFile();
  AtomicOutputFile(const AtomicOutputFile&) = delete;
  AtomicOutputFile& operator=(const AtomicOutputFile&) = delete;

  // Opens the temporary file (or the device); false with a logged message on failure.
  bool open(const std::string& target);
  FILE* file() const { return mFile; }
  // Flushes, syncs, closes and renames; false with a logged message on any failure,
  // in which case the temporary file is removed and the target is untouched.
  bool commit();
  // Closes and removes the temporary file.
  void discard();
  const std::string& temporaryPath() const { return mTempPath; }
  bool isUnnamed() const { return mUnnamed; }

  // The open of the unnamed file: `open(directory, flags, mode)` semantics. Tests put
  // a failing one in place to take the named fallback.
  using UnnamedOpen = int (*)(const char* directory, int flags, unsigned mode);
  static UnnamedOpen unnamedOpen;

 private:
  bool openNamed(const std::string& dir, const std::string& base, unsigned mode);
  // Gives the unnamed file the target's name.
  bool linkUnnamed();

  FILE* mFile = nullptr;
  std::string mTarget;
  std::string mDirectory;  // of the target, with a trailing "/" unless empty
  std::string mTempPath;   // the named temporary file; empty when unnamed or in place
  bool mUnnamed = false;
};

// "Failed to write, path(<path>): <the system's reason>" (no reason for `error` 0).
void logWriteFailure(const std::string& path, int error);

// Takes the image of section binary `index` of bundle `bundleIndex` (`b.size` bytes at
// the loader's offset): kept in the container at `containerPath` (its offset recorded) or
// extracted into `workingDirectory`. The loader ends past the image; false with `error`.
bool takeImage(LoaderV2& in, SectionBinary& b, bool keep, const std::string& containerPath,
               const std::string& workingDirectory, size_t bundleIndex, size_t index, std::vector<uint8_t>& chunk,
               std::string& error);

// The image of a section binary as the writers of formats 1 and 2 store it: the whole
// file at `file_path`, or for an image kept inside a container file its `size` bytes
// at `file_offset`. False when the file cannot be read (`error` empty: the caller
// reports the missing payload in its own words) or holds too few bytes (`error` says so).
bool readImage(const SectionBinary& binary, std::vector<uint8_t>& out, std::string& error);

// Section designations that place a payload at `address` on every real core of the
// chip described by the built-in hardware description.
std::vector<SectionDesignation> makeDefaultDesignations(uint64_t address);

// A payload file extracted into a model's working directory: created private (0600),
// never through a symbolic link.
class ExtractedFile {
 public:
  explicit ExtractedFile(const std::string& path);
  ~ExtractedFile();
  ExtractedFile(const ExtractedFile&) = delete;
  ExtractedFile& operator=(const ExtractedFile&) = delete;

  bool isOpen() const { return mFd >= 0; }
  bool write(const uint8_t* data, size_t n);
  // Closes the file; false when it did not open, a write failed or the close failed.
  bool close();

 private:
  int mFd = -1;
  bool mFailed = false;
};

// Copies `size` bytes from the loader's offset into a new private file at `path`, through
// `chunk` in pieces of at most kChunkSize; the loader ends past the bytes. On failure `error`
// holds the reason.
bool extractToFile(LoaderV2& in, const std::string& path, uint64_t size, std::vector<uint8_t>& chunk,
                   std::string& error);

}  // namespace norvalis::kvf
