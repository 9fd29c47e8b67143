#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

// An absolute URL as the proxy uses it: an upstream proxy URL or a forwarded request's target.
struct Url {
  std::string scheme;  // lower case
  bool hasUserinfo = false;
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded
  std::string host;      // without brackets for IPv6
  std::string hostPort;  // the authority after the user information, exactly as written
  uint16_t port = 0;
  bool hasPort = false;
  std::string pathAndQuery;  // "/" when the URL has no path; never holds the fragment

  // The port to connect to: the URL's own, or the scheme's default (80, 443).
  uint16_t portOrDefault() const;
};

// "%XX" escapes (either case) decoded; a "%" without two hex digits after it stays as it is.
std::string percentDecode(std::string_view text);

// A port written as decimal digits, 0 to 65535 (leading zeros allowed); absent for anything else,
// an empty text and signs included.
std::optional<uint16_t> parsePort(std::string_view digits);

// Whether `scheme` is a URL scheme: an ASCII letter, then ASCII letters, digits, "+", "-" or ".".
bool isUrlScheme(std::string_view scheme);

// Parses "scheme://[userinfo@]host[:port][/path][?query][#fragment]". "%XX" escapes in the user
// information are decoded; a "%" without two hex digits stays as it is. The host must be a plain
// name, an IPv4 address or a bracketed IPv6 address.
Result<Url> parseUrl(std::string_view text);

// The same for a URL that has no use for a path (a proxy's): its user information reaches to the
// last "@" of the text, so a password pasted raw with "@", "#", "/", a backslash or non-ASCII
// letters in it still works.
Result<Url> parseUrlToLastAt(std::string_view text);

// An upstream proxy URL as the HTTP dial path reads it (parseUrlToLastAt): http or https. A SOCKS
// upstream takes the SOCKS dial path and is refused here; any other scheme as an unknown kind.
Result<Url> parseProxyUrl(std::string_view text);

// RFC 4648 Base64, standard alphabet, with padding.
std::string base64Encode(std::string_view data);
// The bytes of padded Base64 text; white space in it is skipped. None when the text is empty or
// not Base64.
std::optional<std::string> base64Decode(std::string_view text);

// "Basic " + Base64 of "user:password", the value of a Proxy-Authorization header.
std::string basicCredentials(const Url& url);
