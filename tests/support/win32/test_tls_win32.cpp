// The Windows build has no OpenSSL to make a test CA or to serve TLS with; tests that need them
// skip with the reason.
#include <stdexcept>

#include "test_tls.hpp"
#include "tls_front.hpp"

namespace testing_support {

std::string tlsFakesMissing() { return "no test CA or TLS fakes in the Windows build (they are made with OpenSSL)"; }

TestCa makeTestCa(const std::filesystem::path&, const std::string&) { throw std::runtime_error(tlsFakesMissing()); }

TestCa TestCa::servingOtherName() const { throw std::runtime_error(tlsFakesMissing()); }

TlsFront::TlsFront(const std::filesystem::path&, const std::filesystem::path&, uint16_t, const std::string&)
    : acceptor_(io_) {
  throw std::runtime_error(tlsFakesMissing());
}

TlsFront::~TlsFront() = default;

}  // namespace testing_support
