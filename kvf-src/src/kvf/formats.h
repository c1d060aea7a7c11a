#pragma once

// The version dispatch of Model::load and Model::save: one entry per container format
// version word (or range of revisions) with its reader and writer.

#include <cstdint>
#include <string>

namespace norvalis::kvf {

class Model;

// Reader: path, model, keepBinariesInFile (format 1 ignores the flag).
using FormatLoader = bool (*)(const std::string& path, Model& model, bool keepBinariesInFile);
// Writer: path, model, the format version word to write.
using FormatSaver = bool (*)(const std::string& path, const Model& model, uint32_t formatVersion);

struct FormatEntry {
  uint32_t first;  // lowest version word of the entry
  uint32_t last;   // highest version word (revisions first..last)
  FormatLoader load;
  FormatSaver save;
};

// The entry for a version word, or nullptr for a word no reader or writer handles.
const FormatEntry* findFormat(uint32_t formatVersion);

}  // namespace norvalis::kvf
