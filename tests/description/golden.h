#pragma once

// Golden text files under tests/description/golden/. With VEKTON_UPDATE_GOLDEN set the
// expected file is rewritten from the actual text (review the diff before committing).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/scoped_env.h"

namespace norvalis::testing {

inline std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void expectGolden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(VEKTON_SOURCE_DIR) + "/tests/description/golden/" + name;
  if (std::getenv("VEKTON_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << actual;
  }
  EXPECT_EQ(actual, readText(path)) << "golden file " << path;
}

}  // namespace norvalis::testing
