// Windows has no network namespaces: tests that need a network of their own skip.
#include "private_network.hpp"

namespace testing_support {

std::string enterPrivateNetwork(std::string_view, std::string_view) {
  return "no private network namespace on Windows, and the system's resolver is the machine's";
}

}  // namespace testing_support
