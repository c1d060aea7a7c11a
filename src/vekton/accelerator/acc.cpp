/*
 * Accelerator owns an AcceleratorImpl through mImpl and forwards its work to it. The create
 * overloads all end in create(dev_no, sc), which builds the impl through callAtEdge. On failure
 * that overload leaves the reason in sc and returns an empty pointer.
 */
#include "vekton/accelerator.h"

#include "basekit/log.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/core/api_edge.h"
#include "vekton/core/thread_start.h"

namespace norvalis {

Accelerator::Accelerator() = default;

Accelerator::Accelerator(std::unique_ptr<AcceleratorImpl> impl) : mImpl(std::move(impl)) {}

Accelerator::~Accelerator() = default;

Accelerator::Accelerator(Accelerator&& other) noexcept = default;

Accelerator& Accelerator::operator=(Accelerator&& other) noexcept = default;

std::unique_ptr<Accelerator> Accelerator::create(int dev_no, StatusCode& sc) {
  // If AcceleratorImpl::create fails, the status it wrote into sc is kept and an empty pointer is
  // returned.
  return callAtEdge("Accelerator::create", sc, std::unique_ptr<Accelerator>(), [&] {
    std::unique_ptr<AcceleratorImpl> impl = AcceleratorImpl::create(dev_no, sc);
    if (sc != StatusCode::OK) {
      VEKTON_QUIETLY(SPDLOG_ERROR("Accelerator not created."));
      return std::unique_ptr<Accelerator>();
    }
    return std::make_unique<Accelerator>(std::move(impl));
  });
}

// Device 0 is the default.
std::unique_ptr<Accelerator> Accelerator::create(StatusCode& sc) { return create(0, sc); }

// The verbose flag is ignored; only the warning differs from the two-argument overload.
std::unique_ptr<Accelerator> Accelerator::create(int dev_no, bool, StatusCode& sc) {
  VEKTON_QUIETLY(SPDLOG_WARN(
      "Deprecated: `Accelerator::create(int dev_no, bool verbose, StatusCode& sc)`. Use "
      "`Accelerator::create(int dev_no, StatusCode& sc)` instead."));
  return create(dev_no, sc);
}

std::vector<CoreId> Accelerator::getAvailableCores() const {
  // A default-constructed or moved-from Accelerator has no impl, so it reports an empty list
  // instead of dereferencing null.
  if (!mImpl) return {};
  return mImpl->getAvailableCores();
}

}  // namespace norvalis
