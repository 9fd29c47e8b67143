#include "local_proxy/proxy_forward.hpp"

#include <optional>

#include "common/url.hpp"
#include "local_proxy/error_reply.hpp"
#include "local_proxy/forward_exchange.hpp"
#include "local_proxy/idle_pool.hpp"
#include "local_proxy/outbound_health.hpp"
#include "local_proxy/proxy_errors.hpp"
#include "local_proxy/route_guard.hpp"
#include "local_proxy/socks_dial.hpp"
#include "local_proxy/tls_handshake.hpp"
#include "local_proxy/tls_session.hpp"
#include "local_proxy/tls_streams.hpp"
#include "local_proxy/upstream_connect.hpp"

namespace proxy {
namespace {

// The outgoing request head: the client's fields less "Proxy-Connection", the URL's host first,
// the upstream's credentials in place of the client's.
std::string outboundHead(const RequestHead& in, const Url& target, const std::optional<Url>& proxy) {
  bool viaProxy = proxy && target.scheme == "http";
  bool replaceAuth = viaProxy && proxy->hasUserinfo;
  std::string text;
  text.reserve(512);
  text.append(in.methodString()).append(" ");
  text.append(viaProxy ? in.target() : std::string_view(target.pathAndQuery)).append(" HTTP/1.1\r\n");
  appendField(text, "Host", target.hostPort);
  for (size_t i = 0; i < in.fieldCount(); ++i) {
    auto field = in.fieldAt(i);
    if (beast::iequals(field.nameString, "Proxy-Connection") || field.name == http::field::host) continue;
    if (replaceAuth && field.name == http::field::proxy_authorization) continue;
    appendField(text, field.nameString, field.value);
  }
  if (replaceAuth) appendField(text, "Proxy-Authorization", basicCredentials(*proxy));
  text.append("\r\n");
  return text;
}

// The body bytes to send again when a request has to be retried: empty for a request without a
// body; none when the body is not all here yet (it streams from the client and cannot be replayed).
std::optional<std::string> replayableBody(RequestHead& request, const beast::flat_buffer& clientBuffer) {
  constexpr uint64_t kReplayLimit = 64 * 1024;
  if (request.is_done()) return std::string();
  auto left = request.content_length_remaining();
  if (!left || *left > kReplayLimit || *left > clientBuffer.size()) return std::nullopt;
  return std::string(static_cast<const char*>(clientBuffer.data().data()), static_cast<size_t>(*left));
}

// What one attempt over one outbound connection came to.
struct Attempt {
  Result<bool> outcome;  // as Exchange::run
  bool unanswered = false;  // failed before any byte came back, the peer having ended
};

Attempt attemptFailed(Error error, bool answered = false) {
  bool unanswered = !answered && keptConnectionEnded(error.code);
  return Attempt{std::unexpected(std::move(error)), unanswered};
}

// Runs `exchange` over `socket`: in plain TCP, or with TLS to an https upstream (going on with
// `proxySession` when a standby connection brought one), to an https target (through a tunnel of
// the upstream, if any), or both. Each step, the exchange included, runs through `guard`: none
// begins, and none counts, once the route has changed.
task<Attempt> exchangeOver(RouteGuard& guard, Exchange& exchange, tcp::socket& socket, TlsSession proxySession,
                           const std::optional<Url>& proxy, const Url& target) {
  ProxyContext& ctx = guard.context();
  bool proxyTls = proxy && proxy->scheme == "https";
  bool targetTls = target.scheme == "https";
  std::string tunnelTarget =
      target.hasPort ? target.hostPort : target.hostPort + ":" + std::to_string(target.portOrDefault());
  auto ran = [&](Result<bool> outcome) {
    if (!outcome) return attemptFailed(outcome.error(), exchange.answered());
    return Attempt{outcome};
  };
  if (!proxyTls && !targetTls) co_return ran(co_await guard.step(exchange.run(socket, socket)));
  if (!proxyTls) {
    if (proxy) {
      auto tunnel = co_await guard.step(requestTunnel(socket, *proxy, tunnelTarget, ctx.options.upstreamReplyTimeout));
      if (!tunnel) co_return attemptFailed(tunnel.error());
    }
    TlsStream tls(socket, ctx.tls.get());
    auto shaken = co_await guard.step(tlsHandshake(tls, target.host, socket, ctx.options.connectTimeout));
    if (!shaken) co_return attemptFailed(shaken.error());
    co_return ran(co_await guard.step(exchange.run(tls, socket)));
  }
  bool resumed = proxySession != nullptr;
  TlsStream proxyLink = resumed ? resumeSession(socket, std::move(proxySession)) : TlsStream(socket, ctx.tls.get());
  if (!resumed) {
    auto shaken = co_await guard.step(tlsHandshake(proxyLink, proxy->host, socket, ctx.options.connectTimeout));
    if (!shaken) co_return attemptFailed(shaken.error());
  }
  if (!targetTls) co_return ran(co_await guard.step(exchange.run(proxyLink, socket)));
  auto tunnel = co_await guard.step(requestTunnel(proxyLink, *proxy, tunnelTarget, ctx.options.upstreamReplyTimeout));
  if (!tunnel) co_return attemptFailed(tunnel.error());
  TlsInTlsStream tls(proxyLink, ctx.tls.get());
  auto shaken = co_await guard.step(tlsHandshake(tls, target.host, socket, ctx.options.connectTimeout));
  if (!shaken) co_return attemptFailed(shaken.error());
  co_return ran(co_await guard.step(exchange.run(tls, socket)));
}

// Methods that may be sent twice without the second changing more than the first (RFC 9110).
bool idempotent(http::verb method) {
  switch (method) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::options:
    case http::verb::trace:
    case http::verb::put:
    case http::verb::delete_: return true;
    default: return false;
  }
}

}  // namespace

task<bool> handleHTTP(ProxyContext& ctx, ConnectionRegistry::Entry& connection, tcp::socket& client,
                      beast::flat_buffer& clientBuffer, RequestHead& request) {
  RouteGuard guard(ctx, connection);
  const Route& route = guard.route();
  const std::string& upstream = route.upstream;
  std::optional<Exchange> exchange;
  // An error reply before the body was read leaves the connection unusable for another request.
  // A request cut by a switch gets none: its connection ends, and the client's next one takes the
  // new route.
  auto answerError = [&](Error error) -> task<bool> {
    if (isRouteSwitched(error)) co_return false;
    bool keepAlive = request.keep_alive() && (request.is_done() || (exchange && exchange->requestSent()));
    error_code ec = co_await writeErrorReply(client, http::status::bad_gateway, std::move(error), keepAlive,
                                             request.method() == http::verb::head);
    co_return keepAlive && !ec;
  };

  // Through a SOCKS upstream the request goes as to the origin itself, over a SOCKS connection to it.
  std::optional<ProxyAddress> socksProxy;
  std::optional<Url> proxy;
  if (!upstream.empty() && routesThroughSocks(guard)) {
    auto parsed = socksUpstreamOf(guard);
    if (!parsed) co_return co_await answerError(parsed.error());
    socksProxy = std::move(*parsed);
  } else if (!upstream.empty()) {
    auto parsed = parseProxyUrl(upstream);
    if (!parsed) {
      Error error{ProxyErrc::invalidUpstream, "upstream proxy: " + parsed.error().detail};
      co_return co_await answerError(std::move(error));
    }
    proxy = std::move(*parsed);
  }
  auto target = parseUrl(request.target());
  if (!target) {
    Error error{ProxyErrc::invalidRequestTarget,
                "request target \"" + std::string(request.target()) + "\": " + target.error().detail};
    co_return co_await answerError(std::move(error));
  }
  if (target->scheme != "http" && target->scheme != "https") {
    Error error{ProxyErrc::unsupportedScheme, "unsupported URL scheme \"" + target->scheme + "\""};
    co_return co_await answerError(std::move(error));
  }

  const Url& hop = proxy ? *proxy : *target;
  std::string head = outboundHead(request, *target, proxy);
  // Only a request that may be sent twice goes over a kept connection: if the peer had closed it
  // unnoticed, the request is sent once more on a fresh one and the client never sees the failure.
  // Any other takes a fresh connection and is never sent again.
  std::optional<std::string> replay;
  if (idempotent(request.method())) replay = replayableBody(request, clientBuffer);
  bool plainAllTheWay = hop.scheme == "http" && target->scheme == "http";
  std::string poolKey;
  if (ctx.idle && plainAllTheWay) {
    std::string origin = "http://" + target->host + ":" + std::to_string(target->portOrDefault());
    poolKey = IdlePool::key(route.generation, proxy ? upstream : socksProxy ? upstream + " " + origin : origin);
  }
  auto ex = co_await asio::this_coro::executor;

  for (bool retry = false;; retry = true) {
    std::optional<HeldSocket> outbound;
    TlsSession proxySession;
    if (!retry && replay) {
      if (!poolKey.empty()) outbound = guard.takeKept(poolKey);
      if (!outbound && proxy) {
        if (auto standby = guard.takeStandby(ex)) {
          outbound.emplace(std::move(standby->socket));
          proxySession = std::move(standby->tls);
        }
      }
    }
    bool reused = outbound.has_value();
    if (!outbound && socksProxy) {
      ProxyAddress via = *socksProxy;
      socks::Target destination{target->host, target->portOrDefault()};
      auto dialed = co_await dialThroughSocks(guard, std::move(via), std::move(destination));
      if (!dialed) co_return co_await answerError(dialed.error());
      outbound.emplace(std::move(*dialed));
    }
    if (!outbound) {
      auto dialed = co_await guard.dial(hop.host, hop.portOrDefault());
      if (!dialed) co_return co_await answerError(dialed.error());
      outbound.emplace(std::move(*dialed));
    }
    tcp::socket& socket = **outbound;
    // Standby connections are checked too: one made to this proxy would carry the request round again.
    if (proxy && ctx.leadsToThisProxy(socket)) co_return co_await answerError(upstreamIsThisProxy(proxy->hostPort));
    exchange.emplace(ctx, client, clientBuffer, request, retry ? head + *replay : head);
    Attempt attempt = co_await exchangeOver(guard, *exchange, socket, std::move(proxySession), proxy, *target);
    if (!attempt.outcome && reused && attempt.unanswered && request.is_done()) {
      closeSocket(socket);
      continue;
    }
    if (!attempt.outcome) co_return co_await answerError(attempt.outcome.error());
    if (!poolKey.empty() && exchange->outboundReusable() && socket.is_open()) {
      ctx.idle->put(std::move(poolKey), route.generation, std::move(*outbound).release());
    }
    co_return *attempt.outcome;
  }
}

}  // namespace proxy
