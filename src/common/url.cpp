/*
 * Splits an absolute URL into the Url fields. parse checks and lower-cases the scheme, cuts the
 * user information off at an "@", hands the authority to parseHostPort, and keeps the rest up to
 * any "#" as pathAndQuery. The public parsers differ only in where that "@" may lie, and
 * parseProxyUrl also vets the scheme as a proxy kind.
 */
#include "common/url.hpp"

#include <algorithm>

#include "common/proxy_address.hpp"
#include "common/text.hpp"

namespace {

bool isAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isHostChar(char c) {
  // unreserved and sub-delims of RFC 3986
  return isAsciiAlnum(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Sets url.host, and url.port with hasPort when a non-empty port follows. For example,
// "[::1]:8080" gives host "::1" and port 8080. An unbracketed host splits at its first ":", so
// "a:b:80" fails on port "b:80". A trailing ":" with nothing after it leaves hasPort false.
Result<void> parseHostPort(std::string_view hostPort, Url& url) {
  std::string_view host = hostPort;
  std::string_view port;
  if (hostPort.starts_with('[')) {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return fail(CommonErrc::invalidInput, "invalid URL: missing \"]\" in host");
    host = hostPort.substr(1, close - 1);
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty() && after.front() != ':')
      return fail(CommonErrc::invalidInput, "invalid URL: unexpected text after \"]\"");
    if (!after.empty()) port = after.substr(1);
    bool ok = !host.empty() && std::all_of(host.begin(), host.end(),
                                           [](char c) { return hexDigitValue(c) >= 0 || c == ':' || c == '.'; });
    if (!ok) return fail(CommonErrc::invalidInput, "invalid URL: bad IPv6 address in host");
  } else {
    size_t colon = hostPort.find(':');
    if (colon != std::string_view::npos) {
      host = hostPort.substr(0, colon);
      port = hostPort.substr(colon + 1);
    }
    if (host.empty()) return fail(CommonErrc::invalidInput, "invalid URL: missing host");
    for (char c : host) {
      if (!isHostChar(c))
        return fail(CommonErrc::invalidInput, std::string("invalid URL: invalid character \"") + c + "\" in host");
    }
  }
  url.host = std::string(host);
  if (!port.empty()) {
    auto number = parsePort(port);
    if (!number) return fail(CommonErrc::invalidInput, "invalid URL: invalid port \"" + std::string(port) + "\"");
    url.port = *number;
    url.hasPort = true;
  }
  return {};
}

// Splits at the first ":", so the password may hold further colons. Without any ":", only user is
// set.
void setUserinfo(std::string_view userinfo, Url& url) {
  url.hasUserinfo = true;
  size_t colon = userinfo.find(':');
  url.user = percentDecode(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) url.password = percentDecode(userinfo.substr(colon + 1));
}

Result<Url> parse(std::string_view text, bool userinfoToLastAt) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0)
    return fail(CommonErrc::invalidInput, "invalid URL: not an absolute URL");
  if (!isUrlScheme(text.substr(0, sep))) return fail(CommonErrc::invalidInput, "invalid URL: bad scheme");
  Url url;
  for (char c : text.substr(0, sep)) url.scheme.push_back(asciiLower(c));

  std::string_view rest = text.substr(sep + 3);
  size_t at = std::string_view::npos;
  if (userinfoToLastAt) {
    at = rest.rfind('@');
  } else {
    at = rest.substr(0, rest.find_first_of("/?#")).rfind('@');
  }
  if (at != std::string_view::npos) {
    setUserinfo(rest.substr(0, at), url);
    rest = rest.substr(at + 1);
  }
  // find_first_of gives npos when no "/", "?" or "#" follows, so min makes the whole rest the
  // authority.
  size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  url.hostPort = std::string(rest.substr(0, end));
  if (auto ok = parseHostPort(url.hostPort, url); !ok) return std::unexpected(ok.error());

  std::string_view tail = rest.substr(end);
  tail = tail.substr(0, tail.find('#'));
  if (tail.empty() || tail.front() != '/') url.pathAndQuery = "/";
  url.pathAndQuery += tail;
  return url;
}

}  // namespace

// A "%" is decoded only when two hex digits follow it inside the text. high is tested first, so
// in[i + 2] is read only when it exists. For example, "%41%4" gives "A%4".
std::string percentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    int high = i + 2 < in.size() ? hexDigitValue(in[i + 1]) : -1;
    int low = high >= 0 ? hexDigitValue(in[i + 2]) : -1;
    if (in[i] == '%' && low >= 0) {
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// The check after each digit stops before value can overflow, so "65536" and a long run of digits
// fail rather than wrap.
std::optional<uint16_t> parsePort(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

bool isUrlScheme(std::string_view scheme) {
  if (scheme.empty() || !isAsciiAlnum(scheme.front()) || (scheme.front() >= '0' && scheme.front() <= '9')) return false;
  return std::ranges::all_of(scheme, [](char c) { return isAsciiAlnum(c) || c == '+' || c == '-' || c == '.'; });
}

uint16_t Url::portOrDefault() const {
  if (hasPort) return port;
  // Any scheme other than "https", including every proxy scheme, defaults to 80.
  return scheme == "https" ? 443 : 80;
}

Result<Url> parseUrl(std::string_view text) { return parse(text, false); }

Result<Url> parseUrlToLastAt(std::string_view text) { return parse(text, true); }

// Parses as parseUrlToLastAt. It then refuses a scheme that proxyKindOfScheme does not recognise,
// and one that isSocks reports.
Result<Url> parseProxyUrl(std::string_view text) {
  auto url = parse(text, true);
  if (!url) return url;
  auto kind = proxyKindOfScheme(url->scheme);
  if (!kind) {
    return fail(CommonErrc::invalidInput,
                "unknown proxy kind \"" + url->scheme + "\": use http, https, socks5, socks5h, socks4a or socks4");
  }
  if (isSocks(*kind)) {
    return fail(CommonErrc::invalidInput, "a " + url->scheme + " upstream speaks SOCKS, not HTTP");
  }
  return url;
}

std::string basicCredentials(const Url& url) { return "Basic " + base64Encode(url.user + ":" + url.password); }
