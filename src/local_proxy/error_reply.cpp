/*
 * Maps an error to the short token sent in the proxy's error header and writes a plain-text
 * HTTP/1.1 error answer that carries it. errorToken decides by category: the proxy's own codes map
 * one to one or in groups, SOCKS codes go through their own mapping, a refused connection gets its
 * own token, and everything else becomes a network failure.
 */
#include "local_proxy/error_reply.hpp"

#include <string>

#include "common/proxy_error_header.hpp"
#include "common/socks_errors.hpp"
#include "local_proxy/proxy_errors.hpp"

namespace proxy {

std::string_view errorToken(const std::error_code& code) {
  namespace token = proxy_error_token;
  if (code.category() == proxyCategory()) {
    switch (static_cast<ProxyErrc>(code.value())) {
      // All three failures in parsing the target's address share one token.
      case ProxyErrc::missingPort:
      case ProxyErrc::invalidAddress:
      case ProxyErrc::invalidPort: return token::invalidAddress;
      case ProxyErrc::connectTimedOut: return token::connectTimeout;
      case ProxyErrc::nameNotResolved: return token::nameNotResolved;
      case ProxyErrc::invalidUpstream: return token::invalidUpstream;
      case ProxyErrc::upstreamRefusedTunnel: return token::upstreamRefused;
      case ProxyErrc::upstreamSilent: return token::upstreamSilent;
      case ProxyErrc::invalidRequestTarget: return token::invalidRequestTarget;
      case ProxyErrc::unsupportedScheme: return token::unsupportedScheme;
      case ProxyErrc::responseHeadTimedOut: return token::responseHeadTimeout;
      case ProxyErrc::tlsHandshakeTimedOut: return token::tlsHandshakeTimeout;
      case ProxyErrc::upstreamIsThisProxy: return token::upstreamIsThisProxy;
      case ProxyErrc::malformedRequest: return token::malformedRequest;
      case ProxyErrc::requestHeadTooLarge: return token::requestHeadTooLarge;
      case ProxyErrc::heldForExitChange: return token::exitChanged;
      case ProxyErrc::routeSwitched: return token::network;  // never answered
    }
  }
  if (code.category() == socksCategory()) return socksErrorToken(static_cast<SocksErrc>(code.value()));
  // This compares against a generic condition, so a system-category ECONNREFUSED from a connect
  // matches too.
  if (code == std::errc::connection_refused) return token::connectionRefused;
  // A proxy code not listed in the switch also ends up here.
  return token::network;
}

task<error_code> writeErrorReply(tcp::socket& client, http::status status, Error error, bool keepAlive,
                                 bool toHead) {
  // 11 is HTTP/1.1.
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.set(kProxyErrorHeader, errorToken(error.code));
  res.body() = error.detail + "\n";
  res.keep_alive(keepAlive);
  res.prepare_payload();  // a HEAD's answer keeps the length the body would have
  http::response_serializer<http::string_body> serializer(res);
  // The head comes from the same serializer as a full write, so it keeps the Content-Length that
  // prepare_payload set from the body.
  if (toHead) {
    auto [ec, n] = co_await http::async_write_header(client, serializer, withErrorCode);
    co_return ec;
  }
  auto [ec, n] = co_await http::async_write(client, serializer, withErrorCode);
  co_return ec;
}

}  // namespace proxy
