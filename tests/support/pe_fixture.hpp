#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace testing_support {

// A minimal PE file: headers and one ".rsrc" section whose resource directory holds an empty
// RT_ICON type and, when `versionResource` is set, an RT_VERSION resource (name 1, language
// 0x409) with those bytes.
struct PeFixture {
  uint16_t machine = 0x8664;  // AMD64
  bool pe32Plus = true;
  bool dll = false;
  std::optional<std::string> versionResource;
};

std::string buildPe(const PeFixture& fixture);

}  // namespace testing_support
