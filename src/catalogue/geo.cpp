/*
 * Finds where IP addresses are located using the geolocation service, always taking a turn from
 * the shared GeoLimiter and reporting each answer's X-Rl and X-Ttl back to it. fetchIPGeoBatch
 * removes repeated addresses and takes known places from the PlaceBook. It asks for the rest in
 * direct batch POSTs, then copies country, city and ISP onto every item with a matching address.
 * checkCurrentIP sends a single lookup through the local proxy, so the service describes the
 * route's exit, and turns transport errors, statuses and the proxy's error header into
 * CatalogueErrc codes. checkRouteExit wraps it and files the place for the upstream only when the
 * route's generation stayed the same.
 */
#include "catalogue/geo.hpp"

#include <span>
#include <unordered_map>
#include <unordered_set>

#include "catalogue/catalogue_errors.hpp"
#include "common/http_client.hpp"
#include "common/ip_address.hpp"
#include "common/json_codec.hpp"
#include "common/proxy_error_header.hpp"
#include "common/socks_errors.hpp"
#include "common/text.hpp"

namespace {

// The records of a batch answer; absent when the answer does not decode as an array of them.
std::optional<std::vector<geoResp>> decodeBatchAnswer(std::string_view body) {
  static constexpr TextKey<geoResp> kKeys[] = {
      {"query", &geoResp::Query}, {"country", &geoResp::Country}, {"countryCode", &geoResp::CountryCode},
      {"city", &geoResp::City},   {"isp", &geoResp::ISP},         {"timezone", &geoResp::Timezone}};
  // Only the first JSON value in the body is parsed.
  auto document = parseFirstJsonValue(body);
  if (!document) return std::nullopt;
  std::vector<geoResp> records;
  // A JSON null counts as an answer with no records, not as a failure.
  if (document->is_null()) return records;
  if (!document->is_array()) return std::nullopt;
  for (const auto& element : *document) {
    auto record = decodeTextRecord<geoResp>(element, kKeys);
    // One element that cannot be decoded discards the answer for the whole chunk.
    if (!record) return std::nullopt;
    records.push_back(std::move(*record));
  }
  return records;
}

void observeLimit(GeoLimiter::Turn& turn, const HttpResponse& response) {
  turn.answered(response.status, response.header("X-Rl"), response.header("X-Ttl"));
}

// A lookup that says "success" but names no IP address as the caller is no answer either: an
// error page or a portal can carry JSON too.
bool namesAnAddress(const lookupResp& found) { return canonicalIpAddress(found.Query).has_value(); }

// Asks the service about one chunk of addresses; absent when it gave no usable answer.
std::optional<std::vector<geoResp>> askChunk(std::span<const std::string> chunk, const Settings& settings,
                                             GeoLimiter& limiter, std::stop_token stop, bool& giveUp) {
  // At most two requests per chunk: a 429 is asked once more, and a second 429 leaves the chunk
  // without an answer.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // If no turn comes within kGeoLongestWait, or a stop arrives, giveUp makes the caller skip
    // every later chunk.
    auto turn = limiter.take(kGeoLongestWait, stop);
    if (!turn) {
      giveUp = true;
      return std::nullopt;
    }
    auto response = httpFetch({.method = "POST",
                               .url = settings.geoBaseUrl + "/batch?fields=query,country,countryCode,city,isp,timezone",
                               .headers = {"Content-Type: application/json"},
                               .body = encodeJsonTexts(chunk, /*indented=*/false),
                               .timeout = kGeoBatchTimeout,
                               .extraCaFile = settings.extraCaFile,
                               .maxBodyBytes = kGeoBatchAnswerLimit});
    // A failed request does not set giveUp; the turn is dropped unanswered, which still ends it in
    // the limiter.
    if (!response) return std::nullopt;
    observeLimit(*turn, *response);
    // Over the limit: asked once more when the window has reset.
    if (response->status == 429) continue;
    return decodeBatchAnswer(response->body);
  }
  return std::nullopt;
}

// The local proxy's reason for an error answer: the first line of its text.
std::string reasonOf(const HttpResponse& response) {
  std::string_view body = response.body;
  std::string_view line = trimUnicodeSpace(body.substr(0, body.find('\n')));
  // A 502 whose body is "refused\nmore" gives "HTTP 502: refused". The line is trimmed and cut to
  // 300 bytes.
  return "HTTP " + std::to_string(response.status) + (line.empty() ? "" : ": " + std::string(line.substr(0, 300)));
}

}  // namespace

void fetchIPGeoBatch(std::vector<ProxyItem>& items, const Settings& settings, Geolocation& geo, std::stop_token stop) {
  std::unordered_map<std::string, Place> places;
  std::vector<std::string> toAsk;
  std::unordered_set<std::string> seen;
  for (const auto& item : items) {
    // Empty addresses and repeats are skipped, so each address is asked about at most once.
    if (item.IP.empty() || !seen.insert(item.IP).second) continue;
    if (auto known = geo.places.placeOfAddress(item.IP)) {
      places.emplace(item.IP, std::move(*known));
    } else {
      toAsk.push_back(item.IP);
    }
  }
  bool giveUp = false;
  // 250 addresses give chunks of 100, 100 and 50.
  for (size_t start = 0; start < toAsk.size() && !giveUp; start += kGeoBatchSize) {
    std::span chunk(toAsk.data() + start, std::min(kGeoBatchSize, toAsk.size() - start));
    auto records = askChunk(chunk, settings, geo.limiter, stop, giveUp);
    // A chunk without an answer leaves its items as they were, and the loop goes on to the next
    // chunk.
    if (!records) continue;
    for (auto& record : *records) {
      // A record naming no address cannot belong to any item.
      if (record.Query.empty()) continue;
      Place place{record.Country, record.CountryCode, record.City, record.ISP, record.Timezone};
      // Every record is remembered, keyed by the address the service names in it.
      geo.places.rememberAddress(record.Query, place);
      places.insert_or_assign(record.Query, std::move(place));
    }
  }
  for (auto& item : items) {
    // Items are matched by exact address text, so an address the service writes differently leaves
    // its item unfilled.
    auto found = places.find(item.IP);
    if (found == places.end()) continue;
    item.Country = found->second.country;
    item.City = found->second.city;
    item.ISP = found->second.isp;
  }
}

std::string exitCheckText(const ExitCheck& check) {
  const Place& p = check.place;
  // Empty place fields leave their separators in place.
  return check.address + " (" + p.country + ", " + p.city + " - " + p.isp + ")";
}

Result<ExitCheck> checkCurrentIP(std::string_view localProxyAddr, const Settings& settings, Geolocation& geo) {
  static constexpr TextKey<lookupResp> kKeys[] = {
      {"status", &lookupResp::Status}, {"country", &lookupResp::Country}, {"countryCode", &lookupResp::CountryCode},
      {"city", &lookupResp::City},     {"isp", &lookupResp::ISP},         {"timezone", &lookupResp::Timezone},
      {"query", &lookupResp::Query}};
  if (localProxyAddr.empty()) return fail(CatalogueErrc::noLocalProxy, "no local proxy");
  // No stop token is passed, so only the deadline ends this wait.
  auto turn = geo.limiter.take(kCurrentIPLongestWait);
  if (!turn) {
    // Rounded up, so 2.1 s left reads as 3 s.
    auto seconds = std::chrono::ceil<std::chrono::seconds>(geo.limiter.pause()).count();
    return fail(CatalogueErrc::geoRateLimited, "the service asked for a pause; " + std::to_string(seconds) + " s left");
  }
  // Sent through the local proxy, so the answer describes the route's exit and not this machine.
  auto response =
      httpFetch({.url = settings.geoBaseUrl + "/json/?fields=status,country,countryCode,city,isp,timezone,query",
                 .proxy = "http://" + std::string(localProxyAddr),
                 .timeout = kCurrentIPTimeout,
                 .extraCaFile = settings.extraCaFile,
                 .maxBodyBytes = kCurrentIPAnswerLimit});
  if (!response) {
    const Error& e = response.error();
    if (e.code == std::errc::timed_out) return fail(CatalogueErrc::exitCheckTimedOut, e.detail);
    if (e.code == std::errc::connection_refused) return fail(CatalogueErrc::exitCheckRefused, e.detail);
    return fail(CatalogueErrc::exitCheckFailed, e.detail);
  }
  // The turn is answered only when an HTTP answer came; otherwise it ends unanswered when it is
  // dropped on return.
  observeLimit(*turn, *response);
  if (response->status == 429) return fail(CatalogueErrc::geoRateLimited, "the service answered 429");
  if (response->status < 200 || response->status > 299) {
    // The local proxy's error answer, which names its failure in a header, or the upstream's
    // refusal it passed on.
    std::string reason = reasonOf(*response);
    // 407 is checked before the header, as the upstream's refusal of the credentials.
    if (response->status == 407) return fail(CatalogueErrc::upstreamRefusedCredentials, reason);
    // A missing header is read as an empty token.
    std::string_view failure = response->header(kProxyErrorHeader).value_or("");
    if (failure == proxy_error_token::connectionRefused) return fail(CatalogueErrc::exitCheckRefused, reason);
    if (failure == proxy_error_token::exitChanged) return fail(CatalogueErrc::exitChangeHeld, reason);
    if (proxy_error_token::isTimeout(failure)) return fail(CatalogueErrc::exitCheckTimedOut, reason);
    if (auto socks = socksErrcOfToken(failure)) return fail(*socks, reason);
    return fail(CatalogueErrc::localProxyError, reason);
  }
  auto document = parseFirstJsonValue(response->body);
  auto found = document ? decodeTextRecord<lookupResp>(*document, kKeys) : std::nullopt;
  if (!found) return fail(CatalogueErrc::answerUnreadable, "the answer is no lookup record");
  // The status is checked before the address, so a failing record fails with its status in the
  // detail.
  if (found->Status != "success") return fail(CatalogueErrc::lookupFailed, "status \"" + found->Status + "\"");
  if (!namesAnAddress(*found)) return fail(CatalogueErrc::answerUnreadable, "the answer names no address");
  ExitCheck check{found->Query, {found->Country, found->CountryCode, found->City, found->ISP, found->Timezone}};
  if (!check.address.empty()) geo.places.rememberAddress(check.address, check.place);
  return check;
}

Result<RouteExit> checkRouteExit(const RouteReader& route, const Settings& settings, Geolocation& geo) {
  RouteState before = route();
  auto found = checkCurrentIP(before.localProxy, settings, geo);
  // The error is passed on unchanged.
  if (!found) return std::unexpected(found.error());
  RouteState after = route();
  RouteExit result{std::move(*found), std::nullopt};
  // Only a route unchanged from before the request until after its answer surely carried it; the
  // upstream's text alone is not enough, since a quick A, B, A leaves it the same.
  if (after.generation != before.generation) return result;
  result.generation = before.generation;
  // A direct route files nothing for an upstream.
  if (!before.upstream.empty()) geo.places.rememberProxy(before.upstream, result.exit.place);
  return result;
}
