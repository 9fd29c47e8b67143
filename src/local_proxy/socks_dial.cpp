#include "local_proxy/socks_dial.hpp"

#include "common/url.hpp"
#include "local_proxy/outbound_health.hpp"
#include "local_proxy/proxy_context.hpp"
#include "local_proxy/socks_handshake.hpp"

namespace proxy {

Result<ProxyAddress> socksUpstreamOf(const RouteGuard& guard) {
  auto address = parseProxyAddress(guard.route().upstream);
  if (!address) return fail(ProxyErrc::invalidUpstream, "upstream proxy: " + address.error().detail);
  if (!isSocks(address->kind)) return fail(ProxyErrc::invalidUpstream, "upstream proxy: not a SOCKS proxy");
  return address;
}

bool routesThroughSocks(const RouteGuard& guard) {
  auto kind = proxyKindOfScheme(schemePrefix(guard.route().upstream));
  return kind && isSocks(*kind);
}

task<Result<HeldSocket>> dialThroughSocks(RouteGuard& guard, ProxyAddress upstream, socks::Target target) {
  ProxyContext& ctx = guard.context();
  // A standby connection was greeted and authenticated ahead: only the CONNECT is left. One the
  // upstream dropped unnoticed ends before its reply and costs the client only the fresh dial
  // (nothing of the client's has gone out on it).
  if (auto standby = guard.takeStandby(co_await asio::this_coro::executor)) {
    HeldSocket& socket = standby->socket;
    if (ctx.leadsToThisProxy(*socket)) co_return std::unexpected(upstreamIsThisProxy(upstream.hostPort));
    auto agreed = co_await guard.step(socksConnect(*socket, upstream, target, ctx.options.connectTimeout));
    if (agreed) co_return std::move(socket);
    closeSocket(*socket);
    bool dropped = keptConnectionEnded(agreed.error().code) || agreed.error().code == SocksErrc::truncatedReply;
    if (!dropped) co_return std::unexpected(agreed.error());
  }
  auto socket = co_await guard.dial(upstream.host, upstream.port);
  if (!socket) co_return std::unexpected(socket.error());
  if (ctx.leadsToThisProxy(**socket)) co_return std::unexpected(upstreamIsThisProxy(upstream.hostPort));
  // Each stage of the handshake has the connect's time: a server that accepts and then says
  // nothing fails as silent, not after the client gave up.
  auto agreed = co_await guard.step(socksHandshake(**socket, upstream, target, ctx.options.connectTimeout));
  if (!agreed) {
    closeSocket(**socket);
    co_return std::unexpected(agreed.error());
  }
  co_return std::move(*socket);
}

}  // namespace proxy
