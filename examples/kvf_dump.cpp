// Loads a KVF container (images kept in the file) and prints its listing.
//   kvf_dump <path.kvf>

#include <iostream>

#include "kvf/kvf.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <path.kvf>" << std::endl;
    return 2;
  }
  norvalis::kvf::Model model;
  if (!model.load(argv[1], true)) {
    std::cerr << "cannot load " << argv[1] << std::endl;
    return 1;
  }
  std::cout << model;
  return 0;
}
