#include "vekton/accelerator/acc_impl.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "basekit/filesystem.h"
#include "basekit/log.h"
#include "basekit/logging.h"
#include "chipdb/chip_db.h"
#include "vekton/accelerator/memory_pool.h"
#include "vekton/accelerator/npu_task_scheduler.h"
#include "vekton/core/thread_start.h"
#include "vekton/device/kelta.h"
#include "vekton/device/sleep_device.h"

namespace norvalis {

namespace {

constexpr unsigned kDefaultSimulatedLatencyUs = 1000;
constexpr uint64_t kUnsetStart = 0xFFFFFFFFFFFFFFFFULL;

// The staging buffer of one transfer: allocated from the driver, released on every path.
class StagingBuffer {
 public:
  explicit StagingBuffer(Driver& driver) : mDriver(driver) {
    const int rc = driver.allocateHostMemory(&mData, AcceleratorImpl::kStagingBufferSize);
    if (rc != 0) {
      mData = nullptr;
      mStatus = static_cast<StatusCode>(rc);
    }
  }
  ~StagingBuffer() {
    if (mData != nullptr) mDriver.freeHostMemory(mData);
  }
  StagingBuffer(const StagingBuffer&) = delete;
  StagingBuffer& operator=(const StagingBuffer&) = delete;

  StatusCode status() const { return mStatus; }
  char* data() const { return static_cast<char*>(mData); }

 private:
  Driver& mDriver;
  void* mData = nullptr;
  StatusCode mStatus = StatusCode::OK;
};

// Closes a section file on every path.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

bool contains(const std::vector<CoreId>& cores, CoreId core) {
  return std::find(cores.begin(), cores.end(), core) != cores.end();
}

uint64_t chunkLength(uint64_t done, uint64_t size) {
  return std::min(AcceleratorImpl::kStagingBufferSize, size - done);
}

// VEKTON_SIMULATED_LATENCY_US as whole microseconds; the default when unset, empty or not a
// number that fits.
unsigned simulatedLatencyUs() {
  const char* text = std::getenv("VEKTON_SIMULATED_LATENCY_US");
  if (text == nullptr || *text == '\0') return kDefaultSimulatedLatencyUs;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (*text < '0' || *text > '9' || *end != '\0' || errno == ERANGE || value > UINT_MAX) {
    SPDLOG_WARN("VEKTON_SIMULATED_LATENCY_US \"{}\" is not a number of microseconds; using {}.",
                text, kDefaultSimulatedLatencyUs);
    return kDefaultSimulatedLatencyUs;
  }
  return static_cast<unsigned>(value);
}

}  // namespace

bool isExtractedSectionPath(const AttachedModel& model, const kvf::SectionBinary& binary) {
  const std::string& path = binary.file_path;
  if (path.empty()) return false;
  if (binary.is_in_kvf_file) {
    const std::string& container = model.getFilePath();
    return path == container || path == filesystem::absolute(container);
  }
  const std::string& dir = model.getKvfModel().getWorkingDirectory();
  const std::string name = filesystem::filename(path);
  return !dir.empty() && name != "" && name != "." && name != ".." &&
         filesystem::join(dir, name) == path;
}

std::unique_ptr<AcceleratorImpl> AcceleratorImpl::create(int dev_no, StatusCode& sc) {
  std::unique_ptr<Driver> device;
  if (basekit::isEnvFlagSet("VEKTON_SIMULATED_DEVICE")) {
    const unsigned latency = simulatedLatencyUs();
    // Its results are not the chip's: say so once per accelerator.
    SPDLOG_INFO("VEKTON_SIMULATED_DEVICE is set: using the simulated device (SleepDevice, mean run latency {} us) "
                "in place of /dev/kelta{}; it does not run NPU programs.",
                latency, dev_no);
    device = SleepDevice::create(latency, sc);
  } else {
    device = KeltaDevice::create(dev_no, sc);
  }
  if (sc != StatusCode::OK || device == nullptr) {
    if (sc == StatusCode::OK) sc = StatusCode::Driver_NotInitialized;
    return nullptr;
  }
  return createWithDriver(std::move(device), chipdb::globalPlatform().getProductName(), sc);
}

std::unique_ptr<AcceleratorImpl> AcceleratorImpl::createWithDriver(std::unique_ptr<Driver> driver,
                                                                   const std::string& productName) {
  StatusCode ignored = StatusCode::OK;
  return createWithDriver(std::move(driver), productName, ignored);
}

std::unique_ptr<AcceleratorImpl> AcceleratorImpl::createWithDriver(std::unique_ptr<Driver> driver,
                                                                   const std::string& productName, StatusCode& sc) {
  std::unique_ptr<AcceleratorImpl> acc;
  try {
    acc.reset(new AcceleratorImpl(std::move(driver), productName));
  } catch (const std::bad_alloc&) {
    VEKTON_QUIETLY(SPDLOG_ERROR("Out of memory while creating the accelerator."));
    sc = StatusCode::BadAlloc;
    return nullptr;
  }
  // Started last. Without it the accelerator goes again at once, which closes the device.
  AcceleratorImpl* self = acc.get();
  sc = startingThreads("the accelerator's reset thread",
                       [self] { self->mResetThread = startThread([self] { self->resetMain(); }); });
  if (sc != StatusCode::OK) return nullptr;
  return acc;
}

AcceleratorImpl::AcceleratorImpl(std::unique_ptr<Driver> driver)
    : mDriver(std::move(driver)),
      mHostBlocks(std::make_shared<HostBlockLedger>(this)),
      mLink(std::make_shared<AcceleratorLink>(this)),
      mInterleaved(chipdb::globalPlatform().isDdrInterleaved()) {}

AcceleratorImpl::AcceleratorImpl(std::unique_ptr<Driver> driver, const std::string& productName)
    : mDriver(std::move(driver)),
      mHostBlocks(std::make_shared<HostBlockLedger>(this)),
      mLink(std::make_shared<AcceleratorLink>(this)),
      mInterleaved(productName != "Kelta2") {
  if (productName == "Kelta2") mDriver->writeRegister32(kKelta2SetupRegister, 0);
}

AcceleratorImpl::~AcceleratorImpl() {
  // Every attached model, in attachment order, through its own dispose of its launch here.
  // The list is read afresh for each: a model that another thread disposed meanwhile (and
  // perhaps launched elsewhere) is no longer in it, and one that another thread is
  // destroying waits for the hold before it is freed.
  for (;;) {
    AttachedModel* model = nullptr;
    {
      std::lock_guard<std::recursive_mutex> lock(mMutex);
      if (mModels.empty()) break;
      model = mModels.front();
      model->hold();
    }
    model->disposeLaunchOn(this);
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // One whose own dispose left it attached (not launched: a launch step under way, or no
    // model runtime) is detached here, so that no scheduler thread outlives its queue.
    if (std::find(mModels.begin(), mModels.end(), model) != mModels.end()) detachLocked(model);
    model->unhold();
  }
  mResetRequests.close();
  if (mResetThread.joinable()) mResetThread.join();
  // Nothing reaches this accelerator through a model any more.
  mLink->sever();
  // Host blocks still out (buffers applications hold past their model's dispose, those of
  // pools still bound here) outlive the device: each is freed when it comes back.
  mHostBlocks->close();
}

std::vector<CoreId> AcceleratorImpl::getAvailableCores() const {
  StatusCode ignored = StatusCode::OK;
  return mDriver->getAvailableCores(ignored);
}

StatusCode AcceleratorImpl::allocateHostMemory(void** out, size_t size) {
  return static_cast<StatusCode>(mDriver->allocateHostMemory(out, size));
}

void AcceleratorImpl::freeHostMemory(void* p) { mDriver->freeHostMemory(p); }

void AcceleratorImpl::requestReset(int core_code) { mResetRequests.push(std::move(core_code)); }

void AcceleratorImpl::resetMain() {
  for (;;) {
    bool reset = false;
    try {
      int32_t coreCode = 0;
      if (mResetRequests.pop(coreCode) != 0) return;
      // Requests already waiting are served by the same reset; the last one names it.
      int32_t next = 0;
      while (mResetRequests.tryPop(next)) coreCode = next;
      mResetCount.fetch_add(1);

      std::lock_guard<std::recursive_mutex> lock(mMutex);
      if (mModels.empty()) continue;
      reset = resetModelsLocked(coreCode);
    } catch (...) {
      // Nothing may leave this thread: the cycle failed as a failed step does, whichever
      // step it was in (the queues paused or resumed, schedulers removed or not).
      const StatusCode status = threadFailureStatus();
      if (status == StatusCode::BadAlloc) {
        VEKTON_QUIETLY(SPDLOG_ERROR("Out of memory while resetting the NPU."));
      } else {
        VEKTON_QUIETLY(SPDLOG_ERROR("The NPU could not be reset."));
      }
      quietly([this] { disposeAll(); });
    }
    if (!reset) return;
  }
}

bool AcceleratorImpl::resetModelsLocked(int32_t coreCode) {
  SPDLOG_WARN("Resetting {} models for core {:x}... ({}th)", mModels.size(), static_cast<uint32_t>(coreCode),
              mResetCount.load());
  const std::vector<AttachedModel*> models = mModels;
  auto fail = [this] {
    disposeAll();
    return false;
  };
  // Paused queues keep their tasks; removing a scheduler lets the tasks already handed to
  // its workers finish first.
  for (AttachedModel* model : models) {
    NPUTaskQueue* queue = findTaskQueue(model);
    if (queue == nullptr) return fail();
    queue->pause();
    if (removeScheduler(model) != StatusCode::OK) return fail();
  }
  mDriver->resetNPU();
  for (AttachedModel* model : models) {
    if (uploadBinaries(model, false) != StatusCode::OK) return fail();
  }
  for (AttachedModel* model : models) {
    NPUTaskQueue* queue = findTaskQueue(model);
    if (queue == nullptr) return fail();
    queue->resume();
    if (addScheduler(model) != StatusCode::OK) return fail();
  }
  return true;
}

NPUTaskQueue* AcceleratorImpl::findTaskQueue(AttachedModel* model) const {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  auto it = mTaskQueues.find(model);
  return it == mTaskQueues.end() ? nullptr : it->second.get();
}

NPUTaskScheduler* AcceleratorImpl::findScheduler(AttachedModel* model) const {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  auto it = mSchedulers.find(model);
  return it == mSchedulers.end() ? nullptr : it->second.get();
}

void AcceleratorImpl::forget(AttachedModel* model) {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  if (std::find(mModels.begin(), mModels.end(), model) != mModels.end()) dispose(model);
}

std::vector<AttachedModel*> AcceleratorImpl::getModels() const {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  return mModels;
}

StatusCode AcceleratorImpl::claimManualCores(AttachedModel* model) {
  StatusCode sc = StatusCode::OK;
  const std::vector<CoreId> available = mDriver->getAvailableCores(sc);
  if (sc != StatusCode::OK) return sc;
  for (const CoreId& core : model->getTargetCoreIds()) {
    if (!contains(available, core)) {
      SPDLOG_ERROR("Core is already in use.");
      return StatusCode::Acc_CoreAlreadyInUse;
    }
  }
  return static_cast<StatusCode>(mDriver->claimCores(model->getTargetCoreIds()));
}

StatusCode AcceleratorImpl::claimAutoCores(AttachedModel* model) {
  const std::vector<kvf::Bundle>& bundles = model->getKvfModel().getBundles();
  const int n = model->getModelConfig().getNumCores();
  StatusCode sc = StatusCode::OK;
  for (int attempt = 0; attempt < kAutoClaimAttempts; ++attempt) {
    const std::vector<CoreId> available = mDriver->getAvailableCores(sc);
    if (sc != StatusCode::OK) return sc;
    std::vector<CoreId> candidates;
    for (const CoreId& core : available) {
      if (core.core == Core::GlobalCore || bundles.empty()) continue;
      const std::vector<kvf::CoreConfig>& configs = bundles.front().getCoreConfigs();
      const bool single = std::any_of(configs.begin(), configs.end(), [&](const kvf::CoreConfig& c) {
        return c.core_id == core && c.core_mode == static_cast<uint32_t>(CoreMode::Single);
      });
      if (single) candidates.push_back(core);
    }
    if (n < 0 || candidates.size() < static_cast<size_t>(n)) {
      SPDLOG_ERROR("There are not enough available cores. {} < {}", candidates.size(), n);
      return StatusCode::Acc_CoreAlreadyInUse;
    }
    candidates.resize(static_cast<size_t>(n));
    sc = static_cast<StatusCode>(mDriver->claimCores(candidates));
    if (sc == StatusCode::OK) {
      try {
        model->setTargetCoreIds(candidates);
      } catch (...) {
        mDriver->unclaimCores(candidates);
        throw;
      }
      return sc;
    }
  }
  return sc;
}

NPUTaskQueue* AcceleratorImpl::setModel(AttachedModel* model, StatusCode& sc) {
  {
    // A second launch would claim other cores and replace the queue under a running
    // scheduler.
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (std::find(mModels.begin(), mModels.end(), model) != mModels.end()) {
      SPDLOG_ERROR("The model is already launched.");
      sc = StatusCode::Model_AlreadyLaunched;
      return nullptr;
    }
  }
  // Memory that runs out on the way (the claim's lists, the upload's maps, the registration)
  // fails the attachment like any other step: nothing of the model stays attached.
  bool claimed = false;
  try {
    sc = model->getModelConfig().getCoreAllocationPolicy() == CoreAllocationPolicy::Auto ? claimAutoCores(model)
                                                                                         : claimManualCores(model);
    if (sc != StatusCode::OK) return nullptr;
    claimed = true;
    sc = uploadBinaries(model, true);
    if (sc == StatusCode::OK) {
      std::lock_guard<std::recursive_mutex> lock(mMutex);
      if (NPUTaskQueue* queue = registerModel(model, sc)) return queue;
    }
  } catch (const std::bad_alloc&) {
    VEKTON_QUIETLY(SPDLOG_ERROR("Out of memory while attaching the model."));
    sc = StatusCode::BadAlloc;
  }
  if (claimed) mDriver->unclaimCores(model->getTargetCoreIds());
  return nullptr;
}

NPUTaskQueue* AcceleratorImpl::registerModel(AttachedModel* model, StatusCode& sc) {
  try {
    mModels.push_back(model);
    NPUTaskQueue* queue = (mTaskQueues[model] = std::make_unique<NPUTaskQueue>()).get();
    sc = addScheduler(model);
    if (sc == StatusCode::OK) return queue;
  } catch (const std::bad_alloc&) {
    VEKTON_QUIETLY(SPDLOG_ERROR("Out of memory while attaching the model."));
    sc = StatusCode::BadAlloc;
  }
  // Nothing else changed the list meanwhile: the lock is held.
  mTaskQueues.erase(model);
  if (!mModels.empty() && mModels.back() == model) mModels.pop_back();
  return nullptr;
}

StatusCode AcceleratorImpl::addScheduler(AttachedModel* model) {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  NPUTaskQueue* queue = findTaskQueue(model);
  if (queue == nullptr) return StatusCode::Acc_TaskQueueNotFound;
  // Its dispatcher would first have to be stopped and joined.
  if (mSchedulers.count(model) != 0) return StatusCode::Model_AlreadyLaunched;
  // The entry first: once the threads run, the scheduler could only be dropped after its
  // dispatcher was stopped.
  auto entry = mSchedulers.end();
  StatusCode sc = StatusCode::BadAlloc;
  try {
    sc = startingThreads("the threads of the model's NPU task scheduler", [&] {
      entry = mSchedulers.emplace(model, nullptr).first;
      entry->second = std::make_unique<NPUTaskScheduler>(model, this, queue);
    });
  } catch (...) {
    if (entry != mSchedulers.end()) mSchedulers.erase(entry);
    throw;
  }
  if (sc != StatusCode::OK && entry != mSchedulers.end()) mSchedulers.erase(entry);
  return sc;
}

StatusCode AcceleratorImpl::removeScheduler(AttachedModel* model) {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  auto it = mSchedulers.find(model);
  if (it == mSchedulers.end()) return StatusCode::Acc_NoSuchModel;
  if (it->second != nullptr) it->second->joinDispatcher();
  mSchedulers.erase(it);
  return StatusCode::OK;
}

StatusCode AcceleratorImpl::dispose(AttachedModel* model) {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  StatusCode recorded = StatusCode::OK;

  if (NPUTaskQueue* queue = findTaskQueue(model)) {
    queue->close();
    // A dispatcher waiting for a core sees the close at once.
    if (NPUTaskScheduler* scheduler = findScheduler(model)) scheduler->notifyQueueClosed();
    // Failed in place: a record to pop them into would need memory. A paused queue's tasks
    // fail too, rather than break with the queue.
    queue->failQueued();
  } else {
    SPDLOG_ERROR("Failed to get task queue.");
    recorded = StatusCode::Acc_TaskQueueNotFound;
  }

  auto listed = std::find(mModels.begin(), mModels.end(), model);
  const bool attached = listed != mModels.end();
  if (!attached) {
    SPDLOG_ERROR("Failed to dispose model.");
    recorded = StatusCode::Acc_NoSuchModel;
  }

  const StatusCode removed = removeScheduler(model);
  mTaskQueues.erase(model);
  if (attached) mModels.erase(listed);

  // The cores of a model that is not attached may meanwhile belong to another launch.
  StatusCode released = StatusCode::OK;
  if (attached) {
    try {
      released = static_cast<StatusCode>(mDriver->unclaimCores(model->getTargetCoreIds()));
    } catch (const std::exception& e) {
      released = threadFailureStatus(e);
    }
  }

  if (recorded != StatusCode::OK) return recorded;
  if (removed != StatusCode::OK) return removed;
  return released;
}

void AcceleratorImpl::disposeAll() {
  std::lock_guard<std::recursive_mutex> lock(mMutex);
  while (!mModels.empty()) detachLocked(mModels.back());
}

void AcceleratorImpl::detachLocked(AttachedModel* model) {
  // Runs on the reset thread after a failed cycle, perhaps without memory left: it allocates
  // nothing, and a model whose detachment threw is forgotten all the same.
  StatusCode status = StatusCode::OK;
  try {
    // Detached first: the model stops pushing before its queue goes away.
    model->onDetached();
    status = dispose(model);
  } catch (...) {
    status = threadFailureStatus();
  }
  const auto listed = std::find(mModels.begin(), mModels.end(), model);
  if (listed != mModels.end()) mModels.erase(listed);
  if (status != StatusCode::OK) {
    VEKTON_QUIETLY(SPDLOG_ERROR("Failed to dispose model, {}", model->getFilePath()));
  }
}

StatusCode AcceleratorImpl::writeSection(void* staging, std::FILE* file, uint64_t address,
                                         uint64_t size, int handle) {
  for (uint64_t done = 0; done < size;) {
    const uint64_t len = chunkLength(done, size);
    if (file != nullptr && std::fread(staging, 1, len, file) != len) {
      return StatusCode::Model_BrokenKVF;
    }
    const int64_t written =
        mDriver->writeMemoryBufferInterleaved(address, done, len, staging, mInterleaved, handle);
    if (written != static_cast<int64_t>(len)) return StatusCode::Driver_FailedToWriteMemoryBuffer;
    done += len;
  }
  return StatusCode::OK;
}

StatusCode AcceleratorImpl::uploadFileSection(AttachedModel* model, const kvf::SectionBinary& binary,
                                              uint64_t address, int handle, void* staging) {
  if (!isExtractedSectionPath(*model, binary)) {
    SPDLOG_ERROR("Section binary \"{}\" is not a file of the loaded container, Abort.", binary.file_path);
    return StatusCode::Model_FailedToOpenSectionBinary;
  }
  FilePtr file(std::fopen(binary.file_path.c_str(), "rb"));
  if (!file) {
    if (errno == ENOMEM) {
      SPDLOG_ERROR("Out of memory while opening {}.", binary.file_path);
      return StatusCode::BadAlloc;
    }
    SPDLOG_ERROR("Could not find {}, Abort.", binary.file_path);
    return StatusCode::Model_FailedToOpenSectionBinary;
  }
  if (binary.is_in_kvf_file && binary.file_offset != 0) {
    if (binary.file_offset > static_cast<uint64_t>(LLONG_MAX) ||
        fseeko(file.get(), static_cast<off_t>(binary.file_offset), SEEK_SET) != 0) {
      return StatusCode::Model_BrokenKVF;
    }
  }
  return writeSection(staging, file.get(), address, binary.size, handle);
}

StatusCode AcceleratorImpl::uploadBinaries(AttachedModel* model, bool full) {
  StagingBuffer staging(*mDriver);
  if (staging.status() != StatusCode::OK) return staging.status();

  const std::vector<CoreId>& targets = model->getTargetCoreIds();
  const std::vector<kvf::Bundle>& bundles = model->getKvfModel().getBundles();
  const bool multi = model->getModelConfig().getCoreMode() == CoreMode::Multi;

  // Each core's region runs from the lowest input address on it to the end of the highest
  // section binary at or above that address. A missing entry reads as 0.
  std::map<CoreId, uint64_t> start;
  std::map<CoreId, uint64_t> size;
  for (const CoreId& core : targets) {
    start[core] = kUnsetStart;
    size[core] = 0;
  }
  for (const kvf::Bundle& bundle : bundles) {
    for (const kvf::Input& input : bundle.getInputs()) {
      for (const kvf::SectionDesignation& d : input.targets) {
        const CoreId core = d.designatedCore();
        if (!contains(targets, core)) continue;
        const CoreId key = multi ? CoreId{core.cluster, Core::GlobalCore} : core;
        uint64_t& s = start[key];
        s = std::min(s, d.address);
      }
    }
  }
  for (const kvf::Bundle& bundle : bundles) {
    for (const kvf::SectionBinary& binary : bundle.getSectionBinaries()) {
      for (const kvf::SectionDesignation& d : binary.targets) {
        const CoreId core = d.designatedCore();
        if (!contains(targets, core)) continue;
        const uint64_t s = start[core];
        if (s == kUnsetStart || d.address < s) continue;
        uint64_t& z = size[core];
        z = std::max(z, d.address + binary.size - s);
      }
    }
  }

  for (const CoreId& core : targets) {
    int handle = 0;
    const int rc = mDriver->allocateModelMemory(core, size[core], &handle);
    if (rc != 0) return static_cast<StatusCode>(rc);
    model->setMemoryHandle(core, handle);
  }

  if (full) {
    // Dummy sections carry no content of the model: they are written as zeros.
    std::memset(staging.data(), 0, kStagingBufferSize);
    for (const kvf::Bundle& bundle : bundles) {
      for (const kvf::SectionBinary& binary : bundle.getSectionBinaries()) {
        if (!binary.is_dummy) continue;
        for (const kvf::SectionDesignation& d : binary.targets) {
          const CoreId core = d.designatedCore();
          if (!contains(targets, core)) continue;
          const StatusCode sc = writeSection(staging.data(), nullptr, d.address, binary.size,
                                             model->getMemoryHandle(core));
          if (sc != StatusCode::OK) return sc;
        }
      }
    }
  }

  // File sections; a dummy section has no file and was written above. A section placed on
  // several cores is read once per designation.
  for (const kvf::Bundle& bundle : bundles) {
    for (const kvf::SectionBinary& binary : bundle.getSectionBinaries()) {
      if (binary.is_dummy || binary.identifier == kCacheRearrangeSection) continue;
      for (const kvf::SectionDesignation& d : binary.targets) {
        const CoreId core = d.designatedCore();
        if (!contains(targets, core)) continue;
        if (!full && d.address >= kDdrWindowBegin) continue;
        const StatusCode sc =
            uploadFileSection(model, binary, d.address, model->getMemoryHandle(core), staging.data());
        if (sc != StatusCode::OK) return sc;
      }
    }
  }
  return StatusCode::OK;
}

void AcceleratorImpl::resetCacheMemory(AttachedModel* model, int npu_op_index) {
  if (npu_op_index < 0 || npu_op_index >= model->getNumNPUOps()) {
    SPDLOG_ERROR("resetCacheMemory failed: NPU op index {} is out of range ({} ops).", npu_op_index,
                 model->getNumNPUOps());
    return;
  }
  StagingBuffer staging(*mDriver);
  if (staging.status() != StatusCode::OK) return;
  std::memset(staging.data(), 0, kStagingBufferSize);

  const std::vector<CoreId>& targets = model->getTargetCoreIds();
  for (const kvf::CacheDesignation& cache : model->getCacheDesignations(npu_op_index)) {
    for (const kvf::CacheBatch& batch : cache.batches) {
      for (const kvf::SectionDesignation& d : batch.targets) {
        if (!contains(targets, d.designatedCore())) continue;
        for (uint64_t done = 0; done < cache.size;) {
          const uint64_t len = chunkLength(done, cache.size);
          const int64_t written =
              mDriver->writeMemoryBufferInterleaved(d.address, done, len, staging.data(), mInterleaved, 0);
          if (written != static_cast<int64_t>(len)) {
            SPDLOG_ERROR("resetCacheMemory failed: writeMemoryBuffer wrote {} bytes, expected {} bytes.",
                         written, len);
            return;
          }
          done += len;
        }
      }
    }
  }
}

StatusCode AcceleratorImpl::loadToNPU(const void* src, uint64_t npu_addr, uint64_t offset, uint64_t size) {
  StagingBuffer staging(*mDriver);
  if (staging.status() != StatusCode::OK) return staging.status();
  const char* from = static_cast<const char*>(src);
  for (uint64_t done = 0; done < size;) {
    const uint64_t len = chunkLength(done, size);
    std::memcpy(staging.data(), from + offset + done, len);
    const int64_t written =
        mDriver->writeMemoryBufferInterleaved(npu_addr, offset + done, len, staging.data(), mInterleaved, 0);
    if (written != static_cast<int64_t>(len)) {
      SPDLOG_ERROR("Failed to load to NPU - writeMemoryBuffer wrote {} bytes, expected {} bytes.", written, len);
      return StatusCode::Driver_FailedToWriteMemoryBuffer;
    }
    done += len;
  }
  return StatusCode::OK;
}

StatusCode AcceleratorImpl::dumpFromNPU(char* dst, uint64_t npu_addr, uint64_t offset, uint64_t size) {
  StagingBuffer staging(*mDriver);
  if (staging.status() != StatusCode::OK) return staging.status();
  for (uint64_t done = 0; done < size;) {
    const uint64_t len = chunkLength(done, size);
    const int64_t read =
        mDriver->readMemoryBufferInterleaved(npu_addr, offset + done, len, staging.data(), mInterleaved, 0);
    if (read != static_cast<int64_t>(len)) {
      SPDLOG_ERROR("Failed to dump From NPU - readMemoryBuffer read {} bytes, expected {} bytes.", read, len);
      return StatusCode::Driver_FailedToReadMemoryBuffer;
    }
    std::memcpy(dst + offset + done, staging.data(), len);
    done += len;
  }
  return StatusCode::OK;
}

}  // namespace norvalis
