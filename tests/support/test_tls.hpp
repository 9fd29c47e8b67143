#pragma once
#include <filesystem>
#include <string>

namespace testing_support {

// A certificate authority made at test time and a server certificate it signed for 127.0.0.1
// and "localhost". All three are PEM files in `dir`.
struct TestCa {
  std::filesystem::path caCertFile;
  std::filesystem::path serverCertFile;
  std::filesystem::path serverKeyFile;
};

TestCa makeTestCa(const std::filesystem::path& dir);

}  // namespace testing_support
