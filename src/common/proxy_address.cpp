/*
 * Reads and names upstream proxy addresses. kSchemes pairs each ProxyKind with its scheme text and
 * serves lookups in both directions. parseProxyAddress trims the text, strips and resolves an
 * optional scheme, and rewrites a seller-form entry into "user:password@host:port". It then
 * prepends the kind's scheme and hands the URL to parseUrlToLastAt. Once a nonzero port is
 * confirmed, the URL's parts are moved into a ProxyAddress.
 */
#include "common/proxy_address.hpp"

#include <array>

#include "common/text.hpp"
#include "common/url.hpp"

namespace {

constexpr std::array<std::pair<ProxyKind, std::string_view>, 6> kSchemes = {{
    {ProxyKind::http, "http"},
    {ProxyKind::https, "https"},
    {ProxyKind::socks5, "socks5"},
    {ProxyKind::socks5h, "socks5h"},
    {ProxyKind::socks4a, "socks4a"},
    {ProxyKind::socks4, "socks4"},
}};

}  // namespace

std::string_view schemeOf(ProxyKind kind) {
  for (const auto& [k, scheme] : kSchemes) {
    if (k == kind) return scheme;
  }
  // Falls back to "http" for a value that is not in the table.
  return "http";
}

std::optional<ProxyKind> proxyKindOfScheme(std::string_view scheme) {
  for (const auto& [kind, name] : kSchemes) {
    if (equalsIgnoringAsciiCase(scheme, name)) return kind;
  }
  return std::nullopt;
}

// True for the four SOCKS kinds, false for http and https.
bool isSocks(ProxyKind kind) { return kind != ProxyKind::http && kind != ProxyKind::https; }

std::string_view schemePrefix(std::string_view text) {
  size_t sep = text.find("://");
  // Without "://", or with a prefix that is no URL scheme, the result is empty, and the caller
  // then treats the whole text as host and the rest.
  if (sep == std::string_view::npos || !isUrlScheme(text.substr(0, sep))) return {};
  return text.substr(0, sep);
}

std::optional<std::string> sellerFormAsCredentials(std::string_view text) {
  if (text.find('@') != std::string_view::npos) return std::nullopt;
  size_t first = text.find(':');
  // The host part before the first colon must be non-empty, and at least three colons are needed.
  // For "h:8080:u:p:w" the colons sit at 1, 6 and 8, giving port "8080", user "u" and password
  // "p:w", and so "u:p:w@h:8080".
  if (first == 0 || first == std::string_view::npos) return std::nullopt;
  size_t second = text.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  size_t third = text.find(':', second + 1);
  if (third == std::string_view::npos) return std::nullopt;
  std::string_view port = text.substr(first + 1, second - first - 1);
  // An unparsable port counts as 0 and rejects the seller form.
  if (parsePort(port).value_or(0) == 0) return std::nullopt;
  std::string_view host = text.substr(0, first);
  std::string_view user = text.substr(second + 1, third - second - 1);
  std::string_view password = text.substr(third + 1);
  // The user name leads the rewritten entry, where a space would be trimmed away as the entry's own.
  if (trimUnicodeSpace(std::string(user) + "@").size() != user.size() + 1) return std::nullopt;
  return std::string(user) + ":" + std::string(password) + "@" + std::string(host) + ":" + std::string(port);
}

Result<ProxyAddress> parseProxyAddress(std::string_view text) {
  text = trimUnicodeSpace(text);
  if (text.empty()) return fail(CommonErrc::invalidInput, "empty proxy address");
  ProxyAddress address;
  if (std::string_view scheme = schemePrefix(text); !scheme.empty()) {
    auto kind = proxyKindOfScheme(scheme);
    if (!kind) {
      return fail(CommonErrc::invalidInput, "unknown proxy kind \"" + std::string(scheme) +
                                                "\": use http, https, socks5, socks5h, socks4a or socks4");
    }
    address.kind = *kind;
    // Drops the scheme and its "://".
    text.remove_prefix(scheme.size() + 3);
  }
  // Text that is not in seller form is used unchanged.
  std::string rest = sellerFormAsCredentials(text).value_or(std::string(text));
  // A scheme is always prefixed, defaulting to http, so the URL parser sees a full URL.
  auto url = parseUrlToLastAt(std::string(schemeOf(address.kind)) + "://" + rest);
  if (!url) return std::unexpected(url.error());
  // Port 0 counts as no port.
  if (!url->hasPort || url->port == 0) {
    return fail(CommonErrc::invalidInput, "no port in proxy address \"" + url->hostPort + "\"");
  }
  address.hasCredentials = url->hasUserinfo;
  address.user = std::move(url->user);
  address.password = std::move(url->password);
  address.host = std::move(url->host);
  address.hostPort = std::move(url->hostPort);
  address.port = url->port;
  return address;
}
