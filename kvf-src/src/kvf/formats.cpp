#include "kvf/formats.h"

#include <iterator>

#include "kvf/kvf_v1.h"
#include "kvf/kvf_v2.h"
#include "kvf/kvf_v3.h"
#include "kvf/kvf_v4.h"
#include "kvf/kvf_v5.h"
#include "kvf/kvf_v6.h"

namespace norvalis::kvf {

namespace {

// One row per format; a version word outside every row has no reader or writer.
const FormatEntry kFormats[] = {
    {0x00060000, 0x00060000, &kvf_v6::load, &kvf_v6::save},
    {0x00050000, 0x00050000, &kvf_v5::load, &kvf_v5::save},
    {0x00040000, 0x00040000, &kvf_v4::load, &kvf_v4::save},
    {0x00030000, 0x00030000, &kvf_v3::load, &kvf_v3::save},
    {0x00020000, 0x00020002, &kvf_v2::load, &kvf_v2::save},
    // Format 1 always extracts its images.
    {0x00010000, 0x00010002, [](const std::string& path, Model& model, bool) { return kvf_v1::load(path, model); },
     &kvf_v1::save},
};

}  // namespace

const FormatEntry* findFormat(uint32_t formatVersion) {
  for (const auto& e : kFormats) {
    if (formatVersion >= e.first && formatVersion <= e.last) return &e;
  }
  return nullptr;
}

}  // namespace norvalis::kvf
