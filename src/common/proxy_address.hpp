#pragma once
// What an upstream proxy is: its kind and where it is. Shared by the local proxy, which talks to
// upstreams, and the catalogue, which lists and probes them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

// The kinds of proxy the program speaks to, each named by its URL scheme.
enum class ProxyKind : uint8_t {
  http,     // "http://": CONNECT and absolute-form requests in clear
  https,    // "https://": the same inside TLS to the proxy
  socks5,   // "socks5://": SOCKS5; names go to the proxy, exactly as with socks5h
  socks5h,  // "socks5h://"
  socks4a,  // "socks4a://": SOCKS4 with names sent to the proxy
  socks4,   // "socks4://": SOCKS4, IPv4 addresses only
};

// "http", "https", "socks5", "socks5h", "socks4a", "socks4".
std::string_view schemeOf(ProxyKind kind);
// The kind a URL scheme names, regardless of letter case; none for any other scheme.
std::optional<ProxyKind> proxyKindOfScheme(std::string_view scheme);
bool isSocks(ProxyKind kind);

// The scheme in front of `text` ("socks5" of "socks5://h:1"): the URL scheme before the first
// "://", when that is one. Empty when the text has none, which for a proxy entry means HTTP.
std::string_view schemePrefix(std::string_view text);

// An upstream proxy read from an entry or an upstream text: "[scheme://][user:password@]host:port",
// white space around it allowed, or the seller form "[scheme://]host:port:user:password". Without a
// scheme it is an HTTP proxy.
struct ProxyAddress {
  ProxyKind kind = ProxyKind::http;
  bool hasCredentials = false;
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded
  std::string host;      // a name, an IPv4 address or an IPv6 address without brackets
  std::string hostPort;  // host and port as written
  uint16_t port = 0;
};

// Credentials reach to the last "@", so a password pasted raw with "@", "/" or non-ASCII letters
// still works; "%XX" escapes in them are decoded. The host must be a plain name, an IPv4 address
// or a bracketed IPv6 address; the port is required (1-65535); whatever follows a "/" after the
// port is ignored. Fails with CommonErrc::invalidInput, the detail saying why (an unknown scheme
// names the kinds there are).
Result<ProxyAddress> parseProxyAddress(std::string_view text);

// "user:password@host:port" for a seller-form "host:port:user:password" (no "@", a port in the
// second place; the password may hold colons); none for any other text. `text` has no scheme.
std::optional<std::string> sellerFormAsCredentials(std::string_view text);
