#pragma once
// The failures of a SOCKS upstream. Here in common/ because three layers use the same codes: the
// local proxy's SOCKS client fails with them and names them in its error answers' X-Corvane-Error
// header, the exit check reads that header back into the code, and the app words each code.
#include <optional>
#include <string_view>
#include <system_error>

enum class SocksErrc {
  noAcceptableMethod = 1,  // the SOCKS5 server takes none of the offered ways to authenticate
  credentialsRefused,      // the SOCKS5 server refused the user name and password
  credentialsUnusable,     // credentials SOCKS cannot carry (over 255 bytes, a SOCKS4 password); none sent
  socks4NeedsAddress,      // a name or an IPv6 target through plain SOCKS4 (socks4a carries names)
  malformedReply,          // a reply that is no reply of the protocol (version, length, choice)
  truncatedReply,          // the server closed the connection in the middle of its reply
  // SOCKS5 reply codes 1-8; unassigned codes count as a general failure.
  generalFailure,
  notAllowed,
  networkUnreachable,
  hostUnreachable,
  connectionRefused,
  ttlExpired,
  commandNotSupported,
  addressTypeNotSupported,
  // SOCKS4 reply codes 91-93.
  socks4Rejected,
  socks4IdentUnreachable,
  socks4IdentMismatch,
};

const std::error_category& socksCategory();
inline std::error_code make_error_code(SocksErrc e) { return {static_cast<int>(e), socksCategory()}; }
template <>
struct std::is_error_code_enum<SocksErrc> : std::true_type {};

// The X-Corvane-Error token of a code (proxy_error_header.hpp), and the code of a token; none for
// a token that names no SOCKS failure.
std::string_view socksErrorToken(SocksErrc code);
std::optional<SocksErrc> socksErrcOfToken(std::string_view token);
