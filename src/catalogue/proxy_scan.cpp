/*
 * Turns candidate entries from the proxy sources into working ProxyItem values. Each entry becomes
 * an echo request sent through itself and, when a judge is set, a judge request through the same
 * proxy. ProbeBatch runs all of these through httpFetchJobs, learning the grading yardstick from
 * two direct requests alongside the probes. scanProxies chains collecting, probing, geolocating
 * and sorting, and records each exit's place in the PlaceBook.
 */
#include "catalogue/proxy_scan.hpp"

#include <algorithm>

#include "catalogue/geo.hpp"
#include "catalogue/proxy_entry.hpp"
#include "common/ip_address.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

void to_json(nlohmann::ordered_json& j, const ProxyItem& item) {
  j = nlohmann::ordered_json{{"source", item.Source},   {"ip_port", item.IPPort}, {"ip", item.IP},
                             {"country", item.Country}, {"city", item.City},      {"ms", item.MS},
                             {"isp", item.ISP},         {"anonymity", gradeName(item.Anonymity)}};
}

std::optional<std::string> echoedAddress(const Result<HttpResponse>& response) {
  // A failed request, any status outside 200–299, or a body error such as a cut body each yields
  // no address.
  if (!response || response->status < 200 || response->status > 299 || !response->bodyError.empty()) {
    return std::nullopt;
  }
  std::string_view text = trimUnicodeSpace(response->body);
  if (!canonicalIpAddress(text)) return std::nullopt;
  return std::string(text);
}

std::optional<ProbeRequest> makeProbeRequest(std::string_view entry, const Settings& settings) {
  auto parsed = parseProxyEntry(entry);
  // An entry that does not parse produces no request, so nothing is sent for it.
  if (!parsed) return std::nullopt;
  return ProbeRequest{normaliseProxyEntry(entry), HttpRequest{.url = settings.ipEchoUrl,
                                                              .proxy = proxyUrlOf(*parsed),
                                                              .timeout = kProbeTimeout,
                                                              .extraCaFile = settings.extraCaFile,
                                                              .freshConnection = true,
                                                              .maxBodyBytes = kEchoAnswerLimit}};
}

HttpRequest makeJudgeRequest(const ProbeRequest& probe, const Settings& settings) {
  return {.url = settings.judgeUrl,
          .proxy = probe.request.proxy,
          .timeout = kProbeTimeout,
          .extraCaFile = settings.extraCaFile,
          .followRedirects = false,
          .freshConnection = true,
          .maxBodyBytes = kJudgeAnswerLimit};
}

namespace {

// Whether a connection to `peer` ("IP:PORT") reached the listener at `own` ("127.0.0.1:PORT"):
// the same address, or the unspecified address, which the system routes to this machine.
bool reaches(std::string_view peer, std::string_view own) {
  // An empty own address means there is no local proxy, so nothing can reach it.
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
  // The peer is checked before the body, so a probe that looped through the local proxy is dropped
  // even when its echo answered.
  if (!response || reaches(response->peer, ownAddress)) return std::nullopt;
  auto ip = echoedAddress(response);
  if (!ip) return std::nullopt;
  // Texts from outside go to the page as JSON, which needs valid UTF-8.
  ProxyItem item;
  item.Source = std::string(label);
  item.IPPort = toValidUtf8(normalised);
  item.IP = std::move(*ip);
  // Nanoseconds are truncated to whole milliseconds: 1,999,999 ns gives 1.
  item.MS = elapsed.count() / 1'000'000;
  return item;
}

std::optional<ProxyItem> testProxyItem(std::string_view label, std::string_view entry, const Settings& settings,
                                       std::string_view ownAddress) {
  // Runs as a one-job batch without a ScanRun, so no progress is reported and the probe cannot be
  // stopped.
  auto found = probeJobs({rawJob{std::string(label), std::string(entry)}}, settings, ownAddress);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::vector<rawJob> collectJobs(const Settings& settings, const DataFileFolders& folders, std::stop_token stop) {
  std::vector<rawJob> jobs;
  auto add = [&](std::string_view label, const std::vector<std::string>& entries) {
    // Entries are copied as their source gave them; any de-duplication happens inside each source.
    for (const auto& entry : entries) jobs.push_back({std::string(label), entry});
  };
  add(kCustomLabel, loadCustomProxies(folders));
  add(kWebshareLabel, loadWebshareProxies(folders));
  add(kFreeLabel, fetchFreeProxies(settings, stop));
  add(kFreeLabel, fetchSocksProxies(settings, std::move(stop)));
  return jobs;
}

namespace {

// One scan's probes as jobs of the HTTP client: first the two requests that learn the grades'
// yardstick (when there is a judge), then one job per candidate, its echo request and then, if
// the echo answered, its judge request. A judge answer that arrives before the yardstick waits
// for it, so every candidate is reported once, with its final grade.
class ProbeBatch {
 public:
  ProbeBatch(const std::vector<rawJob>& jobs, const Settings& settings, std::string_view ownAddress, ScanRun* run)
      : settings_(settings),
        ownAddress_(ownAddress),
        run_(run),
        judged_(settings.judgeUrl.starts_with("http://")),
        firstCandidate_(judged_ ? 2 : 0) {
    // The total counts every job, including dropped ones, because each job later reports
    // probeFinished exactly once.
    if (run_) run_->setTotal(jobs.size());
    if (judged_) {
      // The yardstick requests set no proxy, so they show the machine's direct view.
      requests_.push_back({.url = settings.ipEchoUrl,
                           .timeout = kProbeTimeout,
                           .extraCaFile = settings.extraCaFile,
                           .maxBodyBytes = kEchoAnswerLimit});
      requests_.push_back({.url = settings.judgeUrl,
                           .timeout = kProbeTimeout,
                           .extraCaFile = settings.extraCaFile,
                           .followRedirects = false,
                           .maxBodyBytes = kJudgeAnswerLimit});
    }
    // Candidates that cannot be probed are dropped here, without traffic.
    for (const auto& job : jobs) {
      auto probe = makeProbeRequest(job.val, settings);
      if (!probe) {
        if (run_) run_->probeFinished(false);
        continue;
      }
      requests_.push_back(probe->request);
      // job points into `jobs`, which lives for the whole probeJobs call. Candidates are pushed in
      // step with requests_, which keeps the index mapping.
      candidates_.push_back({&job, std::move(*probe)});
    }
  }

  std::vector<ProxyItem> run() {
    // The two yardstick requests get slots on top of kProbeLimit, so they never take a probe's
    // slot. A request returned from the callback continues the same job; no value ends it.
    httpFetchJobs(
        requests_, kProbeLimit + firstCandidate_,
        [this](size_t index, Result<HttpResponse> result, std::chrono::nanoseconds elapsed) {
          return index < firstCandidate_ ? learn(index, std::move(result)) : step(index - firstCandidate_, result, elapsed);
        },
        run_ ? run_->stopToken() : std::stop_token());
    return std::move(found_);
  }

 private:
  struct Candidate {
    const rawJob* job;
    ProbeRequest probe;
    std::optional<ProxyItem> item;  // once the echo has answered
    std::optional<Result<HttpResponse>> judgeAnswer;  // waiting for the yardstick
  };

  std::optional<HttpRequest> learn(size_t index, Result<HttpResponse> result) {
    (index == 0 ? ownEcho_ : directJudge_) = std::move(result);
    if (!ownEcho_ || !directJudge_) return std::nullopt;
    // The reference may be absent, for example when the own echo gave no address. referenceKnown_
    // records that learning has finished either way, which reference_ alone cannot tell.
    reference_ = makeJudgeReference(echoedAddress(*ownEcho_), *directJudge_);
    referenceKnown_ = true;
    for (auto& candidate : candidates_) {
      // Grades every candidate whose judge answer arrived before the yardstick.
      if (candidate.judgeAnswer) finish(candidate, gradeJudgeAnswer(*candidate.judgeAnswer, referenceOrNull()));
    }
    return std::nullopt;
  }

  std::optional<HttpRequest> step(size_t index, const Result<HttpResponse>& result, std::chrono::nanoseconds elapsed) {
    Candidate& candidate = candidates_[index];
    // A candidate's first callback is its echo; any later one is its judge answer.
    if (!candidate.item) {
      candidate.item = probeItem(candidate.job->src, candidate.probe.normalised, result, elapsed, ownAddress_);
      if (!candidate.item) {
        if (run_) run_->probeFinished(false);
        return std::nullopt;
      }
      if (!judged_) {
        // Without a judge, a working candidate is listed at once with the unknown grade.
        finish(candidate, AnonymityGrade::unknown);
        return std::nullopt;
      }
      return makeJudgeRequest(candidate.probe, settings_);
    }
    if (referenceKnown_) {
      finish(candidate, gradeJudgeAnswer(result, referenceOrNull()));
    } else {
      // The judge answer is held until learn() can grade it.
      candidate.judgeAnswer = result;
    }
    return std::nullopt;
  }

  void finish(Candidate& candidate, AnonymityGrade grade) {
    candidate.judgeAnswer.reset();
    // A tampered candidate is still reported as finished, just not as listed.
    bool listed = grade != AnonymityGrade::tampered;
    if (listed) {
      candidate.item->Anonymity = grade;
      found_.push_back(std::move(*candidate.item));
    }
    if (run_) run_->probeFinished(listed);
  }

  const JudgeReference* referenceOrNull() const { return reference_ ? &*reference_ : nullptr; }

  const Settings& settings_;
  std::string_view ownAddress_;
  ScanRun* run_;
  const bool judged_;
  const size_t firstCandidate_;  // jobs before it learn the yardstick
  std::vector<HttpRequest> requests_;
  std::vector<Candidate> candidates_;
  std::optional<Result<HttpResponse>> ownEcho_, directJudge_;
  bool referenceKnown_ = false;
  std::optional<JudgeReference> reference_;
  std::vector<ProxyItem> found_;
};

}  // namespace

std::vector<ProxyItem> probeJobs(const std::vector<rawJob>& jobs, const Settings& settings, std::string_view ownAddress,
                                 ScanRun* run) {
  // The batch is a temporary, so each call builds fresh state and runs it once.
  return ProbeBatch(jobs, settings, ownAddress, run).run();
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
    // Only items whose exit has a recent place in the book are remembered, keyed by their
    // normalised entry.
    if (auto place = geo.places.placeOfAddress(item.IP)) geo.places.rememberProxy(item.IPPort, *place);
  }
  // std::ranges::sort is not stable, so items with equal MS keep no particular order.
  std::ranges::sort(items, {}, &ProxyItem::MS);
  return items;
}
