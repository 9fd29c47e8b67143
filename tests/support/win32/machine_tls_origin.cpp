#include "machine_tls_origin.hpp"

#include <chrono>

#include "fake_server.hpp"

namespace testing_support {

namespace {

// As seen from here, and as the machine's programs name it.
const std::string kTimeout = "Z:\\usr\\bin\\timeout";
const std::string kOpenssl = "Z:\\usr\\bin\\openssl", kMachinesOpenssl = "/usr/bin/openssl";
const std::string kTlsDir = CORVANE_TEST_TLS_DIR;

}  // namespace

std::string MachineTlsOrigin::missing() {
  if (!std::filesystem::exists(kOpenssl) || !std::filesystem::exists(kTimeout)) {
    return "no openssl program of the machine to serve TLS (only under Wine)";
  }
  if (!std::filesystem::exists(caFile())) return "the build made no test CA in " + kTlsDir;
  return {};
}

std::filesystem::path MachineTlsOrigin::caFile() { return std::filesystem::path("Z:" + kTlsDir) / "ca.pem"; }

// One more accepted connection than asked for: the probe that sees it listen is one.
MachineTlsOrigin::MachineTlsOrigin(int connections, Serves serves)
    : port_(unusedLoopbackPort()),
      // -HTTP serves the files of its working folder as whole answers.
      server_({kTimeout, "60", "/usr/bin/env", "-C", kTlsDir, kMachinesOpenssl, "s_server", "-quiet",
               serves == Serves::page ? "-HTTP" : "-www", "-naccept",
               std::to_string(connections + 1), "-accept", std::to_string(port_), "-cert", "leaf.pem", "-key", "leaf.key"},
              {.output = false, .errors = false}) {
  listening_ = waitUntil([&] { return canConnect(port_); }, std::chrono::seconds(20));
}

}  // namespace testing_support
