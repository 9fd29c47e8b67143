#include "local_proxy/connect_handler.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "common/url.hpp"
#include "local_proxy/error_reply.hpp"
#include "local_proxy/outbound_health.hpp"
#include "local_proxy/proxy_tunnel.hpp"
#include "local_proxy/host_port.hpp"
#include "local_proxy/route_guard.hpp"
#include "local_proxy/socks_dial.hpp"
#include "local_proxy/stream_io.hpp"
#include "local_proxy/tls_handshake.hpp"
#include "local_proxy/upstream_connect.hpp"
#include "local_proxy/upstream_tls.hpp"

namespace proxy {
namespace {

constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

// A CONNECT target dialled, with the bytes that followed the upstream's reply: over a socket, or
// inside TLS to an https upstream.
struct Dialed {
  std::optional<HeldSocket> socket;
  std::string early;
  std::unique_ptr<UpstreamTls> tls;
};

// TLS to the https upstream on `socket` (unless a standby connection brought its `session`), then
// the CONNECT inside it.
task<Result<Dialed>> tunnelInsideTls(RouteGuard& guard, HeldSocket socket, TlsSession session, Url url,
                                     std::string target) {
  ProxyContext& ctx = guard.context();
  bool resumed = session != nullptr;
  auto link = resumed ? std::make_unique<UpstreamTls>(std::move(socket), std::move(session))
                      : std::make_unique<UpstreamTls>(std::move(socket), ctx.tls.get());
  if (!resumed) {
    auto shaken = co_await guard.step(tlsHandshake(link->stream, url.host, *link->socket, ctx.options.connectTimeout));
    if (!shaken) {
      closeSocket(*link->socket);
      co_return std::unexpected(shaken.error());
    }
  }
  auto early = co_await guard.step(requestTunnel(link->stream, url, target, ctx.options.upstreamReplyTimeout));
  if (!early) {
    closeSocket(*link->socket);
    co_return std::unexpected(early.error());
  }
  co_return Dialed{std::nullopt, std::move(*early), std::move(link)};
}

task<Result<Dialed>> dialViaHTTPProxy(RouteGuard& guard, std::string target) {
  ProxyContext& ctx = guard.context();
  auto url = parseProxyUrl(guard.route().upstream);
  if (!url) co_return fail(ProxyErrc::invalidUpstream, "upstream proxy: " + url.error().detail);
  // A standby connection saves the connect (and to an https upstream the TLS handshake); one the
  // upstream closed unnoticed costs the client nothing but the fresh connect it would have paid
  // anyway (no byte of the client's has gone out).
  bool overTls = url->scheme == "https";
  if (auto standby = guard.takeStandby(co_await asio::this_coro::executor)) {
    HeldSocket& socket = standby->socket;
    if (ctx.leadsToThisProxy(*socket)) co_return std::unexpected(upstreamIsThisProxy(url->hostPort));
    if (overTls) {
      auto dialed = co_await tunnelInsideTls(guard, std::move(socket), std::move(standby->tls), *url, target);
      if (dialed || !keptConnectionEnded(dialed.error().code)) co_return dialed;
    } else {
      auto early = co_await guard.step(requestTunnel(*socket, *url, target, ctx.options.upstreamReplyTimeout));
      if (early) co_return Dialed{std::move(socket), std::move(*early), nullptr};
      closeSocket(*socket);
      if (!keptConnectionEnded(early.error().code)) co_return std::unexpected(early.error());
    }
  }
  auto socket = co_await guard.dial(url->hostPort);
  if (!socket) co_return std::unexpected(socket.error());
  if (ctx.leadsToThisProxy(**socket)) co_return std::unexpected(upstreamIsThisProxy(url->hostPort));
  if (overTls) {
    TlsSession fresh;
    co_return co_await tunnelInsideTls(guard, std::move(*socket), std::move(fresh), *url, target);
  }
  auto early = co_await guard.step(requestTunnel(**socket, *url, target, ctx.options.upstreamReplyTimeout));
  if (!early) {
    closeSocket(**socket);
    co_return std::unexpected(early.error());
  }
  co_return Dialed{std::move(*socket), std::move(*early), nullptr};
}

task<Result<Dialed>> dialViaSocks(RouteGuard& guard, std::string target) {
  auto upstream = socksUpstreamOf(guard);
  if (!upstream) co_return std::unexpected(upstream.error());
  auto split = splitHostPort(target);
  if (!split) co_return fail(split.error().code, "connect to " + target + ": " + split.error().detail);
  socks::Target destination{std::move(split->host), split->port};
  auto socket = co_await dialThroughSocks(guard, std::move(*upstream), std::move(destination));
  if (!socket) co_return std::unexpected(socket.error());
  co_return Dialed{std::move(*socket), {}, nullptr};
}

task<Result<Dialed>> dialDirect(RouteGuard& guard, std::string target) {
  auto socket = co_await guard.dial(target);
  if (!socket) co_return std::unexpected(socket.error());
  co_return Dialed{std::move(*socket), {}, nullptr};
}

}  // namespace

task<bool> handleConnect(ProxyContext& ctx, ConnectionRegistry::Entry& connection, tcp::socket& client,
                         beast::flat_buffer& buffer, const RequestHead& request) {
  RouteGuard guard(ctx, connection);
  std::string target(request.target());
  // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
  auto dial = guard.route().upstream.empty() ? dialDirect(guard, target)
              : routesThroughSocks(guard)    ? dialViaSocks(guard, target)
                                             : dialViaHTTPProxy(guard, target);
  Result<Dialed> dialed = co_await std::move(dial);
  if (!dialed) {
    // Cut by a switch: no answer, the client's next connection takes the new route.
    if (isRouteSwitched(dialed.error())) co_return false;
    error_code ec = co_await writeErrorReply(client, http::status::bad_gateway, dialed.error(), request.keep_alive());
    co_return !ec && request.keep_alive();
  }

  // A failed write shows up as a failed copy. The write may wait: the client's first bytes go out
  // only if the route is still current after it.
  co_await writeAll(client, asio::buffer(kEstablished));
  if (!guard.current()) co_return false;
  // Whatever the client sent behind its head belongs to the tunnel.
  std::string early = beast::buffers_to_string(buffer.data());
  if (dialed->tls) {
    auto tunnel = std::make_shared<TlsTunnel>(std::move(client), std::move(dialed->tls));
    tunnel->registration.generation = guard.route().generation;
    tunnel->registration.client = &tunnel->client;
    tunnel->registration.outbound = &*tunnel->upstream->socket;
    ctx.connections.add(tunnel->registration);
    startTlsTunnel(std::move(tunnel), std::move(early), std::move(dialed->early));
    co_return false;
  }
  auto tunnel = std::make_shared<Tunnel>(std::move(client), std::move(*dialed->socket).release(), ctx.options.spliceTunnels);
  tunnel->registration.generation = guard.route().generation;
  tunnel->registration.client = &tunnel->client;
  tunnel->registration.outbound = &tunnel->outbound;
  ctx.connections.add(tunnel->registration);
  startTunnel(std::move(tunnel), ctx.scratch, std::move(early), std::move(dialed->early));
  co_return false;
}

}  // namespace proxy
