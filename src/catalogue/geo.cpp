#include "catalogue/geo.hpp"

#include <span>
#include <unordered_map>
#include <unordered_set>

#include "catalogue/catalogue_errors.hpp"
#include "common/http_client.hpp"
#include "common/json_codec.hpp"

namespace {

// The records of a batch answer; absent when the answer does not decode as an array of them.
std::optional<std::vector<geoResp>> decodeBatchAnswer(std::string_view body) {
  static constexpr TextKey<geoResp> kKeys[] = {
      {"query", &geoResp::Query}, {"country", &geoResp::Country}, {"city", &geoResp::City}, {"isp", &geoResp::ISP}};
  auto document = parseFirstJsonValue(body);
  if (!document) return std::nullopt;
  std::vector<geoResp> records;
  if (document->is_null()) return records;
  if (!document->is_array()) return std::nullopt;
  for (const auto& element : *document) {
    auto record = decodeTextRecord<geoResp>(element, kKeys);
    if (!record) return std::nullopt;
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace

void fetchIPGeoBatch(std::vector<ProxyItem>& items, const Settings& settings) {
  std::vector<std::string> addresses;
  std::unordered_set<std::string> seen;
  for (const auto& item : items) {
    if (!item.IP.empty() && seen.insert(item.IP).second) addresses.push_back(item.IP);
  }
  std::unordered_map<std::string, geoResp> places;
  for (size_t start = 0; start < addresses.size(); start += kGeoBatchSize) {
    std::span chunk(addresses.data() + start, std::min(kGeoBatchSize, addresses.size() - start));
    auto response = httpFetch({.method = "POST",
                               .url = settings.geoBaseUrl + "/batch?fields=query,country,city,isp",
                               .headers = {"Content-Type: application/json"},
                               .body = encodeJsonTexts(chunk, /*indented=*/false),
                               .timeout = kGeoBatchTimeout,
                               .extraCaFile = settings.extraCaFile,
                               .maxBodyBytes = kGeoBatchAnswerLimit});
    if (!response) continue;
    auto records = decodeBatchAnswer(response->body);
    if (!records) continue;
    for (auto& record : *records) {
      // A record naming no address cannot belong to any item.
      if (!record.Query.empty()) places.insert_or_assign(record.Query, std::move(record));
    }
  }
  for (auto& item : items) {
    auto found = places.find(item.IP);
    if (found == places.end()) continue;
    item.Country = found->second.Country;
    item.City = found->second.City;
    item.ISP = found->second.ISP;
  }
}

Result<std::string> checkCurrentIP(std::string_view localProxyAddr, const Settings& settings) {
  static constexpr TextKey<lookupResp> kKeys[] = {{"status", &lookupResp::Status}, {"country", &lookupResp::Country},
                                                  {"city", &lookupResp::City},     {"isp", &lookupResp::ISP},
                                                  {"query", &lookupResp::Query}};
  if (localProxyAddr.empty()) return fail(CatalogueErrc::noLocalProxy, "no local proxy");
  auto response = httpFetch({.url = settings.geoBaseUrl + "/json/?fields=status,country,city,isp,query",
                             .proxy = "http://" + std::string(localProxyAddr),
                             .timeout = kCurrentIPTimeout,
                             .extraCaFile = settings.extraCaFile,
                             .maxBodyBytes = kCurrentIPAnswerLimit});
  if (!response) return fail(CatalogueErrc::exitCheckFailed, response.error().detail);
  auto document = parseFirstJsonValue(response->body);
  auto found = document ? decodeTextRecord<lookupResp>(*document, kKeys) : std::nullopt;
  if (!found) return fail(CatalogueErrc::answerUnreadable, "the answer is no lookup record");
  if (found->Status != "success") return fail(CatalogueErrc::lookupFailed, "status \"" + found->Status + "\"");
  return found->Query + " (" + found->Country + ", " + found->City + " - " + found->ISP + ")";
}
