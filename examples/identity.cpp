// Prints the library's identity.
#include <cstdio>

#include "vekton/status.h"

int main() {
  std::printf("vekton status check: %s\n", norvalis::toString(norvalis::StatusCode::OK).c_str());
  return 0;
}
