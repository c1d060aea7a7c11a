#pragma once

#include <memory>
#include <string>

#include "vekton/export.h"
#include "vekton/future.h"
#include "vekton/model_config.h"
#include "vekton/model_variant_handle.h"
#include "vekton/status.h"

namespace norvalis {

class Accelerator;
class ModelImpl;
struct ModelStatistics;

// A compiled model loaded from a KVF file, checked against the chip and a ModelConfig.
// Move-only; a moved-from model holds nothing. A model that holds nothing (default-made or
// moved-from) answers every call with Model_NotLaunched or an empty value (0 variants,
// identifier -1, Undefined or Error policies and core mode).
class VEKTON_API Model {
 public:
  // Loads the KVF file at `path` for `config`. On success `status` is OK and the model is
  // returned; otherwise `status` names the failure (logged) and the result is null.
  static std::unique_ptr<Model> create(const std::string& path, const ModelConfig& config, StatusCode& status);
  // The same with a default ModelConfig.
  static std::unique_ptr<Model> create(const std::string& path, StatusCode& status);

  ~Model();
  Model(Model&& other) noexcept;
  Model& operator=(Model&& other) noexcept;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // The implementation, null for a moved-from model.
  ModelImpl* getImpl() const { return mImpl.get(); }

  // ---- Lifecycle and queries -------------------------------------------------------------
  // Holds no implementation; only create() makes a usable model.
  Model();
  // Attaches the model to `accelerator` (cores, binaries, task queue); Model_AlreadyLaunched
  // when it is launched already, BadAlloc when a thread of the launch or memory for it cannot
  // be had. A failed launch leaves nothing of the model on the accelerator: the two can then
  // be destroyed in either order.
  StatusCode launch(Accelerator& accelerator);
  // Detaches it again; OK at once when it is not launched.
  StatusCode dispose();

  int getNumModelVariants() const;
  // A handle for variant `idx`; null and Model_InvalidVariantIdx when there is none. It
  // must not outlive the model.
  std::unique_ptr<ModelVariantHandle> getModelVariantHandle(int idx, StatusCode& status) const;
  // Variant 0's input and output shapes (height, width, channel each) and buffer layouts.
  const std::vector<std::vector<int64_t>>& getModelInputShape() const;
  const std::vector<std::vector<int64_t>>& getModelOutputShape() const;
  const std::vector<BufferInfo>& getInputBufferInfo() const;
  const std::vector<BufferInfo>& getOutputBufferInfo() const;
  // Variant 0's quantisation scales of its inputs and outputs.
  std::vector<Scale> getInputScale() const;
  std::vector<Scale> getOutputScale() const;
  std::string getModelPath() const;
  int getIdentifier() const;

  // Host buffers of the launched model's pool for variant 0's inputs (zeroed) or outputs,
  // one per tensor or `count` per tensor; `seqlens` is empty or three multipliers per
  // tensor. Empty on any failure (for example before launch).
  std::vector<Buffer> acquireInputBuffer(const std::vector<std::vector<int>>& seqlens = {}) const;
  std::vector<Buffer> acquireOutputBuffer(const std::vector<std::vector<int>>& seqlens = {}) const;
  std::vector<std::vector<Buffer>> acquireInputBuffers(int count, const std::vector<std::vector<int>>& seqlens = {}) const;
  std::vector<std::vector<Buffer>> acquireOutputBuffers(int count,
                                                        const std::vector<std::vector<int>>& seqlens = {}) const;
  // Gives acquired buffers back and empties the list; Model_NotLaunched (list unchanged)
  // when the model was never launched.
  StatusCode releaseBuffer(std::vector<Buffer>& buffers) const;
  StatusCode releaseBuffers(std::vector<std::vector<Buffer>>& buffers) const;

  SchedulePolicy getSchedulePolicy() const;
  LatencySetPolicy getLatencySetPolicy() const;
  MaintenancePolicy getMaintenancePolicy() const;
  // Learned latencies of NPU bundle `i`; 0 for an index naming no bundle.
  uint64_t getLatencyConsumed(int i) const;
  uint64_t getLatencyFinished(int i) const;
  // Always empty: nothing records statistics.
  std::shared_ptr<ModelStatistics> getStatistics() const;
  std::vector<CacheInfo> getCacheInfos() const;
  // Whether `core` is one of the model's target cores (cluster and core).
  bool isTarget(CoreId core) const;
  CoreMode getCoreMode() const;

  // ---- Synchronous inference -------------------------------------------------------------
  // Every call picks the first model variant whose input shapes match the inputs' (the batch
  // ignored) and blocks until its outputs are ready. A four-dimensional shape carries the batch
  // first; any other rank means one item. Names with CHW take channel-first data, the others
  // channel-last; ToFloat forms take int8 data and give float results. Forms without shapes
  // use variant 0's input shapes with a batch of 1 (or the given one). `cache_size` reaches the
  // sequence lengths of models with a key-value cache (0 where a form has none).

  // Float arrays.
  std::vector<NDArray<float>> infer(const std::vector<NDArray<float>>& inputs, StatusCode& status);
  std::vector<NDArray<float>> infer(const std::vector<NDArray<float>>& inputs, unsigned cache_size,
                                    StatusCode& status);
  std::vector<NDArray<float>> inferCHW(const std::vector<NDArray<float>>& inputs, StatusCode& status);
  std::vector<NDArray<float>> inferCHW(const std::vector<NDArray<float>>& inputs, unsigned cache_size,
                                       StatusCode& status);
  StatusCode infer(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs);
  StatusCode infer(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs,
                   unsigned cache_size);
  StatusCode inferCHW(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs);
  StatusCode inferCHW(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs,
                      unsigned cache_size);

  // Float pointers shaped as variant 0's inputs.
  std::vector<std::vector<float>> infer(const std::vector<float*>& inputs, StatusCode& status);
  std::vector<std::vector<float>> inferCHW(const std::vector<float*>& inputs, StatusCode& status);
  std::vector<std::vector<float>> infer(const std::vector<float*>& inputs, int batch, StatusCode& status);
  StatusCode infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs);
  StatusCode inferCHW(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs);
  StatusCode infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs, int batch);
  StatusCode inferHeightBatch(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                              int batch);

  // Float pointers with their shapes.
  StatusCode infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                   const std::vector<std::vector<int64_t>>& shapes);
  StatusCode infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                   const std::vector<std::vector<int64_t>>& shapes, unsigned cache_size);
  StatusCode inferCHW(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                      const std::vector<std::vector<int64_t>>& shapes);
  StatusCode inferCHW(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                      const std::vector<std::vector<int64_t>>& shapes, unsigned cache_size);
  std::vector<std::vector<float>> infer(const std::vector<float*>& inputs,
                                        const std::vector<std::vector<int64_t>>& shapes, StatusCode& status);
  std::vector<std::vector<float>> infer(const std::vector<float*>& inputs,
                                        const std::vector<std::vector<int64_t>>& shapes, unsigned cache_size,
                                        StatusCode& status);
  std::vector<std::vector<float>> inferCHW(const std::vector<float*>& inputs,
                                           const std::vector<std::vector<int64_t>>& shapes, StatusCode& status);
  std::vector<std::vector<float>> inferCHW(const std::vector<float*>& inputs,
                                           const std::vector<std::vector<int64_t>>& shapes, unsigned cache_size,
                                           StatusCode& status);

  // Int8 pointers, int8 results.
  std::vector<std::vector<int8_t>> infer(const std::vector<int8_t*>& inputs, StatusCode& status);
  std::vector<std::vector<int8_t>> inferCHW(const std::vector<int8_t*>& inputs, StatusCode& status);
  StatusCode infer(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs);
  StatusCode inferCHW(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs);
  StatusCode infer(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs,
                   const std::vector<std::vector<int64_t>>& shapes);
  StatusCode infer(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs,
                   const std::vector<std::vector<int64_t>>& shapes, unsigned cache_size);
  StatusCode inferCHW(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs,
                      const std::vector<std::vector<int64_t>>& shapes);
  StatusCode inferCHW(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs,
                      const std::vector<std::vector<int64_t>>& shapes, unsigned cache_size);
  std::vector<std::vector<int8_t>> infer(const std::vector<int8_t*>& inputs,
                                         const std::vector<std::vector<int64_t>>& shapes, StatusCode& status);
  std::vector<std::vector<int8_t>> infer(const std::vector<int8_t*>& inputs,
                                         const std::vector<std::vector<int64_t>>& shapes, unsigned cache_size,
                                         StatusCode& status);
  std::vector<std::vector<int8_t>> inferCHW(const std::vector<int8_t*>& inputs,
                                            const std::vector<std::vector<int64_t>>& shapes, StatusCode& status);
  std::vector<std::vector<int8_t>> inferCHW(const std::vector<int8_t*>& inputs,
                                            const std::vector<std::vector<int64_t>>& shapes, unsigned cache_size,
                                            StatusCode& status);

  // Int8 pointers, float results.
  std::vector<std::vector<float>> inferToFloat(const std::vector<int8_t*>& inputs, StatusCode& status);
  std::vector<std::vector<float>> inferCHWToFloat(const std::vector<int8_t*>& inputs, StatusCode& status);
  std::vector<std::vector<float>> inferToFloat(const std::vector<int8_t*>& inputs,
                                               const std::vector<std::vector<int64_t>>& shapes, StatusCode& status);
  std::vector<std::vector<float>> inferToFloat(const std::vector<int8_t*>& inputs,
                                               const std::vector<std::vector<int64_t>>& shapes, unsigned cache_size,
                                               StatusCode& status);
  std::vector<std::vector<float>> inferCHWToFloat(const std::vector<int8_t*>& inputs,
                                                  const std::vector<std::vector<int64_t>>& shapes,
                                                  StatusCode& status);
  std::vector<std::vector<float>> inferCHWToFloat(const std::vector<int8_t*>& inputs,
                                                  const std::vector<std::vector<int64_t>>& shapes,
                                                  unsigned cache_size, StatusCode& status);

  // Int8 arrays.
  std::vector<NDArray<int8_t>> infer(const std::vector<NDArray<int8_t>>& inputs, StatusCode& status);
  std::vector<NDArray<int8_t>> infer(const std::vector<NDArray<int8_t>>& inputs, unsigned cache_size,
                                     StatusCode& status);
  std::vector<NDArray<int8_t>> inferCHW(const std::vector<NDArray<int8_t>>& inputs, StatusCode& status);
  std::vector<NDArray<int8_t>> inferCHW(const std::vector<NDArray<int8_t>>& inputs, unsigned cache_size,
                                        StatusCode& status);
  StatusCode infer(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs);
  StatusCode infer(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs,
                   unsigned cache_size);
  StatusCode inferCHW(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs);
  StatusCode inferCHW(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs,
                      unsigned cache_size);
  std::vector<NDArray<float>> inferToFloat(const std::vector<NDArray<int8_t>>& inputs, StatusCode& status);
  std::vector<NDArray<float>> inferToFloat(const std::vector<NDArray<int8_t>>& inputs, unsigned cache_size,
                                           StatusCode& status);
  std::vector<NDArray<float>> inferCHWToFloat(const std::vector<NDArray<int8_t>>& inputs, StatusCode& status);
  std::vector<NDArray<float>> inferCHWToFloat(const std::vector<NDArray<int8_t>>& inputs, unsigned cache_size,
                                              StatusCode& status);

  // The cores the model runs on (a copy).
  std::vector<CoreId> getTargetCores() const;

  // ---- Asynchronous inference ------------------------------------------------------------
  // Each starts one inference of batch 1 and returns its future at once; a refused call
  // stores its status and returns an invalid future. Needs a launched model created with
  // the asynchronous pipeline enabled.
  Future<float> inferAsync(const std::vector<NDArray<float>>& inputs, StatusCode& status);
  Future<float> inferAsyncCHW(const std::vector<NDArray<float>>& inputs, StatusCode& status);
  Future<int8_t> inferAsync(const std::vector<NDArray<int8_t>>& inputs, StatusCode& status);
  Future<int8_t> inferAsyncCHW(const std::vector<NDArray<int8_t>>& inputs, StatusCode& status);
  Future<float> inferAsyncToFloat(const std::vector<NDArray<int8_t>>& inputs, StatusCode& status);
  Future<float> inferAsyncCHWToFloat(const std::vector<NDArray<int8_t>>& inputs, StatusCode& status);

  // ---- Buffer inference, reposition and speed runs ---------------------------------------
  // Buffers come from this model (acquireInputBuffer(s) / acquireOutputBuffer(s)) and hold
  // NPU-layout data, one per tensor or [tensor][batch item]. Empty shapes mean variant 0 with
  // its own input shapes.

  // Runs variant 0 on filled input buffers; the output buffers receive the raw results.
  // With no inputs it is a speed run that still reads the outputs into `outputs`.
  StatusCode inferBuffer(const std::vector<Buffer>& inputs, std::vector<Buffer>& outputs,
                         const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize);
  StatusCode inferBuffer(const std::vector<std::vector<Buffer>>& inputs, std::vector<std::vector<Buffer>>& outputs,
                         const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize);
  // Runs on filled input buffers and returns dequantised float outputs.
  StatusCode inferBufferToFloat(const std::vector<Buffer>& inputs, std::vector<std::vector<float>>& outputs,
                                const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize);
  StatusCode inferBufferToFloat(const std::vector<Buffer>& inputs, std::vector<NDArray<float>>& outputs,
                                const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize);
  StatusCode inferBufferToFloat(const std::vector<std::vector<Buffer>>& inputs,
                                std::vector<std::vector<float>>& outputs,
                                const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize);
  StatusCode inferBufferToFloat(const std::vector<std::vector<Buffer>>& inputs, std::vector<NDArray<float>>& outputs,
                                const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize);
  // One NPU run of `variant` that moves no data.
  StatusCode inferSpeedrun(int variant);
  // Float user data (HWC, batch items back to back) into variant 0's input buffers, and its
  // output buffers back into float data; `seqlens` is empty or one (h, w, c) triple per tensor.
  StatusCode repositionInputs(const std::vector<float*>& inputs, std::vector<Buffer>& inputBufs,
                              const std::vector<std::vector<int>>& seqlens) const;
  StatusCode repositionInputs(const std::vector<float*>& inputs, std::vector<std::vector<Buffer>>& inputBufss,
                              const std::vector<std::vector<int>>& seqlens) const;
  StatusCode repositionOutputs(const std::vector<Buffer>& outputBufs, std::vector<float*>& outputs,
                               const std::vector<std::vector<int>>& seqlens) const;
  StatusCode repositionOutputs(const std::vector<Buffer>& outputBufs, std::vector<std::vector<float>>& outputs,
                               const std::vector<std::vector<int>>& seqlens) const;
  StatusCode repositionOutputs(const std::vector<std::vector<Buffer>>& outputBufss, std::vector<float*>& outputs,
                               const std::vector<std::vector<int>>& seqlens) const;
  StatusCode repositionOutputs(const std::vector<std::vector<Buffer>>& outputBufss,
                               std::vector<std::vector<float>>& outputs,
                               const std::vector<std::vector<int>>& seqlens) const;

  // ---- Key-value cache -------------------------------------------------------------------
  // Clears every cache area of a launched model; does nothing otherwise.
  void resetCacheMemory();
  // Keeps the first `num_head` and the last `num_tail` of `cache_size` cache entries, the
  // tail moved next to the head. Returns the new cache size (`cache_size` on failure).
  int moveCacheTail(int num_head, int num_tail, int cache_size, StatusCode& status);
  // Keeps those of the last `tail_size` entries whose `mask` element is true (at most 32).
  // Returns the new cache size (`cache_size` on failure).
  int filterCacheTail(int cache_size, int tail_size, const std::vector<bool>& mask, StatusCode& status);
  // One byte image per cache area (getCacheInfos order), each exactly the area's size.
  StatusCode loadCacheMemory(const std::vector<std::vector<int8_t>>& caches);
  // Fills an empty list with one image per area, or a list of the right images' sizes.
  StatusCode dumpCacheMemory(std::vector<std::vector<int8_t>>& caches);
  // The images of every area, whatever the status.
  std::vector<std::vector<int8_t>> dumpCacheMemory(StatusCode& status);
  // The files "cache_<layer hash>.bin" in `directory`, one per area.
  StatusCode loadCacheMemory(const std::string& directory);
  StatusCode dumpCacheMemory(const std::string& directory);


 private:
  explicit Model(std::unique_ptr<ModelImpl> impl);

  std::unique_ptr<ModelImpl> mImpl;
};

}  // namespace norvalis
