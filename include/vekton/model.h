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

  // ---- Asynchronous inference ------------------------------------------------------------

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


 private:
  explicit Model(std::unique_ptr<ModelImpl> impl);

  std::unique_ptr<ModelImpl> mImpl;
};

}  // namespace norvalis
