#include "kvf/kvf_v4.h"

#include <optional>

#include "kvf/kvf_v5.h"

namespace norvalis::kvf::kvf_v4 {

namespace {

// The first axis (height, width, channel) whose sequence-length word is not 0.
template <typename Rec>
std::optional<uint8_t> firstSequenceAxis(const Rec& r) {
  if (r.seq_len_height != 0) return kAxisHeight;
  if (r.seq_len_width != 0) return kAxisWidth;
  if (r.seq_len_channel != 0) return kAxisChannel;
  return std::nullopt;
}

template <typename Rec>
uint32_t sequenceWord(const Rec& r, uint8_t axis) {
  return axis == kAxisHeight ? r.seq_len_height : axis == kAxisWidth ? r.seq_len_width : r.seq_len_channel;
}

std::vector<SequenceLengthAxis> oneAxis(uint8_t axis) {
  SequenceLengthAxis a;
  a.type = SequenceLengthAxisType::SequenceLength;
  a.axis = axis;
  a.multiplier = 1.0f;
  a.bias = 0.0f;
  return {a};
}

}  // namespace

const kvf_v6::Layout kLayout{
    .formatVersion = kFormatVersion,
    .headerHasTotalDram = false,
    .ioHasMaxBatchDataSize = false,
    .seqLenHasMaxCacheBatchSize = false,
    .writeCacheDesignations = &kvf_v5::attach_cache_designations,
    .readCacheDesignation = &kvf_v5::readCacheDesignation,
    .hasSequenceLengthSection = false,
    .inputHasMaxCache = true,
    .finishBundle = &rebuildSequenceLengths,
    .rmemIdHasScale = false,
};

bool save(const std::string& path, const Model& model, uint32_t formatVersion) {
  return kvf_v6::save(path, model, formatVersion, kLayout);
}

bool load(const std::string& path, Model& model, bool keepBinariesInFile) {
  return kvf_v6::load(path, model, keepBinariesInFile, kLayout);
}

void rebuildSequenceLengths(Bundle& bundle) {
  std::vector<SequenceLength> list;
  auto& inputs = bundle.getInputs();
  for (size_t i = 0; i < inputs.size(); ++i) {
    Input& in = inputs[i];
    const auto axis = firstSequenceAxis(in);
    if (!axis) continue;
    SequenceLength s;
    s.type = SequenceLengthType::Default;
    s.uses_cache = in.max_cache != 0;
    s.max_seq_len = sequenceWord(in, *axis);
    s.max_cache = in.max_cache;
    s.input_axes[static_cast<int32_t>(i)] = oneAxis(*axis);
    in.seq_len_index[*axis] = static_cast<int32_t>(list.size());
    list.push_back(std::move(s));
  }
  auto& outputs = bundle.getOutputs();
  for (size_t o = 0; o < outputs.size(); ++o) {
    Output& out = outputs[o];
    const auto axis = firstSequenceAxis(out);
    if (!axis) continue;
    // The first entry whose lowest-keyed input follows a sequence on the same axis.
    for (size_t k = 0; k < list.size(); ++k) {
      if (list[k].input_axes.empty()) continue;
      const int32_t key = list[k].input_axes.begin()->first;
      if (sequenceWord(inputs.at(static_cast<size_t>(key)), *axis) == 0) continue;
      list[k].output_axes[static_cast<int32_t>(o)] = oneAxis(*axis);
      out.seq_len_index[*axis] = static_cast<int32_t>(k);
      break;
    }
  }
  const auto& rmems = bundle.getRmemIds();
  for (size_t r = 0; r < rmems.size(); ++r) {
    for (SequenceLength& s : list) {
      if (rmems[r].type == RmemType::SequenceLength) s.seqlen_rmem_ids.push_back(static_cast<int32_t>(r));
      if (rmems[r].type == RmemType::CacheSize) s.cache_rmem_ids.push_back(static_cast<int32_t>(r));
    }
  }
  bundle.setSequenceLengths(list);
}

}  // namespace norvalis::kvf::kvf_v4
