#pragma once
#include <filesystem>
#include <string>

namespace testing_support {

// A certificate authority made at test time and a server certificate it signed for 127.0.0.1
// and "localhost", besides one it signed for another name only. All are PEM files in `dir`.
struct TestCa {
  std::filesystem::path caCertFile;
  std::filesystem::path serverCertFile;
  std::filesystem::path serverKeyFile;
  std::filesystem::path otherNameCertFile;  // for "elsewhere.invalid"
  std::filesystem::path otherNameKeyFile;

  // The same authority, serving the certificate for the other name.
  TestCa servingOtherName() const;
};

// The server certificate is good for `serverNames` (subjectAltName form).
TestCa makeTestCa(const std::filesystem::path& dir, const std::string& serverNames = "IP:127.0.0.1,DNS:localhost");

// Why this build can make no test CA or TLS fakes (a test skips with it); empty where it can.
std::string tlsFakesMissing();

}  // namespace testing_support
