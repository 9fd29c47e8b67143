// Proxy entries as users type them and lists deliver them: whatever parses must mean the same
// proxy to the local proxy (which reads "http://" and the normalised text) and to the HTTP client
// of a probe (which gets the re-escaped URL).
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  std::string normalised = normaliseProxyEntry(text);
  (void)extractIP(text);
  (void)rewriteSellerForm(text);

  auto entry = parseProxyEntry(text);
  if (!entry) return 0;
  check(entry->port != 0);
  auto upstream = parseProxyUrl("http://" + normalised);
  check(upstream.has_value());
  auto probe = parseProxyUrl(proxyUrlOf(*entry));
  check(probe.has_value());
  for (const Url* url : {&*upstream, &*probe}) {
    check(url->host == entry->host && url->port == entry->port);
    if (entry->hasCredentials) check(url->user == entry->user && url->password == entry->password);
  }
  return 0;
}
