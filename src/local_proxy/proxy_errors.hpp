#pragma once
#include <system_error>

// The local proxy's own failures. Failures of the network itself keep the system's or Asio's
// codes; the text a client receives is the error's detail either way.
enum class ProxyErrc {
  missingPort = 1,        // a target or upstream without a port
  invalidAddress,         // a "host:port" text that cannot be split
  invalidPort,
  connectTimedOut,        // name resolution and connect together took too long
  nameNotResolved,
  invalidUpstream,        // the upstream text is no URL
  upstreamRefusedTunnel,  // the upstream answered our CONNECT with another status than 200
  upstreamSilent,         // no reply to our CONNECT in time
  invalidRequestTarget,   // a forwarded request without an absolute URL
  unsupportedScheme,
  responseHeadTimedOut,
  tlsHandshakeTimedOut,
  upstreamIsThisProxy,    // the upstream is the proxy's own listening address
  malformedRequest,       // a client's request that cannot be parsed or framed
  requestHeadTooLarge,
  heldForExitChange,      // new requests are held back until the user confirms a changed exit
  routeSwitched,          // the upstream was switched while the request was under way: nothing more is sent
};

const std::error_category& proxyCategory();
inline std::error_code make_error_code(ProxyErrc e) { return {static_cast<int>(e), proxyCategory()}; }
template <>
struct std::is_error_code_enum<ProxyErrc> : std::true_type {};
