// Proxy entries as users type them and lists deliver them: whatever parses must mean the same
// proxy in its stored form (normaliseProxyEntry), as the local proxy stores it (rewriteSellerForm)
// and to the HTTP client of a probe (which gets the re-escaped URL).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "catalogue/proxy_entry.hpp"
#include "common/url.hpp"

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

void checkSame(const ProxyAddress& a, const ProxyAddress& b) {
  check(a.kind == b.kind && a.host == b.host && a.port == b.port && a.hasCredentials == b.hasCredentials);
  if (a.hasCredentials) check(a.user == b.user && a.password == b.password);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  std::string normalised = normaliseProxyEntry(text);
  (void)extractIP(text);
  std::string upstream = rewriteSellerForm(text);

  auto entry = parseProxyEntry(text);
  if (!entry) return 0;
  check(entry->port != 0);
  auto stored = parseProxyAddress(normalised);
  check(stored.has_value());
  checkSame(*entry, *stored);
  auto asUpstream = parseProxyAddress(upstream);
  check(asUpstream.has_value());
  checkSame(*entry, *asUpstream);
  auto probe = parseUrlToLastAt(proxyUrlOf(*entry));
  check(probe.has_value());
  check(probe->host == entry->host && probe->port == entry->port);
  if (entry->hasCredentials) check(probe->user == entry->user && probe->password == entry->password);
  return 0;
}
