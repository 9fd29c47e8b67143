#include "browser/browser_locale.hpp"

#include <ostream>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

using testing_support::ScopedEnv;

void PrintTo(const BrowserLocale& locale, std::ostream* out) {
  *out << '{' << locale.timeZone << ", " << locale.language << '}';
}

TEST(BrowserLocale, LikelyLanguageOfTheCountryAndOnlyZonesTheDatabaseKnows) {
  struct Case {
    std::string country;
    std::string timeZone;
    BrowserLocale expected;
  };
  const Case cases[] = {
      {"KR", "Asia/Seoul", {"Asia/Seoul", "ko-KR"}},
      {"JP", "Asia/Tokyo", {"Asia/Tokyo", "ja-JP"}},
      {"br", "America/Sao_Paulo", {"America/Sao_Paulo", "pt-BR"}},
      {"TW", "Asia/Taipei", {"Asia/Taipei", "zh-TW"}},
      {"US", "", {"", "en-US"}},
      {"", "Europe/Berlin", {"Europe/Berlin", ""}},
      // Codes that have no language of their own would borrow another region's.
      {"ZZ", "", {"", ""}},
      {"EU", "", {"", ""}},
      {"AQ", "", {"", ""}},
      // Not a two-letter code.
      {"KOR", "", {"", ""}},
      {"K", "", {"", ""}},
      {"1A", "", {"", ""}},
      {"\xED\x95\x9C", "", {"", ""}},
      // Time zones go into the browser's environment: names the database lacks, paths and the
      // variable's other syntaxes stay out.
      {"KR", "Nowhere/City", {"", "ko-KR"}},
      {"KR", "asia/seoul", {"", "ko-KR"}},
      {"KR", "../../../etc/passwd", {"", "ko-KR"}},
      {"KR", ":/etc/localtime", {"", "ko-KR"}},
      {"KR", "/usr/share/zoneinfo/Asia/Seoul", {"", "ko-KR"}},
      {"KR", "Asia/Seoul\n", {"", "ko-KR"}},
      {"KR", std::string("Asia/Seoul\0x", 12), {"", "ko-KR"}},
      {"KR", std::string(200, 'A'), {"", "ko-KR"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(browserLocaleFor(c.country, c.timeZone), c.expected) << '"' << c.country << "\" \"" << c.timeZone << '"';
  }
}

TEST(BrowserLocale, AcceptLanguagesFollowTheTagWithItsBaseThenEnglish) {
  const std::pair<std::string, std::string> cases[] = {
      {"ko-KR", "ko-KR,ko,en-US,en"},
      {"pt-BR", "pt-BR,pt,en-US,en"},
      {"en-US", "en-US,en"},
      {"en-GB", "en-GB,en"},
      {"de", "de,en-US,en"},
      {"en", "en"},
  };
  for (const auto& [language, list] : cases) EXPECT_EQ(acceptLanguages(language), list) << language;
}

TEST(BrowserLocale, TheMachinesOwnFillsWhatThePlaceLeavesOpen) {
  // The zone as a page's scripts name it, which the device line must match.
  const std::pair<std::string, std::string> zones[] = {
      {"Europe/Paris", "Europe/Paris"}, {"Asia/Seoul", "Asia/Seoul"}, {"UTC", "UTC"}, {"Etc/UTC", "UTC"}, {"GMT", "UTC"},
  };
#ifdef _WIN32
  // Windows takes its zone from its own settings, not from TZ: the one it names must be known.
  (void)zones;
  const std::string zone = machineLocale().timeZone;
  EXPECT_FALSE(zone.empty());
  EXPECT_EQ(browserLocaleFor("", zone).timeZone, zone);
#else
  for (const auto& [tz, shown] : zones) {
    ScopedEnv zone("TZ", tz);
    EXPECT_EQ(machineLocale().timeZone, shown) << tz;
  }
#endif
  const BrowserLocale machine = machineLocale();
  EXPECT_FALSE(machine.language.empty());
  EXPECT_EQ(localeOr({"Asia/Seoul", "ko-KR"}, machine), (BrowserLocale{"Asia/Seoul", "ko-KR"}));
  EXPECT_EQ(localeOr({"", "ko-KR"}, machine), (BrowserLocale{machine.timeZone, "ko-KR"}));
  EXPECT_EQ(localeOr({"Asia/Seoul", ""}, machine), (BrowserLocale{"Asia/Seoul", machine.language}));
  EXPECT_EQ(localeOr({}, machine), machine);
}
