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

  // ---- Key-value cache -------------------------------------------------------------------


 private:
  explicit Model(std::unique_ptr<ModelImpl> impl);

  std::unique_ptr<ModelImpl> mImpl;
};

}  // namespace norvalis
