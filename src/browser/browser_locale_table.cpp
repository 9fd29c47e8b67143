// The browser's locale where ICU is not at hand (the Windows build): the same answers, from tables
// the build takes from ICU (cmake/locale_tables.cpp).
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "browser/browser_locale.hpp"

namespace {

#include "locale_tables.inc"

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string likelyLanguage(std::string_view countryCode) {
  if (countryCode.size() != 2 || !std::all_of(countryCode.begin(), countryCode.end(), isAsciiLetter)) return {};
  std::string region(countryCode);
  std::transform(region.begin(), region.end(), region.begin(), [](char c) { return c & ~0x20; });
  auto found = std::lower_bound(std::begin(kLikelyLanguages), std::end(kLikelyLanguages), region,
                                [](const auto& row, const std::string& key) { return row.first < key; });
  if (found == std::end(kLikelyLanguages) || found->first != region) return {};
  return std::string(found->second) + "-" + region;
}

std::string knownTimeZone(std::string_view timeZone) {
  // Only names the zone database knows, byte for byte, go into the browser's environment.
  if (!std::binary_search(std::begin(kTimeZones), std::end(kTimeZones), timeZone)) return {};
  return std::string(timeZone);
}

}  // namespace

BrowserLocale browserLocaleFor(std::string_view countryCode, std::string_view timeZone) {
  return {knownTimeZone(timeZone), likelyLanguage(countryCode)};
}
