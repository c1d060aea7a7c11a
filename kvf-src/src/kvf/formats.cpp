#include "kvf/formats.h"

#include <iterator>

#include "kvf/kvf_v6.h"

namespace norvalis::kvf {

namespace {

// Formats 1 to 5 join this table as their readers and writers land; until then their
// version words are answered like any unknown version.
const FormatEntry kFormats[] = {
    {0x00060000, 0x00060000, &kvf_v6::load, &kvf_v6::save},
};

}  // namespace

const FormatEntry* findFormat(uint32_t formatVersion) {
  for (const auto& e : kFormats) {
    if (formatVersion >= e.first && formatVersion <= e.last) return &e;
  }
  return nullptr;
}

}  // namespace norvalis::kvf
