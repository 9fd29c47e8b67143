/*
 * Splits a peer address text into host and port, refusing a missing, unparsable or ambiguous port.
 */
#include "local_proxy/host_port.hpp"

#include "common/url.hpp"
#include "local_proxy/proxy_errors.hpp"

namespace proxy {

Result<HostPort> splitHostPort(std::string_view address) {
  std::string_view host = address;
  std::string_view port;
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    // The bracket form counts only when ':' follows ']'; otherwise the port stays empty, so
    // "[::1]" fails below as missing its port.
    if (close != std::string_view::npos && address.substr(close + 1).starts_with(':')) {
      host = address.substr(1, close - 1);
      port = address.substr(close + 2);
    }
  } else if (size_t colon = address.rfind(':'); colon != std::string_view::npos) {
    // More than one colon, e.g. "a:b:80", is refused because an unbracketed IPv6 host would be
    // ambiguous.
    if (address.find(':') != colon) return fail(ProxyErrc::invalidAddress, "too many colons in address");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  // Reached by "host" with no colon as well as by "host:".
  if (port.empty()) return fail(ProxyErrc::missingPort, "missing port in address");
  auto value = parsePort(port);
  if (!value) return fail(ProxyErrc::invalidPort, "invalid port");
  return HostPort{std::string(host), *value};
}

}  // namespace proxy
