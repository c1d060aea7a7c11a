#include "vekton/version.h"

#include <mutex>

#include "chipdb/chip_db.h"

#ifndef VEKTON_GIT_VERSION
#error "VEKTON_GIT_VERSION must be defined by the build"
#endif

namespace norvalis {

namespace {

// Fills `text` from a freshly built Platform while it is empty; a description that yields
// no text is read again on the next call.
const std::string& fillOnce(std::string& text, std::string (Platform::*getter)() const) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  if (text.empty()) {
    Platform platform;
    text = (platform.*getter)();
  }
  return text;
}

}  // namespace

// The texts are never destroyed: a thread may still read them while the program exits.

const std::string& getVektonVersion() {
  static const std::string& version = *new std::string("v0.30.1");
  return version;
}

const std::string& getVektonGitVersion() {
  static const std::string& version = *new std::string(VEKTON_GIT_VERSION);
  return version;
}

const std::string& getVektonVendor() {
  static std::string& vendor = *new std::string();
  return fillOnce(vendor, &Platform::getVendor);
}

const std::string& getVektonProduct() {
  static std::string& product = *new std::string();
  return fillOnce(product, &Platform::getProductId);
}

}  // namespace norvalis
