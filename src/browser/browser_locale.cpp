#include "browser/browser_locale.hpp"

#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

namespace {

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isZoneNameChar(char c) {
  return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '/' || c == '_' || c == '-' || c == '+';
}

std::string likelyLanguage(std::string_view countryCode) {
  if (countryCode.size() != 2 || !std::all_of(countryCode.begin(), countryCode.end(), isAsciiLetter)) return {};
  std::string region(countryCode);
  std::transform(region.begin(), region.end(), region.begin(), [](char c) { return c & ~0x20; });
  icu::Locale locale("und", region.c_str());
  UErrorCode status = U_ZERO_ERROR;
  locale.addLikelySubtags(status);
  // Codes without an entry of their own fall back to another region's language (ZZ gives en-US).
  if (U_FAILURE(status) || locale.isBogus() || region != locale.getCountry() || !*locale.getLanguage()) return {};
  return std::string(locale.getLanguage()) + "-" + region;
}

std::string knownTimeZone(std::string_view timeZone) {
  // The value goes into the browser's environment; only names the zone database knows pass.
  if (timeZone.empty() || timeZone.size() > 64 || !std::all_of(timeZone.begin(), timeZone.end(), isZoneNameChar)) {
    return {};
  }
  // Only the characters above are left, so the name is ASCII and has no NUL.
  icu::UnicodeString name(timeZone.data(), static_cast<int32_t>(timeZone.size()), US_INV);
  icu::UnicodeString canonical;
  UBool isSystemID = false;
  UErrorCode status = U_ZERO_ERROR;
  icu::TimeZone::getCanonicalID(name, canonical, isSystemID, status);
  if (U_FAILURE(status) || !isSystemID) return {};
  return std::string(timeZone);
}

}  // namespace

BrowserLocale browserLocaleFor(std::string_view countryCode, std::string_view timeZone) {
  return {knownTimeZone(timeZone), likelyLanguage(countryCode)};
}

namespace {

std::string machineLanguage() {
  // ICU reads the user's locale as the C library does (LC_ALL, LC_MESSAGES, LANG); the C locale
  // comes out as en_US_POSIX.
  const icu::Locale& locale = icu::Locale::getDefault();
  std::string language = locale.getLanguage();
  std::string country = locale.getCountry();
  if (language.empty() || language == "root") return "en-US";
  return country.empty() ? language : language + "-" + country;
}

std::string machineTimeZone() {
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
  if (!zone) return {};
  icu::UnicodeString id, canonical;
  zone->getID(id);
  UBool isSystemID = false;
  UErrorCode status = U_ZERO_ERROR;
  icu::TimeZone::getCanonicalID(id, canonical, isSystemID, status);
  if (U_FAILURE(status) || !isSystemID) return {};
  std::string name;
  canonical.toUTF8String(name);
  // Scripts see the zero-offset zones under one name.
  if (name == "Etc/UTC" || name == "Etc/GMT") return "UTC";
  return name;
}

}  // namespace

BrowserLocale machineLocale() { return {machineTimeZone(), machineLanguage()}; }
