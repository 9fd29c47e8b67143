// build-windows/tools/scan.exe against fake services on 127.0.0.1 (under Wine in CI). The proxy
// fakes are HTTP servers that answer every request themselves, so the names of the services behind
// them are never looked up.
#include <gtest/gtest.h>

#include <csignal>

#include "fake_server.hpp"
#include "processes.hpp"
#include "temp_dir.hpp"

using namespace testing_support;

namespace {

// Starts the tool, gathers every stdout line until readLine returns nothing, then expects 0 from
// stopWith(SIGTERM) and returns the text.
std::string runScan(std::vector<std::string> args) {
  // The program path goes first, as the child's argv[0].
  args.insert(args.begin(), builtProgram("tools/scan").string());
  ChildProcess scan(args);
  std::string out;
  while (auto line = scan.readLine()) out += *line + "\n";
  EXPECT_EQ(scan.stopWith(SIGTERM), 0);
  return out;
}

}  // namespace

TEST(ScanToolWindows, ProbesListedProxiesAndPrintsOneJsonArray) {
  TempDir dir;
  // The tool inherits this working directory, so any files it writes land in the temporary folder.
  ScopedCwd cwd(dir.path());
  // The only listed proxy is this plain HTTP server, which answers every request with the same
  // address.
  FakeHttpServer proxy([](const FakeRequest&) { return FakeResponse{.body = "203.0.113.7"}; });
  FakeHttpServer geo([](const FakeRequest&) {
    return FakeResponse{.body = R"([{"query":"203.0.113.7","country":"KR","city":"Seoul","isp":"Fake"}])"};
  });
  FakeHttpServer list([&](const FakeRequest&) { return FakeResponse{.body = proxy.addr() + "\n"}; });
  std::string dead = "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/";
  // The echo and judge URLs use made-up hostnames, so the test passes only when both requests go
  // to the proxy fake.
  std::string out = runScan({"--echo-url", "http://echo.corvane.test/", "--judge-url", "http://judge.corvane.test/",
                             "--geo-url", geo.url(), "--list-url", dead, "--list-url", list.url(), "--list-url", dead});
  // The echo, then the judge that grades the working proxy.
  ASSERT_EQ(proxy.requests().size(), 2u) << out;
  EXPECT_EQ(proxy.requests()[0].target, "http://echo.corvane.test/");
  EXPECT_EQ(proxy.requests()[1].target, "http://judge.corvane.test/");
  // Output is compared up to the "ms" key, whose value is not checked.
  auto ms = out.find(R"("ms":)");
  ASSERT_NE(ms, std::string::npos) << out;
  EXPECT_EQ(out.substr(0, ms),
            R"([{"source":"무료","ip_port":")" + proxy.addr() + R"(","ip":"203.0.113.7","country":"KR","city":"Seoul",)");
}

TEST(ScanToolWindows, PrintsTheCurrentIpText) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  FakeHttpServer standIn([](const FakeRequest&) {
    return FakeResponse{.body = R"({"status":"success","country":"KR","city":"Seoul","isp":"Fake","query":"1.2.3.4"})"};
  });
  // The geolocation URL has no trailing slash; the expected target shows a single slash before
  // "json".
  EXPECT_EQ(runScan({"--current-ip", standIn.addr(), "--geo-url", "http://geo.corvane.test"}),
            "1.2.3.4 (KR, Seoul - Fake)\n");
  // Exactly one request, so the tool made no second lookup.
  ASSERT_EQ(standIn.requests().size(), 1u);
  EXPECT_EQ(standIn.requests()[0].target,
            "http://geo.corvane.test/json/?fields=status,country,countryCode,city,isp,timezone,query");
}
