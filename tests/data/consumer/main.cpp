// A tiny application built against an installed vekton: public headers and libvekton.so only.
#include <cstdio>
#include <cstring>

#include "vekton/future.h"
#include "vekton/model_config.h"
#include "vekton/status.h"
#include "vekton/version.h"

int main() {
  norvalis::ModelConfig config;
  // The exported future instances: an empty future reports Future_NotValid.
  norvalis::StatusCode fs = norvalis::StatusCode::OK, is = norvalis::StatusCode::OK;
  norvalis::Future<float> ff;
  norvalis::Future<int8_t> fi;
  const bool futures = ff.get(fs).empty() && fi.get(is).empty() && fs == norvalis::StatusCode::Future_NotValid &&
                       is == norvalis::StatusCode::Future_NotValid && !ff.waitFor(0);
  const bool ok = futures && config.getNumCores() > 0 && !norvalis::getVektonVersion().empty() &&
                  norvalis::toString(norvalis::StatusCode::OK) == "OK";
  std::printf("%s %s cores=%d\n", norvalis::getVektonVendor().c_str(), norvalis::getVektonVersion().c_str(),
              config.getNumCores());
  return ok ? 0 : 1;
}
