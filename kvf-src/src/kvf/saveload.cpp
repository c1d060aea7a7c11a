/*
 * Reads and writes KVF container files. ChecksumWriter streams records to a caller's stdio file
 * and keeps a byte sum per section and in total, so the total can be patched back at a marked
 * position. LoaderV2 reads through a tracked offset with a 64 KiB buffer and pread, and never
 * reads past the size taken at open. AtomicOutputFile prepares the file a writer saves into; only
 * commit() gives it the target's name. The payload helpers either record an image's place inside
 * the container or copy it into a private file.
 */
#include "kvf/saveload.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

#include "basekit/filesystem.h"
#include "basekit/fs_utils.h"
#include "basekit/log.h"
#include "kvf/checksum.h"

namespace norvalis::kvf {

// ---------------------------------------------------------------------------------
// ChecksumWriter

bool ChecksumWriter::write(const void* data, size_t len) {
  // A zero-length write succeeds even without a file and adds nothing to either sum.
  if (len == 0) return true;
  if (mFile == nullptr || std::fwrite(data, len, 1, mFile) != 1) {
    // One line per save: after the first failure nothing more reaches the file.
    if (!mFailed) logWriteFailure(mPath, mFile == nullptr ? 0 : errno);
    mFailed = true;
    return false;
  }
  // Only bytes that reached the file are summed, into the open section's sum or straight into the
  // total.
  const uint32_t sum = byteSum(static_cast<const uint8_t*>(data), len);
  if (mSectionOpen) {
    mSectionSum += sum;
  } else {
    mTotalSum += sum;
  }
  return true;
}

bool ChecksumWriter::writeString(const std::string& s) {
  // The length prefix is a u32, so a longer string cannot be stored and marks the save failed.
  if (s.size() > UINT32_MAX) {
    SPDLOG_ERROR("String of {} bytes does not fit a KVF record", s.size());
    mFailed = true;
    return false;
  }
  // Both writes run before their results are combined.
  const bool a = writeU32(static_cast<uint32_t>(s.size()));
  const bool b = write(s.data(), s.size());
  return a && b;
}

// Each section sum starts from zero; bytes written while the section is open reach the total only
// through endSection().
void ChecksumWriter::beginSection() {
  mSectionOpen = true;
  mSectionSum = 0;
}

uint32_t ChecksumWriter::endSection() {
  // Folding the section sum into the total here keeps every byte counted exactly once.
  mTotalSum += mSectionSum;
  mSectionOpen = false;
  return mSectionSum;
}

void ChecksumWriter::markChecksum() {
  // The position is where the total will later be written; -1 (no file) makes patchChecksum()
  // fail.
  mChecksumPosition = mFile ? static_cast<int64_t>(std::ftell(mFile)) : -1;
}

bool ChecksumWriter::patchChecksum() {
  // The total is written in host byte order at the mark, and the file position is then left just
  // past it. The patched bytes are not added to any sum.
  if (mFile == nullptr || mChecksumPosition < 0 ||
      std::fseek(mFile, static_cast<long>(mChecksumPosition), SEEK_SET) != 0 ||
      std::fwrite(&mTotalSum, sizeof(mTotalSum), 1, mFile) != 1) {
    if (!mFailed) logWriteFailure(mPath, mFile == nullptr ? 0 : errno);
    mFailed = true;
    return false;
  }
  return true;
}

// A zero length writes nothing; otherwise the written bytes' sum is added to the caller's running
// `sum`.
void writeWithSum(std::ostream& out, uint32_t& sum, const void* data, size_t len) {
  if (len == 0) return;
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(len));
  sum += byteSum(static_cast<const uint8_t*>(data), len);
}

// ---------------------------------------------------------------------------------
// LoaderV2

namespace {
constexpr size_t kReadBufferSize = 64 * 1024;
}

LoaderV2::LoaderV2(const std::string& path) : mPath(path) {
  std::string reason;
  // When the open or the fstat fails, mFd stays negative and mSize stays 0, so every later read
  // returns nothing.
  mFd = basekit::openRegularFile(path, reason);
  struct stat st {};
  if (mFd >= 0 && ::fstat(mFd, &st) != 0) close();
  if (mFd < 0) {
    SPDLOG_INFO("open failed");
    return;
  }
  mSize = st.st_size;
  mOffset = 0;
}

LoaderV2::~LoaderV2() { close(); }

void LoaderV2::close() {
  if (mFd >= 0) ::close(mFd);
  mFd = -1;
}

// Dividing avoids the overflow that count * unitSize could hit; a zero unit size always fits.
bool LoaderV2::fits(uint64_t count, uint64_t unitSize) const {
  if (unitSize == 0) return true;
  return count <= remaining() / unitSize;
}

size_t LoaderV2::readAt(int64_t offset, void* out, size_t n) {
  // The count is clamped to the file size, e.g. with mSize 100, offset 90 and n 64 only 10 bytes
  // are asked for. The loop retries on EINTR and stops at end of file or on an error, returning
  // what it got.
  if (mFd < 0 || offset < 0 || offset >= mSize) return 0;
  n = static_cast<size_t>(std::min<uint64_t>(n, static_cast<uint64_t>(mSize - offset)));
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(mFd, static_cast<uint8_t*>(out) + done, n - done,
                              static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

bool LoaderV2::fill(int64_t offset) {
  // The buffer is allocated on first use and then reused; fill() discards whatever it held before.
  if (mBuffer.size() != kReadBufferSize) mBuffer.resize(kReadBufferSize);
  mBufferStart = offset;
  mBufferLength = readAt(offset, mBuffer.data(), mBuffer.size());
  return mBufferLength > 0;
}

void LoaderV2::read(void* out, size_t n) {
  const size_t got = readBytes(out, n);
  // The offset moves by n even on a short read and saturates at INT64_MAX rather than wrapping.
  mOffset = mOffset > INT64_MAX - static_cast<int64_t>(n) ? INT64_MAX : mOffset + static_cast<int64_t>(n);
  if (got != n) {
    // A short read yields zeros, so a typed read() returns 0, and the failure stays recorded in
    // hadShortRead().
    std::memset(out, 0, n);
    mShortRead = true;
    SPDLOG_ERROR("Failed to read kvf, {} != {}", 0, 1);
  }
}

size_t LoaderV2::readBytes(void* buffer, size_t n) {
  // Unlike read(), this never moves mOffset; callers advance it with skip().
  if (n == 0 || mOffset >= mSize) return 0;
  auto* dst = static_cast<uint8_t*>(buffer);
  const auto inBuffer = [&](int64_t off) {
    return mBufferLength > 0 && off >= mBufferStart && off < mBufferStart + static_cast<int64_t>(mBufferLength);
  };
  // Reads of at least the buffer size copy what the buffer already holds at mOffset, then pread
  // the rest straight into the caller's memory without refilling the buffer.
  if (n >= kReadBufferSize) {
    // Large payloads go straight to the caller; first whatever the buffer holds.
    size_t done = 0;
    if (inBuffer(mOffset)) {
      const size_t avail = static_cast<size_t>(mBufferStart + static_cast<int64_t>(mBufferLength) - mOffset);
      done = std::min(avail, n);
      std::memcpy(dst, mBuffer.data() + (mOffset - mBufferStart), done);
    }
    return done + readAt(mOffset + static_cast<int64_t>(done), dst + done, n - done);
  }
  size_t done = 0;
  // Small reads refill the buffer at the first byte it lacks. Example: with the buffer at [0,
  // 65536), mOffset 65530 and n 16, 6 bytes come from the buffer, then fill(65536) supplies the
  // other 10.
  while (done < n) {
    const int64_t off = mOffset + static_cast<int64_t>(done);
    if (!inBuffer(off) && !fill(off)) break;
    const size_t avail = static_cast<size_t>(mBufferStart + static_cast<int64_t>(mBufferLength) - off);
    const size_t take = std::min(avail, n - done);
    std::memcpy(dst + done, mBuffer.data() + (off - mBufferStart), take);
    done += take;
  }
  return done;
}

void LoaderV2::skip(uint64_t n) {
  // Skipping saturates at INT64_MAX, past any file size, so later reads return nothing.
  if (n > static_cast<uint64_t>(INT64_MAX - mOffset)) {
    mOffset = INT64_MAX;
  } else {
    mOffset += static_cast<int64_t>(n);
  }
}

uint32_t LoaderV2::getChecksumVerified(uint32_t stored) {
  // The sum covers the whole file from byte 0, whatever mOffset is. It reads through pread and
  // leaves both the tracked offset and the read buffer alone.
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min<int64_t>(mSize, static_cast<int64_t>(kChecksumChunkSize))), 0);
#ifdef POSIX_FADV_SEQUENTIAL
  if (mFd >= 0) ::posix_fadvise(mFd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  uint32_t sum = 0;
  int64_t done = 0;
  while (done < mSize) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(mSize - done, static_cast<int64_t>(kChecksumChunkSize)));
    const size_t got = readAt(done, chunk.data(), want);
    if (got != want) {
      SPDLOG_ERROR("Failed to read kvf for checksum");
      return 0;
    }
    sum += byteSum(chunk.data(), got);
    done += static_cast<int64_t>(got);
  }
  // The four bytes of the stored checksum are in the file, so their values are taken back out of
  // the sum. Example: stored 0x01020304 subtracts 4+3+2+1 = 10.
  for (int i = 0; i < 4; ++i) sum -= (stored >> (8 * i)) & 0xffu;
  return sum;
}

// ---------------------------------------------------------------------------------
// AtomicOutputFile

namespace {

std::string randomSuffix() {
  // Each call mixes the process-wide random seed with a fresh counter value. Eight base-36 digits
  // are then taken from the low end of the mixed value.
  static std::atomic<uint64_t> counter{0};
  static const uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  uint64_t x = seed + 0x9e3779b97f4a7c15ULL * (++counter);
  x ^= x >> 31;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 29;
  static const char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s(8, '0');
  for (auto& c : s) {
    c = kAlphabet[x % 36];
    x /= 36;
  }
  return s;
}

// The prefix of the named temporary files of `base`.
std::string temporaryPrefix(const std::string& base) { return "." + base + ".tmp"; }

// Removes the named temporary files of `base` in `dir` whose process has ended.
void removeStaleTemporaries(const std::string& dir, const std::string& base) {
  const std::string prefix = temporaryPrefix(base);
  const std::string where = dir.empty() ? "." : dir;
  for (const std::string& path : filesystem::directory_iterator(where)) {
    const std::string name = filesystem::filename(path);
    // Names look like ".<base>.tmp<pid>-<suffix>". The pid part must be 1 to 9 digits so std::stol
    // and pid_t can hold it.
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const size_t dash = name.find('-', prefix.size());
    if (dash == std::string::npos || dash == prefix.size()) continue;
    const std::string digits = name.substr(prefix.size(), dash - prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    // A file is removed only when kill() reports ESRCH (no such process). A living process, this
    // process, or any other error such as EPERM keeps the file.
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    // lstat and S_ISREG limit removal to regular files, so a symbolic link with a matching name is
    // left alone.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  }
}

// The default hook that unnamedOpen points at.
int openUnnamedFile(const char* directory, int flags, unsigned mode) {
  return ::open(directory, flags, static_cast<mode_t>(mode));
}

// Syncs the directory `dir` ("" for the current one) so that a rename in it is durable.
void syncDirectory(const std::string& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // EINVAL and EROFS from a directory fsync are not logged.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    SPDLOG_WARN("Failed to sync the directory {}: {}", dir.empty() ? "." : dir, std::strerror(errno));
  }
  ::close(fd);
}

}  // namespace

void logWriteFailure(const std::string& path, int error) {
  if (error == 0) {
    SPDLOG_ERROR("Failed to write, path({})", path);
  } else {
    SPDLOG_ERROR("Failed to write, path({}): {}", path, std::strerror(error));
  }
}

AtomicOutputFile::UnnamedOpen AtomicOutputFile::unnamedOpen = &openUnnamedFile;

AtomicOutputFile::~AtomicOutputFile() { discard(); }

bool AtomicOutputFile::open(const std::string& target) {
  // Any earlier uncommitted file is dropped first, so one object can be reopened.
  discard();
  mTarget = target;
  if (target.empty()) {
    SPDLOG_ERROR("Cannot save to an empty path");
    return false;
  }
  // Replace what a symbolic link points at, not the link.
  if (char* resolved = ::realpath(target.c_str(), nullptr)) {
    mTarget = resolved;
    std::free(resolved);
  }
  struct stat st {};
  const bool exists = ::stat(mTarget.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    SPDLOG_ERROR("Cannot save; Is a directory: '{}'", target);
    return false;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or pipe cannot be replaced by a rename: write it in place.
    mFile = std::fopen(mTarget.c_str(), "wb");
    if (mFile == nullptr) {
      SPDLOG_ERROR("Failed to open file \"{}\": {}", target, std::strerror(errno));
      return false;
    }
    return true;
  }
  const size_t slash = mTarget.rfind('/');
  mDirectory = slash == std::string::npos ? "" : mTarget.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? mTarget : mTarget.substr(slash + 1);
  // The permission bits of an existing target are kept, e.g. st_mode 0100644 gives 0644; a new
  // target asks for 0666 and the umask applies.
  const unsigned mode = exists ? (st.st_mode & 07777) : 0666;
  removeStaleTemporaries(mDirectory, base);

  const int fd = unnamedOpen(mDirectory.empty() ? "." : mDirectory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  // Any failure of the unnamed open falls back to a named temporary file in the same directory.
  if (fd < 0) return openNamed(mDirectory, base, mode);
  // An unnamed file takes the umask; an existing target's mode is kept.
  if (exists) (void)::fchmod(fd, static_cast<mode_t>(mode));
  mFile = ::fdopen(fd, "wb");
  if (mFile == nullptr) {
    const int error = errno;
    ::close(fd);
    SPDLOG_ERROR("Failed to open file \"{}\": {}", target, std::strerror(error));
    return false;
  }
  mUnnamed = true;
  return true;
}

bool AtomicOutputFile::openNamed(const std::string& dir, const std::string& base, unsigned mode) {
  int fd = -1;
  int err = 0;
  const std::string prefix = dir + temporaryPrefix(base) + std::to_string(::getpid()) + "-";
  // O_EXCL with O_NOFOLLOW creates a file of its own at a new path. Only a name clash (EEXIST)
  // leads to another suffix, for at most 100 attempts.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    mTempPath = prefix + randomSuffix();
    fd = ::open(mTempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    err = errno;
    if (fd < 0 && err != EEXIST) break;
  }
  if (fd < 0) {
    SPDLOG_ERROR("Failed to open file \"{}\": {}", mTempPath, std::strerror(err));
    mTempPath.clear();
    return false;
  }
  // The file was created with 0666 under the umask, so fchmod is needed only for a kept mode.
  if (mode != 0666) (void)::fchmod(fd, static_cast<mode_t>(mode));
  mFile = ::fdopen(fd, "wb");
  if (mFile == nullptr) {
    err = errno;
    ::close(fd);
    ::unlink(mTempPath.c_str());
    SPDLOG_ERROR("Failed to open file \"{}\": {}", mTempPath, std::strerror(err));
    mTempPath.clear();
    return false;
  }
  return true;
}

bool AtomicOutputFile::linkUnnamed() {
  // Linking the /proc/self/fd entry with AT_SYMLINK_FOLLOW gives a name to the open file itself.
  // This must happen before the stream is closed.
  const std::string self = "/proc/self/fd/" + std::to_string(::fileno(mFile));
  // A new target gets its name directly; an existing one is replaced by a rename.
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, mTarget.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno != EEXIST) {
    SPDLOG_ERROR("Failed to replace {}: {}", mTarget, std::strerror(errno));
    return false;
  }
  const size_t slash = mTarget.rfind('/');
  const std::string base = slash == std::string::npos ? mTarget : mTarget.substr(slash + 1);
  const std::string prefix = mDirectory + temporaryPrefix(base) + std::to_string(::getpid()) + "-";
  int err = EEXIST;
  // The file is given a named temporary link instead, and mTempPath being set makes commit()
  // rename it over the target.
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    mTempPath = prefix + randomSuffix();
    err = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, mTempPath.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  }
  if (err != 0) {
    mTempPath.clear();
    SPDLOG_ERROR("Failed to replace {}: {}", mTarget, std::strerror(err));
    return false;
  }
  return true;  // commit() renames the named link over the target
}

bool AtomicOutputFile::commit() {
  if (mFile == nullptr) return false;
  // An in-place device write is not atomic: it gets no fsync and no directory sync.
  const bool atomic = mUnnamed || !mTempPath.empty();
  int err = 0;
  if (std::fflush(mFile) != 0 || std::ferror(mFile)) {
    // EIO stands in when errno gives no reason.
    err = errno != 0 ? errno : EIO;
  } else if (atomic && ::fsync(::fileno(mFile)) != 0) {
    err = errno;
  }
  bool ok = err == 0;
  // Linking comes after the fsync, so the target's name is given only to data already on disk.
  if (ok && mUnnamed) ok = linkUnnamed();
  if (std::fclose(mFile) != 0 && ok) {
    err = errno;
    ok = false;
  }
  mFile = nullptr;
  if (!ok) {
    if (err != 0) logWriteFailure(mTarget, err);
    discard();
    return false;
  }
  if (!mTempPath.empty()) {
    // rename() replaces the target in one step; until then the target is unchanged.
    if (::rename(mTempPath.c_str(), mTarget.c_str()) != 0) {
      SPDLOG_ERROR("Failed to replace {}: {}", mTarget, std::strerror(errno));
      discard();
      return false;
    }
    mTempPath.clear();
  }
  if (atomic) syncDirectory(mDirectory);
  mUnnamed = false;
  return true;
}

void AtomicOutputFile::discard() {
  // Closing comes before unlinking. An unnamed file that was never linked disappears when it is
  // closed.
  if (mFile != nullptr) {
    std::fclose(mFile);
    mFile = nullptr;
  }
  if (!mTempPath.empty()) {
    ::unlink(mTempPath.c_str());
    mTempPath.clear();
  }
  mUnnamed = false;
}

// ---------------------------------------------------------------------------------
// Payload files

bool takeImage(LoaderV2& in, SectionBinary& b, bool keep, const std::string& containerPath,
               const std::string& workingDirectory, size_t bundleIndex, size_t index, std::vector<uint8_t>& chunk,
               std::string& error) {
  // A kept image is not copied: only its container path and offset are recorded, and the loader
  // skips its bytes.
  if (keep) {
    b.file_path = containerPath;
    b.file_offset = static_cast<uint64_t>(in.offset());
    in.skip(b.size);
    return true;
  }
  // An extracted image goes to a file named from the bundle and binary index, e.g.
  // bundle0_binary2.bin in the working directory.
  b.file_path = filesystem::join(workingDirectory,
                                 "bundle" + std::to_string(bundleIndex) + "_binary" + std::to_string(index) + ".bin");
  return extractToFile(in, b.file_path, b.size, chunk, error);
}

bool readImage(const SectionBinary& binary, std::vector<uint8_t>& out, std::string& error) {
  error.clear();
  // An image outside the container is read whole from its own file, with `error` left empty on
  // failure.
  if (!binary.is_in_kvf_file) return basekit::readBinaryFile(binary.file_path, out);
  LoaderV2 source(binary.file_path);
  if (!source.isOpen()) return false;
  source.skip(binary.file_offset);
  // After skipping to the offset, at least `size` bytes must remain.
  if (!source.fits(binary.size, 1)) {
    error = fmt::format("Binary payload holds {} bytes, fewer than its size {} : {}", source.remaining(), binary.size,
                        binary.file_path);
    return false;
  }
  out.resize(static_cast<size_t>(binary.size));
  if (source.readBytes(out.data(), out.size()) != out.size()) {
    error = fmt::format("Failed to read a section binary, {}", binary.file_path);
    return false;
  }
  return true;
}

// O_TRUNC empties an existing regular file at the path; O_NOFOLLOW refuses one that is a symbolic
// link.
ExtractedFile::ExtractedFile(const std::string& path)
    : mFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)) {}

ExtractedFile::~ExtractedFile() { close(); }

bool ExtractedFile::write(const uint8_t* data, size_t n) {
  // After one failed write, every later write fails, and close() reports it.
  if (mFd < 0 || mFailed) return false;
  for (size_t done = 0; done < n;) {
    const ssize_t r = ::write(mFd, data + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      mFailed = true;
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

bool ExtractedFile::close() {
  // A file that never opened makes close() return false.
  if (mFd < 0) return false;
  const bool closed = ::close(mFd) == 0;
  mFd = -1;
  return closed && !mFailed;
}

bool extractToFile(LoaderV2& in, const std::string& path, uint64_t size, std::vector<uint8_t>& chunk,
                   std::string& error) {
  ExtractedFile file(path);
  if (!file.isOpen()) {
    error = fmt::format("Could not find {}, Abort.", path);
    return false;
  }
  // The scratch buffer grows only when it is smaller than the biggest piece needed, so it is
  // reused across calls. Example: a 5 MiB image is copied as 2, 2 and 1 MiB pieces.
  const size_t need = static_cast<size_t>(std::min<uint64_t>(size, kChunkSize));
  if (chunk.size() < need) chunk.assign(need, 0);
  for (uint64_t left = size; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kChunkSize));
    const size_t got = in.readBytes(chunk.data(), n);
    // On a short read the loader is left at the start of the unread piece, and the destructor
    // closes the partial file.
    if (got != n) {
      error = fmt::format("Failed to read section binary ({} vs {})", got, n);
      return false;
    }
    // A write failure ends the loop; close() then returns false because of the recorded failure.
    if (!file.write(chunk.data(), n)) break;
    // readBytes does not move the offset, so each piece is skipped after it is copied.
    in.skip(n);
    left -= n;
  }
  if (!file.close()) {
    error = fmt::format("Failed to write a section binary file, {}", path);
    return false;
  }
  return true;
}

}  // namespace norvalis::kvf
