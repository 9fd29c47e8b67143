#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "local_proxy/connection_registry.hpp"
#include "local_proxy/net.hpp"
#include "local_proxy/proxy_errors.hpp"
#include "local_proxy/proxy_server.hpp"
#include "local_proxy/tls_client_context.hpp"

namespace proxy {

struct CopyScratch;
class IdlePool;
class NameResolver;
class RequestGate;
class StandbyPool;

// What one client connection needs from its server and its worker.
struct ProxyContext {
  const ProxyServerOptions& options;
  TlsClientContext& tls;
  CopyScratch& scratch;
  // The current upstream and its generation, read once at the start of every request.
  std::function<Route()> currentRoute;
  // The generation of the current route alone, for the checks of requests under way.
  const std::atomic<uint64_t>& generation;
  NameResolver& resolver;
  ConnectionRegistry& connections;
  // The server's listening address, set before the first connection is accepted.
  const tcp::endpoint& listenEndpoint;
  // Outbound connections kept for reuse; null when reuse is off.
  IdlePool* idle = nullptr;
  StandbyPool* standby = nullptr;
  // Counts every request and tunnel, and refuses them while held.
  RequestGate* gate = nullptr;

  // Whether `outbound` leads back to this server: an upstream set to the proxy's own address
  // would send every request round again until descriptors run out. Asked of the connected
  // socket, so every spelling that reaches the listener counts (a name, 0.0.0.0) and none that
  // does not (another 127/8 address); the IPv4-mapped form reaches it through an IPv6 socket.
  bool leadsToThisProxy(const tcp::socket& outbound) const {
    error_code ec;
    tcp::endpoint peer = outbound.remote_endpoint(ec);
    return !ec && unmapped(peer) == unmapped(listenEndpoint);
  }

  static tcp::endpoint unmapped(const tcp::endpoint& e) {
    if (!e.address().is_v6() || !e.address().to_v6().is_v4_mapped()) return e;
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, e.address().to_v6()), e.port()};
  }
};

// The error for an upstream that is this proxy itself.
inline Error upstreamIsThisProxy(std::string_view hostPort) {
  return Error{ProxyErrc::upstreamIsThisProxy,
               "upstream proxy " + std::string(hostPort) + " is this proxy's own address"};
}

}  // namespace proxy
