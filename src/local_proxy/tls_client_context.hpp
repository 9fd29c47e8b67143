#pragma once
#include <boost/asio/ssl.hpp>

#include <mutex>

#include "local_proxy/net.hpp"

namespace proxy {

// The TLS client context of a server, shared by its workers. The system's trust store is read on
// first use: it costs tens of milliseconds, and forwarding rarely needs it (browsers tunnel https).
class TlsClientContext {
 public:
  TlsClientContext() = default;
  asio::ssl::context& get() {
    std::call_once(trustLoaded_, [this] {
      error_code ignored;
      context_.set_default_verify_paths(ignored);
    });
    return context_;
  }
  // For additions made before the server starts.
  asio::ssl::context& unloaded() { return context_; }

 private:
  asio::ssl::context context_{asio::ssl::context::tls_client};
  std::once_flag trustLoaded_;
};

}  // namespace proxy
