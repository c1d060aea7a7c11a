#pragma once

// Text listing of a container: rows of key and value at a nesting level, printed with
// every value in one column.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "kvf/kvf.h"

namespace norvalis::kvf {

class TextTable {
 public:
  struct Row {
    int32_t indent;
    std::string key;
    std::string value;  // empty for a heading
  };

  void indent() { ++mIndent; }
  void dedent() { --mIndent; }

  void addHeading(const std::string& key) { add(key, ""); }
  void add(const std::string& key, const std::string& value);
  void addU32(const std::string& key, uint32_t v);
  void addU64(const std::string& key, uint64_t v);
  void addTriple(const std::string& key, uint32_t a, uint32_t b, uint32_t c);
  void addTriple(const std::string& key, int32_t a, int32_t b, int32_t c);
  // "0x<hex> (<decimal>)".
  void addHexDec(const std::string& key, int32_t v);
  void addHexDec(const std::string& key, uint64_t v);
  void addList(const std::string& key, const std::vector<float>& v);
  void addList(const std::string& key, const std::vector<int8_t>& v);
  void addList(const std::string& key, const std::vector<int32_t>& v);
  void addDesignation(const SectionDesignation& d);
  void addIoList(const std::string& section, const std::vector<Input>& list);
  void addIoList(const std::string& section, const std::vector<Output>& list);
  void addSequenceLengths(const std::vector<SequenceLength>& list);

  const std::vector<Row>& rows() const { return mRows; }
  void print(std::ostream& os) const;

 private:
  template <typename Rec>
  void addIoRecords(const std::string& section, const std::vector<Rec>& list);

  std::vector<Row> mRows;
  int32_t mIndent = 0;
};

// Value formats of the listing.
std::string hexText(uint64_t v);                // 0x1000
std::string hexDecText(uint64_t v);             // 0x1000 (4096)
std::string compilerVersionText(uint32_t v);    // 0.8.4.1
// Bytes that would disturb a terminal (control characters) as \xHH.
std::string printableText(const std::string& s);

}  // namespace norvalis::kvf
