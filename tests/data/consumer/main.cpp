// A tiny application built against an installed vekton: public headers and libvekton.so only.
#include <cstdio>
#include <cstring>

#include "vekton/model_config.h"
#include "vekton/status.h"
#include "vekton/version.h"

int main() {
  norvalis::ModelConfig config;
  const bool ok = config.getNumCores() > 0 && !norvalis::getVektonVersion().empty() &&
                  norvalis::toString(norvalis::StatusCode::OK) == "OK";
  std::printf("%s %s cores=%d\n", norvalis::getVektonVendor().c_str(), norvalis::getVektonVersion().c_str(),
              config.getNumCores());
  return ok ? 0 : 1;
}
