/*
 * Gives ProxyErrc its own std::error_category, so error codes built from it compare and print as
 * proxy errors. message maps each enumerator to a short English text, and any other value gets a
 * generic one.
 */
#include "local_proxy/proxy_errors.hpp"

#include <string>

namespace {

class ProxyCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "local proxy"; }
  std::string message(int value) const override {
    // Any int may be cast here. A value with no case, such as 0, falls through to the return after
    // the switch.
    switch (static_cast<ProxyErrc>(value)) {
      case ProxyErrc::missingPort: return "missing port in address";
      case ProxyErrc::invalidAddress: return "invalid address";
      case ProxyErrc::invalidPort: return "invalid port";
      case ProxyErrc::connectTimedOut: return "connect timed out";
      case ProxyErrc::nameNotResolved: return "name not resolved";
      case ProxyErrc::invalidUpstream: return "upstream proxy is no URL";
      case ProxyErrc::upstreamRefusedTunnel: return "upstream proxy refused the tunnel";
      case ProxyErrc::upstreamSilent: return "upstream proxy sent no reply";
      case ProxyErrc::invalidRequestTarget: return "request target is no absolute URL";
      case ProxyErrc::unsupportedScheme: return "unsupported URL scheme";
      case ProxyErrc::responseHeadTimedOut: return "no response head in time";
      case ProxyErrc::tlsHandshakeTimedOut: return "TLS handshake timed out";
      case ProxyErrc::upstreamIsThisProxy: return "upstream proxy is this proxy";
      case ProxyErrc::malformedRequest: return "malformed request";
      case ProxyErrc::requestHeadTooLarge: return "request head too large";
      case ProxyErrc::heldForExitChange: return "held back: the exit address changed";
      case ProxyErrc::routeSwitched: return "upstream switched";
    }
    return "unknown error";
  }
};

}  // namespace

const std::error_category& proxyCategory() {
  // A function-local static yields one category object per program, built once on first use. Error
  // codes compare categories by identity, so a second instance would not compare equal.
  static const ProxyCategory category;
  return category;
}
