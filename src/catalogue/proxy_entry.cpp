#include "catalogue/proxy_entry.hpp"

#include <optional>

#include "catalogue/catalogue_errors.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace {

bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    if (isUnreserved(c)) {
      out += c;
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string stripScheme(std::string_view entry) {
  std::string_view text = trimUnicodeSpace(entry);
  if (text.starts_with("http://")) text.remove_prefix(7);
  if (text.starts_with("https://")) text.remove_prefix(8);
  return std::string(text);
}

namespace {

// "user:password@host:port" for a seller-form "host:port:user:password"; absent for any other text.
std::optional<std::string> sellerFormAsCredentials(std::string_view text) {
  if (text.find('@') != std::string_view::npos) return std::nullopt;
  size_t first = text.find(':');
  if (first == 0 || first == std::string_view::npos) return std::nullopt;
  size_t second = text.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  size_t third = text.find(':', second + 1);
  if (third == std::string_view::npos) return std::nullopt;
  std::string_view port = text.substr(first + 1, second - first - 1);
  if (parsePort(port).value_or(0) == 0) return std::nullopt;
  std::string_view host = text.substr(0, first);
  std::string_view user = text.substr(second + 1, third - second - 1);
  std::string_view password = text.substr(third + 1);
  return std::string(user) + ":" + std::string(password) + "@" + std::string(host) + ":" + std::string(port);
}

}  // namespace

std::string normaliseProxyEntry(std::string_view entry) {
  std::string text = stripScheme(entry);
  return sellerFormAsCredentials(text).value_or(text);
}

std::string rewriteSellerForm(std::string_view entry) {
  std::string_view text = trimUnicodeSpace(entry);
  std::string_view prefix;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (text.starts_with(scheme)) {
      prefix = text.substr(0, scheme.size());
      text.remove_prefix(scheme.size());
      break;
    }
  }
  auto rewritten = sellerFormAsCredentials(text);
  return rewritten ? std::string(prefix) + *rewritten : std::string(entry);
}

std::string extractIP(std::string_view entry) {
  std::string text = stripScheme(entry);
  std::string_view rest = text;
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest.substr(0, rest.find(':')));
}

Result<ProxyEntry> parseProxyEntry(std::string_view entry) {
  std::string normalised = normaliseProxyEntry(entry);
  if (normalised.empty()) return fail(CatalogueErrc::notAProxyEntry, "empty entry");
  auto url = parseProxyUrl("http://" + normalised);
  if (!url) return fail(CatalogueErrc::notAProxyEntry, url.error().detail);
  if (!url->hasPort || url->port == 0) {
    return fail(CatalogueErrc::notAProxyEntry, "no port in \"" + url->hostPort + "\"");
  }
  return ProxyEntry{url->hasUserinfo, url->user, url->password, url->host, url->hostPort, url->port};
}

std::string proxyUrlOf(const ProxyEntry& entry) {
  std::string url = "http://";
  if (entry.hasCredentials) url += percentEncode(entry.user) + ":" + percentEncode(entry.password) + "@";
  return url + entry.hostPort;
}
