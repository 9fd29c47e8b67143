// The browser's locale where ICU is not at hand (the Windows build): the same answers, from tables
// the build takes from ICU (cmake/locale_tables.cpp), and the machine's own from Windows.
#include <windows.h>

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

namespace {

std::string localeField(LCTYPE field) {
  wchar_t text[LOCALE_NAME_MAX_LENGTH] = {};
  int length = GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, field, text, LOCALE_NAME_MAX_LENGTH);
  std::string ascii;
  for (int i = 0; i + 1 < length; ++i) {
    if (text[i] > 0x7f) return {};
    ascii += static_cast<char>(text[i]);
  }
  return ascii;
}

std::string machineLanguage() {
  // Language and region only, as the user's locale names them ("ko-KR"); a script subtag or a
  // sort order in the locale's name stays out.
  std::string language = localeField(LOCALE_SISO639LANGNAME);
  std::string country = localeField(LOCALE_SISO3166CTRYNAME);
  if (language.empty() || language == "iv") return "en-US";
  return country.empty() ? language : language + "-" + country;
}

std::string machineTimeZone() {
  DYNAMIC_TIME_ZONE_INFORMATION info{};
  if (GetDynamicTimeZoneInformation(&info) == TIME_ZONE_ID_INVALID) return {};
  std::string key;
  for (const wchar_t* c = info.TimeZoneKeyName; *c; ++c) {
    if (*c > 0x7f) return {};
    key += static_cast<char>(*c);
  }
  auto found = std::lower_bound(std::begin(kWindowsTimeZones), std::end(kWindowsTimeZones), key,
                                [](const auto& row, const std::string& wanted) { return row.first < wanted; });
  if (found == std::end(kWindowsTimeZones) || found->first != key) return {};
  // Scripts see the zero-offset zones under one name.
  if (found->second == "Etc/UTC" || found->second == "Etc/GMT") return "UTC";
  return std::string(found->second);
}

}  // namespace

BrowserLocale machineLocale() { return {machineTimeZone(), machineLanguage()}; }
