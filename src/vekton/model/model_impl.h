#pragma once

// The model behind every public Model: the loaded container reduced to its core mode, the
// descriptions every later operation reads, and what the accelerator reads of a launched
// model (AttachedModel).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kvf/kvf.h"
#include "tessark/tensor.h"
#include "vekton/accelerator/memory_pool.h"
#include "vekton/accelerator/model_interface.h"
#include "vekton/accelerator/npu_task.h"
#include "vekton/description/model_desc.h"
#include "vekton/description/npu_op_desc.h"
#include "vekton/description/seq_len.h"
#include "vekton/future.h"
#include "vekton/layout/memory_format.h"
#include "vekton/model_config.h"
#include "vekton/status.h"
#include "vekton/types.h"

namespace norvalis {

class AcceleratorImpl;
class AcceleratorLink;
class AsyncPipeline;
class ModelVariantHandle;

// One key-value cache area of an NPU op: the public CacheInfo fields and its batch entries.
struct CacheRecord {
  CacheType cache_type = CacheType::Error;
  std::string name;
  std::string layer_hash;  // 64-bit FNV-1a of the name, 16 lower-case hexadecimal digits
  uint64_t size = 0;
  uint64_t num_batches = 0;
  std::vector<kvf::CacheBatch> batches;
};

// Run statistics; nothing records them yet, so the model's pointer stays empty.
struct ModelStatistics;

// Where the model checks read the chip's product id: the built-in hardware description
// unless a source is set (null restores it).
using ProductIdSource = std::string (*)();
void setProductIdSource(ProductIdSource source);
std::string currentProductId();

class ModelImpl final : public AttachedModel {
 public:
  // Loads, checks and describes the container at `path` for `config`. On success `status`
  // is OK; otherwise it names the failure (logged) and the result is null.
  static std::unique_ptr<ModelImpl> create(const std::string& path, const ModelConfig& config, StatusCode& status);

  // Takes the next identifier and creates the container's private working directory;
  // everything else starts empty.
  ModelImpl(const std::string& path, const ModelConfig& config);
  ~ModelImpl() override;
  ModelImpl(const ModelImpl&) = delete;
  ModelImpl& operator=(const ModelImpl&) = delete;

  int getIdentifier() const { return mIdentifier; }
  const std::vector<ModelDesc>& getModelDescs() const { return mModelDescs; }
  const std::vector<NPUOpDesc>& getNPUOpDescs() const { return mNPUOpDescs; }
  const std::vector<std::vector<BufferInfo>>& getInputBufferInfos() const { return mInputBufferInfos; }
  const std::vector<std::vector<BufferInfo>>& getOutputBufferInfos() const { return mOutputBufferInfos; }
  const std::vector<CacheRecord>& getCacheRecords() const { return mCacheRecords; }
  const std::shared_ptr<ModelStatistics>& getStatistics() const { return mStatistics; }
  MemoryPool& getMemoryPool() { return mMemoryPool; }
  AcceleratorImpl* getAccelerator() const { return mAccelerator.load(); }
  NPUTaskQueue* getTaskQueue() const { return mTaskQueue; }
  bool isLaunched() const { return mLaunched.load(); }

  // AttachedModel.
  const std::string& getFilePath() const override { return mPath; }
  const kvf::Model& getKvfModel() const override { return mContainer; }
  const ModelConfig& getModelConfig() const override { return mConfig; }
  const std::vector<CoreId>& getTargetCoreIds() const override { return mTargetCores; }
  // No longer launched; the task queue is not used again.
  void onDetached() override;
  int getNumNPUOps() const override { return static_cast<int>(mNPUOpDescs.size()); }
  const NPUOpDesc& getNPUOpDesc(int index) const override;
  const std::vector<kvf::CacheDesignation>& getCacheDesignations(int index) const override;
  const std::vector<std::vector<uint64_t>>& getSlotOffsets() const override { return mSlotOffsets; }
  bool isDoubleBuffered() const override { return mDoubleBuffered; }
  const std::vector<NPUBinaryBuffer>& getNPUBinBuffers() const override { return mNPUBinBuffers; }
  const std::vector<std::vector<SupplementaryRecord>>& getSupplementaryRecords() const override {
    return mSupplementaryRecords;
  }
  const std::vector<std::vector<NPUBinarySegment>>& getRestoreSegments() const override { return mRestoreSegments; }
  int getMemoryHandle(CoreId core) override;
  void setMemoryHandle(CoreId core, int handle) override;
  // Nanoseconds; 0 when not learned or when `op` names no NPU op.
  uint64_t getEarlyLatency(int op) const override;
  uint64_t getFinishLatency(int op) const override;
  // Stores both latencies of `op`; false (nothing stored) when `op` names no NPU op.
  bool setLatency(int op, uint64_t early, uint64_t finish) override;
  bool setTargetCoreIds(const std::vector<CoreId>& cores) override;
  bool isTarget(CoreId core) const override;
  // OK at once while not launched on `accelerator`.
  StatusCode disposeLaunchOn(AcceleratorImpl* accelerator) override;
  // OK at once while not launched. Waits for a launch, dispose or destruction under way on
  // another thread.
  StatusCode dispose();

  // ---- Launch and teardown -------------------------------------------------------------
  // Attaches the model to `accelerator`: cores claimed, binaries uploaded, queue and
  // scheduler started, the instruction-memory sections read into pool buffers and the
  // pipeline built when enabled. A failure leaves nothing attached and nothing lent out;
  // a thread that cannot be started, or memory that runs out, gives BadAlloc.
  // Launch, dispose and the destructor run one at a time; a launch while launched, on this
  // or another accelerator, is Model_AlreadyLaunched and changes nothing.
  StatusCode launch(AcceleratorImpl* accelerator);

  // The launch a call runs on: held shared from the call's launched test to its return by
  // every call that uses the launch's queue, pool or accelerator, so that dispose releases
  // the launch only after such calls have ended (their tasks fail at the dispose), and a
  // later launch never changes what they use. Not owned when the model is not launched:
  // the call returns Model_NotLaunched. Taken once per call, never nested.
  std::shared_lock<std::shared_mutex> useLaunch();

  // Runs `fn(NPUTaskQueue&)` while the model is launched, under the queue lock that dispose
  // takes exclusively before the accelerator tears the queue down; Model_NotLaunched (9)
  // without calling `fn` otherwise. Hold it only to push tasks, never while waiting on them.
  template <typename Fn>
  StatusCode withTaskQueue(Fn&& fn) {
    std::shared_lock<std::shared_mutex> lock(mQueueMutex);
    if (!mLaunched.load() || mTaskQueue == nullptr) return StatusCode::Model_NotLaunched;
    return fn(*mTaskQueue);
  }

  // ---- Asynchronous pipeline (built at launch, stopped at dispose, destroyed first) -----
  // Builds the pipeline when the configuration enables it; OK when it does not.
  StatusCode startAsyncPipeline();
  // Stops the pipeline, if any: pending jobs fail, its threads are joined.
  void stopAsyncPipeline();
  void destroyAsyncPipeline();
  AsyncPipeline* getAsyncPipeline() const { return mAsyncPipeline.get(); }

  // ---- Application buffers and variant queries ------------------------------------------
  // Host buffers of the pool for the inputs of variant `variant`'s first NPU layer (zeroed)
  // or the outputs of its last one (as they are), one per tensor or `count` per tensor;
  // `seqlens_hwc` is empty or three multipliers per tensor. Empty on any failure.
  std::vector<Buffer> acquireInputBuffer(int variant, const std::vector<std::vector<int>>& seqlens_hwc) const;
  std::vector<Buffer> acquireOutputBuffer(int variant, const std::vector<std::vector<int>>& seqlens_hwc) const;
  std::vector<std::vector<Buffer>> acquireInputBuffers(int variant, int count,
                                                       const std::vector<std::vector<int>>& seqlens_hwc) const;
  std::vector<std::vector<Buffer>> acquireOutputBuffers(int variant, int count,
                                                        const std::vector<std::vector<int>>& seqlens_hwc) const;
  // Gives the buffers back to the pool and empties the caller's list; Model_NotLaunched
  // (list unchanged) when the model was never launched.
  StatusCode releaseBuffer(std::vector<Buffer>& buffers) const;
  StatusCode releaseBuffers(std::vector<std::vector<Buffer>>& buffers) const;

  int getNumModelVariants() const { return static_cast<int>(mModelDescs.size()); }
  // A handle for variant `idx`; null and Model_InvalidVariantIdx when there is none.
  std::unique_ptr<ModelVariantHandle> getModelVariantHandle(int idx, StatusCode& status) const;
  std::vector<CacheInfo> getCacheInfos() const;

  // ---- NPU bundle execution and CPU-offload runs ----------------------------------------
  // Runs NPU op `npuOpIndex` over host buffers in NPU layout, [tensor][batch item]; on OK
  // the output buffers hold the results. The model must be launched.
  StatusCode runNPUBuffers(const std::vector<std::vector<Buffer>>& inputs,
                           const std::vector<std::vector<Buffer>>& outputs, int npuOpIndex,
                           const SeqLenInfo& seqLenInfo);
  // Converts `inputs` into pool buffers, runs them and converts the results into the
  // caller-shaped `outputs` (filled in place).
  StatusCode runNPUTensors(const std::vector<tessark::Tensor>& inputs, std::vector<tessark::Tensor>& outputs,
                           int npuOpIndex, MemoryFormat format, const SeqLenInfo& seqLenInfo);
  std::vector<Scale> getInputScale(int variant) const;
  std::vector<Scale> getOutputScale(int variant) const;
  // Walks variant `variant`'s layer graph: host layers on the host, NPU layers on the NPU.
  // One float32 tensor per model output; empty with `status` set on failure.
  std::vector<tessark::Tensor> runModel(const std::vector<tessark::Tensor>& inputs, uint32_t cacheSize,
                                        int variant, StatusCode& status);
  // The tensors stored under `names`, in that order, sharing their storage. A name missing
  // from `tensors` gives Model_BrokenKVF after a message and an empty result.
  static std::vector<tessark::Tensor> gatherTensors(const std::map<std::string, tessark::Tensor>& tensors,
                                                    const std::vector<std::string>& names, StatusCode& status);
  // Tests: makes the NPU entry points push onto `queue` (owned by the caller) and draw pool
  // buffers from `accelerator`, as a launch would; a null queue ends that and unbinds the pool.
  void attachTaskQueueForTesting(NPUTaskQueue* queue, AcceleratorImpl* accelerator);

  // ---- Synchronous inference ------------------------------------------------------------
  // The first variant, in container order, whose input shapes match `shapes` (batch ignored);
  // -1 with Model_ShapeMismatched (after a message) when there is none, the shapes do not
  // agree on their batch or the batch is empty.
  int checkInputShapesAndfindMatchingVariantIndex(const std::vector<std::vector<int64_t>>& shapes,
                                                  MemoryFormat format, StatusCode& status) const;
  // Variant 0's model input shapes with `batch` in front, in `format` order.
  std::vector<std::vector<int64_t>> getFirstVariantInputShapes(int batch, MemoryFormat format) const;
  // Views of the caller's arrays as tensors of the ranks variant `variant` expects.
  template <typename T>
  StatusCode buildInputTensors(const std::vector<NDArray<T>>& inputs, int variant,
                               std::vector<tessark::Tensor>& tensors) const;
  template <typename T>
  StatusCode buildInputTensors(const std::vector<T*>& inputs, const std::vector<std::vector<int64_t>>& shapes,
                               int variant, std::vector<tessark::Tensor>& tensors) const;

  // The five families behind Model::infer*; the outputs are written in place.
  StatusCode infer(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs,
                   MemoryFormat format, uint32_t cacheSize);
  StatusCode infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                   const std::vector<std::vector<int64_t>>& shapes, MemoryFormat format, uint32_t cacheSize);
  StatusCode infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs, int batch,
                   MemoryFormat format, uint32_t cacheSize);
  // T is int8_t, or float for the ToFloat forms.
  template <typename T>
  StatusCode infer(const std::vector<int8_t*>& inputs, std::vector<std::vector<T>>& outputs,
                   const std::vector<std::vector<int64_t>>& shapes, MemoryFormat format, uint32_t cacheSize);
  template <typename T>
  StatusCode infer(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<T>>& outputs,
                   MemoryFormat format, uint32_t cacheSize);

  // ---- Asynchronous inference -----------------------------------------------------------
  // Starts one job over the model's pipeline and returns its future at once (blocking only
  // while the pipeline's first queue is full). Refusals leave an invalid future: 9 when
  // not launched, 56 without a pipeline or once it is stopped, 21 for shapes no variant
  // takes, 18 for a CPU-offload variant or a batch other than 1.
  Future<float> inferAsync(const std::vector<NDArray<float>>& inputs, MemoryFormat format, StatusCode& status);
  // Over int8 inputs; T = int8_t gives int8 outputs, T = float dequantised ones.
  template <typename T>
  Future<T> inferAsync(const std::vector<NDArray<int8_t>>& inputs, MemoryFormat format, StatusCode& status);

  // ---- Buffer inference, reposition and speed runs --------------------------------------
  // Buffers handed in must hold what the call moves: Model_BufferSizeMismatched for a buffer
  // too small (or described larger than this model's pool lent it), Model_ShapeMismatched
  // for a null buffer or more lists than the variant has tensors; nothing is written then.
  // The NPU runs take only buffers this model's pool lends out now (Model_ShapeMismatched
  // otherwise) and lists that fit the variant; the reposition calls also take the caller's
  // own memory, and fewer lists than tensors.

  // Runs the variant matching `shapes` (variant 0 when empty) on input buffers already in NPU
  // layout, [tensor][batch item]; the output buffers receive the raw NPU results. A batch of
  // no items is Model_ShapeMismatched.
  StatusCode inferBuffer(const std::vector<std::vector<Buffer>>& inputs, std::vector<std::vector<Buffer>>& outputs,
                         const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize);
  // The same, with the results dequantised into the caller's outputs (one per op output;
  // arrays are four-dimensional for a batch above 1). Its own output buffers are back in the
  // pool when it returns.
  StatusCode inferBufferToFloat(const std::vector<std::vector<Buffer>>& inputs, std::vector<NDArray<float>>& outputs,
                                const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize);
  StatusCode inferBufferToFloat(const std::vector<std::vector<Buffer>>& inputs,
                                std::vector<std::vector<float>>& outputs,
                                const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize);
  // Float user data (HWC, batch items back to back) into the input buffers of `variant`;
  // `seqlens` is empty or one (h, w, c) multiplier triple per input.
  StatusCode repositionInputs(int variant, const std::vector<float*>& inputs,
                              std::vector<std::vector<Buffer>>& inputBufss,
                              const std::vector<std::vector<int>>& seqlens) const;
  // Output buffers of `variant` into float user data.
  StatusCode repositionOutputs(int variant, const std::vector<std::vector<Buffer>>& outputBufss,
                               std::vector<float*>& outputs, const std::vector<std::vector<int>>& seqlens) const;
  // The same into vectors, resized to the variant's outputs and to the items of each list.
  StatusCode repositionOutputs(int variant, const std::vector<std::vector<Buffer>>& outputBufss,
                               std::vector<std::vector<float>>& outputs,
                               const std::vector<std::vector<int>>& seqlens) const;
  // One NPU run of `variant` without inputs; each given buffer (one per op output, or none)
  // receives its output. Model_InvalidVariantIdx for an index that names no variant.
  StatusCode runNPUModelTest(int variant, std::vector<Buffer>& outputs);
  // runNPUModelTest without output buffers: no data moves.
  StatusCode inferSpeedrun(int variant);

  // ---- Supplementary runs and key-value cache -------------------------------------------
  // Runs cache-rearrangement group `supplementary_idx` of NPU op `npu_op_idx` once, with one
  // argument per RMEM type of the group, and waits for it. Model_NotLaunched (9),
  // Model_InvalidSupplementary (59) for a bad index or argument count, Model_NotAlive (10)
  // when the run failed.
  StatusCode runSupplementaryInfer(int npu_op_idx, int supplementary_idx, const std::vector<int>& rmem_args);
  // Runs the first free cache-rearrangement group of the op with the arguments tail start,
  // tail size, tail mask, move source, move destination, move size, clear start, clear size.
  StatusCode rearrangeCacheMemory(int npu_op_idx, int tail_start, int tail_size, int tail_mask, int move_src,
                                  int move_dst, int move_size, int clear_start, int clear_size);
  // Clears every cache area of a launched model; nothing otherwise. No result.
  void resetCacheMemory();
  // Keeps `num_head` entries and the last `num_tail` of `cache_size` and moves the tail next
  // to the head. Returns the new cache size, or `cache_size` on failure.
  int moveCacheTail(int num_head, int num_tail, int cache_size, StatusCode& status);
  // Keeps the entries of the last `tail_size` whose mask bit is set. Returns the new cache
  // size, or `cache_size` on failure.
  int filterCacheTail(int cache_size, int tail_size, const std::vector<bool>& mask, StatusCode& status);
  // Every cache area from or into one byte vector per cache record, in record order.
  StatusCode loadCacheMemory(const std::vector<std::vector<int8_t>>& caches);
  // An empty list is filled with one vector per record.
  StatusCode dumpCacheMemory(std::vector<std::vector<int8_t>>& caches);
  // The list the form above fills from an empty one, whatever the status.
  std::vector<std::vector<int8_t>> dumpCacheMemory(StatusCode& status);
  // Every cache area from or into "cache_<layer hash>.bin" in `directory`.
  StatusCode loadCacheMemory(const std::string& directory);
  StatusCode dumpCacheMemory(const std::string& directory);
  // The largest maximum cache of the op's cache-flagged sequence lengths; 0 when none.
  uint32_t getMaxCacheSize(int npu_op_idx) const;


 private:
  int32_t mIdentifier;
  std::string mPath;
  kvf::Model mContainer;
  ModelConfig mConfig;
  std::vector<CoreId> mTargetCores;
  NPUTaskQueue* mTaskQueue = nullptr;
  std::vector<ModelDesc> mModelDescs;
  std::vector<NPUOpDesc> mNPUOpDescs;
  std::vector<std::vector<BufferInfo>> mInputBufferInfos;
  std::vector<std::vector<BufferInfo>> mOutputBufferInfos;
  // Filled at launch.
  std::vector<NPUBinaryBuffer> mNPUBinBuffers;
  std::vector<std::vector<SupplementaryRecord>> mSupplementaryRecords;
  std::vector<std::vector<NPUBinarySegment>> mRestoreSegments;
  std::shared_ptr<ModelStatistics> mStatistics;
  std::atomic<AcceleratorImpl*> mAccelerator{nullptr};
  // The accelerator of the latest launch, as the model reaches it after the launch: its end
  // may come on another thread at any time.
  std::shared_ptr<AcceleratorLink> mAcceleratorLink;
  MemoryPool mMemoryPool;
  std::atomic<bool> mLaunched{false};
  bool mDoubleBuffered = false;
  std::vector<std::vector<uint64_t>> mSlotOffsets;
  std::vector<CacheRecord> mCacheRecords;

  // Per NPU op, written by the per-core executors while the model runs.
  LatencyTable mLatencies;
  mutable std::mutex mHandleMutex;
  std::map<CoreId, int> mMemoryHandles;
  // Shared by task pushers, exclusive for dispose while the queue goes away.
  std::shared_mutex mQueueMutex;
  // Launch, dispose and the destructor, one at a time; taken before any other lock here.
  std::mutex mLifecycleMutex;
  // See useLaunch: exclusive while launch sets up and dispose releases a launch.
  std::shared_mutex mLaunchUseMutex;
  std::unique_ptr<AsyncPipeline> mAsyncPipeline;

  // Launch and teardown: the section reading and the pool buffers behind the NPU binary sets
  // and the loaded section sets, returned to the pool by dispose or a failed launch.
  struct LoadedSectionBuffers {
    std::vector<std::vector<Buffer>> groups;  // per cache-rearrangement group
    std::vector<Buffer> sections;             // IMEM, IMEM INIT and IMEM INITSTART
  };
  // Dispose with the lifecycle lock held.
  StatusCode disposeLocked();
  StatusCode initializeNPUBinBuffers();
  StatusCode loadBinarySections();
  void releaseNPUBinBuffers();
  void releaseHostBuffers();
  // Reads one section binary into a buffer of the pool; OK, Model_BrokenKVF or the pool's status.
  StatusCode readSection(const kvf::SectionBinary& binary, Buffer& out);
  // One placement per designation of `binary` on a target core.
  void addPlacements(const kvf::SectionBinary& binary, const Buffer& buffer, std::vector<NPUBinarySegment>& out) const;
  // The failure path of launch: withdraws the model from the accelerator when `attached`,
  // returns the section buffers and unbinds the pool.
  StatusCode failLaunch(StatusCode status, bool attached);
  void returnToPool(std::vector<Buffer>& buffers);
  std::vector<std::vector<Buffer>> mNPUBinHostBuffers;
  std::vector<LoadedSectionBuffers> mLoadedSectionBuffers;

  // Application buffers: the pool of a model the caller sees as const.
  MemoryPool& pool() const { return const_cast<MemoryPool&>(mMemoryPool); }
  // The NPU op of variant `variant`'s first (inputs) or last (outputs) NPU layer; null for a
  // variant that does not exist.
  const NPUOpDesc* bufferOp(int variant, bool inputs) const;

  // Asynchronous inference: callers hold the pipeline shared while they submit; replacing or
  // destroying it takes it exclusively. Stops are serialised among themselves.
  template <typename T, typename In>
  Future<T> submitAsync(const std::vector<NDArray<In>>& inputs, MemoryFormat format, StatusCode& status);
  template <typename T, typename In>
  Future<T> submitToPipeline(const std::vector<NDArray<In>>& inputs, MemoryFormat format, StatusCode& status);
  std::shared_mutex mAsyncPipelineMutex;
  std::mutex mAsyncStopMutex;
};

// Waits for one task of a model's run: OK, Model_NotAlive when it failed, Model_NotLaunched
// when it was dropped unexecuted with the queue, BadAlloc when a runtime thread could not go
// on with it, InternalError for a future without a state.
StatusCode awaitRunTask(std::future<bool>& result);

// The checks of model creation, on a loaded container.
bool checkKVF(const kvf::Model& model);
bool checkKVFCores(const kvf::Model& model);
// `mode` is a core configuration's mode word, which need not name a CoreMode.
bool checkKVFCoresAtEachMode(const kvf::Model& model, uint32_t mode);
bool doesKVFAndModelConfigMatch(const kvf::Model& model, const ModelConfig& config);
bool doesSupportedCoresMatchGivenCoreModeAndCores(const std::vector<kvf::CoreConfig>& configs, CoreMode mode,
                                                  const std::vector<CoreId>& cores);
std::string coreModeAndCoresToString(const std::vector<kvf::CoreConfig>& configs);

// Order of an NPU layer's input `tensor` (batch first) against its op's first input `info`:
// HWC silently, CHW with a warning; false after an error naming `name` when neither fits.
bool guessMemoryFormat(const tessark::Tensor& tensor, const BufferInfo& info, const std::string& name,
                       MemoryFormat& format);

}  // namespace norvalis
