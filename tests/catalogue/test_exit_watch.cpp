/*
 * Tests ExitWatch, which checks a route's exit address through the local proxy's upstream. Each
 * round asks the IP echo only if the browser has sent requests through an upstream since the last
 * round. It reports a change only after two answered checks in a row show the same new address,
 * and it geolocates each new address once. With blocking on, it holds the route's new requests
 * through the hold callback until the new exit is confirmed. WatchedRoute wires a real
 * LocalProxyServer to a FlippingUpstream and a fake geolocation service, and the tests drive
 * rounds by hand. The last test lets App run the rounds on its timer and drives it through the
 * bound page methods.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "app/app.hpp"
#include "catalogue/exit_watch.hpp"
#include "common/json_codec.hpp"
#include "fake_server.hpp"
#include "processes.hpp"
#include "proxy_client.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const std::string kA = "198.51.100.1";
const std::string kB = "203.0.113.2";
const std::string kC = "192.0.2.3";
constexpr std::string_view kEchoUrl = "http://127.0.0.1:9/echo";

// Every field is distinct per address, so a mixed-up field fails the comparison. The fake service
// and the expectations both build places with this function.
Place placeOf(const std::string& address) {
  return {"C " + address, "K " + address, "T " + address, "I " + address, "Z " + address};
}

// A geolocation service that places every address it is asked; it records each request.
FakeResponse placeEveryAddress(const FakeRequest& request) {
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  // The request body should be a JSON array of address strings. A body that does not parse gives
  // an empty array, so nothing is placed.
  if (auto asked = parseJsonDocument(request.body)) {
    for (const auto& ip : *asked) {
      std::string a = ip.get<std::string>();
      Place p = placeOf(a);
      records.push_back({{"query", a}, {"country", p.country}, {"countryCode", p.countryCode},
                         {"city", p.city}, {"isp", p.isp}, {"timezone", p.timezone}});
    }
  }
  return {.body = records.dump()};
}

// An upstream that answers every request itself: the echo with the exit it is told to show
// (or a failure: "drop", "garbage", "500"), anything else with a page. It counts the echoes.
class FlippingUpstream {
 public:
  void exitIs(std::string answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  size_t echoes() const {
    std::lock_guard lock(mu_);
    return echoes_;
  }
  std::string addr() const { return server_.addr(); }
  size_t requests() const { return server_.requests().size(); }

 private:
  FakeResponse answer(const FakeRequest& request) {
    // The proxy forwards the echo request with its full URL as the target, and this upstream
    // answers it itself. The echo URL's own host is never contacted, and only this exact target
    // counts as an echo.
    if (request.target != kEchoUrl) return {.body = "page"};
    std::lock_guard lock(mu_);
    ++echoes_;
    // Three kinds of unanswered check: a dropped connection, a body that is no address, and a 500
    // whose body is a valid address. The 500 case shows that the status decides, not just the
    // body.
    if (answer_ == "drop") return {.dropConnection = true};
    if (answer_ == "garbage") return {.body = "<html>busy</html>"};
    if (answer_ == "500") return {.status = 500, .body = kC};
    return {.body = answer_ + "\n"};
  }

  mutable std::mutex mu_;
  // The starting answer is kA, so the first answered check sees kA.
  std::string answer_ = kA;
  size_t echoes_ = 0;
  // server_ is declared last, so it is destroyed first. Its handler then stops before the mutex
  // and the answer it uses are gone.
  FakeHttpServer server_{[this](const FakeRequest& r) { return answer(r); }};
};

// The watch on a real local proxy whose upstream is a FlippingUpstream, with a fake geolocation
// service; rounds are run by hand.
struct WatchedRoute {
  WatchedRoute() {
    settings.ipEchoUrl = kEchoUrl;
    settings.geoBaseUrl = geoService.url();
    ProxyServerOptions options;
    options.threads = 1;
    proxy = startProxy(options);
    proxy->SetUpstream(upstream.addr());
  }

  RouteState route() const {
    UpstreamRoute r = proxy->GetRoute();
    // This is the watch's read callback. RequestsTaken lets the watch tell whether the browser
    // sent anything since the last round, and generation identifies the route that a hold refers
    // to.
    return {proxy->Addr(), r.upstream, r.generation, proxy->RequestsTaken(), proxy->HoldsNewRequests()};
  }

  // One request of the browser through the local proxy; its status.
  unsigned browse() {
    ProxyClient client(proxy->Addr());
    client.send("GET http://" + upstream.addr() + "/ HTTP/1.1\r\nHost: " + upstream.addr() +
                "\r\nConnection: close\r\n\r\n");
    return client.response().result_int();
  }

  // Each answer in turn: the upstream shows it, the browser sends a request, the watch runs a round.
  void rounds(const std::vector<std::string>& answers) {
    for (const auto& answer : answers) {
      upstream.exitIs(answer);
      // Browsing before each round gives the watch new traffic. Without it the round would ask
      // nothing, as the next test shows.
      browse();
      watch.round();
    }
  }

  FlippingUpstream upstream;
  FakeHttpServer geoService{placeEveryAddress};
  Settings settings;
  std::unique_ptr<LocalProxyServer> proxy;
  Geolocation geo;
  // A hold names a route generation, so a hold for a route already switched away fails.
  ExitWatch watch{settings, geo,
                  {.read = [this] { return route(); },
                   .hold = [this](uint64_t g, std::string reason) { return proxy->HoldNewRequests(g, std::move(reason)); },
                   .release = [this] { proxy->ReleaseNewRequests(); }}};
};

std::vector<std::string> askedAddresses(const FakeHttpServer& geo) {
  std::vector<std::string> asked;
  for (const auto& r : geo.requests()) {
    // Each geolocation request body is taken as valid JSON and dereferenced without a check.
    for (auto& a : decodeTexts(*parseJsonDocument(r.body)).texts) asked.push_back(a);
  }
  return asked;
}

}  // namespace

TEST(ExitWatch, TwoChecksInARowSeeingANewExitMakeAChange) {
  struct Case {
    std::string name;
    std::vector<std::string> answers;
    std::optional<std::pair<std::string, std::string>> change;
  } cases[] = {
      {"one sighting is no change", {kA, kB}, std::nullopt},
      {"two in a row", {kA, kB, kB}, std::pair{kA, kB}},
      {"not in a row", {kA, kB, kA, kB}, std::nullopt},
      {"unanswered checks are no change", {kA, "drop", "garbage", "500", "drop"}, std::nullopt},
      {"an unanswered check between two sightings", {kA, kB, "drop", kB}, std::pair{kA, kB}},
      {"the newest of two new exits", {kA, kB, kC, kC}, std::pair{kA, kC}},
      {"back on the first exit", {kA, kB, kB, kA, kA}, std::nullopt},
      {"the first exit is known only once answered", {"drop", kB, kA, kA}, std::pair{kB, kA}},
  };
  for (const auto& c : cases) {
    WatchedRoute watched;
    watched.rounds(c.answers);
    auto change = watched.watch.view().change;
    ASSERT_EQ(change.has_value(), c.change.has_value()) << c.name;
    if (!change) continue;
    EXPECT_EQ(change->before, (ExitCheck{c.change->first, placeOf(c.change->first)})) << c.name;
    EXPECT_EQ(change->after, (ExitCheck{c.change->second, placeOf(c.change->second)})) << c.name;
    // Blocking is off in these cases, so a change is reported but never held.
    EXPECT_FALSE(change->held) << c.name;
    // The upstream's exit is now the new one: a browser launched next takes its place.
    EXPECT_EQ(watched.geo.places.placeOfProxy(watched.upstream.addr()), placeOf(c.change->second)) << c.name;
    EXPECT_EQ(watched.browse(), 200u) << c.name;
  }
}

TEST(ExitWatch, AsksOnlyWhileTheBrowserSendsThroughAnUpstreamAndPlacesOnlyNewAddresses) {
  WatchedRoute watched;
  // No browser request has passed yet, so the round asks nothing.
  watched.watch.round();
  EXPECT_EQ(watched.upstream.echoes(), 0u) << "idle";
  watched.rounds({kA});
  // This second round follows only the watch's own echo request through the proxy, and the echo
  // count stays at 1.
  watched.watch.round();
  EXPECT_EQ(watched.upstream.echoes(), 1u) << "the check's own request is no traffic";
  // Requests the program notes as its own are not the browser's either.
  watched.watch.noteOwnRequest();
  watched.browse();
  watched.watch.round();
  EXPECT_EQ(watched.upstream.echoes(), 1u);

  watched.rounds({kA, kB, kB, kA, kA, kB, kB, kB});
  // Eight more rounds, each with a browser request, make 1 + 8 = 9 echoes. Geolocation is still
  // asked only once for kA and once for kB.
  EXPECT_EQ(watched.upstream.echoes(), 9u);
  EXPECT_EQ(askedAddresses(watched.geoService), (std::vector<std::string>{kA, kB}));
  ASSERT_TRUE(watched.watch.view().change);

  // A switch starts over, and direct nothing is asked.
  watched.proxy->SetUpstream("");
  EXPECT_FALSE(watched.watch.view().change);
  watched.browse();
  watched.watch.round();
  EXPECT_EQ(watched.upstream.echoes(), 9u);
}

TEST(ExitWatch, BlockingHoldsNewRequestsAndTunnelsUntilTheNewExitIsConfirmed) {
  WatchedRoute watched;
  watched.watch.setBlockOnChange(true);
  watched.rounds({kA, kB});
  EXPECT_FALSE(watched.proxy->HoldsNewRequests()) << "one sighting holds nothing";
  watched.rounds({kB});
  auto change = watched.watch.view().change;
  ASSERT_TRUE(change);
  EXPECT_TRUE(change->held);
  // Recorded so the test can show that held requests and a held round never reach the upstream.
  size_t reached = watched.upstream.requests();

  // A plain GET and a CONNECT tunnel are both refused with the same 502 reply, and the proxy
  // closes the connection.
  for (const std::string& head : {"GET http://" + watched.upstream.addr() + "/ HTTP/1.1\r\nHost: x\r\n\r\n",
                                 "CONNECT " + watched.upstream.addr() + " HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    ProxyClient client(watched.proxy->Addr());
    client.send(head);
    auto res = client.response();
    expectErrorReply(res, 502,
                     "Corvane holds new requests: the exit address changed from " + kA + " to " + kB +
                         "; confirm the new exit in Corvane's window to go on\n");
    EXPECT_EQ(res["X-Corvane-Error"], "exit-changed");
    EXPECT_TRUE(client.closedByPeer());
  }
  // Held, nothing is asked either.
  watched.watch.round();
  EXPECT_EQ(watched.upstream.requests(), reached);

  // kC is not the pending new exit, so confirming it fails and the hold stays.
  EXPECT_FALSE(watched.watch.confirm(kC));
  EXPECT_TRUE(watched.proxy->HoldsNewRequests());
  EXPECT_TRUE(watched.watch.confirm(kB));
  EXPECT_FALSE(watched.proxy->HoldsNewRequests());
  EXPECT_FALSE(watched.watch.view().change);
  EXPECT_EQ(watched.browse(), 200u);
  // The confirmed exit is the route's exit now.
  watched.rounds({kB, kB});
  EXPECT_FALSE(watched.watch.view().change);
}

TEST(ExitWatch, TheCheckboxHoldsAWaitingChangeAtOnceAndASwitchEndsTheHold) {
  WatchedRoute watched;
  watched.rounds({kA, kB, kB});
  EXPECT_EQ(watched.browse(), 200u);
  watched.watch.setBlockOnChange(true);
  // Turning blocking on holds a change that was already waiting, at once. Turning it off releases
  // the hold but keeps the change reported.
  EXPECT_TRUE(watched.watch.view().change->held);
  EXPECT_EQ(watched.browse(), 502u);
  watched.watch.setBlockOnChange(false);
  EXPECT_FALSE(watched.watch.view().change->held);
  EXPECT_EQ(watched.browse(), 200u);

  watched.watch.setBlockOnChange(true);
  EXPECT_EQ(watched.browse(), 502u);
  FakeHttpServer other([](const FakeRequest&) { return FakeResponse{.body = "other"}; });
  // Switching to another upstream ends the hold and drops the change.
  watched.proxy->SetUpstream(other.addr());
  EXPECT_EQ(watched.browse(), 200u);
  EXPECT_FALSE(watched.watch.view().change);
  // A hold asked for a route already left holds nothing.
  EXPECT_FALSE(watched.proxy->HoldNewRequests(watched.route().generation - 1, "stale"));
  EXPECT_EQ(watched.browse(), 200u);
}

namespace {

// Polls `done` while the browser keeps sending requests through the local proxy at `proxyAddr`.
template <class Done>
bool browseUntil(const std::string& proxyAddr, const std::string& target, Done done) {
  // Each poll sends one browser request and reads its answer before testing done, so the app's
  // rounds keep seeing traffic.
  return waitUntil(
      [&] {
        ProxyClient client(proxyAddr);
        client.send("GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\nConnection: close\r\n\r\n");
        client.response();
        return done();
      },
      20s);
}

}  // namespace

TEST(ExitWatch, TheAppWatchesByItselfAndThePageConfirms) {
  FlippingUpstream upstream;
  FakeHttpServer geoService(placeEveryAddress);
  Settings settings;
  settings.ipEchoUrl = kEchoUrl;
  settings.geoBaseUrl = geoService.url();
  // App runs rounds by itself at these intervals, so this test never calls round.
  App app(settings, {}, {.interval = 100ms, .recheck = 50ms});
  app.startup(nullptr);
  auto table = app.boundMethods();
  auto call = [&](const std::string& name, nlohmann::json args = nlohmann::json::array()) {
    return table.at(name)(args).value();
  };
  // Before any upstream is set, the watch reports no change and blocking off.
  EXPECT_EQ(call("GetExitWatch").dump(), R"({"block_on_change":false,"change":null})");
  app.SetBrowserProxy(upstream.addr());
  std::string proxyAddr = app.localProxy()->Addr();
  // The first echo answer, kA, sets the baseline exit.
  ASSERT_TRUE(browseUntil(proxyAddr, upstream.addr(), [&] { return upstream.echoes() > 0; }));
  upstream.exitIs(kB);
  // After the flip to kB, two answered checks in a row are needed, so browsing continues until the
  // change shows.
  ASSERT_TRUE(browseUntil(proxyAddr, upstream.addr(), [&] { return !call("GetExitWatch")["change"].is_null(); }));

  // The page's form of an exit, with its keys as the page receives them.
  auto exit = [](const std::string& a) {
    Place p = placeOf(a);
    return nlohmann::ordered_json{{"address", a}, {"country", p.country}, {"city", p.city}, {"isp", p.isp}, {"time_zone", p.timezone}};
  };
  // SetBlockOnExitChange returns the watch's view with the waiting change now held.
  auto held = call("SetBlockOnExitChange", nlohmann::json::array({true}));
  EXPECT_EQ(held, (nlohmann::ordered_json{{"block_on_change", true},
                                          {"change", {{"before", exit(kA)}, {"after", exit(kB)}, {"held", true}}}}));
  // While the route is held, CheckCurrentIP returns this fixed notice text.
  EXPECT_EQ(call("CheckCurrentIP"), "연결 차단 중: 출구 IP가 바뀌었습니다. 새 출구 IP를 확인하면 다시 연결됩니다.");
  // kA is the exit before the change, not after it, so it cannot confirm.
  EXPECT_EQ(call("ConfirmExit", nlohmann::json::array({kA})), false);
  EXPECT_EQ(call("ConfirmExit", nlohmann::json::array({kB})), true);
  EXPECT_EQ(call("GetExitWatch")["change"], nullptr);
  EXPECT_FALSE(app.localProxy()->HoldsNewRequests());
  app.shutdown(nullptr);
}
