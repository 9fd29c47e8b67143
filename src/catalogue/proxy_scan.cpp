#include "catalogue/proxy_scan.hpp"

#include <algorithm>

#include "catalogue/geo.hpp"
#include "catalogue/proxy_entry.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

void to_json(nlohmann::ordered_json& j, const ProxyItem& item) {
  j = nlohmann::ordered_json{{"source", item.Source},   {"ip_port", item.IPPort}, {"ip", item.IP},
                             {"country", item.Country}, {"city", item.City},      {"ms", item.MS},
                             {"isp", item.ISP}};
}

std::optional<ProbeRequest> makeProbeRequest(std::string_view entry, const Settings& settings) {
  auto parsed = parseProxyEntry(entry);
  if (!parsed) return std::nullopt;
  return ProbeRequest{normaliseProxyEntry(entry), HttpRequest{.url = settings.ipEchoUrl,
                                                              .proxy = proxyUrlOf(*parsed),
                                                              .timeout = kProbeTimeout,
                                                              .extraCaFile = settings.extraCaFile,
                                                              .freshConnection = true,
                                                              .maxBodyBytes = kEchoAnswerLimit}};
}

namespace {

// Whether a connection to `peer` ("IP:PORT") reached the listener at `own` ("127.0.0.1:PORT"):
// the same address, or the unspecified address, which the system routes to this machine.
bool reaches(std::string_view peer, std::string_view own) {
  if (own.empty() || peer.empty()) return false;
  if (peer == own) return true;
  size_t colon = own.rfind(':');
  std::string_view port = own.substr(colon + 1);
  return peer == "0.0.0.0:" + std::string(port) || peer == "[::]:" + std::string(port);
}

}  // namespace

std::optional<ProxyItem> probeItem(std::string_view label, const std::string& normalised,
                                   const Result<HttpResponse>& response, std::chrono::nanoseconds elapsed,
                                   std::string_view ownAddress) {
  if (!response || response->tooLarge || reaches(response->peer, ownAddress)) return std::nullopt;
  std::string ip(trimUnicodeSpace(response->body));
  if (ip.empty()) ip = extractIP(normalised);
  // Texts from outside go to the page as JSON, which needs valid UTF-8.
  ProxyItem item;
  item.Source = std::string(label);
  item.IPPort = toValidUtf8(normalised);
  item.IP = toValidUtf8(ip);
  item.MS = elapsed.count() / 1'000'000;
  return item;
}

std::optional<ProxyItem> testProxyItem(std::string_view label, std::string_view entry, const Settings& settings,
                                       std::string_view ownAddress) {
  auto probe = makeProbeRequest(entry, settings);
  if (!probe) return std::nullopt;
  auto start = std::chrono::steady_clock::now();
  auto response = httpFetch(probe->request);
  return probeItem(label, probe->normalised, response, std::chrono::steady_clock::now() - start, ownAddress);
}

std::vector<rawJob> collectJobs(const Settings& settings, const DataFileFolders& folders, std::stop_token stop) {
  std::vector<rawJob> jobs;
  auto add = [&](std::string_view label, const std::vector<std::string>& entries) {
    for (const auto& entry : entries) jobs.push_back({std::string(label), entry});
  };
  add(kCustomLabel, loadCustomProxies(folders));
  add(kWebshareLabel, loadWebshareProxies(folders));
  add(kFreeLabel, fetchFreeProxies(settings, stop));
  add(kFreeLabel, fetchSocksProxies(settings, std::move(stop)));
  return jobs;
}

std::vector<ProxyItem> probeJobs(const std::vector<rawJob>& jobs, const Settings& settings, std::string_view ownAddress,
                                 ScanRun* run) {
  if (run) run->setTotal(jobs.size());
  // Candidates that cannot be probed are dropped here, without traffic.
  std::vector<const rawJob*> probed;
  std::vector<std::string> normalised;
  std::vector<HttpRequest> requests;
  for (const auto& job : jobs) {
    auto probe = makeProbeRequest(job.val, settings);
    if (!probe) {
      if (run) run->probeFinished(false);
      continue;
    }
    probed.push_back(&job);
    normalised.push_back(std::move(probe->normalised));
    requests.push_back(std::move(probe->request));
  }
  std::vector<ProxyItem> found;
  auto onDone = [&](size_t i, Result<HttpResponse> response, std::chrono::nanoseconds elapsed) {
    auto item = probeItem(probed[i]->src, normalised[i], response, elapsed, ownAddress);
    if (item) found.push_back(std::move(*item));
    if (run) run->probeFinished(item.has_value());
  };
  httpFetchMany(requests, kProbeLimit, onDone, run ? run->stopToken() : std::stop_token());
  return found;
}

std::vector<ProxyItem> scanProxies(const Settings& settings, const ScanOptions& options, ScanRun& run,
                                   Geolocation& geo) {
  run.enter(ScanStage::lists);
  std::vector<rawJob> jobs = collectJobs(settings, options.folders, run.stopToken());
  run.enter(ScanStage::probing);
  std::vector<ProxyItem> items = probeJobs(jobs, settings, options.ownAddress, &run);
  run.enter(ScanStage::geolocating);
  fetchIPGeoBatch(items, settings, geo, run.stopToken());
  for (const auto& item : items) {
    if (auto place = geo.places.placeOfAddress(item.IP)) geo.places.rememberProxy(item.IPPort, *place);
  }
  std::ranges::sort(items, {}, &ProxyItem::MS);
  return items;
}
