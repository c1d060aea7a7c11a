/*
 * Whole-file reads and writes, file sizing and private temporary directories over POSIX and stdio
 * calls. Reads go through openRegularFile and openMeasured, so only regular files are read, and
 * their size is known before the caller's ResizeFn sizes the buffer. Writes open with fopen and
 * check both the byte count and the close. Each failure logs one line to spdlog's default logger
 * and returns false, -1 or "".
 */
#include "basekit/fs_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "basekit/filesystem.h"
#include "basekit/log.h"

namespace norvalis::basekit {

namespace {

void logOpenFailure(const std::string& path, const char* reason) {
  SPDLOG_ERROR("Failed to open file \"{}\": {}", path, reason);
}

// Opens `path` for reading and measures it. Logs and returns null on failure.
FILE* openMeasured(const std::string& path, const char* mode, long& size) {
  std::string reason;
  const int fd = openRegularFile(path, reason);
  if (fd < 0) {
    logOpenFailure(path, reason.c_str());
    return nullptr;
  }
  FILE* file = ::fdopen(fd, mode);
  if (file == nullptr) {
    // errno is saved before close, which may overwrite it.
    const int error = errno;
    ::close(fd);
    logOpenFailure(path, std::strerror(error));
    return nullptr;
  }
  long end = -1;
  // The size comes from seeking to the end, and the stream is put back at the start before it is
  // returned; any step's errno is captured before fclose can change it.
  if (std::fseek(file, 0, SEEK_END) != 0 || (end = std::ftell(file)) < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
    const int error = errno;
    std::fclose(file);
    logOpenFailure(path, std::strerror(error));
    return nullptr;
  }
  size = end;
  return file;
}

}  // namespace

int openRegularFile(const std::string& path, std::string& reason) {
  // O_NONBLOCK keeps open from waiting on a FIFO with no writer; O_CLOEXEC keeps the descriptor
  // out of executed programs.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    reason = std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    reason = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    // Directories report the system's EISDIR text, other non-regular types a fixed one.
    reason = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "Not a regular file";
    ::close(fd);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // Blocking mode is restored so that reads wait for data as usual; a failing fcntl leaves the
  // descriptor non-blocking without any report.
  if (flags != -1) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

namespace detail {

bool readWholeFile(const std::string& path, const char* mode, const char* kind, void* target, ResizeFn resize) {
  long size = 0;
  FILE* file = openMeasured(path, mode, size);
  if (file == nullptr) return false;
  const size_t expected = static_cast<size_t>(size);
  void* data = nullptr;
  try {
    // resize may throw, for instance when the file is larger than memory allows; the stream is
    // closed first so nothing leaks, and the failure is reported as 0 bytes read.
    data = resize(target, expected);
  } catch (...) {  // no memory for the file
    std::fclose(file);
    SPDLOG_ERROR("Failed to read {} fully, {} != {}", kind, 0, expected);
    return false;
  }
  // A zero-length file skips fread, since data may then be null.
  const size_t got = expected > 0 ? std::fread(data, 1, expected, file) : 0;
  std::fclose(file);
  // A file that shrank after it was measured gives a short count; out still has the measured size.
  if (got != expected) {
    SPDLOG_ERROR("Failed to read {} fully, {} != {}", kind, got, expected);
    return false;
  }
  return true;
}

bool writeWholeFile(const std::string& path, const char* mode, const char* kind, const void* data, size_t size) {
  // A null pointer is accepted only with size 0, which creates or truncates the file to empty.
  if (data == nullptr && size > 0) {
    logOpenFailure(path, std::strerror(EINVAL));
    return false;
  }
  FILE* file = std::fopen(path.c_str(), mode);
  if (file == nullptr) {
    logOpenFailure(path, std::strerror(errno));
    return false;
  }
  // Unbuffered, so that the count reports what reached the file.
  std::setvbuf(file, nullptr, _IONBF, 0);
  const size_t written = size > 0 ? std::fwrite(data, 1, size, file) : 0;
  // The close result is taken even after a short write, so the stream is closed on every path; the
  // write error is reported first.
  const int closed = std::fclose(file);
  if (written != size) {
    SPDLOG_ERROR("Failed to write {} fully, {} != {}", kind, written, size);
    return false;
  }
  if (closed != 0) {
    SPDLOG_ERROR("Failed to close file \"{}\": {}", path, std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace detail

bool readTextFile(const std::string& path, std::string& out) {
  return detail::readWholeFile(path, "r", "text", &out, [](void* target, size_t size) -> void* {
    auto& s = *static_cast<std::string*>(target);
    s.resize(size);
    return s.data();
  });
}

bool writeTextFile(const std::string& path, const char* text) {
  if (text == nullptr) {
    logOpenFailure(path, std::strerror(EINVAL));
    return false;
  }
  // strlen excludes the terminator, so no zero byte is written.
  return detail::writeWholeFile(path, "w", "text", text, std::strlen(text));
}

long getFileSize(const std::string& path) {
  long size = -1;
  FILE* file = openMeasured(path, "rb", size);
  if (file == nullptr) return -1;
  std::fclose(file);
  return size;
}

long fileSizeOfStream(FILE* file) {
  if (file == nullptr) return -1;
  // rewind resets the position on every path and clears the stream's error indicator; a stream
  // that cannot seek gives ftell's -1.
  std::fseek(file, 0, SEEK_END);
  const long size = std::ftell(file);
  std::rewind(file);
  return size;
}

std::string generateRandomString(size_t n) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::random_device device;
  std::mt19937 engine(device());
  // 0..61 indexes the 62 characters of kAlphabet without its terminating zero.
  std::uniform_int_distribution<int> pick(0, 61);
  std::string out(n, '0');
  for (char& c : out) c = kAlphabet[pick(engine)];
  return out;
}

std::string createTempDirectory(const std::string& prefix, size_t n) {
  // mkdir itself is the existence test, so no other process can slip in between;
  // 0700 keeps the extracted programs and data private.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Not const: once the directory exists, the path is moved out, which allocates nothing.
    std::string path = filesystem::join(filesystem::temp_directory_path(), prefix + generateRandomString(n));
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    // Any error other than EEXIST, such as missing permission, stops retrying at once.
    if (errno != EEXIST) break;
  }
  SPDLOG_ERROR("Failed to create a temp directory.");
  return "";
}

}  // namespace norvalis::basekit
