// What the browser's locale makes of its parts, the same on every system.
#include <string>
#include <string_view>
#include <vector>

#include "browser/browser_locale.hpp"

// Each field falls back separately: a place with only a language keeps it and takes the machine's
// time zone.
BrowserLocale localeOr(const BrowserLocale& place, const BrowserLocale& machine) {
  return {place.timeZone.empty() ? machine.timeZone : place.timeZone,
          place.language.empty() ? machine.language : place.language};
}

std::string acceptLanguages(std::string_view language) {
  std::vector<std::string> list{std::string(language)};
  // Without a '-' the base is the whole language and is not listed twice.
  std::string base(language.substr(0, language.find('-')));
  if (base != language) list.push_back(base);
  // "ko-KR" yields "ko-KR,ko,en-US,en"; "en-GB" stops at "en-GB,en".
  if (base != "en") {
    list.emplace_back("en-US");
    list.emplace_back("en");
  }
  std::string joined;
  for (const auto& entry : list) joined += (joined.empty() ? "" : ",") + entry;
  return joined;
}
