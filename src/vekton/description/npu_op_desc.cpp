/*
 * Builds an NPUOpDesc from a bundle and a hardware description. It holds each core's register and
 * DDR addresses, one ReposInfo per input and per output (geometry, scale and copy plan), the RMEM
 * word addresses and the cache designations. build runs these steps in order and returns the
 * status of the first check that fails. buildCacheDesignations reads the core registers and input
 * records that build has already filled. buildCoreTask later combines those registers with the
 * bundle's targets into one task's register and buffer addresses.
 */
#include "vekton/description/npu_op_desc.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "basekit/log.h"
#include "chipdb/chip_db.h"

namespace norvalis {

namespace {

namespace cp = constant::platform;

// The largest int32: it bounds the elements of an item and the PE sizes, which fit int32 positions
// and pe_size.
constexpr uint64_t kMaxElements = std::numeric_limits<int32_t>::max();
// Marks that no output address was found on a core.
constexpr uint64_t kNoAddress = ~uint64_t{0};

// Cluster and core ids are OR-ed into one code, used in messages and to match targets in
// buildCoreTask.
uint32_t coreCode(CoreId id) { return static_cast<uint32_t>(id.cluster) | static_cast<uint32_t>(id.core); }

// Device address of `type` on a core of the hardware description; false (after a
// message) when the description lacks the core or the address.
bool lookupAddress(Platform& platform, CoreId id, cp::MemoryType type, uint64_t& address) {
  // Only out_of_range is turned into false; any other exception leaves this function.
  try {
    address = platform.getCluster(static_cast<cp::Cluster>(id.cluster))
                  .getCore(static_cast<cp::Core>(id.core))
                  .getAddress(type);
    return true;
  } catch (const std::out_of_range&) {
    SPDLOG_ERROR("[0x{:x}] The hardware description has no {} address for this core", coreCode(id),
                 cp::memoryTypeToString(type));
    return false;
  }
}


// Only Int8 and Uint8 count as integer types for the scale checks.
bool isIntegerType(kvf::DataType type) { return type == kvf::DataType::Int8 || type == kvf::DataType::Uint8; }

// Stored scales into a Scale: inverted for inputs; one value per channel when
// channel-wise, else a single value. Integer NPU types need finite scales, one per
// original channel when channel-wise; an input scale must also be non-zero, since its
// inverse multiplies the user's values. An output scale of 0 dequantises to zeros.
Scale readScale(const std::vector<float>& stored, bool channelWise, bool invert, const char* kind, size_t index,
                kvf::DataType npuType, uint32_t channels, StatusCode& status) {
  // A uniform scale needs exactly one stored value; a channel-wise one may be empty when the NPU
  // type is not an integer type.
  if (!channelWise && stored.size() > 1) {
    SPDLOG_ERROR("Input Property implies uniform scale, but the real data has more than one element.");
    status = StatusCode::Model_InvalidScaleValue;
    return {};
  }
  if (!channelWise && stored.empty()) {
    SPDLOG_ERROR("Invalid scale of {}[{}]: no stored value", kind, index);
    status = StatusCode::Model_InvalidScaleValue;
    return {};
  }
  std::vector<float> values(stored);
  if (invert)
    for (float& v : values) v = 1.0f / v;
  if (isIntegerType(npuType)) {
    if (channelWise && stored.size() < channels) {
      SPDLOG_ERROR("Invalid scale of {}[{}]: {} values for {} channels", kind, index, stored.size(), channels);
      status = StatusCode::Model_InvalidScaleValue;
      return {};
    }
    for (size_t i = 0; i < values.size(); ++i) {
      // These checks run only for integer NPU types; other types take any value, and every stored
      // value is checked, including values beyond `channels`.
      if ((invert && stored[i] == 0.0f) || !std::isfinite(stored[i]) || !std::isfinite(values[i])) {
        SPDLOG_ERROR("Invalid scale of {}[{}]: value {} is {}", kind, index, i, stored[i]);
        status = StatusCode::Model_InvalidScaleValue;
        return {};
      }
    }
  }
  Scale scale;
  if (channelWise) {
    scale.scale_list = std::move(values);
  } else {
    // Not empty: the checks above need exactly one value when the scale is not channel-wise.
    scale.scale = values.front();
    scale.is_uniform = true;
  }
  status = StatusCode::OK;
  return scale;
}

// Dimensions of a record that the conversions divide by or count with.
bool checkGeometry(const char* kind, size_t index, const BufferInfo& b, bool reshapedUsed) {
  const bool zero = b.original_height == 0 || b.original_width == 0 || b.original_channel == 0 || b.height == 0 ||
                    b.width == 0 || b.channel == 0 ||
                    (reshapedUsed && (b.reshaped_height == 0 || b.reshaped_width == 0 || b.reshaped_channel == 0));
  // h*w is formed in 64 bits and compared with max / c, so the full product never overflows. For
  // example, 4096 x 4096 x 128 = 2^31 is refused, because 16777216 exceeds 2147483647 / 128. A
  // zero c is left to the `zero` test.
  auto tooLarge = [](uint32_t h, uint32_t w, uint32_t c) {
    const uint64_t hw = static_cast<uint64_t>(h) * w;
    return c != 0 && hw > kMaxElements / c;
  };
  if (zero || tooLarge(b.original_height, b.original_width, b.original_channel) ||
      tooLarge(b.reshaped_height, b.reshaped_width, b.reshaped_channel) || tooLarge(b.height, b.width, b.channel)) {
    SPDLOG_ERROR("Invalid geometry of {}[{}]: original [{}, {}, {}], reshaped [{}, {}, {}], NPU [{}, {}, {}]", kind,
                 index, b.original_height, b.original_width, b.original_channel, b.reshaped_height, b.reshaped_width,
                 b.reshaped_channel, b.height, b.width, b.channel);
    return false;
  }
  return true;
}

// Every run of every plan lies inside one source and one destination item; kinds
// that copy by plan hold a first plan with at least one run.
bool checkPlans(const char* kind, size_t index, const ReposInfo& info, bool isInput) {
  const BufferInfo& b = info.buffer_info;
  const int64_t item = static_cast<int64_t>(b.original_height) * b.original_width * b.original_channel;
  const int64_t npuItem = static_cast<int64_t>(b.height) * b.width * b.channel;
  // For an input the plan copies from the user item into the NPU item; for an output it copies the
  // other way.
  const int64_t srcItem = isInput ? item : npuItem;
  const int64_t dstItem = isInput ? npuItem : item;
  for (size_t k = 0; k < info.repos_runs.size(); ++k) {
    const ReposRuns& plan = info.repos_runs[k];
    if (plan.src.size() != plan.num.size() || plan.dst.size() != plan.num.size()) {
      SPDLOG_ERROR("Copy plan {} of {}[{}] has lists of different lengths ({}, {}, {})", k, kind, index,
                   plan.src.size(), plan.num.size(), plan.dst.size());
      return false;
    }
    for (size_t r = 0; r < plan.num.size(); ++r) {
      const int64_t s = plan.src[r], n = plan.num[r], d = plan.dst[r];
      // For example, with a source item of 16 elements, src 10 and num 6 passes, but src 11 and
      // num 6 is refused.
      if (n < 0 || s < 0 || d < 0 || s + n > srcItem || d + n > dstItem) {
        SPDLOG_ERROR("Run {} of copy plan {} of {}[{}] lies outside its items (src {}, num {}, dst {}; {} and {} "
                     "elements)",
                     r, k, kind, index, s, n, d, srcItem, dstItem);
        return false;
      }
    }
  }
  // RuntimeSequential and NPUReposition records copy without a plan, so they may have none.
  const bool copiesByPlan = info.reposition_type != kvf::RepositionType::RuntimeSequential &&
                            info.reposition_type != kvf::RepositionType::NPUReposition;
  if (copiesByPlan && (info.repos_runs.empty() || info.repos_runs.front().num.empty())) {
    SPDLOG_ERROR("{}[{}] has no copy plan", kind, index);
    return false;
  }
  return true;
}


// The entries of the HWC index map (the one the copy plan is made from) at the corners of
// the item must lie in the NPU item, as every run of the plan must (checkPlans).
bool probeIndexMap(const char* kind, size_t index, const ReposInfo& info, bool isInput) {
  const BufferInfo& b = info.buffer_info;
  const ReposIndexer indexer(b, info.pe_size, MemoryFormat::HWC, isInput);
  const int64_t npuItem = static_cast<int64_t>(b.height) * b.width * b.channel;
  const int64_t n = indexer.count();
  const int64_t row = static_cast<int64_t>(b.original_width) * b.original_channel;
  // For a 2 x 3 x 4 item (row 12, n 24), the probes are elements 23, 12, 11, 3 and 0. Indices
  // outside [0, n) are skipped, as happens with small items.
  for (const int64_t i : {n - 1, n - row, row - 1, int64_t{b.original_channel} - 1, int64_t{0}}) {
    if (i < 0 || i >= n) continue;
    const int32_t position = indexer.at(i);
    if (position < 0 || position >= npuItem) {
      SPDLOG_ERROR("{}[{}]: element {} of the item goes to NPU position {}, outside the NPU item of {} elements",
                   kind, index, i, position, npuItem);
      return false;
    }
  }
  return true;
}

}  // namespace

// The Platform lives only for this call.
NPUOpDesc::NPUOpDesc(const kvf::Bundle& bundle, StatusCode& status) : mBundle(&bundle) {
  Platform platform;
  status = build(platform);
}

NPUOpDesc::NPUOpDesc(const kvf::Bundle& bundle, Platform& platform, StatusCode& status) : mBundle(&bundle) {
  status = build(platform);
}

StatusCode NPUOpDesc::build(Platform& platform) {
  const kvf::Bundle& bundle = *mBundle;
  const auto& configs = bundle.getCoreConfigs();
  const auto& seqLens = bundle.getSequenceLengths();

  for (const kvf::CoreConfig& config : configs) {
    CoreRegisters regs;
    // Each core configuration must resolve all three addresses; a repeated core is stored again.
    if (!lookupAddress(platform, config.core_id, cp::MemoryType::StatusRegister, regs.statusRegister) ||
        !lookupAddress(platform, config.core_id, cp::MemoryType::ControlRegister, regs.controlRegister) ||
        !lookupAddress(platform, config.core_id, cp::MemoryType::DDR, regs.ddrBase))
      return StatusCode::Model_BrokenKVF;
    mCoreRegisters[config.core_id] = regs;
  }

  if (StatusCode s = checkSequenceLengthValid(bundle); s != StatusCode::OK) return s;

  if (configs.empty()) {
    SPDLOG_ERROR("The NPU op has no core configuration");
    return StatusCode::Model_BrokenKVF;
  }
  // PE sizes come from the first configuration only. A value of 0 or 1 falls back to the
  // platform's value, which is then checked in the same way.
  uint64_t peInput = configs.front().size_pe_input;
  uint64_t peOutput = configs.front().size_pe_output;
  if (peInput <= 1) peInput = platform.getSizePEInput();
  if (peOutput <= 1) peOutput = platform.getSizePEOutput();
  if (peInput == 0 || peInput > kMaxElements || peOutput == 0 || peOutput > kMaxElements) {
    SPDLOG_ERROR("Invalid PE size (input {}, output {})", peInput, peOutput);
    return StatusCode::Model_BrokenKVF;
  }

  // One record per input, then per output.
  auto buildRecords = [&](const auto& records, bool isInput, std::vector<ReposInfo>& out, bool& interleaved) {
    const char* kind = isInput ? "inputs" : "outputs";
    out.reserve(records.size());
    for (size_t j = 0; j < records.size(); ++j) {
      const auto& rec = records[j];
      StatusCode status = StatusCode::OK;
      uint32_t maxima[3] = {};
      const uint32_t originals[3] = {rec.original_shape.height, rec.original_shape.width,
                                     rec.original_shape.channel};
      for (int a = 0; a < 3; ++a) {
        const uint32_t m = getMaxSequenceSize(seqLens, rec.seq_len_index[static_cast<size_t>(a)], status);
        if (status != StatusCode::OK) return status;
        // The product is formed in 64 bits and must fit 32 bits; for example, an extent of 70000
        // with a maximum of 70000 is refused.
        const uint64_t v = static_cast<uint64_t>(originals[a]) * m;
        if (v > std::numeric_limits<uint32_t>::max()) {
          SPDLOG_ERROR("Invalid geometry of {}[{}]: maximum extent {} x {} exceeds 32 bits", kind, j, originals[a], m);
          return StatusCode::Model_BrokenKVF;
        }
        maxima[a] = static_cast<uint32_t>(v);
      }
      uint32_t maxCache = 0;
      // maxCache is the largest max_cache among the sequence lengths the input names; indices
      // outside the table are skipped.
      if (isInput) {
        for (int32_t idx : rec.seq_len_index)
          if (idx >= 0 && static_cast<size_t>(idx) < seqLens.size())
            maxCache = std::max(maxCache, seqLens[static_cast<size_t>(idx)].max_cache);
      }
      ReposInfo info;
      info.buffer_info = BufferInfo{rec.original_shape.height, rec.original_shape.width, rec.original_shape.channel,
                                    rec.reshaped_shape.height, rec.reshaped_shape.width, rec.reshaped_shape.channel,
                                    rec.shape.height,          rec.shape.width,          rec.shape.channel,
                                    maxima[0],                 maxima[1],                maxima[2],
                                    maxCache};
      const bool isDefault = rec.reposition_type == kvf::RepositionType::Default;
      // Inputs of at most three original and NPU channels are laid out in padded pixel rows,
      // which do not use the reshaped geometry.
      const bool paddedRows = isInput && rec.original_shape.channel <= 3 && rec.shape.channel <= 3;
      // Reshaped extents must be non-zero only for Default records that are not laid out in padded
      // rows.
      if (!checkGeometry(kind, j, info.buffer_info, isDefault && !paddedRows)) return StatusCode::Model_BrokenKVF;
      info.scale = readScale(rec.scales, rec.is_channelwise_scale, isInput, kind, j, rec.npu_data_type,
                             rec.original_shape.channel, status);
      if (status != StatusCode::OK) return status;
      info.reposition_type = rec.reposition_type;
      info.npu_dtype = rec.npu_data_type;
      // The cast keeps the value, since the PE size is at most kMaxElements.
      info.pe_size = static_cast<int32_t>(isInput ? peInput : peOutput);
      // A map holds one entry per user element: its corner entries are probed first, so that
      // a record whose map leaves the NPU item is refused before the map is built.
      if (isDefault && !probeIndexMap(kind, j, info, isInput)) return StatusCode::Model_BrokenKVF;
      if (isDefault) {
        // Both index maps are kept, but the Default copy plan is built from the HWC map alone.
        info.hwc_indices = calcReposIndices(info.buffer_info, info.pe_size, MemoryFormat::HWC, isInput);
        info.chw_indices = calcReposIndices(info.buffer_info, info.pe_size, MemoryFormat::CHW, isInput);
        info.repos_runs.push_back(calcReposRuns(info.hwc_indices, isInput));
      } else {
        // Other reposition types take their plans as stored, one per reference, with the pattern
        // computed here.
        for (const kvf::RepositionReference& ref : rec.references) {
          ReposRuns plan{ref.src, ref.num, ref.dst};
          plan.pattern = describeRuns(plan);
          info.repos_runs.push_back(std::move(plan));
        }
      }
      if (!checkPlans(kind, j, info, isInput)) return StatusCode::Model_BrokenKVF;
      out.push_back(std::move(info));
      // Set again for every record, so the last record decides; with no records the flag keeps its
      // value.
      interleaved = rec.reposition_type != kvf::RepositionType::Efficient;
    }
    return StatusCode::OK;
  };
  // Inputs go first; buildCacheDesignations takes its PE size from the first input record.
  if (StatusCode s = buildRecords(bundle.getInputs(), true, mInputReposInfos, mInputInterleaved);
      s != StatusCode::OK)
    return s;
  if (StatusCode s = buildRecords(bundle.getOutputs(), false, mOutputReposInfos, mOutputInterleaved);
      s != StatusCode::OK)
    return s;

  // RMEM words: one element per RMEM id for each distinct core, so that position j of
  // a core's list is RMEM id j.
  for (const kvf::CoreConfig& config : configs) mRmemAddresses[config.core_id].clear();
  // Without cache support or without RMEM ids, every configured core keeps an empty list. Each
  // distinct core's RMEM base is looked up once.
  if (platform.isCacheSupported() && !bundle.getRmemIds().empty()) {
    std::map<CoreId, uint64_t> bases;
    for (const kvf::CoreConfig& config : configs) {
      if (bases.count(config.core_id)) continue;
      uint64_t base = 0;
      if (!lookupAddress(platform, config.core_id, cp::MemoryType::RMEM, base)) return StatusCode::Model_BrokenKVF;
      bases[config.core_id] = base;
    }
    for (const kvf::RmemId& rmem : bundle.getRmemIds()) {
      // Ids are word indices: id 3 lies 12 bytes above the core's RMEM base.
      for (const auto& [core, base] : bases)
        mRmemAddresses[core].push_back(RmemAddress{rmem.type, base + 4 * static_cast<uint64_t>(rmem.id)});
    }
  }

  return buildCacheDesignations();
}

// Designations stored in the bundle are used as they are. Otherwise one is derived only when some
// sequence length uses a cache: "cache_0" with batch 0. Each core's cache area runs from the end
// of its furthest input to the start of its nearest output, and every core must give the same
// size.
StatusCode NPUOpDesc::buildCacheDesignations() {
  const kvf::Bundle& bundle = *mBundle;
  if (!bundle.getCacheDesignations().empty()) {
    mCacheDesignations = bundle.getCacheDesignations();
    return StatusCode::OK;
  }
  const auto& seqLens = bundle.getSequenceLengths();
  if (std::none_of(seqLens.begin(), seqLens.end(), [](const kvf::SequenceLength& s) { return s.uses_cache; }))
    return StatusCode::OK;

  kvf::CacheDesignation cache;
  cache.size = 0;
  cache.type = CacheType::Default;
  cache.name = "cache_0";
  cache.batches.push_back(kvf::CacheBatch{0, {}});

  // With no inputs the PE size is 1, so channels are not rounded up.
  const uint64_t peInput = static_cast<uint64_t>(mInputReposInfos.empty() ? 1 : mInputReposInfos.front().pe_size);
  for (const kvf::CoreConfig& config : bundle.getCoreConfigs()) {
    // A configuration in Global mode counts only for the global core.
    if (config.core_mode == static_cast<uint32_t>(CoreMode::Global) && config.core_id.core != Core::GlobalCore)
      continue;
    // build stored registers for every configuration, so at() finds this core.
    const uint64_t ddrBase = mCoreRegisters.at(config.core_id).ddrBase;
    // Device address of a designation; relative ones lie above the core's DDR base.
    auto deviceAddress = [&](const kvf::SectionDesignation& d, uint64_t& out) {
      out = d.address;
      // Absolute addresses are taken as they are. Relative ones add the DDR base and fail on
      // overflow.
      return d.is_absolute || !__builtin_add_overflow(ddrBase, d.address, &out);
    };
    auto onThisCore = [&](const kvf::SectionDesignation& d) { return d.designatedCore() == config.core_id; };

    uint64_t inputEnd = 0;
    for (size_t j = 0; j < bundle.getInputs().size(); ++j) {
      const kvf::Input& in = bundle.getInputs()[j];
      auto it = std::find_if(in.targets.begin(), in.targets.end(), onThisCore);
      if (it == in.targets.end()) continue;
      // By default the input's size is its NPU element count.
      uint64_t elements = static_cast<uint64_t>(in.shape.height) * in.shape.width * in.shape.channel;
      if (in.io_type == kvf::IoType::SequentialNormal) {
        StatusCode status = StatusCode::OK;
        const uint64_t sh = getMaxSequenceSize(bundle.getSequenceLengths(), in.seq_len_index[0], status);
        if (status != StatusCode::OK) return status;
        const uint64_t sw = getMaxSequenceSize(bundle.getSequenceLengths(), in.seq_len_index[1], status);
        if (status != StatusCode::OK) return status;
        const uint64_t sc = getMaxSequenceSize(bundle.getSequenceLengths(), in.seq_len_index[2], status);
        if (status != StatusCode::OK) return status;
        // A sequential input is sized by its maximum extents, each at least the NPU extent, with
        // channels rounded up to a multiple of the PE size. For example, 3 channels with PE size
        // 16 give 16, and width 10 x 4 against an NPU width of 32 gives 40.
        const uint64_t c = in.original_shape.channel * sc;  // below 2^64: both factors are 32-bit
        const uint64_t factors[3] = {std::max<uint64_t>(in.original_shape.width * sw, in.shape.width),
                                     std::max<uint64_t>(in.original_shape.height * sh, in.shape.height),
                                     std::max<uint64_t>(c % peInput ? c + (peInput - c % peInput) : c,
                                                        in.shape.channel)};
        elements = 1;
        for (uint64_t f : factors)
          if (__builtin_mul_overflow(elements, f, &elements)) elements = UINT64_MAX;
      }
      uint64_t address = 0, end = 0;
      if (elements > std::numeric_limits<uint32_t>::max() || !deviceAddress(*it, address) ||
          __builtin_add_overflow(address, elements * kvf::elementBytes(in.npu_data_type), &end)) {
        SPDLOG_ERROR("[0x{:x}] Failed to initialize CacheDesignation - inputs[{}] ends out of range",
                     coreCode(config.core_id), j);
        return StatusCode::Model_BrokenKVF;
      }
      inputEnd = std::max(inputEnd, end);
    }

    uint64_t outputStart = kNoAddress;
    for (const kvf::Output& out : bundle.getOutputs()) {
      auto it = std::find_if(out.targets.begin(), out.targets.end(), onThisCore);
      uint64_t address = 0;
      // Outputs with no target on this core, or whose address overflows, are skipped.
      if (it != out.targets.end() && deviceAddress(*it, address)) outputStart = std::min(outputStart, address);
    }

    // Refused when there are no outputs, no input on this core, no output address on this core, or
    // outputs starting before the inputs end.
    if (bundle.getOutputs().empty() || inputEnd == 0 || outputStart == kNoAddress || outputStart < inputEnd) {
      SPDLOG_ERROR("[0x{:x}] Failed to initialize CacheDesignation -Invalid cache area (0x{:x} ~ 0x{:x})",
                   coreCode(config.core_id), inputEnd, outputStart);
      return StatusCode::Model_BrokenKVF;
    }

    kvf::SectionDesignation area;
    area.target = config;
    area.address = inputEnd;
    area.is_absolute = true;
    area.designation_code = 15;
    cache.batches.front().targets.push_back(area);

    // For example, inputs ending at 0x1000 and outputs starting at 0x3000 give 0x2000.
    const uint64_t size = outputStart - inputEnd;
    // A size of 0 means not yet set, so the first core sets it and later cores must match it.
    if (cache.size == 0) {
      cache.size = size;
    } else if (cache.size != size) {
      SPDLOG_ERROR("Failed to initialize CacheDesignation - Different size");
      return StatusCode::Model_BrokenKVF;
    }
  }
  // Added even when every configuration was skipped; the designation then has size 0 and no
  // targets.
  mCacheDesignations.push_back(std::move(cache));
  return StatusCode::OK;
}

// Control and status registers follow the order of `cores`. A core without registers sets status
// to Model_BrokenKVF, and the task is returned as far as it was built.
CoreTask NPUOpDesc::buildCoreTask(CoreMode mode, const std::vector<CoreId>& cores,
                                  const std::vector<CoreId>& targetCores, CoreId ownCore, StatusCode& status) const {
  CoreTask task;
  status = StatusCode::OK;
  auto registersOf = [&](CoreId core) -> const CoreRegisters* {
    auto it = mCoreRegisters.find(core);
    if (it != mCoreRegisters.end()) return &it->second;
    SPDLOG_ERROR("[0x{:x}] No core configuration of the NPU op names this core", coreCode(core));
    status = StatusCode::Model_BrokenKVF;
    return nullptr;
  };
  for (CoreId core : cores) {
    const CoreRegisters* regs = registersOf(core);
    if (!regs) return task;
    task.controlRegisters.push_back(regs->controlRegister);
    task.statusRegisters.push_back(regs->statusRegister);
  }

  std::vector<CoreId> addressCores;
  switch (mode) {
    case CoreMode::Multi:
      for (CoreId c : cores)
        for (CoreId t : targetCores)
          if (t.cluster == c.cluster && t.core != Core::GlobalCore) addressCores.push_back(t);
      break;
    case CoreMode::Global:
    case CoreMode::Global4:
    case CoreMode::Global8:
      addressCores = {ownCore};
      break;
    default:
      addressCores = cores;
      break;
  }

  auto addresses = [&](const auto& records, std::vector<std::vector<uint64_t>>& out) {
    out.resize(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      for (CoreId core : addressCores) {
        const CoreRegisters* regs = registersOf(core);
        if (!regs) return false;
        const auto& targets = records[i].targets;
        auto it = std::find_if(targets.begin(), targets.end(), [&](const kvf::SectionDesignation& d) {
          return coreCode(d.designatedCore()) == coreCode(core);
        });
        // A core that no target designates adds nothing, so a record's list can be shorter than
        // addressCores. Relative addresses add that core's DDR base.
        if (it != targets.end()) out[i].push_back(it->address + (it->is_absolute ? 0 : regs->ddrBase));
      }
    }
    return true;
  };
  if (!addresses(mBundle->getInputs(), task.inputAddresses)) return task;
  // The result is not checked, but registersOf has already set status on any failure.
  addresses(mBundle->getOutputs(), task.outputAddresses);
  return task;
}

}  // namespace norvalis
