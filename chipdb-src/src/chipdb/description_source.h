#pragma once

// Where Platform construction takes its hardware description from: the built-in
// description, or, while a ScopedDescriptionOverride lives, other bytes that go
// through the same loader and parsers.

#include <cstdint>
#include <vector>

namespace norvalis::chipdb {

// The built-in description: its length word and its bytes, in the library's writable data.
extern uint32_t gBuiltinDescriptionSize;
extern uint8_t gBuiltinDescription[];

struct DescriptionView {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};

// The description the next Platform is built from.
DescriptionView currentDescription();

// While alive, every Platform built (not the global one, which exists already) reads a
// copy of `bytes` instead of the built-in description. Overrides nest; they are meant for
// tests and fuzzing and must not be created while other threads construct Platforms.
class ScopedDescriptionOverride {
 public:
  explicit ScopedDescriptionOverride(std::vector<uint8_t> bytes);
  ~ScopedDescriptionOverride();
  ScopedDescriptionOverride(const ScopedDescriptionOverride&) = delete;
  ScopedDescriptionOverride& operator=(const ScopedDescriptionOverride&) = delete;

 private:
  std::vector<uint8_t> mBytes;
  DescriptionView mView;
  const DescriptionView* mPrevious;
};

}  // namespace norvalis::chipdb
