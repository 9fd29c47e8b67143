#pragma once
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/proxy_scan.hpp"
#include "common/error.hpp"
#include "settings.hpp"

inline constexpr size_t kGeoBatchSize = 100;
inline constexpr std::chrono::seconds kGeoBatchTimeout{5};
inline constexpr std::chrono::seconds kCurrentIPTimeout{6};
// A batch answer of 100 records is about 15 KiB; one lookup record a few hundred bytes.
inline constexpr size_t kGeoBatchAnswerLimit = 256 << 10;
inline constexpr size_t kCurrentIPAnswerLimit = 8 << 10;

// One record of the geolocation service's batch answer.
struct geoResp {
  std::string Query;
  std::string Country;
  std::string City;
  std::string ISP;
};

// The single lookup's answer about the caller.
struct lookupResp {
  std::string Status;
  std::string Country;
  std::string City;
  std::string ISP;
  std::string Query;
};

// Fills Country, City and ISP of the items from the geolocation service. The distinct non-empty
// exit addresses are asked in chunks of kGeoBatchSize, in order of first appearance, one request
// after another, directly. Answers are matched by the address each record names; a chunk that
// fails leaves its items as they were.
void fetchIPGeoBatch(std::vector<ProxyItem>& items, const Settings& settings);

// The current exit address and its place as seen through the local proxy at `localProxyAddr`
// ("127.0.0.1:PORT"; empty when there is none), as the text the page shows: "address (country,
// city - provider)". Fails with a CatalogueErrc: noLocalProxy, exitCheckFailed (the client's text
// in the detail), answerUnreadable, lookupFailed.
Result<std::string> checkCurrentIP(std::string_view localProxyAddr, const Settings& settings);
