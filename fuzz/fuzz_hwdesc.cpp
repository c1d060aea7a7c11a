// Hardware-description readers on arbitrary bytes: the reader chosen by the first word
// (formats 1 to 4), directly and through Platform construction.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "basekit/log.h"
#include "chipdb/chip_db.h"
#include "chipdb/description_source.h"
#include "chipdb/parser_v1.h"
#include "chipdb/parser_v2.h"
#include "chipdb/parser_v3.h"
#include "chipdb/parser_v4.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);  // bad input logs on every run
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvalis;
  if (size > 1 << 20) return 0;
  uint32_t version = 0;
  if (size >= 4) std::memcpy(&version, data, 4);
  std::unique_ptr<chipdb::Parser> parser;
  switch (version % 4) {  // every input reaches some reader
    case 1: parser = std::make_unique<chipdb::ParserV1>(); break;
    case 2: parser = std::make_unique<chipdb::ParserV2>(); break;
    case 3: parser = std::make_unique<chipdb::ParserV3>(); break;
    default: parser = std::make_unique<chipdb::ParserV4>(); break;
  }
  // An exact-size copy, so that a read past the end is caught.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(bytes.get(), data, size);
  {
    Platform platform;
    parser->populate(platform, bytes.get(), static_cast<unsigned>(size));
  }
  // The same bytes through the loader: version dispatch and the version-1 record index.
  chipdb::ScopedDescriptionOverride source(std::vector<uint8_t>(data, data + size));
  Platform platform;
  platform.getClusters();
  try {
    platform.print();
  } catch (const std::out_of_range&) {
    // a core without one of the printed addresses
  }
  return 0;
}
