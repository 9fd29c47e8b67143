#pragma once
// A real TLS origin for the Windows suites: openssl's s_server, a program of the machine Wine runs
// on, which Wine starts like one of its own, serving a certificate for "localhost" signed by a test
// CA the build made (a folder of the machine, which Wine's Z: drive shows). There is none on
// Windows itself.
#include <cstdint>
#include <filesystem>
#include <string>

#include "processes.hpp"

namespace testing_support {

class MachineTlsOrigin {
 public:
  // Why there can be none here, or empty.
  static std::string missing();
  // The test CA's certificate, as a path of this program.
  static std::filesystem::path caFile();

  // The one page it serves, with a length (WinHTTP under Wine does not see a TLS answer end at
  // the server's close), and that page's body.
  static constexpr const char* kPath = "/answer.http";
  static constexpr const char* kBody = "served by s_server";

  // What it answers: kPath's page, or to any request its status page, whose end only the
  // connection's end marks.
  enum class Serves { page, statusPage };

  // Answers `connections` connections, then ends (at the latest after a minute), so nothing has
  // to stop it.
  explicit MachineTlsOrigin(int connections, Serves serves = Serves::page);
  uint16_t port() const { return port_; }
  // False when the server did not start listening.
  bool listening() const { return listening_; }

 private:
  uint16_t port_;
  ChildProcess server_;
  bool listening_ = false;
};

}  // namespace testing_support
