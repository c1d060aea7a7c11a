// Launch, dispose and teardown of a model, and the instruction-memory sections it reads
// into host buffers at launch.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <system_error>

#include "basekit/log.h"
#include "basekit/tracer.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/async/pipeline/async_pipeline.h"
#include "vekton/core/thread_start.h"
#include "vekton/model/model_impl.h"

namespace norvalis {

namespace {

using SID = kvf::SectionIdentifier;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

bool hasSection(const kvf::Bundle& bundle, SID id) {
  const auto& binaries = bundle.getSectionBinaries();
  return std::any_of(binaries.begin(), binaries.end(), [id](const kvf::SectionBinary& b) { return b.identifier == id; });
}

// The sections a binary set of `kind` is made of.
bool selectedBy(int32_t kind, SID id) {
  switch (kind) {
    case NPUBinaryBuffer::ProgramSections:
      return id == SID::IMEM || id == SID::CLMEM || id == SID::DLMEM || id == SID::SRAM;
    case NPUBinaryBuffer::ImemInitLoader:
      return id == SID::IMEM_INIT;
    case NPUBinaryBuffer::ImemInitStart:
      return id == SID::IMEM_INITSTART;
    default:
      return false;
  }
}

// The RMEM types a cache-rearrangement program takes, in argument order.
std::vector<kvf::RmemType> cacheRearrangeRmemTypes() {
  return {kvf::RmemType::CacheTailStart, kvf::RmemType::CacheTailSize,   kvf::RmemType::CacheTailMask,
          kvf::RmemType::CacheMoveSrc,   kvf::RmemType::CacheMoveDst,    kvf::RmemType::CacheMoveSize,
          kvf::RmemType::CacheClearStart, kvf::RmemType::CacheClearSize};
}

}  // namespace

// ---------------------------------------------------------------------------------
// Launch

std::shared_lock<std::shared_mutex> ModelImpl::useLaunch() {
  // Not launched: no lock is taken, so callers refused in a loop never hold off a dispose
  // or launch waiting for the exclusive side.
  if (!mLaunched.load()) return {};
  std::shared_lock<std::shared_mutex> lock(mLaunchUseMutex);
  if (!mLaunched.load()) return {};
  return lock;
}

StatusCode ModelImpl::launch(AcceleratorImpl* accelerator) {
  basekit::ScopedTraceEvent trace(basekit::traceEventTracer, "", "launch");
  std::lock_guard<std::mutex> lifecycle(mLifecycleMutex);
  if (mLaunched.load()) {
    SPDLOG_ERROR("Model has already been launched on the `Accelerator`. Please check the usage of your model object.");
    return StatusCode::Model_AlreadyLaunched;
  }
  if (accelerator == nullptr) {
    SPDLOG_ERROR("The `Accelerator` has no device.");
    return StatusCode::Driver_NotInitialized;
  }

  // Calls still running on a launch that the accelerator ended on its own finish first.
  std::unique_lock<std::shared_mutex> use(mLaunchUseMutex);
  // Sections of a launch that the accelerator ended on its own go back to the allocator
  // they came from before the pool is rebound.
  releaseHostBuffers();
  releaseNPUBinBuffers();
  mAccelerator = accelerator;
  mAcceleratorLink = accelerator->link();
  mMemoryPool.setAllocator(accelerator);

  // A step that throws (memory that runs out while lists grow) fails the launch as a step
  // that returns a status does: the accelerator keeps nothing of the model.
  bool attached = false;
  try {
    StatusCode status = StatusCode::OK;
    NPUTaskQueue* queue = accelerator->setModel(this, status);
    if (status != StatusCode::OK || queue == nullptr) {
      return failLaunch(status == StatusCode::OK ? StatusCode::Acc_TaskQueueNotFound : status, false);
    }
    attached = true;
    {
      std::unique_lock<std::shared_mutex> lock(mQueueMutex);
      mTaskQueue = queue;
    }

    if ((status = initializeNPUBinBuffers()) != StatusCode::OK) return failLaunch(status, true);
    if ((status = loadBinarySections()) != StatusCode::OK) return failLaunch(status, true);
    if ((status = startAsyncPipeline()) != StatusCode::OK) return failLaunch(status, true);
  } catch (const std::bad_alloc&) {
    VEKTON_QUIETLY(SPDLOG_ERROR("Out of memory while launching the model."));
    return failLaunch(StatusCode::BadAlloc, attached);
  } catch (const std::system_error& e) {
    VEKTON_QUIETLY(SPDLOG_ERROR("Could not launch the model: {}", e.what()));
    return failLaunch(StatusCode::BadAlloc, attached);
  } catch (const std::exception& e) {
    VEKTON_QUIETLY(SPDLOG_ERROR("Could not launch the model: {}", e.what()));
    return failLaunch(StatusCode::InternalError, attached);
  }

  mLaunched.store(true);
  // Launched whatever becomes of the line.
  VEKTON_QUIETLY(SPDLOG_INFO("Model launched."));
  return StatusCode::OK;
}

StatusCode ModelImpl::failLaunch(StatusCode status, bool attached) {
  if (attached) {
    stopAsyncPipeline();
    {
      std::unique_lock<std::shared_mutex> lock(mQueueMutex);
      mTaskQueue = nullptr;
    }
    // The accelerator must not keep a model that is not launched: nothing would withdraw it.
    mAccelerator.load()->dispose(this);
    releaseHostBuffers();
    releaseNPUBinBuffers();
  }
  mMemoryPool.setAllocator(nullptr);
  mAccelerator = nullptr;
  return status;
}

StatusCode ModelImpl::initializeNPUBinBuffers() {
  releaseNPUBinBuffers();
  const std::vector<kvf::Bundle>& bundles = mContainer.getBundles();
  if (bundles.size() == 1) {
    // The program stays in device memory as the accelerator uploaded it.
    mNPUBinBuffers.assign(1, NPUBinaryBuffer{});
    mNPUBinHostBuffers.assign(1, {});
    return StatusCode::OK;
  }

  mNPUBinBuffers.reserve(bundles.size());
  mNPUBinHostBuffers.reserve(bundles.size());
  for (const kvf::Bundle& bundle : bundles) {
    const bool init = hasSection(bundle, SID::IMEM_INIT);
    const bool initStart = hasSection(bundle, SID::IMEM_INITSTART);
    int32_t kind = NPUBinaryBuffer::ProgramSections;
    if (init && initStart) {
      SPDLOG_WARN("Either imem init or imem init start should exist; not both. Will prefer initstart.");
      kind = NPUBinaryBuffer::ImemInitStart;
    } else if (initStart) {
      kind = NPUBinaryBuffer::ImemInitStart;
    } else if (init) {
      kind = NPUBinaryBuffer::ImemInitLoader;
    }

    // Listed before it is filled, so that a failure returns what was read.
    mNPUBinBuffers.emplace_back().load_mode = kind;
    std::vector<Buffer>& buffers = mNPUBinHostBuffers.emplace_back();
    NPUBinaryBuffer& set = mNPUBinBuffers.back();
    for (const kvf::SectionBinary& binary : bundle.getSectionBinaries()) {
      if (!selectedBy(kind, binary.identifier)) continue;
      Buffer buffer;
      const StatusCode status = readSection(binary, buffer);
      if (status != StatusCode::OK) return status;
      buffers.push_back(buffer);
      addPlacements(binary, buffer, set.segments);
    }
  }
  return StatusCode::OK;
}

StatusCode ModelImpl::loadBinarySections() {
  releaseHostBuffers();
  const std::vector<kvf::Bundle>& bundles = mContainer.getBundles();
  mSupplementaryRecords.reserve(bundles.size());
  mRestoreSegments.reserve(bundles.size());
  mLoadedSectionBuffers.reserve(bundles.size());
  for (const kvf::Bundle& bundle : bundles) {
    std::vector<SupplementaryRecord>& groups = mSupplementaryRecords.emplace_back();
    std::vector<NPUBinarySegment>& placements = mRestoreSegments.emplace_back();
    LoadedSectionBuffers& buffers = mLoadedSectionBuffers.emplace_back();
    for (const kvf::SectionBinary& binary : bundle.getSectionBinaries()) {
      const SID id = binary.identifier;
      if (id == SID::IMEM || id == SID::IMEM_INIT || id == SID::IMEM_INITSTART) {
        Buffer buffer;
        const StatusCode status = readSection(binary, buffer);
        if (status != StatusCode::OK) return status;
        buffers.sections.push_back(buffer);
        addPlacements(binary, buffer, placements);
      } else if (id == SID::IMEM_CACHE_REARRANGE) {
        auto group = std::find_if(groups.begin(), groups.end(), [](const SupplementaryRecord& g) { return !g.in_use; });
        if (group == groups.end()) {
          groups.push_back(SupplementaryRecord{{}, cacheRearrangeRmemTypes(), false});
          buffers.groups.emplace_back();
          group = groups.end() - 1;
        }
        const auto g = static_cast<size_t>(group - groups.begin());
        Buffer buffer;
        const StatusCode status = readSection(binary, buffer);
        if (status != StatusCode::OK) return status;
        buffers.groups[g].push_back(buffer);
        addPlacements(binary, buffer, group->patch);
      }
    }
  }
  return StatusCode::OK;
}

void ModelImpl::addPlacements(const kvf::SectionBinary& binary, const Buffer& buffer,
                              std::vector<NPUBinarySegment>& out) const {
  for (const kvf::SectionDesignation& d : binary.targets) {
    if (!isTarget(d.target.core_id)) continue;
    out.push_back({buffer.data, buffer.size, d.target.core_id, d.address});
  }
}

StatusCode ModelImpl::readSection(const kvf::SectionBinary& binary, Buffer& out) {
  out = Buffer{};
  if (binary.is_dummy) {
    // No file and no host buffer: its size alone, written as zeros.
    out = {nullptr, binary.size};
    return StatusCode::OK;
  }
  if (!isExtractedSectionPath(*this, binary)) {
    SPDLOG_ERROR("Section binary \"{}\" is not a file of the loaded container.", binary.file_path);
    return StatusCode::Model_BrokenKVF;
  }
  FilePtr file(std::fopen(binary.file_path.c_str(), "rb"));
  if (!file) {
    if (errno != ENOMEM) return StatusCode::Model_BrokenKVF;
    SPDLOG_ERROR("Out of memory while opening {}.", binary.file_path);
    return StatusCode::BadAlloc;
  }
  struct stat info {};
  if (fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode)) return StatusCode::Model_BrokenKVF;
  const auto fileSize = static_cast<uint64_t>(info.st_size);

  uint64_t size = fileSize;
  if (binary.is_in_kvf_file) {
    if (binary.file_offset > fileSize || binary.size > fileSize - binary.file_offset) {
      SPDLOG_ERROR("Section binary of {} bytes at offset {} lies beyond the end of \"{}\" ({} bytes).", binary.size,
                   binary.file_offset, binary.file_path, fileSize);
      return StatusCode::Model_BrokenKVF;
    }
    if (fseeko(file.get(), static_cast<off_t>(binary.file_offset), SEEK_SET) != 0) return StatusCode::Model_BrokenKVF;
    size = binary.size;
  }
  if (size == 0) return StatusCode::OK;

  void* data = nullptr;
  const StatusCode status = mMemoryPool.allocateHostMemory(&data, size);
  if (status != StatusCode::OK) return status;
  if (std::fread(data, 1, size, file.get()) != size) {
    mMemoryPool.freeHostMemory(data);
    return StatusCode::Model_BrokenKVF;
  }
  out = {static_cast<int8_t*>(data), size};
  return StatusCode::OK;
}

// ---------------------------------------------------------------------------------
// Releasing

void ModelImpl::returnToPool(std::vector<Buffer>& buffers) {
  // An empty section has no buffer of the pool.
  for (const Buffer& b : buffers) {
    if (b.data != nullptr) mMemoryPool.freeHostMemory(b.data);
  }
  buffers.clear();
}

void ModelImpl::releaseNPUBinBuffers() {
  for (std::vector<Buffer>& buffers : mNPUBinHostBuffers) returnToPool(buffers);
  mNPUBinHostBuffers.clear();
  mNPUBinBuffers.clear();
}

void ModelImpl::releaseHostBuffers() {
  for (LoadedSectionBuffers& set : mLoadedSectionBuffers) {
    for (std::vector<Buffer>& group : set.groups) returnToPool(group);
    set.groups.clear();
  }
  for (LoadedSectionBuffers& set : mLoadedSectionBuffers) returnToPool(set.sections);
  mLoadedSectionBuffers.clear();
  mSupplementaryRecords.clear();
  mRestoreSegments.clear();
}

// ---------------------------------------------------------------------------------
// Dispose and teardown

StatusCode ModelImpl::dispose() {
  std::lock_guard<std::mutex> lifecycle(mLifecycleMutex);
  return disposeLocked();
}

StatusCode ModelImpl::disposeLaunchOn(AcceleratorImpl* accelerator) {
  std::lock_guard<std::mutex> lifecycle(mLifecycleMutex);
  // A launch elsewhere, made after this one was disposed, is not this accelerator's.
  if (mAccelerator.load() != accelerator) return StatusCode::OK;
  return disposeLocked();
}

StatusCode ModelImpl::disposeLocked() {
  if (!mLaunched.exchange(false)) return StatusCode::OK;
  stopAsyncPipeline();
  {
    // A caller that passed the launched test finishes its push first; later ones see the
    // model not launched. The accelerator's lock is never taken under this one.
    std::unique_lock<std::shared_mutex> lock(mQueueMutex);
    mTaskQueue = nullptr;
  }
  // Through the link: an accelerator that the reset thread made detach the model meanwhile
  // may be going on another thread. Gone, it holds nothing of the model.
  StatusCode status = StatusCode::Acc_NoSuchModel;
  if (mAcceleratorLink != nullptr) {
    mAcceleratorLink->withAccelerator([&](AcceleratorImpl& accelerator) { status = accelerator.dispose(this); });
  }
  if (status != StatusCode::OK) {
    VEKTON_QUIETLY(SPDLOG_WARN("Model disposed. (status code: {})", static_cast<int32_t>(status)));
  } else {
    VEKTON_QUIETLY(SPDLOG_INFO("Model disposed."));
  }
  // Calls running on this launch end before it is released: the accelerator has failed
  // their tasks, and new calls see the model not launched.
  std::unique_lock<std::shared_mutex> use(mLaunchUseMutex);
  if (mConfig.getCoreAllocationPolicy() == CoreAllocationPolicy::Auto) mTargetCores.clear();
  releaseHostBuffers();
  releaseNPUBinBuffers();
  mMemoryPool.setAllocator(nullptr);
  return status;
}

void ModelImpl::onDetached() {
  mLaunched.store(false);
  // Called under the accelerator's main lock; no holder of the queue lock waits for that one.
  std::unique_lock<std::shared_mutex> lock(mQueueMutex);
  mTaskQueue = nullptr;
}

ModelImpl::~ModelImpl() {
  // Also waits for a dispose under way on another thread (the accelerator's end).
  dispose();
  // Attached nowhere from here on: a detachment under way on the accelerator's reset thread
  // has ended, and no accelerator can take a new hold. Then the holds taken before end.
  if (mAcceleratorLink != nullptr) {
    mAcceleratorLink->withAccelerator([this](AcceleratorImpl& accelerator) { accelerator.forget(this); });
  }
  awaitUnheld();
  destroyAsyncPipeline();
  // Empty unless the accelerator detached the model on its own.
  releaseHostBuffers();
  releaseNPUBinBuffers();
  mMemoryPool.setAllocator(nullptr);
}

bool ModelImpl::setTargetCoreIds(const std::vector<CoreId>& cores) {
  if (mConfig.getCoreAllocationPolicy() != CoreAllocationPolicy::Auto) {
    SPDLOG_ERROR("setTargetCoreIds only allows AutoMode");
    return false;
  }
  mTargetCores = cores;
  return true;
}

}  // namespace norvalis
