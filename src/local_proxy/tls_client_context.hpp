#pragma once
#include <mutex>
#include <string>

#include "local_proxy/net.hpp"
#include "local_proxy/tls_streams.hpp"

namespace proxy {

// The TLS client context of a server, shared by its workers. The system's trust store is read on
// first use: it costs tens of milliseconds, and forwarding rarely needs it (browsers tunnel https).
class TlsClientContext {
 public:
  TlsClientContext() = default;
  TlsContext& get() {
    std::call_once(trustLoaded_, [this] {
      error_code ignored;
      context_.set_default_verify_paths(ignored);
    });
    return context_;
  }
  // One more CA to trust (a PEM file), added before the server starts.
  error_code addCaFile(const std::string& path) {
    error_code ec;
    context_.load_verify_file(path, ec);
    return ec;
  }

 private:
  TlsContext context_{TlsContext::tls_client};
  std::once_flag trustLoaded_;
};

}  // namespace proxy
