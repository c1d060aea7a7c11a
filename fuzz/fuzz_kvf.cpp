// libFuzzer target: kvf::Model::load on arbitrary bytes. A container that loads is
// listed, saved and loaded again; what the writer wrote must read back to the same
// bytes.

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
  if ((control & 2) == 0 && bytes.size() >= 24) {
    uint32_t sum = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i < 20 || i >= 24) sum += bytes[i];
    }
    std::memcpy(bytes.data() + 20, &sum, 4);
  }
  FILE* f = std::fopen(ws.input.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), bytes.size(), 1, f) != 1) std::abort();
  std::fclose(f);

  norvalis::kvf::Model model(ws.dir + "/");
  if (!model.load(ws.input, keep)) return 0;

  std::ostringstream listing;
  listing << model;

  if (!model.save(ws.saved, 0x60000)) return 0;
  norvalis::kvf::Model again(ws.dir + "/");
  if (!again.load(ws.saved, true)) __builtin_trap();
  if (!again.save(ws.resaved, 0x60000)) __builtin_trap();
  if (slurp(ws.saved) != slurp(ws.resaved)) __builtin_trap();
  return 0;
}
