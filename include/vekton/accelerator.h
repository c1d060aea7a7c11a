#pragma once

#include <memory>
#include <vector>

#include "vekton/export.h"
#include "vekton/status.h"
#include "vekton/types.h"

namespace norvalis {

class AcceleratorImpl;

// One opened NPU device. Move-only; a default-made or moved-from handle holds no device.
// Destroying an accelerator disposes the models still launched on it, then closes the device.
class VEKTON_API Accelerator {
 public:
  Accelerator();
  // Takes over an implementation (for example one built over a driver of the caller's).
  explicit Accelerator(std::unique_ptr<AcceleratorImpl> impl);
  ~Accelerator();
  Accelerator(Accelerator&& other) noexcept;
  Accelerator& operator=(Accelerator&& other) noexcept;
  Accelerator(const Accelerator&) = delete;
  Accelerator& operator=(const Accelerator&) = delete;

  // Opens device `dev_no` ("/dev/kelta<dev_no>", or the simulated device when
  // VEKTON_SIMULATED_DEVICE is set and not "0"); null with the status on failure (BadAlloc
  // when its reset thread cannot be started).
  static std::unique_ptr<Accelerator> create(int dev_no, StatusCode& sc);
  // create(0, sc).
  static std::unique_ptr<Accelerator> create(StatusCode& sc);
  // Deprecated: `verbose` has no effect.
  static std::unique_ptr<Accelerator> create(int dev_no, bool verbose, StatusCode& sc);

  // The cores nobody has claimed, in the device's order; empty without a device.
  std::vector<CoreId> getAvailableCores() const;

  // The implementation, null without a device.
  AcceleratorImpl* getImpl() const { return mImpl.get(); }

 private:
  std::unique_ptr<AcceleratorImpl> mImpl;
};

}  // namespace norvalis
