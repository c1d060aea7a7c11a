// libFuzzer target: kvf::Model::load on arbitrary bytes. A container that loads is
// listed, saved (as format 6, and in its own format when that is 5, 4 or 3) and loaded
// again; what the writer wrote must read back to the same bytes.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "basekit/filesystem.h"
#include "basekit/fs_utils.h"
#include "kvf/kvf.h"
#include "spdlog/spdlog.h"

namespace {

// Swallows the version-dispatch lines of std::cerr; sanitizer reports use the raw
// descriptor and still appear.
struct NullBuffer : std::streambuf {
  int overflow(int c) override { return c; }
};

// Everything an input needs that can be made once: the input lives in a memory file
// (no disk round trip), and the working directory with the saved files is on a memory
// file system where there is one, so that the saves' syncs cost nothing.
struct Workspace {
  NullBuffer quiet;
  std::string dir;
  std::string input;
  std::string saved;
  std::string resaved;
  int inputFd = -1;
  std::vector<uint8_t> bytes;
  std::vector<char> first;
  std::vector<char> second;
  Workspace() {
    spdlog::set_level(spdlog::level::off);
    std::cerr.rdbuf(&quiet);
    char shm[] = "/dev/shm/kvffuzz_XXXXXX";
    if (::mkdtemp(shm) != nullptr) {
      dir = shm;
    } else {
      dir = norvalis::basekit::createTempDirectory("kvffuzz_", 8);
    }
    if (dir.empty()) std::abort();
    inputFd = ::memfd_create("kvf-input", MFD_CLOEXEC);
    if (inputFd >= 0) {
      input = "/proc/self/fd/" + std::to_string(inputFd);
    } else {
      input = dir + "/input.kvf";
      inputFd = ::open(input.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (inputFd < 0) std::abort();
    }
    saved = dir + "/saved.kvf";
    resaved = dir + "/resaved.kvf";
  }
  ~Workspace() {
    ::close(inputFd);
    norvalis::filesystem::remove_all(dir);
  }

  void setInput(const std::vector<uint8_t>& data) const {
    if (::ftruncate(inputFd, 0) != 0) std::abort();
    if (!data.empty() && ::pwrite(inputFd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) {
      std::abort();
    }
  }
};

// Offset of the total checksum for the version word at offset 4: 16 in formats 5 to 3,
// 20 otherwise.
size_t checksumOffset(const std::vector<uint8_t>& bytes) {
  uint32_t version = 0;
  if (bytes.size() >= 8) std::memcpy(&version, bytes.data() + 4, 4);
  if (version >= 0x10000 && version <= 0x10002) return bytes.size() >= 4 ? bytes.size() - 4 : SIZE_MAX;
  return version == 0x50000 || version == 0x40000 || version == 0x30000 || (version >= 0x20000 && version <= 0x20002) ? 16 : 20;
}

// Formats whose writer is checked on every container that loads, besides format 6.
bool resavedInOwnFormat(uint32_t version) {
  return (version >= 0x30000 && version <= 0x50000) || (version >= 0x20000 && version <= 0x20002) ||
         version == 0x10000 || version == 0x10001;
}

void slurp(const std::string& path, std::vector<char>& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char chunk[65536];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof(chunk))) > 0;) out.insert(out.end(), chunk, chunk + n);
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Workspace ws;
  // The last byte picks extraction or keeping the images in the file (bit 0), and
  // whether the total checksum is made right so that mutations reach the body (bit 1).
  const uint8_t control = size > 0 ? data[size - 1] : 0;
  const bool keep = (control & 1) != 0;
  std::vector<uint8_t>& bytes = ws.bytes;
  bytes.assign(data, data + size);
  const size_t at = checksumOffset(bytes);
  if ((control & 2) == 0 && at != SIZE_MAX && bytes.size() >= at + 4) {
    uint32_t sum = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i < at || i >= at + 4) sum += bytes[i];
    }
    std::memcpy(bytes.data() + at, &sum, 4);
  }
  ws.setInput(bytes);

  norvalis::kvf::Model model(ws.dir + "/");
  if (!model.load(ws.input, keep)) return 0;

  std::ostringstream listing;
  listing << model;

  const uint32_t own = model.getFormatVersion();
  for (uint32_t version : {0x60000u, own}) {
    if (version == own && !resavedInOwnFormat(own)) continue;
    if (!model.save(ws.saved, version)) continue;
    norvalis::kvf::Model again(ws.dir + "/");
    if (!again.load(ws.saved, true)) __builtin_trap();
    if (!again.save(ws.resaved, version)) __builtin_trap();
    slurp(ws.saved, ws.first);
    slurp(ws.resaved, ws.second);
    if (ws.first != ws.second) __builtin_trap();
  }
  return 0;
}
