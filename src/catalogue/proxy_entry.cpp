/*
 * Turns proxy entry text into its normalised form, its storable form and its host, parses it, and
 * builds the URL handed to the HTTP client. Normalising trims the text, reads the scheme, rewrites
 * the seller form with sellerFormAsCredentials and drops the scheme only for HTTP entries. Both
 * normaliseProxyEntry and extractIP work on that one normalised form.
 */
#include "catalogue/proxy_entry.hpp"

#include "catalogue/catalogue_errors.hpp"
#include "common/text.hpp"

namespace {

bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Each byte outside the unreserved set becomes "%" plus two upper-case hex digits. For example,
// '@' (0x40) gives 0x40 >> 4 = 4 and 0x40 & 0xF = 0, so "%40". A user name or password therefore
// cannot end the credentials early.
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

std::string normaliseProxyEntry(std::string_view entry) {
  std::string_view text = trimUnicodeSpace(entry);
  std::string_view scheme = schemePrefix(text);
  // No scheme means HTTP. A scheme that names no kind gives no value, and the entry comes back
  // only trimmed.
  auto kind = scheme.empty() ? std::optional(ProxyKind::http) : proxyKindOfScheme(scheme);
  if (!kind) return std::string(text);
  // The 3 skips the "://" that follows the scheme.
  std::string_view rest = scheme.empty() ? text : text.substr(scheme.size() + 3);
  // Text that is not in seller form is kept as it stands.
  std::string body = sellerFormAsCredentials(rest).value_or(std::string(rest));
  // An HTTP entry loses its scheme unless what is left would read as a scheme of its own, or
  // begins with a space that reading it again would trim away.
  if (*kind == ProxyKind::http && schemePrefix(body).empty() && trimUnicodeSpace(body).size() == body.size())
    return body;
  return std::string(schemeOf(*kind)) + "://" + body;
}

std::string rewriteSellerForm(std::string_view entry) {
  std::string_view text = trimUnicodeSpace(entry);
  std::string_view scheme = schemePrefix(text);
  // The prefix covers the scheme and its "://", and is 0 when there is no scheme.
  size_t prefix = scheme.empty() ? 0 : scheme.size() + 3;
  auto rewritten = sellerFormAsCredentials(text.substr(prefix));
  // With nothing to rewrite, the untrimmed input is returned unchanged.
  if (!rewritten) return std::string(entry);
  // A user name that reads as a scheme ("u://...") keeps the entry HTTP by naming it.
  if (scheme.empty() && !schemePrefix(*rewritten).empty()) return "http://" + *rewritten;
  // The scheme is copied as written, not lowered.
  return std::string(text.substr(0, prefix)) + *rewritten;
}

std::string extractIP(std::string_view entry) {
  std::string text = normaliseProxyEntry(entry);
  std::string_view rest = text;
  if (std::string_view scheme = schemePrefix(rest); !scheme.empty()) rest.remove_prefix(scheme.size() + 3);
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // Without a ':' the whole remainder is the host.
  return std::string(rest.substr(0, rest.find(':')));
}

Result<ProxyAddress> parseProxyEntry(std::string_view entry) {
  auto address = parseProxyAddress(entry);
  // A parse failure is reported as notAProxyEntry, keeping the parser's detail.
  if (!address) return fail(CatalogueErrc::notAProxyEntry, address.error().detail);
  return address;
}

std::string proxyUrlOf(const ProxyAddress& entry) {
  std::string_view scheme = entry.kind == ProxyKind::socks5 ? "socks5h" : schemeOf(entry.kind);
  std::string url = std::string(scheme) + "://";
  if (entry.hasCredentials) url += percentEncode(entry.user) + ":" + percentEncode(entry.password) + "@";
  return url + entry.hostPort;
}
