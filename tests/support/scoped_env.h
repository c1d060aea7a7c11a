#pragma once

// Sets an environment variable for the object's lifetime (nullptr: unsets it), then restores
// what was there.

#include <cstdlib>
#include <string>

namespace norvalis::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : mName(name) {
    if (const char* old = std::getenv(name)) mOld = old, mHad = true;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (mHad) {
      ::setenv(mName.c_str(), mOld.c_str(), 1);
    } else {
      ::unsetenv(mName.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string mName;
  std::string mOld;
  bool mHad = false;
};

}  // namespace norvalis::testing
