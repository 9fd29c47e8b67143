#include "local_proxy/connect_handler.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "common/url.hpp"
#include "local_proxy/dial.hpp"
#include "local_proxy/error_reply.hpp"
#include "local_proxy/outbound_health.hpp"
#include "local_proxy/proxy_tunnel.hpp"
#include "local_proxy/standby_pool.hpp"
#include "local_proxy/stream_io.hpp"
#include "local_proxy/upstream_connect.hpp"

namespace proxy {
namespace {

constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

// A CONNECT target dialled through the upstream proxy, with the bytes that followed its reply.
struct Dialed {
  tcp::socket socket;
  std::string early;
};

task<Result<Dialed>> dialViaHTTPProxy(ProxyContext& ctx, const Route& route, std::string target) {
  auto url = parseProxyUrl(route.upstream);
  if (!url) co_return fail(ProxyErrc::invalidUpstream, "upstream proxy: " + url.error().detail);
  // A standby connection saves the connect; one the upstream closed unnoticed costs the client
  // nothing but the fresh connect it would have paid anyway.
  if (ctx.standby) {
    if (auto standby = ctx.standby->take(route.generation, co_await asio::this_coro::executor)) {
      if (ctx.leadsToThisProxy(*standby)) co_return std::unexpected(upstreamIsThisProxy(url->hostPort));
      auto early = co_await requestTunnel(*standby, *url, target, ctx.options.upstreamReplyTimeout);
      if (early) co_return Dialed{std::move(*standby), std::move(*early)};
      closeSocket(*standby);
      if (!keptConnectionEnded(early.error().code)) co_return std::unexpected(early.error());
    }
  }
  auto socket = co_await dialAddress(ctx.resolver, url->hostPort, ctx.options.connectTimeout);
  if (!socket) co_return std::unexpected(socket.error());
  if (ctx.leadsToThisProxy(*socket)) co_return std::unexpected(upstreamIsThisProxy(url->hostPort));
  auto early = co_await requestTunnel(*socket, *url, target, ctx.options.upstreamReplyTimeout);
  if (!early) {
    closeSocket(*socket);
    co_return std::unexpected(early.error());
  }
  co_return Dialed{std::move(*socket), std::move(*early)};
}

task<Result<Dialed>> dialDirect(ProxyContext& ctx, std::string target) {
  auto socket = co_await dialAddress(ctx.resolver, target, ctx.options.connectTimeout);
  if (!socket) co_return std::unexpected(socket.error());
  co_return Dialed{std::move(*socket), {}};
}

}  // namespace

task<bool> handleConnect(ProxyContext& ctx, ConnectionRegistry::Entry& connection, tcp::socket& client,
                         beast::flat_buffer& buffer, const RequestHead& request) {
  Route route = ctx.currentRoute();
  connection.generation = route.generation;
  const std::string& upstream = route.upstream;
  std::string target(request.target());
  // (Not one conditional expression: g++ 12 miscompiles co_await inside one.)
  Result<Dialed> dialed = Dialed{tcp::socket(client.get_executor()), {}};
  if (upstream.empty()) {
    dialed = co_await dialDirect(ctx, target);
  } else {
    dialed = co_await dialViaHTTPProxy(ctx, route, target);
  }
  if (!dialed) {
    error_code ec = co_await writeErrorReply(client, http::status::bad_gateway, dialed.error(), request.keep_alive());
    co_return !ec && request.keep_alive();
  }

  // A failed write shows up as a failed copy.
  connection.outbound = &dialed->socket;
  co_await writeAll(client, asio::buffer(kEstablished));
  connection.outbound = nullptr;
  // Whatever the client sent behind its head belongs to the tunnel.
  std::string early = beast::buffers_to_string(buffer.data());
  auto tunnel = std::make_shared<Tunnel>(std::move(client), std::move(dialed->socket), ctx.options.spliceTunnels);
  tunnel->registration.generation = connection.generation;
  tunnel->registration.client = &tunnel->client;
  tunnel->registration.outbound = &tunnel->outbound;
  ctx.connections.add(tunnel->registration);
  startTunnel(std::move(tunnel), ctx.scratch, std::move(early), std::move(dialed->early));
  co_return false;
}

}  // namespace proxy
