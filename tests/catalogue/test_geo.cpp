#include "catalogue/geo.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "app/app.hpp"
#include "app/user_texts.hpp"
#include "fake_server.hpp"
#include "common/json_codec.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Answers each address asked with a record whose fields name it.
FakeResponse placeEveryAddress(const FakeRequest& request) {
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  if (auto asked = parseJsonDocument(request.body)) {
    for (const auto& ip : *asked) {
      std::string a = ip.get<std::string>();
      records.push_back({{"query", a}, {"country", "C " + a}, {"city", "T " + a}, {"isp", "I " + a}});
    }
  }
  return {.body = records.dump()};
}

Settings geoSettings(const FakeHttpServer& geo) {
  Settings s;
  s.geoBaseUrl = geo.url();
  return s;
}

std::vector<ProxyItem> itemsWithIPs(const std::vector<std::string>& ips) {
  std::vector<ProxyItem> items;
  for (const auto& ip : ips) items.push_back({.Source = "무료", .IPPort = ip + ":80", .IP = ip});
  return items;
}

std::vector<std::string> asked(const FakeRequest& request) { return decodeTexts(*parseJsonDocument(request.body)).texts; }

bool placed(const ProxyItem& item) {
  return item.Country == "C " + item.IP && item.City == "T " + item.IP && item.ISP == "I " + item.IP;
}

// 250 distinct addresses, each but the first seen twice, in a scrambled first-appearance order.
std::vector<std::string> twoHundredFiftyAddresses() {
  std::vector<std::string> ips;
  for (int i = 0; i < 250; ++i) ips.push_back("10.0." + std::to_string((i * 37) % 250) + ".1");
  return ips;
}

}  // namespace

TEST(GeoBatch, DistinctAddressesInChunksOfAHundredInOrderOfFirstAppearance) {
  FakeHttpServer geo(placeEveryAddress);
  auto ips = twoHundredFiftyAddresses();
  std::vector<std::string> withRepeats{"", ips[0]};
  for (size_t i = 1; i < ips.size(); ++i) withRepeats.insert(withRepeats.end(), {ips[i], ips[i - 1]});
  withRepeats.push_back("");
  auto items = itemsWithIPs(withRepeats);
  fetchIPGeoBatch(items, geoSettings(geo));

  auto requests = geo.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/batch?fields=query,country,city,isp");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(asked(requests[0]), std::vector<std::string>(ips.begin(), ips.begin() + 100));
  EXPECT_EQ(asked(requests[1]), std::vector<std::string>(ips.begin() + 100, ips.begin() + 200));
  EXPECT_EQ(asked(requests[2]), std::vector<std::string>(ips.begin() + 200, ips.end()));
  EXPECT_EQ(requests[2].body.front(), '[');  // compact
  for (const auto& item : items) {
    if (item.IP.empty()) {
      EXPECT_TRUE(item.Country.empty() && item.City.empty() && item.ISP.empty());
    } else {
      EXPECT_TRUE(placed(item)) << item.IP;
    }
  }
}

TEST(GeoBatch, AFailedChunkLeavesOnlyItsOwnItemsWithoutPlace) {
  struct Case {
    std::string name;
    FakeResponse second;
    bool secondPlaced;
  } cases[] = {
      {"connection dropped", {.dropConnection = true}, false},
      {"not JSON", {.body = "<html>busy</html>"}, false},
      {"a record with a number", {.body = R"([{"query": "10.0.0.1", "country": 5}])"}, false},
      {"an object, not an array", {.body = R"({"query": "10.0.0.1"})"}, false},
      {"error status with a usable body", {.status = 503}, true},
  };
  auto ips = twoHundredFiftyAddresses();
  for (const auto& c : cases) {
    std::atomic<int> count{0};
    FakeHttpServer geo([&](const FakeRequest& r) {
      if (++count != 2) return placeEveryAddress(r);
      if (!c.secondPlaced) return c.second;
      FakeResponse answer = placeEveryAddress(r);
      answer.status = c.second.status;
      return answer;
    });
    auto items = itemsWithIPs(ips);
    fetchIPGeoBatch(items, geoSettings(geo));
    EXPECT_EQ(geo.requests().size(), 3u) << c.name;
    for (size_t i = 0; i < items.size(); ++i) {
      bool inSecond = i >= 100 && i < 200;
      EXPECT_EQ(placed(items[i]), !inSecond || c.secondPlaced) << c.name << " item " << i;
    }
  }
}

TEST(GeoBatch, RecordsAreMatchedByTheAddressTheyName) {
  FakeHttpServer geo([](const FakeRequest&) {
    return FakeResponse{.body = R"([{"QUERY": "1.1.1.1", "Country": "KR", "CITY": "Seoul", "isp": "A", "extra": 1},
      {"query": "2.2.2.2", "country": "JP", "isp": "B"},
      {"query": "3.3.3.9", "country": "US", "city": "NY", "isp": "C"},
      {"query": "4.4.4.4", "country": "first"}, {"query": "4.4.4.4", "country": "second"},
      {"country": "nobody's"}] and whatever follows)"};
  });
  std::vector<std::string> ips(10, "1.1.1.1");
  ips.insert(ips.end(), {"2.2.2.2", "3.3.3.3", "4.4.4.4", ""});
  auto items = itemsWithIPs(ips);
  fetchIPGeoBatch(items, geoSettings(geo));
  ASSERT_EQ(geo.requests().size(), 1u);
  EXPECT_EQ(geo.requests()[0].body, R"(["1.1.1.1","2.2.2.2","3.3.3.3","4.4.4.4"])");
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(items[i].Country, "KR");
    EXPECT_EQ(items[i].City, "Seoul");
    EXPECT_EQ(items[i].ISP, "A");
  }
  EXPECT_EQ(items[10].Country, "JP");
  EXPECT_EQ(items[10].City, "");
  EXPECT_EQ(items[10].ISP, "B");
  EXPECT_EQ(items[11].Country, "");  // the record named another address
  EXPECT_EQ(items[12].Country, "second");
  EXPECT_EQ(items[13].Country, "");  // no address, never sent, never placed
}

TEST(GeoBatch, NothingToPlaceSendsNothing) {
  FakeHttpServer geo(placeEveryAddress);
  std::vector<ProxyItem> none;
  fetchIPGeoBatch(none, geoSettings(geo));
  auto blank = itemsWithIPs({"", ""});
  fetchIPGeoBatch(blank, geoSettings(geo));
  EXPECT_TRUE(geo.requests().empty());
}

namespace {

constexpr std::string_view kLookupPath = "/json/?fields=status,country,city,isp,query";

// What the page shows for an exit check's outcome.
std::string shown(const Result<std::string>& found) { return found ? *found : userText(found.error()); }

const std::string kFound =
    R"({"status": "success", "country": "South Korea", "city": "Seoul", "isp": "Fake Telecom", "query": "203.0.113.7"})";

}  // namespace

TEST(CurrentIP, AnswerTextsForWhatTheLookupReturns) {
  struct Case {
    FakeResponse answer;
    std::string expected;
  } cases[] = {
      {{.body = kFound}, "203.0.113.7 (South Korea, Seoul - Fake Telecom)"},
      {{.body = R"({"STATUS": "success", "Query": "1.2.3.4", "other": [1]} trailing)"}, "1.2.3.4 (,  - )"},
      {{.body = R"({"status": "fail", "message": "private range", "query": "1.2.3.4"})"}, "IP 조회 실패"},
      {{.body = R"({"status": "Success"})"}, "IP 조회 실패"},
      {{.body = "null"}, "IP 조회 실패"},
      {{.status = 502, .body = "dial tcp 127.0.0.1:1: connect: connection refused\n"}, "응답 파싱 실패"},
      {{.body = R"({"status": 1})"}, "응답 파싱 실패"},
      {{.body = R"(["success"])"}, "응답 파싱 실패"},
      {{.body = ""}, "응답 파싱 실패"},
  };
  for (const auto& c : cases) {
    // A stand-in for the local proxy: it gets the lookup in absolute form and answers it.
    FakeHttpServer proxy([&](const FakeRequest&) { return c.answer; });
    Settings s;
    s.geoBaseUrl = "http://127.0.0.1:9";
    EXPECT_EQ(shown(checkCurrentIP(proxy.addr(), s)), c.expected) << c.answer.body;
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].method, "GET");
    EXPECT_EQ(proxy.requests()[0].target, "http://127.0.0.1:9" + std::string(kLookupPath));
  }
}

TEST(CurrentIP, WithoutALocalProxyOrWhenItCannotBeReached) {
  EXPECT_EQ(shown(checkCurrentIP("", Settings{})), "프록시 서버가 초기화되지 않았습니다.");
  EXPECT_EQ(App(Settings{}).CheckCurrentIP(), "프록시 서버가 초기화되지 않았습니다.");
  std::string answer = shown(checkCurrentIP("127.0.0.1:" + std::to_string(unusedLoopbackPort()), Settings{}));
  EXPECT_TRUE(answer.starts_with("연결 실패: ")) << answer;
  EXPECT_GT(answer.size(), std::string_view("연결 실패: ").size());
}

namespace {

// An App whose local proxy runs, with the lookup pointed at a fake service on 127.0.0.1.
struct RunningApp {
  explicit RunningApp(const FakeHttpServer& geo) : app([&] {
    Settings s;
    s.geoBaseUrl = geo.url();
    return s;
  }()) {
    app.startup(nullptr);
  }
  ~RunningApp() { app.shutdown(nullptr); }
  App app;
};

}  // namespace

TEST(CurrentIP, ThroughTheLocalProxyDirect) {
  FakeHttpServer geo([](const FakeRequest&) { return FakeResponse{.body = kFound}; });
  RunningApp running(geo);
  ASSERT_NE(running.app.localProxy(), nullptr);
  auto check = running.app.boundMethods().at("CheckCurrentIP");
  EXPECT_EQ(check(nlohmann::json::array()).value(), "203.0.113.7 (South Korea, Seoul - Fake Telecom)");
  ASSERT_EQ(geo.requests().size(), 1u);
  EXPECT_EQ(geo.requests()[0].target, kLookupPath);
}

TEST(CurrentIP, ThroughTheLocalProxyWithABrokenUpstream) {
  FakeHttpServer geo([](const FakeRequest&) { return FakeResponse{.body = kFound}; });
  RunningApp running(geo);
  // The local proxy answers with its own error page, which is no record.
  running.app.SetBrowserProxy("127.0.0.1:" + std::to_string(unusedLoopbackPort()));
  EXPECT_EQ(running.app.CheckCurrentIP(), "응답 파싱 실패");

  FakeTcpServer hanging([](tcp::socket& s) { readAll(s); });
  running.app.SetBrowserProxy(hanging.addr());
  auto start = Clock::now();
  std::string answer = running.app.CheckCurrentIP();
  auto elapsed = Clock::now() - start;
  EXPECT_TRUE(answer.starts_with("연결 실패: ")) << answer;
  EXPECT_GE(elapsed, 5900ms);
  EXPECT_LT(elapsed, 9s);
  EXPECT_TRUE(geo.requests().empty());
}

TEST(GeoLimits, EndlessAnswersEndAtTheirSizeLimit) {
  // A usable record followed by endless bytes: what is usable is used, without waiting for the end.
  auto endless = [](std::string first) {
    return [first](tcp::socket& s) {
      readUntil(s, "\r\n\r\n");
      writeAll(s, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + first);
      std::string filler(16 << 10, ' ');
      boost::system::error_code ec;
      while (!ec) boost::asio::write(s, boost::asio::buffer(filler), ec);
    };
  };
  FakeTcpServer geo(endless(R"([{"query": "1.1.1.1", "country": "KR"}])"));
  auto items = itemsWithIPs({"1.1.1.1"});
  Settings s;
  s.geoBaseUrl = "http://" + geo.addr();
  auto start = Clock::now();
  fetchIPGeoBatch(items, s);
  EXPECT_EQ(items[0].Country, "KR");
  EXPECT_LT(Clock::now() - start, 3s);

  FakeTcpServer lookup(endless(kFound));
  FakeTcpServer garbage(endless("<html>"));
  start = Clock::now();
  EXPECT_EQ(shown(checkCurrentIP(lookup.addr(), s)), "203.0.113.7 (South Korea, Seoul - Fake Telecom)");
  EXPECT_EQ(shown(checkCurrentIP(garbage.addr(), s)), "응답 파싱 실패");
  EXPECT_LT(Clock::now() - start, 4s);
}
