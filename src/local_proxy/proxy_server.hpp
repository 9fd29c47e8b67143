#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

struct ProxyServerOptions {
  // Bounds the dial of a target or an upstream proxy (name resolution and connect together), and
  // each TLS handshake of plain forwarding.
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  // Plain forwarding: from the request fully written until the response head has arrived.
  std::chrono::milliseconds responseHeadTimeout{std::chrono::seconds(15)};
  // Wait for an upstream proxy's reply to our CONNECT.
  std::chrono::milliseconds upstreamReplyTimeout{std::chrono::seconds(30)};
  // From the first byte of a request head until the whole head has arrived; a client that stalls
  // inside a head loses its connection. Idle connections between requests have no time-out.
  std::chrono::milliseconds headTimeout{std::chrono::seconds(60)};
  // Streams through tunnels move with splice(2) through pooled pipes; off, through a buffer.
  bool spliceTunnels = true;
  // Worker threads, each with its own event loop; 0: one per core the process may use.
  unsigned threads = 0;
  // Extra CA bundle for TLS towards https targets and upstreams (tests); empty: system CAs only.
  std::string extraCaFile;
  // A change of the upstream ends every client connection whose current or last request went
  // through the previous route (tunnels, kept-alive connections, requests in flight), so the
  // client reconnects through the new one. Connections that carried no request yet stay.
  bool cutOnSwitch = false;
  // Plain forwarding keeps outbound connections alive for the next request to the same upstream
  // or origin, and a few connections to the chosen upstream stand ready for new tunnels; both are
  // emptied by a switch. Off: a new outbound connection for every request and tunnel.
  bool reuseConnections = true;
  // How long a kept outbound connection of plain forwarding may sit idle before it is closed.
  std::chrono::milliseconds keptIdleFor{std::chrono::seconds(30)};
  // The port to listen on if it is free (a browser left running keeps its proxy across a restart);
  // 0, or taken: a port the system chooses.
  uint16_t preferredPort = 0;
};

// The upstream and its generation, which grows with every change of the upstream.
struct UpstreamRoute {
  std::string upstream;  // empty: direct
  uint64_t generation = 0;
};

// The loopback HTTP proxy that the launched browser and the program's own checks talk through.
// It forwards directly or through one switchable upstream proxy.
class LocalProxyServer {
 public:
  ~LocalProxyServer();
  LocalProxyServer(const LocalProxyServer&) = delete;
  LocalProxyServer& operator=(const LocalProxyServer&) = delete;

  // "127.0.0.1:PORT" of the listening socket; fixed for the object's life.
  const std::string& Addr() const;
  // Trims the entry and puts "http://" in front unless it has a scheme ("socks5://", ...), whose
  // letters are then stored in lower case; empty means direct. An entry whose scheme names no
  // kind of proxy is stored too: requests through it fail with a 502 that says so. Applies to every request that starts afterwards. Storing the upstream
  // already stored changes nothing. With `cutOnSwitch`, the connections of the previous route are
  // cut by the workers right after the call.
  void SetUpstream(std::string_view entry);
  std::string GetUpstream() const;
  UpstreamRoute GetRoute() const;
  // Requests and tunnels taken in since the start (refused ones not counted): a cheap sign that
  // traffic flows.
  uint64_t RequestsTaken() const;
  // Refuses every new request and tunnel with a 502 that gives `reason`, while the route is still
  // `generation`; false, holding nothing, once it has moved on. A change of the upstream ends the
  // hold, and so does ReleaseNewRequests. Open tunnels and requests under way go on.
  bool HoldNewRequests(uint64_t generation, std::string reason);
  void ReleaseNewRequests();
  bool HoldsNewRequests() const;
  // Stops accepting; connections already accepted keep being served.
  void Close();

  struct Impl;

 private:
  friend Result<std::unique_ptr<LocalProxyServer>> NewLocalProxyServer(ProxyServerOptions options);
  explicit LocalProxyServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Opens 127.0.0.1 at the preferred port or one the system chooses, and starts serving before it
// returns.
Result<std::unique_ptr<LocalProxyServer>> NewLocalProxyServer(ProxyServerOptions options = {});
