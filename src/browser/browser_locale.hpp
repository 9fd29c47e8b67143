#pragma once
#include <string>
#include <string_view>

// The time zone and language the browser gets so that it looks like a local of the place its
// route leaves from. An empty field adds nothing to the launch.
struct BrowserLocale {
  std::string timeZone;  // IANA name, for the TZ variable: "Asia/Seoul"
  std::string language;  // BCP 47 tag for --lang and --accept-lang: "ko-KR"
  bool operator==(const BrowserLocale&) const = default;
};

// From a place as a geolocation service reports it: a two-letter country code (any case) and an
// IANA time zone. The language is the country's likely one (KR gives ko-KR). Values the time
// zone database or the likely-language table does not know leave their field empty.
BrowserLocale browserLocaleFor(std::string_view countryCode, std::string_view timeZone);

// The machine's own language (the user's locale; "en-US" when it names none, as in the C locale)
// and time zone (as a browser's scripts name it), which a browser started without a place's
// values follows.
BrowserLocale machineLocale();

// `place` where it has a value, the machine's elsewhere.
BrowserLocale localeOr(const BrowserLocale& place, const BrowserLocale& machine);

// The languages a browser whose language is `language` announces, comma-separated, in the order
// Chrome's own lists have: the tag, its base language, then English. "ko-KR" gives
// "ko-KR,ko,en-US,en"; "en-US" gives "en-US,en".
std::string acceptLanguages(std::string_view language);
