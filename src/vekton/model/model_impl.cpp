/*
 * Checks a loaded container against the chip and a ModelConfig, then builds the ModelImpl that the
 * accelerator and the inference calls read. ModelImpl::create runs the steps in order: pre-load
 * config checks, container load, optional narrowing to one forced bundle, then checkKVF,
 * checkKVFCores and doesKVFAndModelConfigMatch. It then computes slot offsets, filters bundles by
 * core mode, checks device ranges and builds the per-op descriptions, cache records, latency
 * table, variant descriptions and per-variant buffer infos. The first failing step sets `status`
 * and returns null, so no half-built model escapes. Two process-wide atomics are shared by all
 * models: the identifier counter and the optional product-id source that the core checks consult.
 */
#include "vekton/model/model_impl.h"

#include "vekton/async/pipeline/async_pipeline.h"

#include <algorithm>
#include <exception>
#include <set>
#include <sstream>

#include "basekit/log.h"
#include "basekit/tracer.h"
#include "chipdb/chip_db.h"
#include "vekton/accelerator/buffer_allocation.h"
#include "vekton/description/summary.h"
#include "vekton/model.h"
#include "vekton/model/device_ranges.h"
#include "vekton/model/model_bundles.h"

namespace norvalis {

namespace {

// Each constructed ModelImpl takes the current value and advances it atomically, so identifiers
// start at 1 and differ between models created on different threads.
std::atomic<int32_t> gModelCounter{1};
// Null means the platform's own product id is used; it is atomic so a source can be swapped while
// checks run on other threads.
std::atomic<ProductIdSource> gProductIdSource{nullptr};

// kvf::CoreConfig::core_mode holds raw words, so the CoreMode values are cast once here and
// compared as words, including in switch cases.
constexpr uint32_t kSingle = static_cast<uint32_t>(CoreMode::Single);
constexpr uint32_t kMulti = static_cast<uint32_t>(CoreMode::Multi);
constexpr uint32_t kGlobal = static_cast<uint32_t>(CoreMode::Global);
constexpr uint32_t kGlobal4 = static_cast<uint32_t>(CoreMode::Global4);
constexpr uint32_t kGlobal8 = static_cast<uint32_t>(CoreMode::Global8);

// A core id counts as unset only when both halves are Error; section designations with an unset id
// fall back to their target's core id.
bool isUnset(CoreId id) { return id.cluster == Cluster::Error && id.core == Core::Error; }

// Any CacheSize RMEM id in any bundle makes doesKVFAndModelConfigMatch apply its one-core limit
// for cache-using models.
bool hasCacheSizeRmem(const kvf::Model& model) {
  for (const kvf::Bundle& bundle : model.getBundles()) {
    for (const kvf::RmemId& r : bundle.getRmemIds()) {
      if (r.type == kvf::RmemType::CacheSize) return true;
    }
  }
  return false;
}

// Core words of a record's designations in `mode`, from the second core id.
template <class Rec>
std::set<uint32_t> ioWords(const Rec& rec, uint32_t mode) {
  std::set<uint32_t> words;
  for (const kvf::SectionDesignation& d : rec.targets) {
    if (d.target.core_mode == mode) words.insert(coreWord(d.target.core_id));
  }
  return words;
}

}  // namespace

void setProductIdSource(ProductIdSource source) { gProductIdSource.store(source); }

// The source is loaded once, so the pointer tested is the one called even if another thread stores
// a new source in between.
std::string currentProductId() {
  if (ProductIdSource source = gProductIdSource.load()) return source();
  return Platform().getProductId();
}

// ---------------------------------------------------------------------------------
// Checks

std::string coreModeAndCoresToString(const std::vector<kvf::CoreConfig>& configs) {
  std::ostringstream out;
  writeSupportedCoreModes(configs, out);
  return out.str();
}

// Only the first bundle is inspected for inputs, outputs and section binaries; every missing part
// is logged before the summary message, rather than stopping at the first.
bool checkKVF(const kvf::Model& model) {
  const auto& bundles = model.getBundles();
  bool ok = true;
  if (bundles.empty()) {
    SPDLOG_ERROR("No bundle in the KVF.");
    ok = false;
  } else {
    const kvf::Bundle& first = bundles.front();
    if (first.getInputs().empty()) {
      SPDLOG_ERROR("No input data in the KVF.");
      ok = false;
    }
    if (first.getOutputs().empty()) {
      SPDLOG_ERROR("No output data in the KVF.");
      ok = false;
    }
    if (first.getSectionBinaries().empty()) {
      SPDLOG_ERROR("No section binaries data in the KVF.");
      ok = false;
    }
  }
  if (!ok) SPDLOG_ERROR("The KVF file is invalid. Please check if it was compiled properly.");
  return ok;
}

// The product id is read once; for the single product id compared here, any non-Single
// configuration fails at once. Otherwise the distinct mode words, each checked once in ascending
// order, go through checkKVFCoresAtEachMode until one fails.
bool checkKVFCores(const kvf::Model& model) {
  const std::string productId = currentProductId();
  std::set<uint32_t> modes;
  for (const kvf::Bundle& bundle : model.getBundles()) {
    for (const kvf::CoreConfig& config : bundle.getCoreConfigs()) {
      if (productId == "fendral-v4" && config.core_mode != kSingle) {
        SPDLOG_ERROR("Fendral-v4 only supports Single core mode, but your KVF contains 0x{:x} core mode.",
                     config.core_mode);
        return false;
      }
      modes.insert(config.core_mode);
    }
  }
  for (uint32_t mode : modes) {
    if (!checkKVFCoresAtEachMode(model, mode)) return false;
  }
  return true;
}

// For each bundle, builds `a` (the exact core set every input and output must be designated on)
// and `b` (the exact set every section binary must cover) from that bundle's configs of `mode`. A
// mismatch or an Error core fails at once.
bool checkKVFCoresAtEachMode(const kvf::Model& model, uint32_t mode) {
  for (const kvf::Bundle& bundle : model.getBundles()) {
    const auto& configs = bundle.getCoreConfigs();
    // This counts global-core configs of every mode in the bundle, not just `mode`, and feeds the
    // Global case below.
    const auto globals = std::count_if(configs.begin(), configs.end(),
                                       [](const kvf::CoreConfig& c) { return c.core_id.core == Core::GlobalCore; });
    std::set<uint32_t> a;  // cores of the inputs and outputs
    std::set<uint32_t> b;  // cores of the section binaries
    for (const kvf::CoreConfig& config : configs) {
      if (config.core_mode != mode) continue;
      const CoreId id = config.core_id;
      const uint32_t word = coreWord(id);
      if (id.core == Core::Error || id.cluster == Cluster::Error) {
        SPDLOG_ERROR("Invalid target core (Core id 0x{:x}) detected.", word);
        return false;
      }
      const bool global = id.core == Core::GlobalCore;
      switch (mode) {
        case kSingle:
          a.insert(word);
          b.insert(word);
          break;
        case kMulti:
          (global ? b : a).insert(word);
          break;
        case kGlobal:
          // Global keeps each global core except Cluster1's when the bundle has exactly two global
          // configs. Example: global configs on Cluster0 and Cluster1 give globals 2, so only
          // Cluster0's word enters `a` and `b`; a lone global config on Cluster1 gives globals 1
          // and is kept.
          if (global && !(id.cluster == Cluster::Cluster1 && globals == 2)) {
            a.insert(word);
            b.insert(word);
          }
          break;
        case kGlobal4:
          if (global) {
            a.insert(word);
            b.insert(word);
          }
          break;
        case kGlobal8:
          if (global && id.cluster == Cluster::Cluster0) {
            a.insert(word);
            b.insert(word);
          }
          break;
        default:
          SPDLOG_ERROR("Unexpected core mode, 0x{:x}", mode);
          return false;
      }
    }
    // A record with no designation in this mode yields an empty set, which passes only when `a` is
    // empty too, as in a bundle with no config of this mode.
    for (const kvf::Input& in : bundle.getInputs()) {
      if (ioWords(in, mode) != a) {
        SPDLOG_ERROR(
            "The KVF file is invalid. A core mismatch was detected in INPUT designations (core mode 0x{:x}). Please "
            "check if it was compiled properly.",
            mode);
        return false;
      }
    }
    for (const kvf::Output& out : bundle.getOutputs()) {
      if (ioWords(out, mode) != a) {
        SPDLOG_ERROR(
            "The KVF file is invalid. A core mismatch was detected in OUTPUT designations (core mode 0x{:x}). Please "
            "check if it was compiled properly.",
            mode);
        return false;
      }
    }
    // Keys are binary identifiers, so binaries sharing an identifier are merged; a binary with no
    // designation in this mode adds no key and is not compared with `b`.
    std::map<uint32_t, std::set<uint32_t>> sections;
    for (const kvf::SectionBinary& binary : bundle.getSectionBinaries()) {
      for (const kvf::SectionDesignation& d : binary.targets) {
        if (d.target.core_mode != mode) continue;
        // The designation's own core id wins; the target's id is used only when the designation's
        // id is unset.
        const CoreId id = isUnset(d.core_id) ? d.target.core_id : d.core_id;
        sections[static_cast<uint32_t>(binary.identifier)].insert(coreWord(id));
      }
    }
    for (const auto& [identifier, words] : sections) {
      if (words != b) {
        SPDLOG_ERROR(
            "The KVF file is invalid. A core mismatch was detected in binary section 0x{:x} (core mode 0x{:x}). "
            "Please check if it was compiled properly.",
            identifier, mode);
        return false;
      }
    }
  }
  return true;
}

// For Global, any Global-mode global-core config is enough and `cores` is ignored. For the other
// modes, every requested core must appear among the configs of that mode. Example: cores {A, B}
// with only A configured leaves {B} and fails. std::erase removes every copy, so duplicate
// requests do not fail.
bool doesSupportedCoresMatchGivenCoreModeAndCores(const std::vector<kvf::CoreConfig>& configs, CoreMode mode,
                                                  const std::vector<CoreId>& cores) {
  const auto m = static_cast<uint32_t>(mode);
  switch (mode) {
    case CoreMode::Global:
      for (const kvf::CoreConfig& c : configs) {
        if (c.core_mode == m && c.core_id.core == Core::GlobalCore) return true;
      }
      SPDLOG_ERROR(
          "The ModelConfig object specifies global core mode, but no global cores are included in the KVF file. The "
          "KVF file supports the following core mode and cores.\n{}",
          coreModeAndCoresToString(configs));
      return false;
    case CoreMode::Single:
    case CoreMode::Multi:
    case CoreMode::Global4:
    case CoreMode::Global8: {
      std::vector<CoreId> left = cores;
      for (const kvf::CoreConfig& c : configs) {
        if (c.core_mode == m) std::erase(left, c.core_id);
      }
      if (left.empty()) return true;
      SPDLOG_ERROR(
          "The cores specified in the ModelConfig object include cores that are not covered by the KVF file. Please "
          "ensure all specified cores are included in the KVF file. The KVF file supports the following core mode "
          "and cores.\n{}",
          coreModeAndCoresToString(configs));
      return false;
    }
    default:
      SPDLOG_ERROR("Unexpected core mode, 0x{:x}", m);
      return false;
  }
}

// front() assumes at least one bundle, which create guarantees by running checkKVF first; only the
// first bundle's core configs are considered.
bool doesKVFAndModelConfigMatch(const kvf::Model& model, const ModelConfig& config) {
  const auto& configs = model.getBundles().front().getCoreConfigs();
  const CoreMode mode = config.getCoreMode();
  const int numCores = config.getNumCores();
  switch (config.getCoreAllocationPolicy()) {
    case CoreAllocationPolicy::Manual: {
      if (!doesSupportedCoresMatchGivenCoreModeAndCores(configs, mode, config.getCoreIds())) return false;
      // Manual cache-using models are refused at two or more cores in Single mode and at six or
      // more in Global4; other modes are not limited here.
      if (hasCacheSizeRmem(model) && ((mode == CoreMode::Single && numCores >= 2) ||
                                      (mode == CoreMode::Global4 && numCores >= 6))) {
        SPDLOG_ERROR("Model using cache is allowed to use only one NPU core.");
        return false;
      }
      return true;
    }
    case CoreAllocationPolicy::Auto: {
      // Auto counts Single-mode configs of the first bundle and needs at least numCores. Example:
      // two such configs and numCores 3 gives the second message; none gives the first.
      const auto singles = std::count_if(configs.begin(), configs.end(), [](const kvf::CoreConfig& c) {
        return c.core_mode == kSingle;
      });
      if (singles < numCores) {
        if (singles == 0) {
          SPDLOG_ERROR(
              "Core allocation policy is set to `Auto`, but no supported single-core mode cores are detected in the "
              "KVF file. The KVF file supports the following core mode and cores.\n{}",
              coreModeAndCoresToString(configs));
        } else {
          SPDLOG_ERROR(
              "Core allocation policy is set to `Auto`, but the number of supported single-core mode cores ({}) in "
              "the KVF file is less than the requested number of cores ({}) for automatic allocation. Adjust the "
              "configuration accordingly.",
              singles, numCores);
        }
        return false;
      }
      // Under Auto the cache limit ignores the core mode: any numCores of two or more is refused.
      if (hasCacheSizeRmem(model) && numCores >= 2) {
        SPDLOG_ERROR("Model using cache is allowed to use only one NPU core.");
        return false;
      }
      return true;
    }
    default:
      SPDLOG_ERROR("Unexpected core allocation policy: {}", static_cast<int32_t>(config.getCoreAllocationPolicy()));
      return false;
  }
}

// ---------------------------------------------------------------------------------
// Creation

ModelImpl::ModelImpl(const std::string& path, const ModelConfig& config)
    : mIdentifier(gModelCounter.fetch_add(1)), mPath(path), mConfig(config) {}

// Steps run in this order because later ones rely on earlier checks, for example front() in
// doesKVFAndModelConfigMatch and the buffer-info lookups at the end.
std::unique_ptr<ModelImpl> ModelImpl::create(const std::string& path, const ModelConfig& config, StatusCode& status) {
  basekit::ScopedTraceEvent trace(basekit::traceEventTracer, "", "create model");

  // A non-Single mode needs a global core among the configured core ids; this is checked before
  // the model is allocated or the file is read.
  if (config.getCoreMode() != CoreMode::Single) {
    const auto& cores = config.getCoreIds();
    if (std::none_of(cores.begin(), cores.end(), [](const CoreId& c) { return c.core == Core::GlobalCore; })) {
      SPDLOG_ERROR("Global/multi mode is requested, but no global core exists.");
      status = StatusCode::Model_NoGlobalCoreWithGlobalMultiMode;
      return nullptr;
    }
  }

  auto model = std::make_unique<ModelImpl>(path, config);
  // Returning null destroys `model`, so whatever it has built so far is released with it.
  const auto fail = [&](StatusCode sc) {
    status = sc;
    return nullptr;
  };

  // Only Manual refuses an empty core list; Auto may pass one.
  if (config.getCoreAllocationPolicy() == CoreAllocationPolicy::Manual && config.getCoreIds().empty()) {
    SPDLOG_ERROR("No target core specified!");
    return fail(StatusCode::Model_NoTargetCores);
  }

  kvf::Model& kvfModel = model->mContainer;
  // Begin and end trace events bracket the container load.
  basekit::traceEventTracer.addEvent("", "load kvf", 'B');
  if (!kvfModel.load(path, true)) {
    SPDLOG_ERROR("Failed to load model.");
    return fail(StatusCode::Model_FailedToLoadKVF);
  }
  basekit::traceEventTracer.addEvent("", "load kvf", 'E');

  if (!kvfModel.isSupportedHardware()) {
    SPDLOG_ERROR("Target hardware of model is not supported.");
    return fail(StatusCode::Model_IsNotSupportedHardware);
  }

  // A negative index means no bundle is forced. Otherwise the container keeps just that bundle and
  // its metadata is cleared, which leaves a single variant later on. Example: with three bundles,
  // index 3 is refused, and the message gives 2 as the last index; the int64 cast lets zero
  // bundles show -1.
  if (const int forced = config.getForcedNPUBundleIndex(); forced >= 0) {
    const size_t n = kvfModel.getBundles().size();
    if (static_cast<size_t>(forced) >= n) {
      SPDLOG_ERROR(
          "The forced NPU bundle index ({}) in the model configuration is out of range. The KVF file \"{}\" "
          "contains {} NPU bundles, with the last index being {}.",
          forced, path, n, static_cast<int64_t>(n) - 1);
      return fail(StatusCode::Model_KVFAndModelConfigNotMatch);
    }
    kvfModel.setBundles({kvfModel.getBundles()[static_cast<size_t>(forced)]});
    kvfModel.setMetadata({});
  }

  if (!checkKVF(kvfModel)) return fail(StatusCode::Model_BrokenKVF);
  if (!checkKVFCores(kvfModel)) return fail(StatusCode::Model_BrokenKVF);
  if (!doesKVFAndModelConfigMatch(kvfModel, config)) {
    SPDLOG_ERROR(
        "The KVF file does not match the ModelConfig object. Please update the ModelConfig object if necessary.");
    return fail(StatusCode::Model_KVFAndModelConfigNotMatch);
  }

  // Either RMEM type in any bundle turns double buffering on; it must be known before
  // calcSlotOffsets, which takes it.
  for (const kvf::Bundle& bundle : kvfModel.getBundles()) {
    for (const kvf::RmemId& r : bundle.getRmemIds()) {
      if (r.type == kvf::RmemType::DramActivationOffset || r.type == kvf::RmemType::FramebufferCommandQueueFlag)
        model->mDoubleBuffered = true;
    }
  }

  // The scheduler sizes its slots from op 0's list, so an empty one must not get through.
  model->mSlotOffsets = calcSlotOffsets(kvfModel.getBundles(), model->mDoubleBuffered);
  if (model->mSlotOffsets.empty()) {
    SPDLOG_ERROR("The data slots of the NPU bundles cannot be placed in device memory.");
    return fail(StatusCode::Model_BrokenKVF);
  }

  // Slot offsets above were computed from the unfiltered bundles; filtering can remove bundles, so
  // checkKVF runs again to refuse a list with no bundle or an incomplete first bundle.
  kvfModel.setBundles(filterBundlesByCoreMode(kvfModel.getBundles(), config.getCoreMode()));
  if (!checkKVF(kvfModel)) {
    SPDLOG_ERROR(
        "The KVF file became invalid after filtering its bundles based on the core mode specified in ModelConfig. "
        "Please update the ModelConfig object if necessary.");
    return fail(StatusCode::Model_KVFAndModelConfigNotMatch);
  }

  // A sorted copy of the configured core ids, returned by getTargetCoreIds and searched by
  // isTarget.
  model->mTargetCores = config.getCoreIds();
  std::sort(model->mTargetCores.begin(), model->mTargetCores.end());

  // Nothing is allocated or written for a container whose ranges leave device memory.
  Platform platform;
  if (StatusCode sc = checkDeviceRanges(kvfModel.getBundles(), model->mSlotOffsets, platform); sc != StatusCode::OK)
    return fail(sc);

  // The descriptions point at the container's bundles, which are not replaced from here on.
  const auto& bundles = kvfModel.getBundles();
  model->mNPUOpDescs.reserve(bundles.size());
  for (const kvf::Bundle& bundle : bundles) {
    StatusCode sc = StatusCode::OK;
    // Each NPUOpDesc reports its failure through `sc`; its position in mNPUOpDescs equals its
    // bundle's index, which the per-op checks receive.
    model->mNPUOpDescs.emplace_back(bundle, platform, sc);
    if (sc != StatusCode::OK) return fail(sc);
    const size_t index = model->mNPUOpDescs.size() - 1;
    if ((sc = checkConversionsFitBuffers(model->mNPUOpDescs.back(), index)) != StatusCode::OK) return fail(sc);
    if ((sc = checkCacheRanges(model->mNPUOpDescs.back().mCacheDesignations, index, platform)) != StatusCode::OK)
      return fail(sc);
  }
  {
    // These pointers stay valid because mNPUOpDescs is not appended to after the loop above.
    std::vector<const std::vector<kvf::CacheDesignation>*> caches;
    for (const NPUOpDesc& op : model->mNPUOpDescs) caches.push_back(&op.mCacheDesignations);
    if (StatusCode sc = checkLaunchWrites(bundles, caches, platform); sc != StatusCode::OK) return fail(sc);
    if (StatusCode sc = checkUnplacedCaches(caches, platform); sc != StatusCode::OK) return fail(sc);
  }

  for (const NPUOpDesc& op : model->mNPUOpDescs) {
    for (const kvf::CacheDesignation& cache : op.mCacheDesignations) {
      // One record per cache designation, in op order and then designation order; this is the
      // record order the cache load and dump calls use. layer_hash is fnv1aHex of the name.
      model->mCacheRecords.push_back({cache.type, cache.name, fnv1aHex(cache.name), cache.size,
                                      static_cast<uint64_t>(cache.batches.size()), cache.batches});
    }
  }

  const size_t numOps = model->mNPUOpDescs.size();
  // resize pads with zeros or truncates to one entry per op. Example: one configured early latency
  // and three ops give {x, 0, 0}.
  model->mConfig.early_latencies.resize(numOps, 0);
  model->mConfig.finish_latencies.resize(numOps, 0);
  model->mLatencies = LatencyTable(model->mConfig.early_latencies, model->mConfig.finish_latencies, numOps);

  const auto& metadata = kvfModel.getMetadata();
  // Without metadata there is one variant with no file; otherwise variant v uses metadata entry
  // v's file path.
  const size_t numVariants = metadata.empty() ? 1 : metadata.size();
  model->mModelDescs.resize(numVariants);
  for (size_t v = 0; v < numVariants; ++v) {
    const std::string* file = metadata.empty() ? nullptr : &metadata[v].file_path;
    const StatusCode sc = model->mModelDescs[v].initVariant(v, file, model->mNPUOpDescs);
    if (sc != StatusCode::OK) return fail(sc);
  }

  for (const ModelDesc& desc : model->mModelDescs) {
    // Uses the op named by the layer's bundle index; at() throws std::out_of_range for an index
    // beyond the ops. Inputs come from the first supported op and outputs from the last, one list
    // per variant in mModelDescs order.
    const auto infos = [&](const OpDesc* layer, bool inputs) {
      std::vector<BufferInfo> out;
      const auto index = static_cast<size_t>(layer->mBundleIndex);
      const NPUOpDesc& op = model->mNPUOpDescs.at(index);
      for (const ReposInfo& r : inputs ? op.mInputReposInfos : op.mOutputReposInfos) out.push_back(r.buffer_info);
      return out;
    };
    model->mInputBufferInfos.push_back(infos(desc.getFirstSupportedOpDesc(), true));
    model->mOutputBufferInfos.push_back(infos(desc.getLastSupportedOpDesc(), false));
  }

  // With the pipeline enabled, every variant must be a single NPU op; one variant that needs host
  // layers refuses the whole model.
  if (config.getAsyncPipelineEnabled() &&
      std::any_of(model->mModelDescs.begin(), model->mModelDescs.end(),
                  [](const ModelDesc& d) { return !d.mIsSingleNPUOp; })) {
    SPDLOG_ERROR(
        "Asynchronous inference is not supported yet for models that require CPU offloading. Please disable the "
        "asynchronous pipeline by calling `ModelConfig::setAsyncPipelineEnabled(false)` before creating the model.");
    return fail(StatusCode::NotImplemented);
  }

  SPDLOG_INFO("Model constructed. ({}) ", path);
  // `status` becomes OK only here, after every step has passed.
  status = StatusCode::OK;
  return model;
}

// ---------------------------------------------------------------------------------
// What the accelerator reads and calls

const NPUOpDesc& ModelImpl::getNPUOpDesc(int index) const { return mNPUOpDescs.at(static_cast<size_t>(index)); }

const std::vector<kvf::CacheDesignation>& ModelImpl::getCacheDesignations(int index) const {
  return mNPUOpDescs.at(static_cast<size_t>(index)).mCacheDesignations;
}

// operator[] inserts 0 for a core not seen before, so an unknown core reads as 0 and gains an
// entry; the mutex is needed because executors on other threads call this.
int ModelImpl::getMemoryHandle(CoreId core) {
  std::lock_guard<std::mutex> lock(mHandleMutex);
  return mMemoryHandles[core];
}

void ModelImpl::setMemoryHandle(CoreId core, int handle) {
  std::lock_guard<std::mutex> lock(mHandleMutex);
  mMemoryHandles[core] = handle;
}

uint64_t ModelImpl::getEarlyLatency(int op) const { return mLatencies.early(op); }

uint64_t ModelImpl::getFinishLatency(int op) const { return mLatencies.finish(op); }

bool ModelImpl::setLatency(int op, uint64_t early, uint64_t finish) { return mLatencies.set(op, early, finish); }

// Linear search; the list is the sorted copy made in create.
bool ModelImpl::isTarget(CoreId core) const {
  return std::find(mTargetCores.begin(), mTargetCores.end(), core) != mTargetCores.end();
}

}  // namespace norvalis
