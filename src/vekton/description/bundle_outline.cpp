/*
 * Turns a bundle's input and output records into buffer geometries, using the bundle's
 * sequence-length table. Inputs are done before outputs, one Record each, through the shared
 * template `outline`. Only buffer_info is filled.
 */
#include "vekton/description/bundle_outline.h"

#include "basekit/log.h"

namespace norvalis {

namespace {

// Each axis (height, width, channel) takes the max_seq_len at its index. A negative index leaves
// the axis maximum at 0. For example, original height 8 with max_seq_len 4 gives max_height 32.
template <class Rec>
bool outline(const Rec& r, const std::vector<kvf::SequenceLength>& seqLens, BufferInfo& b) {
  uint32_t maxima[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    const int32_t index = r.seq_len_index[static_cast<size_t>(k)];
    if (index < 0) continue;
    if (static_cast<size_t>(index) >= seqLens.size()) {
      SPDLOG_ERROR("Failed to find target SequenceLength");
      return false;
    }
    maxima[k] = seqLens[static_cast<size_t>(index)].max_seq_len;
  }
  b.original_height = r.original_shape.height;
  b.original_width = r.original_shape.width;
  b.original_channel = r.original_shape.channel;
  b.reshaped_height = r.reshaped_shape.height;
  b.reshaped_width = r.reshaped_shape.width;
  b.reshaped_channel = r.reshaped_shape.channel;
  b.height = r.shape.height;
  b.width = r.shape.width;
  b.channel = r.shape.channel;
  b.max_height = b.original_height * maxima[0];
  b.max_width = b.original_width * maxima[1];
  b.max_channel = b.original_channel * maxima[2];
  return true;
}

}  // namespace

BundleOutline::BundleOutline(const kvf::Bundle& bundle, StatusCode& status) {
  status = StatusCode::Model_BrokenKVF;
  const auto& seqLens = bundle.getSequenceLengths();
  for (const auto& in : bundle.getInputs()) {
    // emplace_back runs before outline, so on failure the vector ends with a default record.
    if (!outline(in, seqLens, mInputReposInfos.emplace_back().buffer_info)) return;
  }
  for (const auto& out : bundle.getOutputs()) {
    if (!outline(out, seqLens, mOutputReposInfos.emplace_back().buffer_info)) return;
  }
  status = StatusCode::OK;
}

}  // namespace norvalis
