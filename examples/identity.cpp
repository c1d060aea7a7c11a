// Prints the library's identity and the description of the chip it drives.
#include <cstdio>

#include "chipdb/chip_db.h"
#include "vekton/version.h"

int main() {
  std::printf("vekton version : %s\n", norvalis::getVektonVersion().c_str());
  std::printf("git revision   : %s\n", norvalis::getVektonGitVersion().c_str());
  std::printf("vendor         : %s\n", norvalis::getVektonVendor().c_str());
  std::printf("product        : %s\n", norvalis::getVektonProduct().c_str());
  std::fflush(stdout);
  // The chip description goes to the library's log at info level.
  norvalis::Platform platform;
  platform.print();
  return 0;
}
