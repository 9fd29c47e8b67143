#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/geo_limiter.hpp"
#include "catalogue/place_book.hpp"
#include "catalogue/proxy_scan.hpp"
#include "common/error.hpp"
#include "settings.hpp"

inline constexpr size_t kGeoBatchSize = 100;
inline constexpr std::chrono::seconds kGeoBatchTimeout{5};
inline constexpr std::chrono::seconds kCurrentIPTimeout{6};
// The exit check waits this long at most for its turn with the geolocation service.
inline constexpr std::chrono::seconds kCurrentIPLongestWait{6};
// A batch answer of 100 records is about 20 KiB; one lookup record a few hundred bytes.
inline constexpr size_t kGeoBatchAnswerLimit = 256 << 10;
inline constexpr size_t kCurrentIPAnswerLimit = 8 << 10;
// A scan waits for the service's rate window to reset when it resets within this.
inline constexpr std::chrono::seconds kGeoLongestWait{10};

// The geolocation service as the whole program shares it: one rate limiter and one memory of
// places.
struct Geolocation {
  GeoLimiter limiter;
  PlaceBook places;
};

// One record of the geolocation service's batch answer.
struct geoResp {
  std::string Query;
  std::string Country;
  std::string CountryCode;
  std::string City;
  std::string ISP;
  std::string Timezone;
};

// The single lookup's answer about the caller.
struct lookupResp {
  std::string Status;
  std::string Country;
  std::string CountryCode;
  std::string City;
  std::string ISP;
  std::string Timezone;
  std::string Query;
};

// Fills Country, City and ISP of the items from the geolocation service and remembers every place
// it tells by address. Addresses remembered within the hour are not asked again; the other
// distinct non-empty exit addresses are asked in chunks of kGeoBatchSize, in order of first
// appearance, one request after another, directly, within the service's rate limit: a chunk waits
// for the limit's window when it resets within kGeoLongestWait (a stop ends the wait) and is
// asked once more after a 429; otherwise it and the chunks after it are not asked. Answers are
// matched by the address each record names; a chunk that fails leaves its items as they were.
void fetchIPGeoBatch(std::vector<ProxyItem>& items, const Settings& settings, Geolocation& geo,
                     std::stop_token stop = {});

// The exit address the local proxy's route has now, and its place.
struct ExitCheck {
  std::string address;
  Place place;
  bool operator==(const ExitCheck&) const = default;
};
// "address (country, city - provider)", as the page shows it.
std::string exitCheckText(const ExitCheck& check);

// Asks the geolocation service about the caller through the local proxy at `localProxyAddr`
// ("127.0.0.1:PORT"; empty when there is none), within the service's rate limit (waiting at most
// kCurrentIPLongestWait for its turn), and remembers the place by address. Fails with a
// CatalogueErrc: noLocalProxy; geoRateLimited; exitCheckTimedOut, exitCheckRefused or
// exitCheckFailed when the request failed (the client's text in the detail);
// upstreamRefusedCredentials, exitCheckRefused, exitCheckTimedOut, exitChangeHeld, the SocksErrc
// of a SOCKS upstream's failure or localProxyError when the local proxy answered with an error (its reason in the detail; the
// failure it names in its X-Corvane-Error header decides which); answerUnreadable; lookupFailed.
Result<ExitCheck> checkCurrentIP(std::string_view localProxyAddr, const Settings& settings, Geolocation& geo);

// The local proxy's route, as a check through it sees it.
struct RouteState {
  std::string localProxy;       // "127.0.0.1:PORT"; empty when there is no local proxy
  std::string upstream;         // empty: direct
  uint64_t generation = 0;      // grows with every change of the upstream
  uint64_t requestsTaken = 0;   // requests and tunnels the local proxy has taken in so far
  bool held = false;            // new requests are refused until a changed exit is confirmed
};
using RouteReader = std::function<RouteState()>;

struct RouteExit {
  ExitCheck exit;
  // The generation of the route the check went through; absent when the route changed meanwhile.
  std::optional<uint64_t> generation;
};

// checkCurrentIP through the local proxy of the route that `route` reads. The place found is
// remembered for the upstream only when the route's generation stayed the same from before the
// request until after its answer.
Result<RouteExit> checkRouteExit(const RouteReader& route, const Settings& settings, Geolocation& geo);
