#pragma once
#include <functional>
#include <string>

#include "local_proxy/proxy_server.hpp"
#include "local_proxy/tls_client_context.hpp"

namespace proxy {

struct CopyScratch;

// What one client connection needs from its server and its worker.
struct ProxyContext {
  const ProxyServerOptions& options;
  TlsClientContext& tls;
  CopyScratch& scratch;
  std::function<std::string()> upstream;
};

}  // namespace proxy
