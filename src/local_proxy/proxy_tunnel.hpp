#pragma once
// The byte tunnel behind an answered CONNECT: two copy tasks, one per direction.
#include <memory>
#include <string>

#include "local_proxy/connection_registry.hpp"
#include "local_proxy/proxy_copy.hpp"
#include "local_proxy/upstream_tls.hpp"

namespace proxy {

// Both connections of one tunnel; shared by its two copy tasks.
struct Tunnel {
  tcp::socket client;
  tcp::socket outbound;
  bool splice = true;
  ConnectionRegistry::Entry registration;  // with the route of the CONNECT that opened it
};

// Joins the two connections: starts both copy tasks on the current executor. `toOutbound` and
// `toClient` are bytes that were already read off the other side and go first.
void startTunnel(std::shared_ptr<Tunnel> tunnel, CopyScratch& scratch, std::string toOutbound, std::string toClient);

// A tunnel whose upstream side runs inside TLS to an https upstream. Bytes pass through a buffer
// of the tunnel's own each way: TLS leaves nothing to splice.
struct TlsTunnel {
  tcp::socket client;
  std::unique_ptr<UpstreamTls> upstream;
  ConnectionRegistry::Entry registration;
};

void startTlsTunnel(std::shared_ptr<TlsTunnel> tunnel, std::string toUpstream, std::string toClient);

// Copies `src` to `dst` until `src` ends or a read or write fails, then closes both.
task<void> transfer(std::shared_ptr<Tunnel> tunnel, tcp::socket& dst, tcp::socket& src, std::string pending,
                    CopyScratch& scratch);

}  // namespace proxy
