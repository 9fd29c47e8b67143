/*
 * Grades proxies by comparing what a header-echo judge reports through the proxy with a reference
 * taken once without it. makeJudgeReference collects the machine's own addresses from the echo
 * service and the judge's "origin", and keeps the judge's direct view. gradeJudgeAnswer parses
 * each proxied answer with readJudgeView and searches its raw body for any own address with
 * ipAddressesIn. It then compares proxy-revealing header fields against the direct view by their
 * comma-separated entry counts.
 */
#include "catalogue/anonymity.hpp"

#include <algorithm>

#include "common/ip_address.hpp"
#include "common/json_codec.hpp"
#include "common/text.hpp"

namespace {

// Fields by which a proxy makes itself or its client known to the site.
constexpr std::string_view kProxyFields[] = {
    "Via",       "Forwarded",    "X-Forwarded-For", "X-Forwarded", "Forwarded-For",       "X-Real-IP",
    "Client-IP", "X-Client-IP", "X-Cluster-Client-IP", "X-Proxy-ID", "Proxy-Connection", "X-ProxyUser-IP",
};

bool isProxyField(std::string_view name) {
  return std::ranges::any_of(kProxyFields, [&](std::string_view field) { return equalsIgnoringAsciiCase(name, field); });
}

size_t entryCount(std::string_view value) {
  size_t count = 0;
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (!trimUnicodeSpace(value.substr(0, comma)).empty()) ++count;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return count;
}

const std::string* fieldOf(const JudgeView& view, std::string_view name) {
  for (const auto& [field, value] : view.headers) {
    if (equalsIgnoringAsciiCase(field, name)) return &value;
  }
  return nullptr;
}

// A listed proxy field that the direct request lacks, or that carries more entries than directly
// (one more address appended), counts as added; fields outside the list never do.
bool addsProxyFields(const JudgeView& seen, const JudgeView& direct) {
  for (const auto& [field, value] : seen.headers) {
    if (!isProxyField(field)) continue;
    const std::string* own = fieldOf(direct, field);
    if (!own || entryCount(value) > entryCount(*own)) return true;
  }
  return false;
}

// Dots, colons and hex digits cover IPv4 and IPv6 text; such runs also include words like "cafe",
// which count only if canonicalIpAddress accepts them.
bool isAddressChar(char c) { return c == '.' || c == ':' || hexDigitValue(c) >= 0; }

}  // namespace

std::string_view gradeName(AnonymityGrade grade) {
  switch (grade) {
    case AnonymityGrade::transparent: return "transparent";
    case AnonymityGrade::anonymous: return "anonymous";
    case AnonymityGrade::elite: return "elite";
    case AnonymityGrade::tampered: return "tampered";
    case AnonymityGrade::unknown: break;
  }
  return "unknown";
}

std::optional<JudgeView> readJudgeView(std::string_view body) {
  auto document = parseJsonDocument(body);
  if (!document || !document->is_object()) return std::nullopt;
  auto headers = document->find("headers");
  auto origin = document->find("origin");
  if (headers == document->end() || !headers->is_object() || origin == document->end() || !origin->is_string()) {
    return std::nullopt;
  }
  JudgeView view;
  for (const auto& [name, value] : headers->items()) {
    if (!value.is_string()) return std::nullopt;
    view.headers.emplace_back(name, value.get<std::string>());
  }
  view.origin = origin->get<std::string>();
  return view;
}

std::vector<std::string> ipAddressesIn(std::string_view text) {
  std::vector<std::string> found;
  for (size_t at = 0; at < text.size();) {
    if (!isAddressChar(text[at])) {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < text.size() && isAddressChar(text[end])) ++end;
    std::string_view run = text.substr(at, end - at);
    auto address = canonicalIpAddress(run);
    // "192.0.2.1:8080", as in a Forwarded field.
    if (size_t colon = run.rfind(':'); !address && colon != std::string_view::npos && run.find(':') == colon) {
      address = canonicalIpAddress(run.substr(0, colon));
    }
    if (address) found.push_back(std::move(*address));
    // Scanning resumes after the whole run, so no address is found again from inside itself.
    at = end;
  }
  return found;
}

std::optional<JudgeReference> makeJudgeReference(const std::optional<std::string>& echoedOwnAddress,
                                                 const Result<HttpResponse>& directJudgeAnswer) {
  if (!directJudgeAnswer || directJudgeAnswer->status != 200 || !directJudgeAnswer->bodyError.empty()) {
    return std::nullopt;
  }
  auto view = readJudgeView(directJudgeAnswer->body);
  if (!view) return std::nullopt;
  JudgeReference reference;
  if (echoedOwnAddress) {
    if (auto address = canonicalIpAddress(*echoedOwnAddress)) reference.ownAddresses.push_back(*address);
  }
  for (auto& address : ipAddressesIn(view->origin)) {
    if (std::ranges::find(reference.ownAddresses, address) == reference.ownAddresses.end()) {
      reference.ownAddresses.push_back(std::move(address));
    }
  }
  // Without an own address transparency cannot be judged, so no reference is made.
  if (reference.ownAddresses.empty()) return std::nullopt;
  reference.direct = std::move(*view);
  return reference;
}

AnonymityGrade gradeJudgeAnswer(const Result<HttpResponse>& answer, const JudgeReference* reference) {
  if (!reference || !answer || answer->status != 200) return AnonymityGrade::unknown;
  // Cut short by its size, the answer was no judge's; cut otherwise, it cannot be read.
  if (answer->tooLarge) return AnonymityGrade::tampered;
  if (!answer->bodyError.empty()) return AnonymityGrade::unknown;
  auto view = readJudgeView(answer->body);
  if (!view) return AnonymityGrade::tampered;
  // The whole raw body is searched, not only parsed fields, so an own address in any header value
  // or the origin makes the proxy transparent.
  for (const auto& address : ipAddressesIn(answer->body)) {
    if (std::ranges::find(reference->ownAddresses, address) != reference->ownAddresses.end()) {
      return AnonymityGrade::transparent;
    }
  }
  return addsProxyFields(*view, reference->direct) ? AnonymityGrade::anonymous : AnonymityGrade::elite;
}
