// libFuzzer target: kvf::Model::load on arbitrary bytes. A container that loads is
// listed, saved (as format 6, and in its own format when that is 5, 4 or 3) and loaded
// again; what the writer wrote must read back to the same bytes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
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

struct Workspace {
  NullBuffer quiet;
  std::string dir;
  std::string input;
  std::string saved;
  std::string resaved;
  Workspace() {
    spdlog::set_level(spdlog::level::off);
    std::cerr.rdbuf(&quiet);
    dir = norvalis::basekit::createTempDirectory("kvffuzz_", 8);
    if (dir.empty()) std::abort();
    input = dir + "/input.kvf";
    saved = dir + "/saved.kvf";
    resaved = dir + "/resaved.kvf";
  }
  ~Workspace() { norvalis::filesystem::remove_all(dir); }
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

std::vector<char> slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Workspace ws;
  // The last byte picks extraction or keeping the images in the file (bit 0), and
  // whether the total checksum is made right so that mutations reach the body (bit 1).
  const uint8_t control = size > 0 ? data[size - 1] : 0;
  const bool keep = (control & 1) != 0;
  std::vector<uint8_t> bytes(data, data + size);
  const size_t at = checksumOffset(bytes);
  if ((control & 2) == 0 && at != SIZE_MAX && bytes.size() >= at + 4) {
    uint32_t sum = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i < at || i >= at + 4) sum += bytes[i];
    }
    std::memcpy(bytes.data() + at, &sum, 4);
  }
  FILE* f = std::fopen(ws.input.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), bytes.size(), 1, f) != 1) std::abort();
  std::fclose(f);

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
    if (slurp(ws.saved) != slurp(ws.resaved)) __builtin_trap();
  }
  return 0;
}
