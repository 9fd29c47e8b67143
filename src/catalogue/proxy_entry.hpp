#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

// A proxy entry: "host:port" or "user:password@host:port", optionally behind "http://" or
// "https://", with white space around it allowed. Proxy sellers also write "host:port:user:password",
// which is read as "user:password@host:port".

// The prefix-free form: trimmed, then "http://" and after it "https://" removed once each
// (exact, case-sensitive). Nothing else is touched.
std::string stripScheme(std::string_view entry);

// The form entries are stored, compared and used in: stripScheme's, with the seller form
// "host:port:user:password" (no "@", a port in the second place) rewritten to
// "user:password@host:port". The password may itself hold colons.
std::string normaliseProxyEntry(std::string_view entry);

// The entry as the local proxy should store it: a seller-form entry rewritten as above, its scheme
// prefix kept; any other entry exactly as given.
std::string rewriteSellerForm(std::string_view entry);

// The host part: the prefix-free entry without what precedes the last "@" and without what
// follows the first ":" after that. May be empty.
std::string extractIP(std::string_view entry);

// An entry read the way the local proxy reads its upstream: credentials reach to the last "@",
// "%XX" escapes in them are decoded, the host is a name, an IPv4 address or a bracketed IPv6
// address, and the port is required (1-65535). Whatever follows a "/" after the port is ignored.
struct ProxyEntry {
  bool hasCredentials = false;
  std::string user;      // decoded
  std::string password;  // decoded
  std::string host;      // without brackets
  std::string hostPort;  // host and port as written
  uint16_t port = 0;
};
Result<ProxyEntry> parseProxyEntry(std::string_view entry);

// The proxy URL handed to the HTTP client for a parsed entry, credentials escaped so the client
// reads them back exactly.
std::string proxyUrlOf(const ProxyEntry& entry);
