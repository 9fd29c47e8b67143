/*
 * Tests the geolocation side of the catalogue: batch lookup of proxy items' addresses, the place
 * book that caches answers, the limiter that paces requests to the service, and the exit check
 * made through the local proxy. Each test starts a fake HTTP or TCP server and points
 * Settings::geoBaseUrl or the proxy address at it. It then calls fetchIPGeoBatch, checkCurrentIP,
 * checkRouteExit or an App method, and inspects the requests the server recorded and the fields
 * written back into the items. A Geolocation object carries the cache and the limiter between
 * calls, so each test that needs fresh state builds a new one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/app.hpp"
#include "app/user_texts.hpp"
#include "catalogue/catalogue_errors.hpp"
#include "catalogue/geo.hpp"
#include "common/json_codec.hpp"
#include "fake_server.hpp"
#include "processes.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The tests require these targets verbatim: the batch is POSTed to kBatchPath, and the exit check
// GETs kLookupPath.
constexpr std::string_view kBatchPath = "/batch?fields=query,country,countryCode,city,isp,timezone";
constexpr std::string_view kLookupPath = "/json/?fields=status,country,countryCode,city,isp,timezone,query";

// Answers each address asked with a record whose fields name it.
FakeResponse placeEveryAddress(const FakeRequest& request) {
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  // A body that does not parse yields an empty array "[]" rather than an error; elements are read
  // as strings, so a non-string element makes get throw.
  if (auto asked = parseJsonDocument(request.body)) {
    for (const auto& ip : *asked) {
      std::string a = ip.get<std::string>();
      // The prefixes "C ", "K ", "T ", "I " and "Z " make every field unique to its address, so
      // placed() can tell whether an item got its own record and not another's.
      records.push_back({{"query", a},
                         {"country", "C " + a},
                         {"countryCode", "K " + a},
                         {"city", "T " + a},
                         {"isp", "I " + a},
                         {"timezone", "Z " + a}});
    }
  }
  return {.body = records.dump()};
}

// Only geoBaseUrl is set; every other setting keeps its default.
Settings geoSettings(const FakeHttpServer& geo) {
  Settings s;
  s.geoBaseUrl = geo.url();
  return s;
}

std::vector<ProxyItem> itemsWithIPs(const std::vector<std::string>& ips) {
  std::vector<ProxyItem> items;
  // The port is fixed at 80; an empty ip gives an item with an empty IP, which the batch must
  // skip.
  for (const auto& ip : ips) items.push_back({.Source = "무료", .IPPort = ip + ":80", .IP = ip});
  return items;
}

std::vector<std::string> asked(const FakeRequest& request) {
  // The parse result is dereferenced unchecked, so these tests assume every recorded body is JSON.
  return decodeTexts(*parseJsonDocument(request.body)).texts;
}

// Only country, city and ISP are compared; country code and timezone are not.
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
  FakeHttpServer service(placeEveryAddress);
  auto ips = twoHundredFiftyAddresses();
  // The list becomes "", ips[0], ips[1], ips[0], ips[2], ips[1], …, ips[249], ips[248], "".
  // Addresses first appear in ips order, so the distinct addresses sent must equal ips exactly.
  std::vector<std::string> withRepeats{"", ips[0]};
  for (size_t i = 1; i < ips.size(); ++i) withRepeats.insert(withRepeats.end(), {ips[i], ips[i - 1]});
  withRepeats.push_back("");
  auto items = itemsWithIPs(withRepeats);
  Geolocation geo;
  fetchIPGeoBatch(items, geoSettings(service), geo);

  auto requests = service.requests();
  // 250 distinct addresses in chunks of 100 give chunks of 100, 100 and 50, so three requests.
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, kBatchPath);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(asked(requests[0]), std::vector<std::string>(ips.begin(), ips.begin() + 100));
  EXPECT_EQ(asked(requests[1]), std::vector<std::string>(ips.begin() + 100, ips.begin() + 200));
  EXPECT_EQ(asked(requests[2]), std::vector<std::string>(ips.begin() + 200, ips.end()));
  // The body must open with '[' and no leading whitespace.
  EXPECT_EQ(requests[2].body.front(), '[');  // compact
  for (const auto& item : items) {
    if (item.IP.empty()) {
      EXPECT_TRUE(item.Country.empty() && item.City.empty() && item.ISP.empty());
    } else {
      EXPECT_TRUE(placed(item)) << item.IP;
    }
  }
}

// The second of three chunks fails in one of several ways; items from the first and third chunks
// must still be placed.
TEST(GeoBatch, AFailedChunkLeavesOnlyItsOwnItemsWithoutPlace) {
  struct Case {
    std::string name;
    // second is the answer to request 2, and secondPlaced says whether its items should still get
    // places.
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
    // A fresh counter, server and Geolocation for each case, so no cached place carries over
    // between cases.
    std::atomic<int> count{0};
    FakeHttpServer service([&](const FakeRequest& r) {
      // The counter is atomic because the handler runs on the server's thread. The pre-increment
      // makes the second request the one with count == 2.
      if (++count != 2) return placeEveryAddress(r);
      if (!c.secondPlaced) return c.second;
      FakeResponse answer = placeEveryAddress(r);
      // The 503 case keeps a full, valid body, and its items are expected to be placed despite the
      // status.
      answer.status = c.second.status;
      return answer;
    });
    auto items = itemsWithIPs(ips);
    Geolocation geo;
    fetchIPGeoBatch(items, geoSettings(service), geo);
    // A failed chunk does not stop the next chunk from being sent.
    EXPECT_EQ(service.requests().size(), 3u) << c.name;
    for (size_t i = 0; i < items.size(); ++i) {
      // ips has no repeats, so item indices 100 to 199 are exactly the second chunk.
      bool inSecond = i >= 100 && i < 200;
      EXPECT_EQ(placed(items[i]), !inSecond || c.secondPlaced) << c.name << " item " << i;
    }
  }
}

TEST(GeoBatch, RecordsAreMatchedByTheAddressTheyName) {
  FakeHttpServer service([](const FakeRequest&) {
    return FakeResponse{.body = R"([{"QUERY": "1.1.1.1", "Country": "KR", "CITY": "Seoul", "isp": "A", "extra": 1},
      {"query": "2.2.2.2", "country": "JP", "isp": "B"},
      {"query": "3.3.3.9", "country": "US", "city": "NY", "isp": "C"},
      {"query": "4.4.4.4", "country": "first"}, {"query": "4.4.4.4", "country": "second"},
      {"country": "nobody's"}] and whatever follows)"};
  });
  // Ten copies of one address collapse to a single entry in the request, yet every copy receives
  // the record.
  std::vector<std::string> ips(10, "1.1.1.1");
  ips.insert(ips.end(), {"2.2.2.2", "3.3.3.3", "4.4.4.4", ""});
  auto items = itemsWithIPs(ips);
  Geolocation geo;
  fetchIPGeoBatch(items, geoSettings(service), geo);
  ASSERT_EQ(service.requests().size(), 1u);
  // The exact body: compact JSON, in order of first appearance, with the empty address left out.
  EXPECT_EQ(service.requests()[0].body, R"(["1.1.1.1","2.2.2.2","3.3.3.3","4.4.4.4"])");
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

// Neither an empty vector nor one holding only blank addresses may contact the service.
TEST(GeoBatch, NothingToPlaceSendsNothing) {
  FakeHttpServer service(placeEveryAddress);
  Geolocation geo;
  std::vector<ProxyItem> none;
  fetchIPGeoBatch(none, geoSettings(service), geo);
  auto blank = itemsWithIPs({"", ""});
  fetchIPGeoBatch(blank, geoSettings(service), geo);
  EXPECT_TRUE(service.requests().empty());
}

TEST(GeoBatch, PlacesToldAreRememberedAndNotAskedAgain) {
  FakeHttpServer service(placeEveryAddress);
  Geolocation geo;
  auto first = itemsWithIPs({"1.1.1.1", "2.2.2.2"});
  fetchIPGeoBatch(first, geoSettings(service), geo);
  auto second = itemsWithIPs({"2.2.2.2", "3.3.3.3", "1.1.1.1"});
  fetchIPGeoBatch(second, geoSettings(service), geo);
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(asked(requests[1]), std::vector<std::string>{"3.3.3.3"});
  for (const auto& item : second) EXPECT_TRUE(placed(item)) << item.IP;
  EXPECT_EQ(geo.places.placeOfAddress("2.2.2.2"),
            (Place{"C 2.2.2.2", "K 2.2.2.2", "T 2.2.2.2", "I 2.2.2.2", "Z 2.2.2.2"}));
}

TEST(PlaceBook, AddressesForAnHourProxiesByTheirNormalisedEntry) {
  auto now = Clock::now();
  // The lambda captures now by reference, so advancing now moves the book's clock without
  // sleeping.
  PlaceBook book([&] { return now; });
  Place seoul{"South Korea", "KR", "Seoul", "A", "Asia/Seoul"};
  book.rememberAddress("1.1.1.1", seoul);
  // At 59 minutes the entry is still found, and at 61 minutes it is gone, so an address entry
  // lasts between those two marks.
  now += 59min;
  EXPECT_EQ(book.placeOfAddress("1.1.1.1"), seoul);
  now += 2min;
  EXPECT_FALSE(book.placeOfAddress("1.1.1.1"));

  book.rememberProxy(" http://u:p@192.0.2.4:8080", seoul);
  for (const char* same : {"u:p@192.0.2.4:8080", "http://u:p@192.0.2.4:8080", "192.0.2.4:8080:u:p"}) {
    EXPECT_EQ(book.placeOfProxy(same), seoul) << same;
  }
  for (const char* other : {"192.0.2.4:8080", "u:q@192.0.2.4:8080", "", "http://"}) {
    EXPECT_FALSE(book.placeOfProxy(other)) << other;
  }
}

// left and ttl are the raw values of the remaining-requests and window-reset headers, and pause is
// the expected upper bound. For example, 200 with "0" left and a ttl of "2" pauses 2 s. A missing
// or unreadable ttl falls back to 60 s, and a 429 pauses whatever left says. Surrounding spaces
// are trimmed, an unreadable or absent left on a 200 means no pause, and a huge ttl is capped at
// 3600 s.
TEST(GeoLimiter, AnswersThatExhaustTheWindowPauseRequests) {
  struct Case {
    long status;
    std::optional<std::string_view> left, ttl;
    std::chrono::seconds pause;
  } cases[] = {
      {200, "14", "60", 0s},        {200, "0", "2", 2s},          {200, "0", std::nullopt, 60s},
      {429, std::nullopt, "5", 5s}, {429, "9", "x", 60s},         {200, "0 ", " 7 ", 7s},
      {200, "zero", "9", 0s},       {200, std::nullopt, "9", 0s}, {200, "0", "99999999999999999999", 3600s},
  };
  for (const auto& c : cases) {
    GeoLimiter limiter;
    // take(0s) returns a turn without waiting; answered reports that turn's status and header
    // values.
    limiter.take(0s)->answered(c.status, c.left, c.ttl);
    auto pause = limiter.pause();
    // The pause counts down from the answer, so it is checked as the range (c.pause - 1s,
    // c.pause].
    EXPECT_LE(pause, c.pause) << c.status << " " << c.left.value_or("-") << " " << c.ttl.value_or("-");
    EXPECT_GT(pause, c.pause - 1s) << c.status << " " << c.left.value_or("-") << " " << c.ttl.value_or("-");
  }
}

TEST(GeoLimiter, EveryTurnIsCountedBeforeItsRequestIsSent) {
  GeoLimiter limiter;
  // Until the service has told its limit, one request at a time.
  auto first = limiter.take(0s);
  ASSERT_TRUE(first);
  // While the first turn is unanswered, a second take with no wait fails.
  EXPECT_FALSE(limiter.take(0s));
  std::thread answer([&] {
    std::this_thread::sleep_for(100ms);
    first->answered(200, "3", "60");
  });
  // take blocks up to 5 s and returns once answered runs on the other thread, about 100 ms later.
  auto waited = limiter.take(5s);  // wakes when the answer comes
  answer.join();
  ASSERT_TRUE(waited);
  // Three were left: this turn and two more; none while all three are under way, nor when an
  // overtaken answer states more than is left.
  auto second = limiter.take(0s), third = limiter.take(0s);
  ASSERT_TRUE(second && third);
  EXPECT_FALSE(limiter.take(0s));
  // The answer says 2 are left, but waited and third are still under way, so 2 - 2 = 0. No turn is
  // given, and the pause approaches the 60 s ttl.
  second->answered(200, "2", "60");
  EXPECT_FALSE(limiter.take(0s));
  EXPECT_GT(limiter.pause(), 58s);
  // A new window gives its count back.
  third->answered(200, "5", "120");
  EXPECT_TRUE(limiter.take(0s));
}

// Eight threads race while the service allows three requests. over counts requests beyond that
// allowance, and the test requires that none happen: three checks succeed and five are refused as
// rate limited.
TEST(GeoLimiter, ConcurrentExitChecksNeverSendMoreThanTheServiceLeft) {
  std::atomic<int> budget{3};
  std::atomic<int> over{0};
  // The service answers the lookup itself (it stands in for the local proxy too) and tells how
  // many requests its window has left.
  FakeHttpServer service([&](const FakeRequest&) {
    // The atomic decrement gives each request its own value, 2, 1 and 0 for the first three; a
    // fourth would go below zero.
    int left = --budget;
    if (left < 0) {
      ++over;
      return FakeResponse{.status = 429, .headers = {{"X-Ttl", "60"}}, .body = "too many"};
    }
    // The 50 ms delay keeps answers in flight while other threads ask for turns.
    return FakeResponse{.headers = {{"X-Rl", std::to_string(left)}, {"X-Ttl", "60"}},
                        .body = R"({"status": "success", "query": "203.0.113.7"})",
                        .delay = 50ms};
  });
  Settings s;
  // The service's address is passed as the local proxy, so it receives the absolute-form lookup
  // for this base URL and answers it itself.
  s.geoBaseUrl = "http://127.0.0.1:9";
  Geolocation geo;
  std::atomic<int> found{0}, limited{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      auto check = checkCurrentIP(service.addr(), s, geo);
      if (check) ++found;
      if (!check && check.error().code == CatalogueErrc::geoRateLimited) ++limited;
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(over.load(), 0);
  EXPECT_EQ(found.load(), 3);
  EXPECT_EQ(limited.load(), 5);
}

namespace {

// A geolocation service that says, per request, what its rate limit is; it records when each
// request came.
class LimitingService {
 public:
  using Decide = std::function<FakeResponse(int requestNumber, const FakeRequest&)>;
  // Members are initialised in declaration order, so decide_, mu_ and arrivals_ exist before
  // server_ starts taking requests. server_ is also destroyed first, before the state its handler
  // uses.
  explicit LimitingService(Decide decide)
      : decide_(std::move(decide)), server_([this](const FakeRequest& r) {
          int n;
          {
            // The arrival is stamped and numbered under the lock; n is 1-based.
            std::lock_guard lock(mu_);
            arrivals_.push_back(Clock::now());
            n = static_cast<int>(arrivals_.size());
          }
          // decide_ runs outside the lock, so it may block without holding up arrivals().
          return decide_(n, r);
        }) {}
  Settings settings() const { return geoSettings(server_); }
  std::vector<Clock::time_point> arrivals() const {
    std::lock_guard lock(mu_);
    return arrivals_;
  }

 private:
  Decide decide_;
  mutable std::mutex mu_;
  std::vector<Clock::time_point> arrivals_;
  FakeHttpServer server_;
};

// The headers are replaced wholesale, not merged.
FakeResponse withHeaders(FakeResponse r, std::vector<std::pair<std::string, std::string>> headers) {
  r.headers = std::move(headers);
  return r;
}

}  // namespace

// Request 1 answers chunk 1 with 0 left and a 2 s ttl, so chunk 2 waits about 2 s. Chunk 2's first
// try gets a 429 with a 1 s ttl and is resent after about 1 s. That answer leaves 10, so chunk 3
// follows at once.
TEST(GeoLimiter, ABatchWaitsForTheWindowAndAsksAgainAfterA429) {
  LimitingService service([](int n, const FakeRequest& r) {
    if (n == 1) return withHeaders(placeEveryAddress(r), {{"X-Rl", "0"}, {"X-Ttl", "2"}});
    if (n == 2) return FakeResponse{.status = 429, .headers = {{"X-Ttl", "1"}}, .body = "too many"};
    return withHeaders(placeEveryAddress(r), {{"X-Rl", "10"}, {"X-Ttl", "50"}});
  });
  auto items = itemsWithIPs(twoHundredFiftyAddresses());
  Geolocation geo;
  fetchIPGeoBatch(items, service.settings(), geo);
  auto at = service.arrivals();
  ASSERT_EQ(at.size(), 4u);  // the second chunk twice
  EXPECT_GE(at[1] - at[0], 1900ms);
  EXPECT_GE(at[2] - at[1], 900ms);
  EXPECT_LT(at[3] - at[2], 900ms);
  for (const auto& item : items) EXPECT_TRUE(placed(item)) << item.IP;
}

// A 30 s pause after the first chunk makes the batch return in under 5 s, leaving items 100 to 249
// unplaced.
TEST(GeoLimiter, ALongPauseLeavesTheRestWithoutPlaceAndHoldsTheExitCheckBack) {
  LimitingService service([](int, const FakeRequest& r) {
    return withHeaders(placeEveryAddress(r), {{"X-Rl", "0"}, {"X-Ttl", "30"}});
  });
  auto items = itemsWithIPs(twoHundredFiftyAddresses());
  Geolocation geo;
  auto start = Clock::now();
  fetchIPGeoBatch(items, service.settings(), geo);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(service.arrivals().size(), 1u);
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(placed(items[i]), i < 100) << i;

  FakeHttpServer standIn([](const FakeRequest&) { return FakeResponse{.body = "{}"}; });
  // The same limiter refuses the exit check before any request, so the server passed as the proxy
  // is never contacted.
  auto check = checkCurrentIP(standIn.addr(), service.settings(), geo);
  ASSERT_FALSE(check);
  EXPECT_EQ(userText(check.error()),
            "IP 조회 실패: 위치 조회 서비스의 요청 한도에 도달했습니다. 잠시 후 다시 시도하세요.");
  EXPECT_TRUE(standIn.requests().empty());
}

TEST(GeoLimiter, AStopEndsTheWait) {
  // The window is told to reset in 8 s; the stop is requested 200 ms after the first arrival.
  LimitingService service([](int, const FakeRequest& r) {
    return withHeaders(placeEveryAddress(r), {{"X-Rl", "0"}, {"X-Ttl", "8"}});
  });
  auto items = itemsWithIPs(twoHundredFiftyAddresses());
  Geolocation geo;
  std::stop_source stop;
  std::thread stopper([&] {
    waitUntil([&] { return !service.arrivals().empty(); }, 10s);
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto start = Clock::now();
  // The token is the fourth argument. The test requires the call to return in under 5 s, with only
  // the first chunk sent.
  fetchIPGeoBatch(items, service.settings(), geo, stop.get_token());
  stopper.join();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(service.arrivals().size(), 1u);
}

namespace {

// What the page shows for an exit check's outcome.
std::string shown(const Result<ExitCheck>& found) { return found ? exitCheckText(*found) : userText(found.error()); }

// kFound carries every field the exit-check text uses, and a documentation-range address as the
// query.
const std::string kFound = R"({"status": "success", "country": "South Korea", "countryCode": "KR", "city": "Seoul",
  "isp": "Fake Telecom", "timezone": "Asia/Seoul", "query": "203.0.113.7"})";

}  // namespace

// Keys are read without regard to case, and trailing text is allowed. A query that is not an
// address, or a success with no query, gets the same text as a body that does not parse, while an
// IPv6 address is accepted. Any status but exactly "success" gets the lookup-failure text. For
// error statuses, the text combines the proxy's error header, "HTTP <status>" and the body's first
// line; "\nmore" is cut off.
TEST(CurrentIP, AnswerTextsForWhatTheLocalProxyReturns) {
  struct Case {
    FakeResponse answer;
    std::string expected;
  } cases[] = {
      {{.body = kFound}, "203.0.113.7 (South Korea, Seoul - Fake Telecom)"},
      {{.body = R"({"STATUS": "success", "Query": "1.2.3.4", "other": [1]} trailing)"}, "1.2.3.4 (,  - )"},
      // A success that names no address is no answer.
      {{.body = R"({"status": "success", "query": "<b>portal</b>"})"}, "응답 파싱 실패"},
      {{.body = R"({"status": "success", "country": "KR"})"}, "응답 파싱 실패"},
      {{.body = R"({"status": "success", "query": "2001:db8::7"})"}, "2001:db8::7 (,  - )"},
      {{.body = R"({"status": "fail", "message": "private range", "query": "1.2.3.4"})"}, "IP 조회 실패"},
      {{.body = R"({"status": "Success"})"}, "IP 조회 실패"},
      {{.body = "null"}, "IP 조회 실패"},
      {{.body = R"({"status": 1})"}, "응답 파싱 실패"},
      {{.body = R"(["success"])"}, "응답 파싱 실패"},
      {{.body = ""}, "응답 파싱 실패"},
      // The local proxy's own error answers, which name their failure in a header, and an
      // upstream's refusal it passed on.
      {{.status = 502, .headers = {{"X-Corvane-Error", "connection-refused"}},
        .body = "connect to 127.0.0.1:1: Connection refused\n"},
       "연결 실패: 연결이 거부되었습니다. HTTP 502: connect to 127.0.0.1:1: Connection refused"},
      {{.status = 502, .headers = {{"X-Corvane-Error", "connect-timeout"}},
        .body = "connect to 192.0.2.1:8080: timed out after 10 s\n"},
       "연결 실패: 응답 시간이 초과되었습니다. HTTP 502: connect to 192.0.2.1:8080: timed out after 10 s"},
      {{.status = 502, .headers = {{"X-Corvane-Error", "response-head-timeout"}},
        .body = "no response head within 15s\n"},
       "연결 실패: 응답 시간이 초과되었습니다. HTTP 502: no response head within 15s"},
      {{.status = 502, .headers = {{"X-Corvane-Error", "socks-credentials-refused"}},
        .body = "the SOCKS5 server refused the user name and password (status 1)\n"},
       "연결 실패: SOCKS 프록시가 사용자 이름 또는 비밀번호를 거부했습니다. HTTP 502: the SOCKS5 server refused the "
       "user name and password (status 1)"},
      {{.status = 502, .headers = {{"X-Corvane-Error", "socks4-needs-address"}}, .body = "SOCKS4 carries only\n"},
       "연결 실패: SOCKS4 프록시는 IPv4 주소로만 연결합니다. 도메인 이름에는 socks4a://를 사용하세요. HTTP 502: SOCKS4 "
       "carries only"},
      // The text alone decides nothing.
      {{.status = 502, .body = "connect to 192.0.2.1:8080: timed out after 10 s\n"},
       "연결 실패: HTTP 502: connect to 192.0.2.1:8080: timed out after 10 s"},
      {{.status = 407, .headers = {{"Proxy-Authenticate", "Basic realm=\"x\""}}, .body = "denied"},
       "연결 실패: 업스트림 프록시가 인증 정보를 거부했습니다."},
      {{.status = 502, .body = "upstream proxy: invalid URL: invalid port \"x\"\nmore"},
       "연결 실패: HTTP 502: upstream proxy: invalid URL: invalid port \"x\""},
      {{.status = 503, .body = ""}, "연결 실패: HTTP 503"},
  };
  for (const auto& c : cases) {
    // A stand-in for the local proxy: it gets the lookup in absolute form and answers it.
    FakeHttpServer proxy([&](const FakeRequest&) { return c.answer; });
    Settings s;
    s.geoBaseUrl = "http://127.0.0.1:9";
    Geolocation geo;
    EXPECT_EQ(shown(checkCurrentIP(proxy.addr(), s, geo)), c.expected) << c.answer.body;
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].method, "GET");
    // The request goes to a proxy, so its target is in absolute form: the base URL followed by
    // kLookupPath.
    EXPECT_EQ(proxy.requests()[0].target, "http://127.0.0.1:9" + std::string(kLookupPath));
  }
}

TEST(CurrentIP, WithoutALocalProxyOrWhenItCannotBeReached) {
  Geolocation geo;
  // An empty proxy address gives the not-initialised text, both from the free function and from an
  // App that was never started.
  EXPECT_EQ(shown(checkCurrentIP("", Settings{}, geo)), "프록시 서버가 초기화되지 않았습니다.");
  EXPECT_EQ(App(Settings{}).CheckCurrentIP(), "프록시 서버가 초기화되지 않았습니다.");
  std::string answer = shown(checkCurrentIP("127.0.0.1:" + std::to_string(unusedLoopbackPort()), Settings{}, geo));
  EXPECT_TRUE(answer.starts_with("연결 실패: 연결이 거부되었습니다. ")) << answer;
  // The refused-connection prefix must be followed by some detail about the failure.
  EXPECT_GT(answer.size(), std::string_view("연결 실패: 연결이 거부되었습니다. ").size());
}

namespace {

// An App whose local proxy runs, with the lookup pointed at a fake service on 127.0.0.1.
struct RunningApp {
  explicit RunningApp(const FakeHttpServer& service)
      : app([&] {
          Settings s;
          s.geoBaseUrl = service.url();
          return s;
        }()) {
    // startup runs the local proxy, and the destructor shuts it down, so every test using
    // RunningApp stops it on exit.
    app.startup(nullptr);
  }
  ~RunningApp() { app.shutdown(nullptr); }
  App app;
};

}  // namespace

TEST(CurrentIP, ThePlaceIsFiledOnlyUnderTheRouteGenerationTheCheckWentThrough) {
  // The upstream's text is the same before and after; a quick A, B, A in between moved the
  // generation on, and the answer may have come through B.
  FakeHttpServer standIn([](const FakeRequest&) { return FakeResponse{.body = kFound}; });
  Settings s;
  s.geoBaseUrl = "http://127.0.0.1:9";
  for (uint64_t after : {2, 4}) {
    Geolocation geo;
    int reads = 0;
    // checkRouteExit reads the route more than once: the first read gives generation 2, and later
    // reads give after. With 2 the generation held, so the result carries it and the place is
    // filed under the upstream. With 4 nothing is filed, though the exit address is still
    // returned.
    auto route = [&] { return RouteState{standIn.addr(), "http://192.0.2.1:8080", reads++ == 0 ? 2 : after}; };
    auto found = checkRouteExit(route, s, geo);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->exit.address, "203.0.113.7");
    EXPECT_EQ(found->generation.has_value(), after == 2) << after;
    EXPECT_EQ(geo.places.placeOfProxy("192.0.2.1:8080").has_value(), after == 2) << after;
  }
}

TEST(CurrentIP, ThroughTheLocalProxyDirect) {
  FakeHttpServer service([](const FakeRequest&) { return FakeResponse{.body = kFound}; });
  RunningApp running(service);
  ASSERT_NE(running.app.localProxy(), nullptr);
  auto check = running.app.boundMethods().at("CheckCurrentIP");
  // The bound method is called with an empty JSON argument array. With no upstream, the local
  // proxy forwards straight to the service, which sees the origin-form target.
  EXPECT_EQ(check(nlohmann::json::array()).value(), "203.0.113.7 (South Korea, Seoul - Fake Telecom)");
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].target, kLookupPath);
}

TEST(CurrentIP, ThroughAnUpstreamTheExitsPlaceIsRememberedForIt) {
  // The upstream answers the lookup itself, as the service would through it.
  FakeHttpServer upstream([](const FakeRequest&) { return FakeResponse{.body = kFound}; });
  // This service's "{}" would not yield an exit, so the success shows the lookup went through the
  // upstream.
  FakeHttpServer service([](const FakeRequest&) { return FakeResponse{.body = "{}"}; });
  RunningApp running(service);
  running.app.SetBrowserProxy("u:p@" + upstream.addr());
  EXPECT_EQ(running.app.CheckCurrentIP(), "203.0.113.7 (South Korea, Seoul - Fake Telecom)");
  // The place is filed under the upstream's entry, with the scheme added, and under the exit
  // address; both lookups return the same Place.
  auto place = running.app.places().placeOfProxy("http://u:p@" + upstream.addr());
  ASSERT_TRUE(place);
  EXPECT_EQ(*place, (Place{"South Korea", "KR", "Seoul", "Fake Telecom", "Asia/Seoul"}));
  EXPECT_EQ(running.app.places().placeOfAddress("203.0.113.7"), place);
}

TEST(CurrentIP, ThroughTheLocalProxyWithABrokenUpstreamSaysWhy) {
  FakeHttpServer service([](const FakeRequest&) { return FakeResponse{.body = kFound}; });
  RunningApp running(service);
  // An unused loopback port as the upstream gives the refused text with the local proxy's 502.
  running.app.SetBrowserProxy("127.0.0.1:" + std::to_string(unusedLoopbackPort()));
  std::string refused = running.app.CheckCurrentIP();
  EXPECT_TRUE(refused.starts_with("연결 실패: 연결이 거부되었습니다. HTTP 502")) << refused;

  FakeConnectProxy needsCredentials(
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: "
      "0\r\n\r\n");
  running.app.SetBrowserProxy("u:wrong@" + needsCredentials.addr());
  EXPECT_EQ(running.app.CheckCurrentIP(), "연결 실패: 업스트림 프록시가 인증 정보를 거부했습니다.");

  // This server reads and never answers, so the check ends with the timeout text after about 6 s,
  // within 5.9 to 9 s.
  FakeTcpServer hanging([](tcp::socket& s) { readAll(s); });
  running.app.SetBrowserProxy(hanging.addr());
  auto start = Clock::now();
  std::string answer = running.app.CheckCurrentIP();
  auto elapsed = Clock::now() - start;
  EXPECT_TRUE(answer.starts_with("연결 실패: 응답 시간이 초과되었습니다. ")) << answer;
  EXPECT_GE(elapsed, 5900ms);
  EXPECT_LT(elapsed, 9s);
  // None of the three failures reached the geolocation service.
  EXPECT_TRUE(service.requests().empty());
}

TEST(GeoLimits, EndlessAnswersEndAtTheirSizeLimit) {
  // A usable record followed by endless bytes: what is usable is used, without waiting for the end.
  auto endless = [](std::string first) {
    // Each server reads the request head, sends a head with no length and then the given text. It
    // then writes 16 << 10 = 16384-byte blocks of spaces until a write fails, that is, until the
    // client closes.
    return [first](tcp::socket& s) {
      readUntil(s, "\r\n\r\n");
      writeAll(s, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + first);
      std::string filler(16 << 10, ' ');
      boost::system::error_code ec;
      while (!ec) boost::asio::write(s, boost::asio::buffer(filler), ec);
    };
  };
  FakeTcpServer service(endless(R"([{"query": "1.1.1.1", "country": "KR"}])"));
  auto items = itemsWithIPs({"1.1.1.1"});
  Settings s;
  // The raw TCP server's address becomes a base URL once the scheme is prefixed.
  s.geoBaseUrl = "http://" + service.addr();
  Geolocation geo;
  auto start = Clock::now();
  fetchIPGeoBatch(items, s, geo);
  EXPECT_EQ(items[0].Country, "KR");
  // The usable record is taken from the first bytes, and the batch returns in under 3 s instead of
  // reading forever.
  EXPECT_LT(Clock::now() - start, 3s);

  // Both servers are passed as the local proxy; kFound must still be parsed from the front, and
  // "<html>" must get the parse-failure text, within 4 s together.
  FakeTcpServer lookup(endless(kFound));
  FakeTcpServer garbage(endless("<html>"));
  start = Clock::now();
  EXPECT_EQ(shown(checkCurrentIP(lookup.addr(), s, geo)), "203.0.113.7 (South Korea, Seoul - Fake Telecom)");
  EXPECT_EQ(shown(checkCurrentIP(garbage.addr(), s, geo)), "응답 파싱 실패");
  EXPECT_LT(Clock::now() - start, 4s);
}
