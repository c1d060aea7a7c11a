/*
 * Renders a loaded Model as an aligned, indented text table for an output stream. operator<< walks
 * the model top down: header fields, metadata, then each bundle's cores, inputs, outputs, sequence
 * lengths, binaries, RMEM ids and caches. It adds one key/value row per field to a TextTable. Each
 * row keeps the indent level in force when it was added, so every indent() must be matched by a
 * dedent() before the next sibling. Nothing is written until print, which needs all rows to
 * compute the key column width.
 */
#include "kvf/printer.h"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>

#include "basekit/fs_utils.h"

namespace norvalis::kvf {

std::string hexText(uint64_t v) { return fmt::format("0x{:x}", v); }

std::string hexDecText(uint64_t v) { return fmt::format("0x{:x} ({})", v, v); }

// Prints the four bytes from high to low, so 0x01020304 becomes 1.2.3.4.
std::string compilerVersionText(uint32_t v) {
  return fmt::format("{}.{}.{}.{}", (v >> 24) & 0xFF, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

// Escapes control bytes below 0x20 and DEL as a backslash, x and two hex digits, so a newline
// prints as \x0a; bytes from 0x80 up pass through unchanged.
std::string printableText(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

// Shows at most the first three elements, adds an ellipsis when there are more, and always appends
// the size: {1, 2, 3, 4} gives "1, 2, 3, ... (size: 4)" and an empty vector gives "- (size: 0)".
template <typename T, typename F>
std::string listText(const std::vector<T>& v, F&& one) {
  std::string s = v.empty() ? "-" : one(v[0]);
  for (size_t i = 1; i < v.size() && i < 3; ++i) s += ", " + one(v[i]);
  if (v.size() > 3) s += ", ...";
  return s + fmt::format(" (size: {})", v.size());
}

// Fixed notation with six decimals, as printf's %f gives, so 0.5f prints as 0.500000.
std::string floatText(float f) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%f", static_cast<double>(f));
  return buf;
}

// An empty name prints as a dash; any other has its control bytes escaped.
std::string nameOrDash(const std::string& s) { return s.empty() ? "-" : printableText(s); }

}  // namespace

// The row stores the indent level current at this call; later indent changes do not move it.
void TextTable::add(const std::string& key, const std::string& value) { mRows.push_back({mIndent, key, value}); }
void TextTable::addU32(const std::string& key, uint32_t v) { add(key, std::to_string(v)); }
void TextTable::addU64(const std::string& key, uint64_t v) { add(key, std::to_string(v)); }

void TextTable::addTriple(const std::string& key, uint32_t a, uint32_t b, uint32_t c) {
  add(key, fmt::format("[{}, {}, {}]", a, b, c));
}

void TextTable::addTriple(const std::string& key, int32_t a, int32_t b, int32_t c) {
  add(key, fmt::format("[{}, {}, {}]", a, b, c));
}

// The hex part shows the 32-bit two's complement pattern, so -1 prints as 0xffffffff (-1).
void TextTable::addHexDec(const std::string& key, int32_t v) {
  add(key, fmt::format("0x{:x} ({})", static_cast<uint32_t>(v), v));
}

void TextTable::addHexDec(const std::string& key, uint64_t v) { add(key, hexDecText(v)); }

void TextTable::addList(const std::string& key, const std::vector<float>& v) { add(key, listText(v, floatText)); }

void TextTable::addList(const std::string& key, const std::vector<int8_t>& v) {
  add(key, listText(v, [](int8_t x) { return std::to_string(x); }));
}

void TextTable::addList(const std::string& key, const std::vector<int32_t>& v) {
  add(key, listText(v, [](int32_t x) { return std::to_string(x); }));
}

// The key is the designated core's cluster and core values joined by bitwise OR, plus the target's
// mode; the value is the address, marked when absolute.
void TextTable::addDesignation(const SectionDesignation& d) {
  const CoreId id = d.designatedCore();
  const uint32_t word = static_cast<uint32_t>(id.cluster) | static_cast<uint32_t>(id.core);
  add(fmt::format("0x{:x} ({})", word, coreModeText(d.target.core_mode)),
      hexDecText(d.address) + (d.is_absolute ? " (absolute)" : ""));
}

// Instantiated here by the two addIoList overloads; records are numbered from 1 and headed by
// their scale kind and symmetry.
template <typename Rec>
void TextTable::addIoRecords(const std::string& section, const std::vector<Rec>& list) {
  size_t i = 0;
  for (const Rec& r : list) {
    add(section + " #" + std::to_string(++i), std::string(r.is_channelwise_scale ? "(ch-wise scale" : "(uniform scale") +
                                                  (r.is_asymmetric ? ", asymmetric)" : ", symmetric)"));
    indent();
    add("Name", nameOrDash(r.name));
    add("IO Type", toString(r.io_type));
    std::string types;
    // Joins the user data types with commas; an empty list leaves the value blank.
    for (size_t k = 0; k < r.user_data_types.size(); ++k) {
      if (k > 0) types += ", ";
      types += toString(r.user_data_types[k]);
    }
    add("User DataType", types);
    add("NPU DataType", toString(r.npu_data_type));
    addTriple("Original Shape", r.original_shape.height, r.original_shape.width, r.original_shape.channel);
    addTriple("Reshaped Shape", r.reshaped_shape.height, r.reshaped_shape.width, r.reshaped_shape.channel);
    addTriple("Shape", r.shape.height, r.shape.width, r.shape.channel);
    addTriple("Index (SeqLen)", r.seq_len_index[0], r.seq_len_index[1], r.seq_len_index[2]);
    addU32("Max Batch Data Size", r.max_batch_data_size);
    addList("Scale", r.scales);
    addList("Zero Point", r.zero_points);
    add("Reposition", toString(r.reposition_type));
    // Reference arrays are shown only for the two efficient reposition types.
    if (r.reposition_type == RepositionType::Efficient ||
        r.reposition_type == RepositionType::EfficientRuntimeInterleave) {
      int ref = 0;
      // References are numbered from 0, unlike records; each one opens two indent levels, closed
      // by the two dedents after its parts.
      for (const auto& reference : r.references) {
        indent();
        add("Reference #" + std::to_string(ref++), "");
        indent();
        const std::pair<const char*, const std::vector<int32_t>*> parts[] = {
            {"src", &reference.src}, {"num", &reference.num}, {"dst", &reference.dst}};
        // Only the size and the first and last values of each array are shown, or dashes when it
        // is empty.
        for (const auto& [name, values] : parts) {
          addHeading(name);
          indent();
          addU64("Size", values->size());
          if (values->empty()) {
            add("Head", "-");
            add("Tail", "-");
          } else {
            addHexDec("Head", values->front());
            addHexDec("Tail", values->back());
          }
          dedent();
        }
        dedent();
        dedent();
      }
    }
    addHeading("Target");
    indent();
    for (const auto& d : r.targets) addDesignation(d);
    dedent();
    dedent();
  }
}

void TextTable::addIoList(const std::string& section, const std::vector<Input>& list) { addIoRecords(section, list); }
void TextTable::addIoList(const std::string& section, const std::vector<Output>& list) { addIoRecords(section, list); }

void TextTable::addSequenceLengths(const std::vector<SequenceLength>& list) {
  size_t n = 0;
  for (const SequenceLength& s : list) {
    add("SeqLen ID #" + std::to_string(++n), s.uses_cache ? "(Cache)" : "");
    indent();
    add("Name", nameOrDash(s.name));
    add("Type", toString(s.type));
    addU32("Max SeqLen", s.max_seq_len);
    addU32("Max Cache", s.max_cache);
    addU32("Max Cache Window", s.max_cache_window);
    addU32("Max Cache Batch Size", s.max_cache_batch_size);
    // Input axes come before output axes; within each side std::map order gives ascending keys.
    const std::pair<const char*, const std::map<int32_t, std::vector<SequenceLengthAxis>>*> sides[] = {
        {"Input #", &s.input_axes}, {"Output #", &s.output_axes}};
    for (const auto& [label, axes] : sides) {
      for (const auto& [key, entries] : *axes) {
        // Keys are shown one-based; widening to 64 bits first keeps a key of INT32_MAX from
        // overflowing when 1 is added.
        add(label + std::to_string(static_cast<int64_t>(key) + 1), "");
        indent();
        for (const auto& a : entries) {
          add("Axis", axisText(a.axis));
          indent();
          add("Type", toString(a.type));
          add("Multiplier", floatText(a.multiplier));
          add("Bias", floatText(a.bias));
          dedent();
        }
        dedent();
      }
    }
    addList("RMEMs (SeqLen)", s.seqlen_rmem_ids);
    addList("RMEMs (Cache)", s.cache_rmem_ids);
    dedent();
  }
}

void TextTable::print(std::ostream& os) const {
  size_t width = 0;
  // First pass finds the widest key, counting two spaces per indent level.
  for (const Row& r : mRows) width = std::max(width, 2 * static_cast<size_t>(r.indent) + r.key.size());
  for (const Row& r : mRows) {
    // Pads each key so every value starts three columns after the widest key ends. With keys
    // "Format Version" at level 0 and "Name" at level 2, the width is 14, and "Name" gets 4
    // leading and 8 trailing spaces; both values start at column 17.
    const size_t lead = 2 * static_cast<size_t>(r.indent);
    os << std::string(lead, ' ') << r.key << ':' << std::string(width - lead - r.key.size() + 2, ' ') << r.value
       << '\n';
  }
}

std::ostream& operator<<(std::ostream& os, const Model& model) {
  TextTable t;
  t.add("Format Version", hexText(model.getFormatVersion()));
  t.add("Compiler Version", compilerVersionText(model.getCompilerVersion()));
  t.add("Hardware Version", toString(model.getHardwareVersion()));
  // Printed whatever the format version.
  t.addU32("Total Dram MB", model.getTotalDramMB());
  size_t n = 0;
  for (const Metadatum& m : model.getMetadata()) {
    t.addHeading("Metadata #" + std::to_string(++n));
    t.indent();
    t.add("Filepath", printableText(m.file_path));
    t.addU32("Size", m.size);
    t.dedent();
  }
  // Holds for version words up to 0x2ffff, which include the format 2 revisions; only then are
  // register addresses and PE sizes printed.
  const bool registers = model.getFormatVersion() <= 0x2ffff;
  size_t b = 0;
  for (const Bundle& bundle : model.getBundles()) {
    t.addHeading("BUNDLE #" + std::to_string(++b));
    t.indent();
    t.add("Inference Scenario", toString(bundle.getInferenceScenario()));
    for (const CoreConfig& c : bundle.getCoreConfigs()) {
      // Shown as cluster and core joined by bitwise OR, the same form addDesignation uses.
      t.add("Core Identifier",
            hexText(static_cast<uint32_t>(c.core_id.cluster) | static_cast<uint32_t>(c.core_id.core)));
      t.indent();
      t.add("Core Mode", coreModeText(c.core_mode));
      if (registers) {
        t.addHexDec("Status Register Addr", c.status_register_addr);
        t.addHexDec("Control Register Addr", c.control_register_addr);
        t.addHexDec("DDR Addr", c.ddr_addr);
        t.addU32("Size PE Input", c.size_pe_input);
        t.addU32("Size PE Output", c.size_pe_output);
      }
      t.dedent();
    }
    t.addIoList("Input Section", bundle.getInputs());
    t.addIoList("Output Section", bundle.getOutputs());
    t.addSequenceLengths(bundle.getSequenceLengths());
    for (const SectionBinary& s : bundle.getSectionBinaries()) {
      t.add("Binary Upload Info", s.is_dummy ? "(dummy)" : "");
      t.indent();
      t.add("Filepath", printableText(s.file_path));
      // A dummy binary has a size in its record and no file.
      const bool sizeInRecord = s.is_in_kvf_file || s.is_dummy;
      // A binary kept outside the KVF file is sized by asking the file system about file_path at
      // print time.
      t.addU64("Size", sizeInRecord ? s.size : static_cast<uint64_t>(basekit::getFileSize(s.file_path)));
      t.add("Identifier", toString(s.identifier));
      t.addHeading("Target");
      t.indent();
      for (const auto& d : s.targets) t.addDesignation(d);
      t.dedent();
      t.dedent();
    }
    size_t r = 0;
    // RMEM ids are numbered from 1 within each bundle.
    for (const RmemId& id : bundle.getRmemIds()) {
      t.addHeading("RMEM ID #" + std::to_string(++r));
      t.indent();
      t.add("Rmem Type", toString(id.type));
      t.addU32("ID", id.id);
      t.add("Multiplier (SeqLen)", floatText(id.multiplier));
      t.add("Bias (SeqLen)", floatText(id.bias));
      t.dedent();
    }
    size_t c = 0;
    // Each cache opens one indent level and each batch two, one for the batch and one for its
    // targets; all are closed before the next cache.
    for (const CacheDesignation& cache : bundle.getCacheDesignations()) {
      t.addHeading("Cache #" + std::to_string(++c));
      t.indent();
      t.add("Name", nameOrDash(cache.name));
      t.add("Type", toString(cache.type));
      t.addU64("Size", cache.size);
      size_t k = 0;
      for (const CacheBatch& batch : cache.batches) {
        t.addHeading("Batch #" + std::to_string(++k));
        t.indent();
        t.addU32("Index", batch.index);
        t.addHeading("Target");
        t.indent();
        for (const auto& d : batch.targets) t.addDesignation(d);
        t.dedent();
        t.dedent();
      }
      t.dedent();
    }
    t.dedent();
  }
  // Output happens only here, after every row exists, because the key width depends on all of
  // them.
  t.print(os);
  return os;
}

}  // namespace norvalis::kvf
