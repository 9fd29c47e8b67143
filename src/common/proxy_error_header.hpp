#pragma once
// The header field by which the local proxy's own error answers name their failure, so a client of
// the proxy (the exit check) decides on a code and never on the English text of the body. Here in
// common/ because both the proxy, which writes it, and the catalogue, which reads it, use it.
#include <string_view>

inline constexpr std::string_view kProxyErrorHeader = "X-Corvane-Error";

namespace proxy_error_token {

// Waits that ran out of time: connecting (name resolution included), the answer's head, a TLS
// handshake, the upstream's reply to our CONNECT.
inline constexpr std::string_view connectTimeout = "connect-timeout";
inline constexpr std::string_view responseHeadTimeout = "response-head-timeout";
inline constexpr std::string_view tlsHandshakeTimeout = "tls-handshake-timeout";
inline constexpr std::string_view upstreamSilent = "upstream-silent";

// Refusals: of the connection, or of our CONNECT by the upstream (another status than 200).
inline constexpr std::string_view connectionRefused = "connection-refused";
inline constexpr std::string_view upstreamRefused = "upstream-refused";

// Where to go: a name without addresses, a "host:port" without a usable port, an upstream that is
// no URL or is this proxy itself.
inline constexpr std::string_view nameNotResolved = "name-not-resolved";
inline constexpr std::string_view invalidAddress = "invalid-address";
inline constexpr std::string_view invalidUpstream = "invalid-upstream";
inline constexpr std::string_view upstreamIsThisProxy = "upstream-is-this-proxy";

// The client's request: no absolute URL, a scheme other than http and https, no parsable head or
// framing, a head over the limit.
inline constexpr std::string_view invalidRequestTarget = "invalid-request-target";
inline constexpr std::string_view unsupportedScheme = "unsupported-scheme";
inline constexpr std::string_view malformedRequest = "malformed-request";
inline constexpr std::string_view requestHeadTooLarge = "request-head-too-large";

// The route's exit address changed and the user asked to hold new requests until they confirm it.
inline constexpr std::string_view exitChanged = "exit-changed";

// Any other failure of the network or of a peer (a reset, TLS verification, an unreadable answer).
inline constexpr std::string_view network = "network";

// A SOCKS upstream: the handshake's refusals and faults, and the SOCKS5 reply codes 1-8 and the
// SOCKS4 ones 91-93 (common/socks_errors.hpp maps each to its code).
inline constexpr std::string_view socksNoAcceptableMethod = "socks-no-acceptable-method";
inline constexpr std::string_view socksCredentialsRefused = "socks-credentials-refused";
inline constexpr std::string_view socksCredentialsUnusable = "socks-credentials-unusable";
inline constexpr std::string_view socks4NeedsAddress = "socks4-needs-address";
inline constexpr std::string_view socksMalformedReply = "socks-malformed-reply";
inline constexpr std::string_view socksTruncatedReply = "socks-truncated-reply";
inline constexpr std::string_view socksGeneralFailure = "socks-general-failure";
inline constexpr std::string_view socksNotAllowed = "socks-not-allowed";
inline constexpr std::string_view socksNetworkUnreachable = "socks-network-unreachable";
inline constexpr std::string_view socksHostUnreachable = "socks-host-unreachable";
inline constexpr std::string_view socksConnectionRefused = "socks-connection-refused";
inline constexpr std::string_view socksTtlExpired = "socks-ttl-expired";
inline constexpr std::string_view socksCommandNotSupported = "socks-command-not-supported";
inline constexpr std::string_view socksAddressTypeNotSupported = "socks-address-type-not-supported";
inline constexpr std::string_view socks4Rejected = "socks4-rejected";
inline constexpr std::string_view socks4IdentUnreachable = "socks4-ident-unreachable";
inline constexpr std::string_view socks4IdentMismatch = "socks4-ident-mismatch";

// Whether `token` names a wait that ran out of time.
inline bool isTimeout(std::string_view token) {
  return token == connectTimeout || token == responseHeadTimeout || token == tlsHandshakeTimeout ||
         token == upstreamSilent;
}

}  // namespace proxy_error_token
