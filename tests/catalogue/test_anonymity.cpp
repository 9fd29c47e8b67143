// Grading working proxies by what a judge saw through them, and dropping those that alter pages.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "catalogue/anonymity.hpp"
#include "catalogue/proxy_scan.hpp"
#include "fake_forwarding_proxy.hpp"
#include "fake_server.hpp"
#include "temp_dir.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// On loopback this machine is 127.0.0.1 and the fake candidates leave from 127.0.0.2; the outside
// services see them as two public addresses, as they would across the internet.
std::string publicAddressOf(const std::string& loopback) {
  return loopback == "127.0.0.1" ? "198.51.100.7" : loopback == "127.0.0.2" ? "203.0.113.9" : loopback;
}

// A judge of the usual JSON shape: the fields it received and the address it was reached from.
FakeResponse judgeAnswer(const FakeRequest& request) {
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  for (const auto& [name, value] : request.headers) headers[name] = value;
  nlohmann::ordered_json page = {{"args", nlohmann::ordered_json::object()},
                                 {"headers", headers},
                                 {"origin", publicAddressOf(request.peerAddress)},
                                 {"url", "http://" + request.header("Host") + request.target}};
  return {.headers = {{"Content-Type", "application/json"}}, .body = page.dump(2) + "\n"};
}

// The echo service answers the address it was reached from: this machine's, or through the fake
// candidates theirs.
class JudgedScan : public ::testing::Test {
 protected:
  // The echo service is reached over TLS, which the test CA's fakes serve.
  void SetUp() override {
    if (auto why = tlsFakesMissing(); !why.empty()) GTEST_SKIP() << why;
    ca = makeTestCa(dir.path());
    echo.emplace([](const FakeRequest& r) { return FakeResponse{.body = publicAddressOf(r.peerAddress) + "\n"}; }, ca);
  }

  Settings settings() const {
    Settings s;
    s.ipEchoUrl = echo->url();
    s.judgeUrl = judge.url() + "/get?show_env=1";
    s.extraCaFile = ca.caCertFile.string();
    return s;
  }

  // Each entry's grade, or "-" when the scan does not list it.
  std::map<std::string, std::string> gradesOf(const std::vector<std::string>& entries, const Settings& s) {
    std::vector<rawJob> jobs;
    for (const auto& entry : entries) jobs.push_back({"무료", entry});
    std::map<std::string, std::string> grades;
    for (const auto& entry : entries) grades[entry] = "-";
    for (const auto& item : probeJobs(jobs, s)) {
      EXPECT_EQ(item.IP, "203.0.113.9") << item.IPPort;
      grades[item.IPPort] = std::string(gradeName(item.Anonymity));
    }
    return grades;
  }

  TempDir dir;
  TestCa ca;
  std::optional<FakeHttpServer> echo;
  FakeHttpServer judge{judgeAnswer};
};

}  // namespace

TEST_F(JudgedScan, EachCandidateIsGradedByWhatTheJudgeSawAndAlteredAnswersAreDropped) {
  // Stand-ins that answer in the echo's place inside a candidate's tunnel.
  FakeHttpServer notFound([](const FakeRequest&) { return FakeResponse{.status = 404, .body = "Not Found"}; }, ca);
  FakeHttpServer portal([](const FakeRequest&) { return FakeResponse{.body = "<html><body>Welcome</body></html>"}; },
                        ca);
  FakeHttpServer otherName([](const FakeRequest&) { return FakeResponse{.body = "203.0.113.9"}; },
                           ca.servingOtherName());
  TempDir strangerDir;
  FakeHttpServer stranger([](const FakeRequest&) { return FakeResponse{.body = "203.0.113.9"}; },
                          makeTestCa(strangerDir.path()));
  struct Case {
    std::string name;
    ForwardingBehaviour behaviour;
    std::string grade;  // "-": not listed
  } cases[] = {
      {"forwards as it should", {}, "elite"},
      {"announces itself in Via", {.addFields = [](const std::string&) { return "Via: 1.1 fake-proxy\r\n"; }},
       "anonymous"},
      {"tells its client's address",
       {.addFields = [](const std::string& client) { return "X-Forwarded-For: " + publicAddressOf(client) + "\r\n"; }},
       "transparent"},
      {"answers 404 in the echo's place", {.tunnelTo = notFound.port()}, "-"},
      {"answers HTML in the echo's place", {.tunnelTo = portal.port()}, "-"},
      {"injects a script into the judge's page",
       {.rewriteBody = [](std::string body) { return body + "<script src=\"http://miner.invalid/m.js\"></script>"; }},
       "-"},
      {"presents a certificate for another name", {.tunnelTo = otherName.port()}, "-"},
      {"presents a certificate from an unknown issuer", {.tunnelTo = stranger.port()}, "-"},
  };
  std::vector<std::unique_ptr<FakeForwardingProxy>> candidates;
  std::vector<std::string> entries;
  for (const auto& c : cases) {
    candidates.push_back(std::make_unique<FakeForwardingProxy>(c.behaviour));
    entries.push_back(candidates.back()->addr());
  }
  auto grades = gradesOf(entries, settings());
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(grades[entries[i]], cases[i].grade) << cases[i].name;
    // Only a candidate whose echo answered is asked for the judge's page.
    bool echoAnswered = cases[i].grade != "-" || cases[i].behaviour.rewriteBody;
    EXPECT_EQ(candidates[i]->requestLines().size(), echoAnswered ? 2u : 1u) << cases[i].name;
  }
  // A certificate that does not fit ends the probe before any request is sent.
  EXPECT_TRUE(otherName.requests().empty());
  EXPECT_TRUE(stranger.requests().empty());
  // The judge: once directly, once through each candidate whose echo answered.
  std::multiset<std::string> judgeCallers;
  for (const auto& request : judge.requests()) judgeCallers.insert(request.peerAddress);
  EXPECT_EQ(judgeCallers, (std::multiset<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.2"}));
}

TEST_F(JudgedScan, WithoutAJudgeTheGradeIsUnknown) {
  FakeForwardingProxy plain;
  FakeForwardingProxy announcing({.addFields = [](const std::string&) { return "Via: 1.1 fake-proxy\r\n"; }});
  Settings down = settings();
  down.judgeUrl = "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/get";
  auto grades = gradesOf({plain.addr(), announcing.addr()}, down);
  EXPECT_EQ(grades, (std::map<std::string, std::string>{{plain.addr(), "unknown"}, {announcing.addr(), "unknown"}}));
  // Through TLS a proxy could add nothing the judge would see: only plain http judges.
  Settings secure = settings();
  secure.judgeUrl = "https://127.0.0.1:" + std::to_string(echo->port()) + "/get";
  EXPECT_EQ(gradesOf({plain.addr()}, secure)[plain.addr()], "unknown");
  EXPECT_TRUE(judge.requests().empty());
}

namespace {

Result<HttpResponse> answered(std::string body, long status = 200) {
  return HttpResponse{.status = status, .body = std::move(body)};
}

// The judge behind a front end that adds its own X-Forwarded-For, as seen directly from
// 198.51.100.7.
const std::string kDirect =
    R"({"headers": {"Host": "judge.example", "X-Forwarded-For": "198.51.100.7", "X-Forwarded-Proto": "http"},
        "origin": "198.51.100.7"})";

std::string through(const std::string& extraFields, const std::string& origin = "203.0.113.9") {
  return R"({"args": {}, "headers": {"Host": "judge.example", "X-Forwarded-For": "203.0.113.9")" + extraFields +
         R"(}, "origin": ")" + origin + R"(", "url": "http://judge.example/get"})";
}

}  // namespace

TEST(JudgeGrade, WhatTheJudgeSawDecides) {
  auto reference = makeJudgeReference(std::string("198.51.100.7"), answered(kDirect));
  ASSERT_TRUE(reference);
  HttpResponse cut{.status = 200, .body = through(""), .bodyError = "cut"};
  HttpResponse huge{.status = 200, .body = through(""), .bodyError = "too large", .tooLarge = true};
  struct Case {
    std::string name;
    Result<HttpResponse> answer;
    AnonymityGrade grade;
  } cases[] = {
      {"the front end's own field, one entry", answered(through("")), AnonymityGrade::elite},
      {"an address that only begins like the own one", answered(through(R"(, "X-Note": "198.51.100.71")")),
       AnonymityGrade::elite},
      {"Via", answered(through(R"(, "Via": "1.1 squid")")), AnonymityGrade::anonymous},
      {"a proxy field in lower case", answered(through(R"(, "client-ip": "10.0.0.1")")), AnonymityGrade::anonymous},
      {"an entry added to the front end's field",
       answered(R"({"headers": {"X-Forwarded-For": "10.1.2.3, 203.0.113.9"}, "origin": "10.1.2.3, 203.0.113.9"})"),
       AnonymityGrade::anonymous},
      {"the own address in a field",
       answered(R"({"headers": {"X-Forwarded-For": "198.51.100.7, 203.0.113.9"}, "origin": "203.0.113.9"})"),
       AnonymityGrade::transparent},
      {"the own address as the origin", answered(through("", "198.51.100.7, 203.0.113.9")),
       AnonymityGrade::transparent},
      {"the own address mapped into IPv6, with a port",
       answered(through(R"(, "Forwarded": "for=\"[::ffff:198.51.100.7]:4711\"")")), AnonymityGrade::transparent},
      {"a script after the page", answered(through("") + "<script>mine()</script>"), AnonymityGrade::tampered},
      {"HTML in the page's place", answered("<html><body>offer</body></html>"), AnonymityGrade::tampered},
      {"JSON without the judge's keys", answered(R"({"headers": {}})"), AnonymityGrade::tampered},
      {"an answer too long for the page", huge, AnonymityGrade::tampered},
      {"the proxy's error page", answered("<html>502 Bad Gateway</html>", 502), AnonymityGrade::unknown},
      {"a page cut short", cut, AnonymityGrade::unknown},
      {"no answer", fail(std::make_error_code(std::errc::timed_out), "timed out"), AnonymityGrade::unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gradeName(gradeJudgeAnswer(c.answer, &*reference)), gradeName(c.grade)) << c.name;
  }
  EXPECT_EQ(gradeJudgeAnswer(answered(through("")), nullptr), AnonymityGrade::unknown);
}

TEST(JudgeGrade, TheReferenceNeedsTheJudgesPageAndAnOwnAddress) {
  // Without the echo's answer the judge's origin tells the own address.
  auto fromJudge = makeJudgeReference(std::nullopt, answered(kDirect));
  ASSERT_TRUE(fromJudge);
  EXPECT_EQ(fromJudge->ownAddresses, std::vector<std::string>{"198.51.100.7"});
  auto both = makeJudgeReference(std::string("2001:DB8::7"), answered(kDirect));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->ownAddresses, (std::vector<std::string>{"2001:db8::7", "198.51.100.7"}));

  EXPECT_FALSE(makeJudgeReference(std::string("198.51.100.7"), answered("<html>maintenance</html>")));
  EXPECT_FALSE(makeJudgeReference(std::string("198.51.100.7"), answered(kDirect, 503)));
  EXPECT_FALSE(makeJudgeReference(std::nullopt, answered(R"({"headers": {}, "origin": "unknown"})")));
}
