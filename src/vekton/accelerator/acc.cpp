#include "vekton/accelerator.h"

#include "basekit/log.h"
#include "vekton/accelerator/acc_impl.h"

namespace norvalis {

Accelerator::Accelerator() = default;

Accelerator::Accelerator(std::unique_ptr<AcceleratorImpl> impl) : mImpl(std::move(impl)) {}

Accelerator::~Accelerator() = default;

Accelerator::Accelerator(Accelerator&& other) noexcept = default;

Accelerator& Accelerator::operator=(Accelerator&& other) noexcept = default;

std::unique_ptr<Accelerator> Accelerator::create(int dev_no, StatusCode& sc) {
  std::unique_ptr<AcceleratorImpl> impl = AcceleratorImpl::create(dev_no, sc);
  if (sc != StatusCode::OK) {
    SPDLOG_ERROR("Accelerator not created.");
    return nullptr;
  }
  return std::make_unique<Accelerator>(std::move(impl));
}

std::unique_ptr<Accelerator> Accelerator::create(StatusCode& sc) { return create(0, sc); }

std::unique_ptr<Accelerator> Accelerator::create(int dev_no, bool, StatusCode& sc) {
  SPDLOG_WARN(
      "Deprecated: `Accelerator::create(int dev_no, bool verbose, StatusCode& sc)`. Use "
      "`Accelerator::create(int dev_no, StatusCode& sc)` instead.");
  return create(dev_no, sc);
}

std::vector<CoreId> Accelerator::getAvailableCores() const {
  if (!mImpl) return {};
  return mImpl->getAvailableCores();
}

}  // namespace norvalis
