#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http_client.hpp"

// What a working proxy tells the sites it reaches about its user, as a judge (a plain-http page
// that answers with the header fields and the address it received a request from) saw it.
enum class AnonymityGrade {
  unknown,      // not judged: the judge could not be asked, directly or through the proxy
  transparent,  // the user's own address reaches the site
  anonymous,    // the site learns that a proxy is in between, not whose
  elite,        // neither
  tampered,     // the judge's page came back altered; such a proxy is never listed
};
// "unknown", "transparent", "anonymous", "elite" or "tampered".
std::string_view gradeName(AnonymityGrade grade);

// What the judge reports of a request it received.
struct JudgeView {
  std::vector<std::pair<std::string, std::string>> headers;  // in the judge's order
  std::string origin;                                        // where it came from, as the judge says
};
// The judge's answer: exactly one JSON object with an object of texts under "headers" and a text
// under "origin" (other keys ignored). Absent for anything else.
std::optional<JudgeView> readJudgeView(std::string_view body);

// The yardstick of a scan's grades, learnt once per scan without any proxy: the machine's own
// addresses, and the judge's view of a direct request, which shows the fields the judge's own
// front end adds.
struct JudgeReference {
  std::vector<std::string> ownAddresses;  // canonical (canonicalIpAddress)
  JudgeView direct;
};
// From the echo service's address for this machine (absent when it gave none) and the judge's
// direct answer; the addresses in that answer's "origin" count as the machine's too. Absent when
// the judge did not answer with its view or no own address is known: then nothing can be graded.
std::optional<JudgeReference> makeJudgeReference(const std::optional<std::string>& echoedOwnAddress,
                                                 const Result<HttpResponse>& directJudgeAnswer);

// The grade of the judge's answer through a proxy. Unknown without a reference, when the request
// failed or broke off, or when the answer's status is not 200 (the proxy's own error page); a 200
// answer that is not the judge's view is tampered; then transparent when one of the own addresses
// appears anywhere in the answer, anonymous when the judge saw a proxy's header field that a
// direct request does not carry (or carries with fewer comma-separated entries, for fields the
// judge's front end adds itself), elite otherwise.
AnonymityGrade gradeJudgeAnswer(const Result<HttpResponse>& answer, const JudgeReference* reference);

// Every IP address written in `text` (each run of the characters an address is written with that
// is one, or one with a ":PORT" after it), canonical, in order of appearance.
std::vector<std::string> ipAddressesIn(std::string_view text);
