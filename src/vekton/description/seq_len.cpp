/*
 * Checks a bundle's sequence-length table against its inputs, outputs and RMEM ids, and turns the
 * input shapes of one run into input extents, output extents and RMEM values.
 * checkSequenceLengthValid records which table entry claims each input and output axis, then
 * compares those claims with every record's seq_len_index. fillSeqLen expects a table that has
 * passed that check, because it indexes inputs and RMEM ids taken from the table directly. It
 * first divides each input shape by the input's original shape to get extents. It then walks the
 * table in order, computing one value t per entry and writing it through output axes and RMEM ids.
 * The acquireSeqLenInfo overloads and fillSeqLenInfo only adapt their arguments to it.
 */
#include "vekton/description/seq_len.h"

#include <array>
#include <cmath>
#include <limits>

#include "basekit/log.h"
#include "tessark/tensor.h"
#include "vekton/description/npu_op_desc.h"

namespace norvalis {

namespace {

using SLType = kvf::SequenceLengthType;
using AxisType = kvf::SequenceLengthAxisType;
using Owners = std::vector<std::array<int32_t, 3>>;

// Float to int32 by truncation; NaN and values outside the range give INT32_MIN,
// as the processor's own conversion does.
int32_t truncToInt32(float v) {
  // The comparison is negated so that NaN fails it as well as values outside [-2^31, 2^31). For
  // example, 3e9f gives INT32_MIN, while -2.5f truncates to -2.
  if (!(v >= -2147483648.0f && v < 2147483648.0f)) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// std::round rounds halves away from zero before truncating, so 2.5f gives 3 and -2.5f gives -3.
int32_t roundToInt32(float v) { return truncToInt32(std::round(v)); }

// The axis entries of one side (inputs or outputs) of sequence length i.
bool checkAxes(const std::map<int32_t, std::vector<kvf::SequenceLengthAxis>>& axes, size_t i, size_t count,
               SLType type, Owners& owners, const char* side, const char* sideCap) {
  // Map keys are input (or output) indices and must lie in [0, count), because later code uses
  // them to index the owner triples and the extent lists.
  for (const auto& [k, list] : axes) {
    if (k < 0 || static_cast<size_t>(k) >= count) {
      SPDLOG_ERROR("{} index ({}) of {} th SequenceLength is out of valid range [0, {}).", sideCap, k, i, count);
      return false;
    }
    for (const kvf::SequenceLengthAxis& a : list) {
      if (a.type == AxisType::Unset) {
        SPDLOG_ERROR("Invalid SequenceLengthAxisType - mSequenceLengths[{}].{}_axes[{}]", i, side, k);
        return false;
      }
      // a.axis indexes three-entry owner and extent triples, so any value above kAxisChannel is
      // rejected.
      if (a.axis > kvf::kAxisChannel) {
        SPDLOG_ERROR("Invalid Axis - mSequenceLengths[{}].{}_axes[{}]", i, side, k);
        return false;
      }
      // PatchSize entries are validated but claim no axis, so they may share an axis with another
      // entry, and their axes keep -1 in the owner table.
      if (type == SLType::PatchSize) continue;
      int32_t& owner = owners[static_cast<size_t>(k)][a.axis];
      // -1 marks an unclaimed axis. A second claim fails; for example, if entries 0 and 2 both
      // name input 1's axis 0, the message reports (2, 0).
      if (owner != -1) {
        SPDLOG_ERROR("Multiple SequenceLengths ({}, {}) are pointing the same {} axis.", i, owner, side);
        return false;
      }
      owner = static_cast<int32_t>(i);
    }
  }
  return true;
}

// seqlen ids must point at SequenceLength RMEM ids. Cache ids may point at any type whose enum
// value lies between CacheSize and CacheWindowSize inclusive.
bool checkRmemIds(const std::vector<int32_t>& ids, size_t i, const std::vector<kvf::RmemId>& rmems, bool cache) {
  const auto count = static_cast<int64_t>(rmems.size());
  for (int32_t r : ids) {
    if (r < 0 || r >= count) {
      SPDLOG_ERROR("RmemId index of mSequenceLengths[{}] is out of index ({} < 0 || {} >= {}", i, r, r, count);
      return false;
    }
    const auto t = static_cast<uint8_t>(rmems[static_cast<size_t>(r)].type);
    if (!cache && t != static_cast<uint8_t>(kvf::RmemType::SequenceLength)) {
      SPDLOG_ERROR("Invalid RmemType - {} th RmemId should be SequenceLength", r);
      return false;
    }
    if (cache && (t < static_cast<uint8_t>(kvf::RmemType::CacheSize) ||
                  t > static_cast<uint8_t>(kvf::RmemType::CacheWindowSize))) {
      SPDLOG_ERROR("Invalid RmemType - {} th RmemId should be related to Cache", r);
      return false;
    }
  }
  return true;
}

template <typename Rec>
bool matchOwners(const std::vector<Rec>& records, const Owners& owners, const char* sideCap) {
  // Every record's seq_len_index must equal the claims gathered above, including -1 for axes that
  // no entry claimed. owners has one triple per record because it was sized from the same list.
  for (size_t j = 0; j < records.size(); ++j) {
    const auto& expected = owners[j];
    const auto& actual = records[j].seq_len_index;
    if (expected[0] != actual[0] || expected[1] != actual[1] || expected[2] != actual[2]) {
      SPDLOG_ERROR("{} {} doesn't match correct Sequencelength (expected: [{}, {}, {}], actual: [{}, {}, {}])",
                   sideCap, j, expected[0], expected[1], expected[2], actual[0], actual[1], actual[2]);
      return false;
    }
  }
  return true;
}

}  // namespace

// An index of -1 means no sequence length, and gives 0 with OK. Any other index outside the table,
// such as 5 in a three-entry table, gives 0 and Model_BrokenKVF.
uint32_t getMaxSequenceSize(const std::vector<kvf::SequenceLength>& seqLens, int32_t index, StatusCode& status) {
  status = StatusCode::OK;
  if (index == -1) return 0;
  if (index >= 0 && static_cast<size_t>(index) < seqLens.size()) return seqLens[static_cast<size_t>(index)].max_seq_len;
  SPDLOG_ERROR("Failed to find target SequenceLength");
  status = StatusCode::Model_BrokenKVF;
  return 0;
}

StatusCode NPUOpDesc::checkSequenceLengthValid(const kvf::Bundle& bundle) {
  const auto& seqLens = bundle.getSequenceLengths();
  const size_t inputs = bundle.getInputs().size();
  const size_t outputs = bundle.getOutputs().size();
  Owners inputOwners(inputs, {-1, -1, -1});
  Owners outputOwners(outputs, {-1, -1, -1});
  // The scan stops at the first broken entry, so only one message is logged.
  for (size_t i = 0; i < seqLens.size(); ++i) {
    const kvf::SequenceLength& s = seqLens[i];
    if (s.type == SLType::Unset) {
      SPDLOG_ERROR("Invalid SequenceLengthType - mSequenceLengths[{}]", i);
      return StatusCode::Model_BrokenKVF;
    }
    if (!checkAxes(s.input_axes, i, inputs, s.type, inputOwners, "input", "Input") ||
        !checkAxes(s.output_axes, i, outputs, s.type, outputOwners, "output", "Output") ||
        !checkRmemIds(s.seqlen_rmem_ids, i, bundle.getRmemIds(), false) ||
        !checkRmemIds(s.cache_rmem_ids, i, bundle.getRmemIds(), true))
      return StatusCode::Model_BrokenKVF;
  }
  // Owners are compared only after every entry has made its claims, since a record's triple may be
  // claimed by several entries.
  if (!matchOwners(bundle.getInputs(), inputOwners, "Input") ||
      !matchOwners(bundle.getOutputs(), outputOwners, "Output"))
    return StatusCode::Model_BrokenKVF;
  return StatusCode::OK;
}

namespace {

// Fills `info` in place: the lists keep their storage between runs. `shapeAt(j)` gives the
// shape of input j of `count`.
template <typename ShapeAt>
void fillSeqLen(const NPUOpDesc& op, size_t count, ShapeAt shapeAt, bool isCHW, uint32_t cache_size, SeqLenInfo& info,
                StatusCode& status) {
  // mBundle must be set; it is dereferenced without a check.
  const kvf::Bundle& bundle = *op.mBundle;
  const auto& seqLens = bundle.getSequenceLengths();
  const auto& rmems = bundle.getRmemIds();
  const auto& inputs = bundle.getInputs();
  // Output extents start at (1, 1, 1) and RMEM values at 0 on every call. Axes and ids that no
  // entry writes therefore drop stale values from an earlier run.
  info.outputSeqLens.resize(bundle.getOutputs().size());
  for (std::vector<int>& o : info.outputSeqLens) o.assign({1, 1, 1});
  info.rmemValues.assign(rmems.size(), 0);
  info.isCHW = isCHW ? 1 : 0;

  // On a count mismatch, inputSeqLens is emptied while the outputs and RMEM values keep their
  // reset defaults.
  if (count != inputs.size()) {
    SPDLOG_ERROR("Number of input shapes does not match the NPU op's inputs ({} vs. {})", count, inputs.size());
    info.inputSeqLens.clear();
    status = StatusCode::Model_ShapeMismatched;
    return;
  }
  // The list is only shrunk here, so inner vectors left from a previous run are reused through
  // assign below.
  if (info.inputSeqLens.size() > count) info.inputSeqLens.resize(count);
  for (size_t j = 0; j < count; ++j) {
    const std::vector<int64_t>& s = shapeAt(j);
    if (s.size() < 3) {
      // On failure the list keeps only the inputs already converted.
      info.inputSeqLens.resize(j);
      SPDLOG_ERROR("Shape of inputs[{}] has {} dimensions, expected at least 3", j, s.size());
      status = StatusCode::Model_ShapeMismatched;
      return;
    }
    const kvf::Shape& o = inputs[j].original_shape;
    if (o.height == 0 || o.width == 0 || o.channel == 0) {
      info.inputSeqLens.resize(j);
      SPDLOG_ERROR("inputs[{}] has a zero original dimension", j);
      status = StatusCode::Model_BrokenKVF;
      return;
    }
    // A three-extent shape has no batch. With four or more extents the first is the batch and only
    // the next three are read. For example, HWC {2, 32, 16, 64} over an original 16x16x32 gives
    // extents (2, 1, 2); CHW {2, 64, 32, 16} gives the same.
    const size_t b = s.size() == 3 ? 0 : 1;
    const int64_t h = isCHW ? s[b + 1] : s[b];
    const int64_t w = isCHW ? s[b + 2] : s[b + 1];
    const int64_t c = isCHW ? s[b] : s[b + 2];
    // Integer division truncates, so a height of 33 over an original height of 16 gives an extent
    // of 2.
    const int extents[3] = {static_cast<int>(h / o.height), static_cast<int>(w / o.width),
                            static_cast<int>(c / o.channel)};
    if (j < info.inputSeqLens.size()) {
      info.inputSeqLens[j].assign(extents, extents + 3);
    } else {
      info.inputSeqLens.emplace_back(extents, extents + 3);
    }
  }
  const auto cacheF = static_cast<float>(cache_size);

  for (size_t i = 0; i < seqLens.size(); ++i) {
    const kvf::SequenceLength& sl = seqLens[i];
    int32_t t = 0;
    // A Constant entry takes max_seq_len whatever the shapes are.
    if (sl.type == SLType::Constant) {
      t = static_cast<int32_t>(sl.max_seq_len);
    } else if (sl.type == SLType::PatchSize || sl.type == SLType::Default) {
      // Default needs a non-empty axis list for its first input. A PatchSize entry with an empty
      // list yields t = 1.
      if (sl.input_axes.empty() || (sl.type == SLType::Default && sl.input_axes.begin()->second.empty())) {
        SPDLOG_ERROR("SequenceLength {} has no input axis", i);
        status = StatusCode::Model_BrokenKVF;
        return;
      }
      // The first map entry is the lowest input index that the entry names.
      const auto& [k0, axes0] = *sl.input_axes.begin();
      if (sl.type == SLType::PatchSize) {
        t = 1;
        // t is the product of the first input's extents on the listed axes. An axis whose own
        // seq_len_index points at a Constant entry uses that constant instead. Extents (4, 3, 1)
        // over height and width give 12. The product is taken in uint32, so it wraps instead of
        // overflowing.
        for (const kvf::SequenceLengthAxis& a : axes0) {
          if (a.axis > kvf::kAxisChannel) {
            status = StatusCode::Model_BrokenKVF;
            return;
          }
          int32_t e = info.inputSeqLens[static_cast<size_t>(k0)][a.axis];
          const int32_t ref = inputs[static_cast<size_t>(k0)].seq_len_index[a.axis];
          if (ref >= 0 && static_cast<size_t>(ref) < seqLens.size() &&
              seqLens[static_cast<size_t>(ref)].type == SLType::Constant)
            e = static_cast<int32_t>(seqLens[static_cast<size_t>(ref)].max_seq_len);
          t = static_cast<int32_t>(static_cast<uint32_t>(t) * static_cast<uint32_t>(e));
        }
      } else {
        // Inverts the output mapping: round((e - bias) / multiplier), minus the cache size on
        // Cache axes. With multiplier 2, bias 1 and e 9 this gives 4, or 1 on a Cache axis when
        // cache_size is 3.
        auto value = [&](const kvf::SequenceLengthAxis& a, int32_t e) {
          const float c = a.type == AxisType::Cache ? cacheF : 0.0f;
          return truncToInt32(std::round((static_cast<float>(e) - a.bias) / a.multiplier) - c);
        };
        // t comes from the first axis of the first input; then every axis, that one included, must
        // yield the same value.
        const kvf::SequenceLengthAxis& a0 = axes0.front();
        t = value(a0, info.inputSeqLens[static_cast<size_t>(k0)][a0.axis]);
        for (const auto& [k, axes] : sl.input_axes) {
          for (const kvf::SequenceLengthAxis& a : axes) {
            const int32_t e = info.inputSeqLens[static_cast<size_t>(k)][a.axis];
            // The comparison is unsigned, so a negative extent also counts as exceeding the
            // maximum.
            if (static_cast<uint32_t>(e) > sl.max_seq_len) {
              SPDLOG_ERROR("Sequence length of inputs[{}] exceeds maximum value ({} > {})", k, e, sl.max_seq_len);
              status = StatusCode::Model_ShapeMismatched;
              return;
            }
            if (value(a, e) != t) {
              SPDLOG_ERROR("Sequence length of inputs[{}] violates the dependency ({}*{}+{} != {})", k, t,
                           a.multiplier, a.bias, e);
              status = StatusCode::Model_ShapeMismatched;
              return;
            }
          }
        }
        // Output extent = round(v * multiplier + bias), where v is t plus cache_size on Cache
        // axes. With t 4, cache 3, multiplier 2 and bias 1, a Cache axis gets 15 and a plain axis
        // gets 9.
        for (const auto& [o, axes] : sl.output_axes) {
          for (const kvf::SequenceLengthAxis& a : axes) {
            const int64_t v = a.type == AxisType::Cache ? static_cast<int64_t>(t) + cache_size : t;
            info.outputSeqLens[static_cast<size_t>(o)][a.axis] =
                roundToInt32(std::fma(static_cast<float>(v), a.multiplier, a.bias));
          }
        }
      }
    } else {
      // Unset or any other type stops the fill with Model_BrokenKVF.
      status = StatusCode::Model_BrokenKVF;
      return;
    }

    for (int32_t id : sl.seqlen_rmem_ids) {
      const kvf::RmemId& r = rmems[static_cast<size_t>(id)];
      if (r.type != kvf::RmemType::SequenceLength) {
        SPDLOG_ERROR("RmemId[{}] is not a SequenceLength", id);
        status = StatusCode::Model_BrokenKVF;
        return;
      }
      // For example, t 12 with multiplier 1 and bias 0 stores 12.
      info.rmemValues[static_cast<size_t>(id)] = roundToInt32(std::fma(static_cast<float>(t), r.multiplier, r.bias));
    }

    for (int32_t id : sl.cache_rmem_ids) {
      const kvf::RmemId& r = rmems[static_cast<size_t>(id)];
      // z = trunc(t * multiplier + bias + cache_size); t 4, multiplier 1, bias 0 and cache 3 give
      // 7. The type is tested per id below.
      const int32_t z = truncToInt32(std::fma(static_cast<float>(t), r.multiplier, r.bias) + cacheF);
      const auto type = static_cast<uint8_t>(r.type);
      if (r.type == kvf::RmemType::CacheSize) {
        // The max_cache limit applies only when the entry uses the cache, and z is compared as
        // unsigned.
        if (sl.uses_cache && sl.max_cache < static_cast<uint32_t>(z)) {
          SPDLOG_ERROR("Sum of sequence length and cache size exceeds max cache size ({} > {})", z, sl.max_cache);
          status = StatusCode::Model_CacheOverflow;
          return;
        }
        info.rmemValues[static_cast<size_t>(id)] = z;
      } else if (type >= static_cast<uint8_t>(kvf::RmemType::CacheTailStart) &&
                 type <= static_cast<uint8_t>(kvf::RmemType::CacheClearSize)) {
        // Types between CacheTailStart and CacheClearSize, in enum order, store z unchanged.
        info.rmemValues[static_cast<size_t>(id)] = z;
      } else if (r.type == kvf::RmemType::CacheWindowSize) {
        const std::vector<ReposInfo>& repos = op.mInputReposInfos;
        const uint32_t pe = repos.empty() ? 0 : static_cast<uint32_t>(repos.front().pe_size);
        if (pe == 0) {
          SPDLOG_ERROR("RmemId[{}] needs the PE size of the first input", id);
          status = StatusCode::Model_BrokenKVF;
          return;
        }
        // d = cache_size + 1 - max_cache_window, computed in uint32 and rounded down to a multiple
        // of the first input's PE size. Cache 100, window 64 and PE 16 give 37 and then 32, so z -
        // 32 is stored. Cache 10 wraps to a value whose int32 reading is negative, so d becomes 0.
        uint32_t d = cache_size + 1 - sl.max_cache_window;
        d -= d % pe;
        if (static_cast<int32_t>(d) < 0) d = 0;
        info.rmemValues[static_cast<size_t>(id)] = static_cast<int32_t>(static_cast<uint32_t>(z) - d);
      } else {
        SPDLOG_ERROR("RmemId[{}] is not related to cache", id);
        status = StatusCode::Model_BrokenKVF;
        return;
      }
    }
  }
  // OK is set only after every entry has been written; every earlier return leaves a partly filled
  // info.
  status = StatusCode::OK;
}

}  // namespace

SeqLenInfo NPUOpDesc::acquireSeqLenInfo(const std::vector<std::vector<int64_t>>& inputShapes, bool isCHW,
                                        uint32_t cache_size, StatusCode& status) const {
  SeqLenInfo info;
  // The lambda returns references into inputShapes, so the shapes are read in place.
  fillSeqLen(
      *this, inputShapes.size(), [&](size_t j) -> const std::vector<int64_t>& { return inputShapes[j]; }, isCHW,
      cache_size, info, status);
  return info;
}

SeqLenInfo NPUOpDesc::acquireSeqLenInfo(const std::vector<tessark::Tensor>& inputs, bool isCHW, uint32_t cache_size,
                                        StatusCode& status) const {
  SeqLenInfo info;
  // Delegates to fillSeqLenInfo with a fresh info, so lists start empty.
  status = fillSeqLenInfo(inputs, isCHW, cache_size, info);
  return info;
}

StatusCode NPUOpDesc::fillSeqLenInfo(const std::vector<tessark::Tensor>& inputs, bool isCHW, uint32_t cache_size,
                                     SeqLenInfo& info) const {
  StatusCode status = StatusCode::OK;
  // Each tensor's shape supplies input j. Passing the same info across runs keeps the storage of
  // its lists.
  fillSeqLen(
      *this, inputs.size(), [&](size_t j) -> const std::vector<int64_t>& { return inputs[j].shape(); }, isCHW,
      cache_size, info, status);
  return status;
}


}  // namespace norvalis
