#pragma once

#include <memory>
#include <string>

#include "vekton/export.h"
#include "vekton/model_config.h"
#include "vekton/model_variant_handle.h"
#include "vekton/status.h"

namespace norvalis {

class Accelerator;
class ModelImpl;

// A compiled model loaded from a KVF file, checked against the chip and a ModelConfig.
// Move-only; a moved-from model holds nothing.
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
  // when it is launched already.
  StatusCode launch(Accelerator& accelerator);
  // Detaches it again; OK at once when it is not launched.
  StatusCode dispose();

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

  // ---- Buffer inference, reposition and speed runs ---------------------------------------

  // ---- Key-value cache -------------------------------------------------------------------


 private:
  explicit Model(std::unique_ptr<ModelImpl> impl);

  std::unique_ptr<ModelImpl> mImpl;
};

}  // namespace norvalis
