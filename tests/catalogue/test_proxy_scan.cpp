#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "app/app.hpp"
#include "catalogue/proxy_scan.hpp"
#include "common/json_codec.hpp"
#include "common/url.hpp"
#include "fake_server.hpp"
#include "fake_socks_server.hpp"
#include "processes.hpp"
#include "proxy_client.hpp"
#include "temp_dir.hpp"
#include "tls_front.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string unreachableUrl() { return "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/"; }

// The TLS echo service, a geolocation service and free lists nobody answers.
class ScanServices : public ::testing::Test {
 protected:
  static FakeResponse geoAnswer(const FakeRequest& request) {
    auto asked = parseJsonDocument(request.body);
    nlohmann::ordered_json records = nlohmann::ordered_json::array();
    if (asked) {
      for (const auto& ip : *asked) {
        records.push_back({{"query", ip},
                           {"country", "KR"},
                           {"countryCode", "KR"},
                           {"city", "Seoul"},
                           {"isp", "Fake ISP"},
                           {"timezone", "Asia/Seoul"}});
      }
    }
    return {.body = records.dump()};
  }

  Settings settings() const {
    Settings s;
    s.ipEchoUrl = echo.url();
    s.judgeUrl = "";  // no grading here: test_anonymity judges
    s.extraCaFile = ca.caCertFile.string();
    s.geoBaseUrl = geo.url();
    s.freeListUrls = {unreachableUrl(), unreachableUrl(), unreachableUrl()};
    s.socks4ListUrl = s.socks5ListUrl = "";
    return s;
  }

  TempDir dir;
  TestCa ca = makeTestCa(dir.path());
  FakeHttpServer echo{[](const FakeRequest&) { return FakeResponse{.body = " 203.0.113.7\r\n"}; }, ca};
  FakeHttpServer geo{geoAnswer};
};

const std::string k407 = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n";
const std::string k502 = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";

ConnectReply delayed(std::chrono::milliseconds delay) { return {.delay = delay}; }

}  // namespace

TEST_F(ScanServices, ProbeKeepsOnlyCandidatesThatReachTheEcho) {
  FakeConnectProxy working;
  FakeConnectProxy auth407(k407);
  FakeConnectProxy bad502(k502);
  std::string refused = "127.0.0.1:" + std::to_string(unusedLoopbackPort());
  struct Case {
    std::string entry;
    std::optional<std::string> ipPort;  // absent: the candidate does not work
  } cases[] = {
      {"http://" + working.addr(), working.addr()},
      {" HTTP://u:p@" + working.addr() + " ", "u:p@" + working.addr()},
      {auth407.addr(), std::nullopt},
      {"u:p@" + auth407.addr(), std::nullopt},
      {bad502.addr(), std::nullopt},
      {refused, std::nullopt},
  };
  for (const auto& c : cases) {
    auto item = testProxyItem("커스텀", c.entry, settings());
    ASSERT_EQ(item.has_value(), c.ipPort.has_value()) << c.entry;
    if (!item) continue;
    EXPECT_EQ(item->Source, "커스텀");
    EXPECT_EQ(item->IPPort, *c.ipPort);
    EXPECT_EQ(item->IP, "203.0.113.7");
    EXPECT_TRUE(item->Country.empty() && item->City.empty() && item->ISP.empty());
    EXPECT_GE(item->MS, 0);
    EXPECT_LT(item->MS, 4000);
  }
  auto connects = working.heads();
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_TRUE(connects[0].starts_with("CONNECT " + echo.addr() + " HTTP/1.1\r\n")) << connects[0];
  EXPECT_EQ(connects[0].find("Proxy-Authorization"), std::string::npos);
  EXPECT_NE(connects[1].find("\r\nProxy-Authorization: Basic dTpw\r\n"), std::string::npos) << connects[1];
  EXPECT_NE(auth407.heads().at(1).find("\r\nProxy-Authorization: Basic dTpw\r\n"), std::string::npos);
}

// Each kind is probed with its own protocol: SOCKS with names sent to the proxy (the echo's name is
// one only the SOCKS server knows), an https proxy over TLS checked against its certificate.
TEST_F(ScanServices, ProbesEachKindWithItsOwnProtocol) {
  FakeHttpServer plainEcho([](const FakeRequest&) { return FakeResponse{.body = "203.0.113.9"}; });
  Settings byName = settings();
  byName.ipEchoUrl = "http://echo.socks.test:" + std::to_string(plainEcho.port()) + "/";
  FakeSocksServer open({.names = {"echo.socks.test"}});
  FakeSocksServer locked({.credentials = std::pair<std::string, std::string>{"u", "p:ss"}, .names = {"echo.socks.test"}});
  FakeConnectProxy connectProxy;
  TlsFront tlsProxy(ca, connectProxy.port());
  struct Case {
    std::string entry;
    const Settings& settings;
    std::optional<std::string> ipPort;  // absent: the candidate does not work
  } cases[] = {
      {"socks5://" + open.addr(), byName, "socks5://" + open.addr()},
      {"SOCKS5H://" + open.addr(), byName, "socks5h://" + open.addr()},
      {"socks4a://" + open.addr(), byName, "socks4a://" + open.addr()},
      {"socks5://" + locked.addr() + ":u:p:ss", byName, "socks5://u:p:ss@" + locked.addr()},
      {"socks5://" + locked.addr(), byName, std::nullopt},
      {"socks5://u:wrong@" + locked.addr(), byName, std::nullopt},
      {"https://" + tlsProxy.addr(), settings(), "https://" + tlsProxy.addr()},
      // Plain HTTP to a TLS proxy, and SOCKS to an HTTP proxy, find nothing.
      {tlsProxy.addr(), settings(), std::nullopt},
      {"socks5://" + connectProxy.addr(), settings(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto item = testProxyItem("커스텀", c.entry, c.settings);
    ASSERT_EQ(item.has_value(), c.ipPort.has_value()) << c.entry;
    if (item) {
      EXPECT_EQ(item->IPPort, *c.ipPort) << c.entry;
    }
  }
  size_t toEcho = 0;
  for (const auto& request : open.requests()) {
    if (request.port != plainEcho.port()) continue;
    ++toEcho;
    EXPECT_EQ(request.addressType, 3);
    EXPECT_EQ(request.host, "echo.socks.test");
  }
  EXPECT_EQ(toEcho, 3u);
  EXPECT_EQ(locked.requests().at(0).password, "p:ss");
  EXPECT_GE(tlsProxy.handshakesDone(), 1u);
}

TEST_F(ScanServices, SocksListsGiveCandidatesOfTheirKind) {
  TempDir cwdDir;
  ScopedCwd cwd(cwdDir.path());
  FakeSocksServer socks;
  std::string dead = "127.0.0.1:" + std::to_string(unusedLoopbackPort());
  FakeHttpServer lists([&](const FakeRequest& r) {
    if (r.target == "/socks4.txt") return FakeResponse{.body = socks.addr() + "\r\n" + socks.addr() + "\r\nu:p@h:1\n"};
    return FakeResponse{.body = dead + "\n" + socks.addr()};
  });
  Settings s = settings();
  s.socks4ListUrl = lists.url() + "/socks4.txt";
  s.socks5ListUrl = lists.url() + "/socks5.txt";
  auto jobs = collectJobs(s, {std::nullopt, cwdDir / "none"});
  std::vector<std::string> entries;
  for (const auto& job : jobs) {
    EXPECT_EQ(job.src, "무료");
    entries.push_back(job.val);
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"socks4a://" + socks.addr(), "socks5://" + dead, "socks5://" + socks.addr()}));
  auto found = probeJobs(jobs, s);
  std::vector<std::string> working;
  for (const auto& item : found) working.push_back(item.IPPort);
  std::ranges::sort(working);
  EXPECT_EQ(working, (std::vector<std::string>{"socks4a://" + socks.addr(), "socks5://" + socks.addr()}));
  for (const auto& request : socks.requests()) EXPECT_EQ(request.host, "127.0.0.1");
  EXPECT_GE(socks.requests().size(), 2u);
}

TEST_F(ScanServices, ProbeOfAnEntryThatIsNoUrlSendsNothing) {
  FakeConnectProxy proxy;
  // Without a port an entry has no meaning: no default port is guessed.
  const std::string entries[] = {"",
                                 "  http://  ",
                                 "http:// " + proxy.addr(),
                                 proxy.addr() + "x",
                                 "{127.0.0.1}:" + std::to_string(proxy.port()),
                                 "127.0.0.1",
                                 "127.0.0.1:",
                                 "u:p@127.0.0.1"};
  for (const auto& entry : entries) EXPECT_FALSE(testProxyItem("무료", entry, settings())) << entry;
  EXPECT_EQ(proxy.connectionsAccepted(), 0u);
  EXPECT_EQ(echo.connectionsAccepted(), 0u);
}

TEST_F(ScanServices, ProbeEndsAtItsTimeLimit) {
  FakeConnectProxy hanging("");
  auto start = Clock::now();
  EXPECT_FALSE(testProxyItem("무료", hanging.addr(), settings()));
  auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 3900ms);
  EXPECT_LT(elapsed, 6s);
}

// A candidate works only when the echo's answer through it is an address; the host part of the
// entry never stands in for one.
TEST(ProbeItem, TheEchoMustAnswerAnAddress) {
  struct Case {
    HttpResponse answer;
    std::optional<std::string> ip;
  } cases[] = {
      {{.status = 200, .body = " 203.0.113.7\r\n"}, "203.0.113.7"},
      {{.status = 200, .body = "2001:DB8::7"}, "2001:DB8::7"},
      {{.status = 204, .body = "203.0.113.7"}, "203.0.113.7"},
      {{.status = 404, .body = "203.0.113.7"}, std::nullopt},
      {{.status = 404, .body = " \n"}, std::nullopt},
      {{.status = 200, .body = ""}, std::nullopt},
      {{.status = 200, .body = "<html><body>203.0.113.7</body></html>"}, std::nullopt},
      {{.status = 200, .body = "203.0.113.7\n<script>mine()</script>"}, std::nullopt},
      {{.status = 200, .body = "203.0.113.7 198.51.100.1"}, std::nullopt},
      {{.status = 200, .body = "203.0.113.", .bodyError = "cut"}, std::nullopt},
      {{.status = 200, .body = "1.1.\xff"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto item = probeItem("x", "192.0.2.1:8080", c.answer, 1ms);
    EXPECT_EQ(item ? std::optional(item->IP) : std::nullopt, c.ip) << c.answer.status << " " << c.answer.body;
  }
}

TEST(ProbeItem, LatencyInWholeMillisecondsFractionDropped) {
  Result<HttpResponse> answered = HttpResponse{.status = 200, .body = "1.1.1.1"};
  struct Case {
    std::chrono::nanoseconds elapsed;
    int64_t ms;
  } cases[] = {{999'999ns, 0}, {1'000'000ns, 1}, {1'999'999ns, 1}, {4'000'500'000ns, 4000}};
  for (const auto& c : cases) EXPECT_EQ(probeItem("x", "a:1", answered, c.elapsed)->MS, c.ms) << c.elapsed.count();
  EXPECT_FALSE(probeItem("x", "a:1", fail(std::make_error_code(std::errc::connection_refused), "refused"), 1ms));
}

TEST_F(ScanServices, SixtyProbesAtATimeEachTimedFromItsOwnStart) {
  constexpr int kJobs = 90;
  FakeConnectProxy slow([](const std::string&) { return delayed(400ms); });
  std::vector<rawJob> jobs;
  for (int i = 0; i < kJobs; ++i) jobs.push_back({"커스텀", "j" + std::to_string(i) + ":x@" + slow.addr()});
  auto start = Clock::now();
  auto items = probeJobs(jobs, settings());
  auto elapsed = Clock::now() - start;
  ASSERT_EQ(items.size(), size_t{kJobs});
  // Two waves: 60, then 30 as slots free.
  EXPECT_GE(elapsed, 800ms);
  for (const auto& item : items) EXPECT_GE(item.MS, 400) << item.IPPort;
  // Items come in the order they finished. The second wave waited at least 400 ms for its slots;
  // measured from the scan's start instead of its own, a latency would be close to `elapsed`.
  auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  for (size_t i = kProbeLimit; i < items.size(); ++i) EXPECT_LE(items[i].MS, elapsedMs - 350) << items[i].IPPort;
}

TEST_F(ScanServices, SixtyFirstHangingCandidateStartsWhenASlotFrees) {
  std::mutex mu;
  std::vector<Clock::duration> arrivals;
  auto start = Clock::now();
  FakeConnectProxy hanging([&](const std::string&) {
    std::lock_guard lock(mu);
    arrivals.push_back(Clock::now() - start);
    return ConnectReply{.reply = ""};
  });
  std::vector<rawJob> jobs;
  for (int i = 0; i < 61; ++i) jobs.push_back({"무료", "h" + std::to_string(i) + ":x@" + hanging.addr()});
  EXPECT_TRUE(probeJobs(jobs, settings()).empty());
  std::lock_guard lock(mu);
  ASSERT_EQ(arrivals.size(), 61u);
  std::sort(arrivals.begin(), arrivals.end());
  EXPECT_LT(arrivals[59], 2s);
  EXPECT_GE(arrivals[60], 3900ms);
  EXPECT_LT(arrivals[60], 6s);
}

TEST_F(ScanServices, ScanReportsEverySourceSortedWithPlacesAsTheJsonThePageGets) {
  TempDir cwdDir;
  ScopedCwd cwd(cwdDir.path());
  ::setenv("XDG_CONFIG_HOME", (cwdDir / "config").c_str(), 1);
  FakeConnectProxy fast;
  FakeConnectProxy medium([](const std::string&) { return delayed(150ms); });
  FakeConnectProxy slow([](const std::string&) { return delayed(400ms); });
  FakeConnectProxy refusing(k407);
  writeFile(cwdDir / "custom_proxies.json",
            R"(["http://)" + slow.addr() + R"(", ")" + fast.addr() + R"(", ")" + refusing.addr() + R"("])");
  writeFile(cwdDir / "webshare_proxy_pool.json", R"([")" + fast.addr() + R"("])");
  FakeHttpServer list([&](const FakeRequest&) { return FakeResponse{.body = medium.addr() + "\n"}; });
  Settings s = settings();
  s.freeListUrls[1] = list.url();

  App app(s);
  auto result = app.boundMethods().at("ScanProxies")(nlohmann::json::array());
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->is_array());
  ASSERT_EQ(result->size(), 4u);
  std::vector<std::pair<std::string, std::string>> order;
  int64_t lastMs = -1;
  for (const auto& item : *result) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : item.items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"source", "ip_port", "ip", "country", "city", "ms", "isp", "anonymity"}));
    EXPECT_EQ(item["anonymity"], "unknown");
    EXPECT_EQ(item["ip"], "203.0.113.7");
    EXPECT_EQ(item["country"], "KR");
    EXPECT_EQ(item["city"], "Seoul");
    EXPECT_EQ(item["isp"], "Fake ISP");
    EXPECT_GE(item["ms"].get<int64_t>(), lastMs);
    lastMs = item["ms"].get<int64_t>();
    order.emplace_back(item["source"], item["ip_port"]);
  }
  // The fast entry of two sources is probed twice, each over a connection of its own.
  std::multiset<std::pair<std::string, std::string>> fastest(order.begin(), order.begin() + 2);
  EXPECT_EQ(fastest,
            (std::multiset<std::pair<std::string, std::string>>{{"커스텀", fast.addr()}, {"Webshare", fast.addr()}}));
  EXPECT_EQ(order[2], std::make_pair(std::string("무료"), medium.addr()));
  EXPECT_EQ(order[3], std::make_pair(std::string("커스텀"), slow.addr()));
  EXPECT_EQ(fast.heads().size(), 2u);
  // One exit address, asked once.
  ASSERT_EQ(geo.requests().size(), 1u);
  EXPECT_EQ(geo.requests()[0].body, R"(["203.0.113.7"])");
  // Each working entry's exit place is remembered for it.
  for (const auto& entry : {fast.addr(), medium.addr(), "http://" + slow.addr()}) {
    EXPECT_EQ(app.places().placeOfProxy(entry), (Place{"KR", "KR", "Seoul", "Fake ISP", "Asia/Seoul"})) << entry;
  }
  EXPECT_FALSE(app.places().placeOfProxy(refusing.addr()));
}

TEST_F(ScanServices, NothingWorkingIsAnEmptyArrayWithoutGeolocation) {
  TempDir cwdDir;
  ScopedCwd cwd(cwdDir.path());
  ::setenv("XDG_CONFIG_HOME", (cwdDir / "config").c_str(), 1);
  App app(settings());
  auto result = app.boundMethods().at("ScanProxies")(nlohmann::json::array());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->dump(), "[]");
  EXPECT_TRUE(geo.requests().empty());
}

TEST_F(ScanServices, ProbeGoesToTheProxyTheLocalProxyWouldUse) {
  // Where the credentials end decides which proxy is used: the probe and the local proxy agree.
  FakeConnectProxy decoy, working;
  std::string entry = "u:p@" + decoy.addr() + "/x@" + working.addr();
  auto item = testProxyItem("커스텀", entry, settings());
  ASSERT_TRUE(item);
  EXPECT_EQ(item->IPPort, entry);

  App app(settings());
  app.startup(nullptr);
  app.SetBrowserProxy(entry);
  ProxyClient client(app.localProxy()->Addr());
  client.send("CONNECT " + echo.addr() + " HTTP/1.1\r\nHost: " + echo.addr() + "\r\n\r\n");
  EXPECT_EQ(client.response(/*head=*/true).result_int(), 200);
  app.shutdown(nullptr);

  EXPECT_EQ(decoy.connectionsAccepted(), 0u);
  auto heads = working.heads();
  ASSERT_EQ(heads.size(), 2u);
  std::string credentials = "\r\nProxy-Authorization: Basic " + base64Encode("u:p@" + decoy.addr() + "/x") + "\r\n";
  for (const auto& head : heads) EXPECT_NE(head.find(credentials), std::string::npos) << head;
}

TEST_F(ScanServices, AnEchoAnswerTooLongForAnAddressIsNoAnswer) {
  FakeHttpServer chatty([](const FakeRequest&) { return FakeResponse{.body = std::string(1 << 20, '1')}; }, ca);
  Settings s = settings();
  s.ipEchoUrl = chatty.url();
  FakeConnectProxy working;
  EXPECT_FALSE(testProxyItem("무료", working.addr(), s));
  EXPECT_EQ(working.heads().size(), 1u);
}

TEST_F(ScanServices, TheLocalProxyIsNeverListedAsItsOwnUpstream) {
  TempDir cwdDir;
  ScopedCwd cwd(cwdDir.path());
  ::setenv("XDG_CONFIG_HOME", (cwdDir / "config").c_str(), 1);
  App app(settings());
  app.startup(nullptr);
  std::string own = app.localProxy()->Addr();
  std::string port = own.substr(own.rfind(':') + 1);
  FakeConnectProxy working;
  writeFile(cwdDir / "custom_proxies.json",
            encodeJsonTexts(std::vector<std::string>{own, "u:p@" + own, "0.0.0.0:" + port, working.addr()}, true));
  auto items = app.ScanProxies();
  app.shutdown(nullptr);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].IPPort, working.addr());
}

namespace {

// A scan of the App running on a thread of its own, over a custom file in a fresh working folder.
class BackgroundScan {
 public:
  BackgroundScan(App& app)
      : app_(app), thread_([this] {
          result_ = app_.boundMethods().at("ScanProxies")(nlohmann::json::array()).value();
          ended_ = Clock::now();
          done_ = true;
        }) {}
  ~BackgroundScan() {
    if (thread_.joinable()) thread_.join();
  }
  nlohmann::ordered_json progress() {
    return app_.boundMethods().at("GetScanProgress")(nlohmann::json::array()).value();
  }
  bool cancel() { return app_.boundMethods().at("CancelScan")(nlohmann::json::array()).value().get<bool>(); }
  // Waits for the scan's answer.
  const nlohmann::ordered_json& result() {
    thread_.join();
    return result_;
  }
  Clock::time_point ended() const { return ended_; }
  bool done() const { return done_; }

 private:
  App& app_;
  nlohmann::ordered_json result_;
  Clock::time_point ended_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

TEST_F(ScanServices, ProgressIsShownAndAStopKeepsWhatWasFound) {
  TempDir cwdDir;
  ScopedCwd cwd(cwdDir.path());
  ::setenv("XDG_CONFIG_HOME", (cwdDir / "config").c_str(), 1);
  FakeConnectProxy working;
  FakeConnectProxy hanging("");
  std::vector<std::string> entries;
  for (int i = 0; i < 10; ++i) entries.push_back("w" + std::to_string(i) + ":x@" + working.addr());
  for (int i = 0; i < 80; ++i) entries.push_back("h" + std::to_string(i) + ":x@" + hanging.addr());
  writeFile(cwdDir / "custom_proxies.json", encodeJsonTexts(entries, true));
  App app(settings());
  EXPECT_EQ(app.boundMethods().at("GetScanProgress")(nlohmann::json::array()).value().dump(),
            R"({"running":false,"stage":"","done":0,"total":0,"found":0})");

  BackgroundScan scan(app);
  // The working ones answer at once; the hanging ones would hold the scan for two rounds of 4 s.
  nlohmann::ordered_json seen;
  ASSERT_TRUE(waitUntil(
      [&] {
        seen = scan.progress();
        return seen["found"] == 10;
      },
      20s))
      << seen.dump();
  EXPECT_EQ(seen.dump(), R"({"running":true,"stage":"probing","done":10,"total":90,"found":10})");

  auto stopped = Clock::now();
  EXPECT_TRUE(scan.cancel());
  const auto& result = scan.result();
  EXPECT_LT(scan.ended() - stopped, 3s);
  ASSERT_EQ(result.size(), 10u);
  int64_t lastMs = -1;
  for (const auto& item : result) {
    EXPECT_TRUE(item["ip_port"].get<std::string>().ends_with(working.addr())) << item.dump();
    EXPECT_EQ(item["country"], "KR");  // geolocated like a finished scan's
    EXPECT_GE(item["ms"].get<int64_t>(), lastMs);
    lastMs = item["ms"].get<int64_t>();
  }
  EXPECT_EQ(scan.progress().dump(), R"({"running":false,"stage":"","done":0,"total":0,"found":0})");
  EXPECT_FALSE(scan.cancel());
}

TEST_F(ScanServices, AStopWhileTheListsAreFetchedEndsTheScanAtOnce) {
  TempDir cwdDir;
  ScopedCwd cwd(cwdDir.path());
  ::setenv("XDG_CONFIG_HOME", (cwdDir / "config").c_str(), 1);
  FakeTcpServer silentList([](tcp::socket& s) { readAll(s); });
  Settings s = settings();
  s.freeListUrls[0] = "http://" + silentList.addr() + "/";
  App app(s);
  BackgroundScan scan(app);
  ASSERT_TRUE(waitUntil([&] { return scan.progress()["stage"] == "lists"; }, 10s));
  ASSERT_TRUE(waitUntil([&] { return silentList.connectionsAccepted() == 1; }, 10s));
  auto stopped = Clock::now();
  EXPECT_TRUE(scan.cancel());
  EXPECT_EQ(scan.result().dump(), "[]");
  EXPECT_LT(scan.ended() - stopped, 2s);
}
