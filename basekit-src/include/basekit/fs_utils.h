#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

// Whole-file helpers and private temporary directories. Every failure is reported by
// the result and one error line in the default log; nothing here throws.
namespace norvalis::basekit {

namespace detail {
// Resizes the output object behind `target` to `size` elements and returns its data.
using ResizeFn = void* (*)(void* target, size_t size);
// Reads the regular file `path` whole (fopen mode `mode`) into the output object;
// `kind` names it in the short-read message ("binary", "text").
bool readWholeFile(const std::string& path, const char* mode, const char* kind, void* target, ResizeFn resize);
// Writes `size` bytes to `path` (created or truncated, fopen mode `mode`).
bool writeWholeFile(const std::string& path, const char* mode, const char* kind, const void* data, size_t size);
}  // namespace detail

// Opens `path` read-only without blocking on it (a FIFO with no writer would stall a
// plain open) and keeps it only when it is a regular file; the descriptor is then in
// blocking mode. Returns the descriptor, or -1 with `reason` naming why (the system's
// reason, or "Not a regular file").
int openRegularFile(const std::string& path, std::string& reason);

// Reads the regular file `path` into `out`, resized to the file size. A path that
// cannot be opened, is not a regular file or has no size leaves `out` untouched.
template <typename T>
bool readBinaryFile(const std::string& path, std::vector<T>& out) {
  static_assert(std::is_same_v<T, int8_t> || std::is_same_v<T, uint8_t>, "readBinaryFile reads bytes");
  return detail::readWholeFile(path, "rb", "binary", &out, [](void* target, size_t size) -> void* {
    auto& v = *static_cast<std::vector<T>*>(target);
    v.resize(size);
    return v.data();
  });
}

// Writes `size` bytes from `data` to `path` (created or truncated).
inline bool writeBinaryFile(const std::string& path, const void* data, size_t size) {
  return detail::writeWholeFile(path, "wb", "binary", data, size);
}

// As readBinaryFile, in text mode, into `out`.
bool readTextFile(const std::string& path, std::string& out);
// Writes the zero-terminated `text` to `path` (created or truncated).
bool writeTextFile(const std::string& path, const char* text);
// Size of the regular file `path`, -1 on failure.
long getFileSize(const std::string& path);
// Size of an open stream, left positioned at its start; -1 for a null stream.
long fileSizeOfStream(FILE* file);
// n characters drawn uniformly from the ten digits and the 52 ASCII letters.
std::string generateRandomString(size_t n);
// Creates "/tmp/" + prefix + n random characters with mode 0700 and returns its path;
// another name is tried when one exists, 100 at most. "" on failure.
std::string createTempDirectory(const std::string& prefix, size_t n);

}  // namespace norvalis::basekit
