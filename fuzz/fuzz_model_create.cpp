// libFuzzer target: Model::create on arbitrary bytes written to a file, under the default
// configuration and a multi-core one. Creation must refuse or accept without crashing,
// and a refusal must return no model.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "basekit/filesystem.h"
#include "basekit/fs_utils.h"
#include "spdlog/spdlog.h"
#include "vekton/model.h"

namespace {

struct NullBuffer : std::streambuf {
  int overflow(int c) override { return c; }
};

struct Workspace {
  NullBuffer quiet;
  std::string dir;
  std::string input;
  Workspace() {
    spdlog::set_level(spdlog::level::off);
    std::cerr.rdbuf(&quiet);
    dir = norvalis::basekit::createTempDirectory("modelfuzz_", 8);
    if (dir.empty()) std::abort();
    input = dir + "/input.kvf";
  }
  ~Workspace() { norvalis::filesystem::remove_all(dir); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Workspace ws;
  // Unless the last byte's bit 0 is set, a format-6 container gets its total checksum
  // (offset 20) made right, so that mutations reach the checks behind the reader.
  std::vector<uint8_t> bytes(data, data + size);
  uint32_t version = 0;
  if (bytes.size() >= 8) std::memcpy(&version, bytes.data() + 4, 4);
  if (version == 0x60000 && bytes.size() >= 24 && (bytes.back() & 1) == 0) {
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

  norvalis::ModelConfig multi;
  multi.setMultiCoreMode({norvalis::Cluster::Cluster0});
  for (const norvalis::ModelConfig& config : {norvalis::ModelConfig(), multi}) {
    norvalis::StatusCode status = norvalis::StatusCode::InternalError;
    auto model = norvalis::Model::create(ws.input, config, status);
    if ((model != nullptr) != (status == norvalis::StatusCode::OK)) __builtin_trap();
  }
  return 0;
}
