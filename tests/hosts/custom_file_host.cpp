// Saves entries into the custom file of its working directory, as another copy of the program
// would, for the tests of saves from several processes.
//   custom_file_host PREFIX COUNT   saves "PREFIX:1" ... "PREFIX:COUNT"; exit status 0 when every
//                                   save succeeded, 1 otherwise.
#include <iostream>
#include <string>

#include "catalogue/proxy_sources.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: custom_file_host PREFIX COUNT\n";
    return 2;
  }
  int count = std::stoi(argv[2]);
  int failed = 0;
  for (int i = 1; i <= count; ++i) {
    auto saved = saveCustomProxy(std::string(argv[1]) + ":" + std::to_string(i));
    if (!saved) {
      std::cerr << "custom_file_host: " << saved.error().detail << "\n";
      ++failed;
    }
  }
  return failed == 0 ? 0 : 1;
}
