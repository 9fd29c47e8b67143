#pragma once
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/anonymity.hpp"
#include "catalogue/proxy_sources.hpp"
#include "catalogue/scan_progress.hpp"
#include "common/http_client.hpp"
#include "settings.hpp"

struct Geolocation;

// One working proxy found by a scan.
struct ProxyItem {
  std::string Source;
  std::string IPPort;  // normalised entry, credentials included
  std::string IP;      // exit address
  std::string Country;
  std::string City;
  int64_t MS = 0;  // latency of the probe, whole milliseconds
  std::string ISP;
  AnonymityGrade Anonymity = AnonymityGrade::unknown;  // never tampered: those are not listed
};
// An object with the keys "source", "ip_port", "ip", "country", "city", "ms", "isp", "anonymity"
// in this order; the grade by its name. Kept lists from before the grade lack the last key.
void to_json(nlohmann::ordered_json& j, const ProxyItem& item);

// One candidate waiting to be probed: its source label and the entry as the source gave it.
struct rawJob {
  std::string src;
  std::string val;
};

// The label of the user's own proxies, kCustomLabel, is shared with the page: see settings.hpp.
inline constexpr std::string_view kWebshareLabel = "Webshare";
inline constexpr std::string_view kFreeLabel = "무료";

inline constexpr size_t kProbeLimit = 60;
inline constexpr std::chrono::seconds kProbeTimeout{4};
// An echo answer is one address; anything longer is no echo answer.
inline constexpr size_t kEchoAnswerLimit = 4 << 10;
// The judge's page is a few hundred bytes.
inline constexpr size_t kJudgeAnswerLimit = 64 << 10;

// The address in an echo service's answer: a 2xx status and a body that, trimmed, is exactly an
// IPv4 or IPv6 address (as the service wrote it). Absent for anything else: a failed request, an
// error page, HTML, an empty or cut body.
std::optional<std::string> echoedAddress(const Result<HttpResponse>& response);

// The request that probes an entry through itself: a GET of the echo service over a fresh
// connection through the entry as an HTTP proxy. Absent when the entry is empty after
// normalisation or does not parse as a proxy URL; then nothing is sent.
struct ProbeRequest {
  std::string normalised;
  HttpRequest request;
};
std::optional<ProbeRequest> makeProbeRequest(std::string_view entry, const Settings& settings);
// The probe's second request, made only when the echo answered: a GET of the judge through the
// same proxy, over a connection of its own, redirects not followed.
HttpRequest makeJudgeRequest(const ProbeRequest& probe, const Settings& settings);

// The item a finished echo request yields, with its grade still unknown, or nothing when the
// answer was no address (echoedAddress) or the probe went through `ownAddress` (the local proxy's
// "127.0.0.1:PORT", which must never be offered as an upstream of itself). `elapsed` runs from
// the probe's start until its body was read.
std::optional<ProxyItem> probeItem(std::string_view label, const std::string& normalised,
                                   const Result<HttpResponse>& response, std::chrono::nanoseconds elapsed,
                                   std::string_view ownAddress = {});

// Probes one candidate on the calling thread, like a scan of that one job (probeJobs).
std::optional<ProxyItem> testProxyItem(std::string_view label, std::string_view entry, const Settings& settings,
                                       std::string_view ownAddress = {});

// Every candidate of the three sources, source after source, not de-duplicated across sources.
// A stop ends the fetching of the public lists with what they gave so far.
std::vector<rawJob> collectJobs(const Settings& settings, const DataFileFolders& folders, std::stop_token stop = {});

// Probes all jobs, at most kProbeLimit at a time, on the calling thread, reporting each finished
// probe to `run` when given. A candidate whose echo answered also asks the judge (when the
// settings name an http:// one) in the same slot and is graded; one graded tampered is dropped.
// The grades' yardstick (the machine's own address from the echo service and the judge's direct
// answer, both asked without a proxy) is learnt alongside, beside the probes' slots. The working
// ones come back in the order their probes finished; a stop of `run` ends every request at once
// and returns those found so far, graded unknown where their judging was cut short.
std::vector<ProxyItem> probeJobs(const std::vector<rawJob>& jobs, const Settings& settings,
                                 std::string_view ownAddress = {}, ScanRun* run = nullptr);

// What a scan works with besides its settings.
struct ScanOptions {
  DataFileFolders folders = DataFileFolders::system();
  std::string ownAddress;  // the local proxy's address, never listed; empty when there is none
};

// A whole scan: candidates, probes, geolocation, sorted by MS (equal MS in no set order). `run`
// sees its stages and probes; a stop of `run` ends the lists and probes at once, and the working
// candidates found so far are geolocated (without waiting for the service's rate window) and
// returned sorted like a finished scan's. The place of each working entry's exit is remembered in
// geo.places.
std::vector<ProxyItem> scanProxies(const Settings& settings, const ScanOptions& options, ScanRun& run,
                                   Geolocation& geo);
