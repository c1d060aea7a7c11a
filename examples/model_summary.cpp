// Prints the model summary of a KVF container: hardware, core modes, model variants
// with their input and output shapes and layers.
//   model_summary <path.kvf>

#include <iostream>

#include "vekton/version.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <path.kvf>" << std::endl;
    return 2;
  }
  const std::string summary = norvalis::getModelSummary(argv[1]);
  if (summary.empty()) return 1;  // the reason is in the log
  std::cout << summary;
  return 0;
}
