// Writes the sample models "echo.kvf" and "offload.kvf" (see sample_models.h) into a
// directory, which must exist.
//   make_sample_model <directory>

#include <iostream>
#include <string>

#include "sample_models.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <directory>" << std::endl;
    return 2;
  }
  std::string error;
  if (!norvalis::samples::writeSampleModels(argv[1], error)) {
    std::cerr << error << std::endl;
    return 1;
  }
  std::cout << argv[1] << "/echo.kvf" << std::endl << argv[1] << "/offload.kvf" << std::endl;
  return 0;
}
