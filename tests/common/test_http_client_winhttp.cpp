// The WinHTTP client against fake services on 127.0.0.1 (under Wine in CI).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/http_client.hpp"
#include "fake_server.hpp"
#include "proxy_client.hpp"
#include "win32/machine_tls_origin.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

FakeResponse echoTarget(const FakeRequest& r) { return {200, {}, r.method + " " + r.target + " " + r.body}; }

bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

}  // namespace

TEST(WinHttpClient, GetPostHeadAndPeer) {
  FakeHttpServer server([](const FakeRequest& r) {
    FakeResponse res = echoTarget(r);
    res.status = r.method == "POST" ? 500 : 200;
    res.headers = {{"X-Rl", " 14 "}, {"X-Rl", "later"}};
    return res;
  });
  auto got = httpFetch({.url = server.url() + "/a?b=1", .timeout = 5s});
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "GET /a?b=1 ");
  EXPECT_EQ(got->header("x-rl"), "14");

  auto posted = httpFetch({.method = "POST",
                           .url = server.url() + "/batch",
                           .headers = {"Content-Type: application/json"},
                           .body = "[\"1.2.3.4\"]",
                           .timeout = 5s});
  ASSERT_TRUE(posted) << posted.error().detail;
  EXPECT_EQ(posted->status, 500);
  EXPECT_EQ(posted->body, "POST /batch [\"1.2.3.4\"]");
  EXPECT_EQ(server.requests().back().header("Content-Type"), "application/json");
}

// WinHTTP resolves nothing itself when it goes through a proxy, so the origin is a name the proxy
// (an echo of the request target) never looks up. The proxy is the session's, credentials and all.
// The connected address comes from WINHTTP_OPTION_CONNECTION_INFO, which Wine does not implement.
TEST(WinHttpClient, PeerIsTheConnectedAddress) {
  if (underWine()) GTEST_SKIP() << "Wine's WinHTTP does not report the connection's address";
  FakeHttpServer server(echoTarget);
  auto got = httpFetch({.url = server.url() + "/", .timeout = 5s});
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_EQ(got->peer, server.addr());
}

TEST(WinHttpClient, ExplicitProxyGetsAbsoluteUrlAndCredentials) {
  FakeHttpServer proxy([](const FakeRequest& r) {
    if (!r.hasHeader("Proxy-Authorization")) {
      return FakeResponse{407, {{"Proxy-Authenticate", "Basic realm=\"fake\""}}, "who are you"};
    }
    return echoTarget(r);
  });
  auto got = httpFetch({.url = "http://origin.corvane.test:81/x", .proxy = "http://us%40er:p%3Ass@" + proxy.addr(),
                        .timeout = 5s});
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "GET http://origin.corvane.test:81/x ");
  // "us@er:p:ss" in Base64.
  EXPECT_EQ(proxy.requests().back().header("Proxy-Authorization"), "Basic dXNAZXI6cDpzcw==");

  FakeHttpServer origin(echoTarget);
  auto direct = httpFetch({.url = origin.url() + "/direct", .proxy = "", .timeout = 5s});
  ASSERT_TRUE(direct) << direct.error().detail;
  EXPECT_EQ(direct->body, "GET /direct ");
}

TEST(WinHttpClient, RefusedBeforeAnythingIsSent) {
  FakeHttpServer server(echoTarget);
  struct Case {
    const char* name;
    HttpRequest request;
    std::string detailHas;
  } cases[] = {
      {"SOCKS proxy", {.url = server.url() + "/", .proxy = "socks5://127.0.0.1:1080", .timeout = 5s},
       "unsupported proxy kind \"socks5\""},
      {"http with https only", {.url = server.url() + "/", .httpsOnly = true, .timeout = 5s}, "https only"},
      {"reserved name", {.url = "https://updates.corvane.invalid/check", .timeout = 5s}, "reserved name"},
      {"not a URL", {.url = "nonsense", .timeout = 5s}, "URL rejected"},
  };
  for (const auto& c : cases) {
    auto got = httpFetch(c.request);
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().detail.find(c.detailHas), std::string::npos) << c.name << ": " << got.error().detail;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(WinHttpClient, SizeLimitBodySinkAndRedirects) {
  FakeHttpServer server([](const FakeRequest& r) {
    if (r.target == "/moved") return FakeResponse{302, {{"Location", "/final"}}, ""};
    return FakeResponse{200, {}, std::string(100000, 'x')};
  });
  auto capped = httpFetch({.url = server.url() + "/big", .timeout = 5s, .maxBodyBytes = 1000});
  ASSERT_TRUE(capped) << capped.error().detail;
  EXPECT_TRUE(capped->tooLarge);
  EXPECT_EQ(capped->body.size(), 1000u);
  EXPECT_FALSE(capped->bodyError.empty());

  size_t received = 0;
  auto sunk = httpFetch({.url = server.url() + "/big", .timeout = 5s, .onBody = [&](std::string_view piece) {
                           received += piece.size();
                           return true;
                         }});
  ASSERT_TRUE(sunk) << sunk.error().detail;
  EXPECT_EQ(received, 100000u);
  EXPECT_TRUE(sunk->body.empty());
  auto refused = httpFetch({.url = server.url() + "/big", .timeout = 5s, .onBody = [](std::string_view) { return false; }});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->bodyError.empty());

  auto followed = httpFetch({.url = server.url() + "/moved", .timeout = 5s});
  ASSERT_TRUE(followed) << followed.error().detail;
  EXPECT_EQ(followed->status, 200);
  auto kept = httpFetch({.url = server.url() + "/moved", .timeout = 5s, .followRedirects = false});
  ASSERT_TRUE(kept) << kept.error().detail;
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->header("Location"), "/final");
}

TEST(WinHttpClient, TimeLimitAndRefusedConnection) {
  FakeHttpServer slow([](const FakeRequest&) { return FakeResponse{.body = "late", .delay = 5s}; });
  auto started = std::chrono::steady_clock::now();
  auto late = httpFetch({.url = slow.url() + "/", .timeout = 300ms});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, std::errc::timed_out) << late.error().detail;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  auto refused = httpFetch({.url = "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/", .timeout = 5s});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().code, std::errc::timed_out) << refused.error().detail;
}

// At most `parallel` at once, each reported once; a stop ends those under way and those waiting.
TEST(WinHttpClient, ManyAtOnceAndStop) {
  std::atomic<int> inFlight{0}, most{0};
  FakeHttpServer server([&](const FakeRequest& r) {
    int now = ++inFlight;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(100ms);
    --inFlight;
    return echoTarget(r);
  });
  std::vector<HttpRequest> requests;
  for (int i = 0; i < 6; ++i) requests.push_back({.url = server.url() + "/" + std::to_string(i), .timeout = 5s});
  std::vector<int> seen(requests.size(), 0);
  httpFetchMany(requests, 2, [&](size_t index, Result<HttpResponse> result, std::chrono::nanoseconds) {
    ++seen.at(index);
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_EQ(result->body, "GET /" + std::to_string(index) + " ");
  });
  EXPECT_EQ(seen, std::vector<int>(requests.size(), 1));
  EXPECT_LE(most.load(), 2);

  FakeHttpServer hanging([](const FakeRequest&) { return FakeResponse{.delay = 30s}; });
  std::vector<HttpRequest> stuck(4, HttpRequest{.url = hanging.url() + "/", .timeout = 30s});
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  size_t cancelled = 0;
  auto started = std::chrono::steady_clock::now();
  httpFetchMany(stuck, 2, [&](size_t, Result<HttpResponse> result, std::chrono::nanoseconds) {
    if (!result && result.error().code == CommonErrc::cancelled) ++cancelled;
  }, stop.get_token());
  stopper.join();
  EXPECT_EQ(cancelled, stuck.size());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// A job's next request takes its slot at once; one asked for after a stop is reported cancelled,
// never sent.
TEST(WinHttpClient, AJobsRequestsFollowEachOtherInOneSlot) {
  FakeHttpServer server([](const FakeRequest& r) {
    std::this_thread::sleep_for(r.target == "/slow" ? 2s : 100ms);
    return FakeResponse{.body = r.target};
  });
  auto get = [&](std::string path) { return HttpRequest{.url = server.url() + path, .timeout = 10s}; };
  std::vector<std::string> steps;
  httpFetchJobs({get("/a1"), get("/b1")}, 1,
                [&](size_t index, Result<HttpResponse> r, std::chrono::nanoseconds elapsed) -> std::optional<HttpRequest> {
                  EXPECT_TRUE(r) << r.error().detail;
                  EXPECT_LT(elapsed, 1s);
                  std::string body = r ? r->body : "?";
                  steps.push_back(std::to_string(index) + body);
                  if (body.ends_with("1")) return get(body.substr(0, 2) + "2");
                  return std::nullopt;
                });
  EXPECT_EQ(steps, (std::vector<std::string>{"0/a1", "0/a2", "1/b1", "1/b2"}));

  std::stop_source stop;
  std::vector<std::string> stopped;
  httpFetchJobs(
      {get("/fast"), get("/slow")}, 2,
      [&](size_t index, Result<HttpResponse> r, std::chrono::nanoseconds) -> std::optional<HttpRequest> {
        stopped.push_back(std::to_string(index) + (r ? r->body : r.error().code == CommonErrc::cancelled ? "cancelled" : "?"));
        if (index == 0 && r) {
          stop.request_stop();
          return get("/never");
        }
        return std::nullopt;
      },
      stop.get_token());
  EXPECT_EQ(stopped, (std::vector<std::string>{"0/fast", "0cancelled", "1cancelled"}));
  for (const auto& request : server.requests()) EXPECT_NE(request.target, "/never");
}

// Straight to the origin and through the local proxy (a tunnel): the extra CA is trusted, and
// without it the same origin is refused. An origin for each request: it answers one connection
// at a time, and WinHTTP may keep one open.
TEST(WinHttpClient, TlsWithAnExtraCa) {
  if (auto why = MachineTlsOrigin::missing(); !why.empty()) GTEST_SKIP() << why;
  // A name, not 127.0.0.1: the certificate is for "localhost", and WinHTTP sends an IP literal's
  // request to a proxy in origin form.
  auto urlOf = [](const MachineTlsOrigin& origin) {
    return "https://localhost:" + std::to_string(origin.port()) + MachineTlsOrigin::kPath;
  };
  {
    MachineTlsOrigin origin(1);
    ASSERT_TRUE(origin.listening());
    auto trusted = httpFetch({.url = urlOf(origin), .timeout = 10s, .extraCaFile = MachineTlsOrigin::caFile().string()});
    ASSERT_TRUE(trusted) << trusted.error().detail;
    EXPECT_EQ(trusted->status, 200);
    EXPECT_EQ(trusted->body, MachineTlsOrigin::kBody);
    EXPECT_EQ(trusted->bodyError, "");
  }
  {
    // Through a tunnel, Wine's WinHTTP writes even the request inside it in absolute form, which
    // only the status page serves; and it does not see that page end at the server's close, so
    // the exchange ends at its time limit with the page read.
    auto proxy = startProxy();
    ASSERT_TRUE(proxy);
    MachineTlsOrigin origin(1, MachineTlsOrigin::Serves::statusPage);
    ASSERT_TRUE(origin.listening());
    auto trusted = httpFetch({.url = urlOf(origin),
                              .proxy = "http://" + proxy->Addr(),
                              .timeout = 3s,
                              .extraCaFile = MachineTlsOrigin::caFile().string()});
    ASSERT_TRUE(trusted) << trusted.error().detail;
    EXPECT_EQ(trusted->status, 200);
    EXPECT_NE(trusted->body.find("s_server"), std::string::npos) << trusted->body;
  }
  MachineTlsOrigin origin(1);
  ASSERT_TRUE(origin.listening());
  EXPECT_FALSE(httpFetch({.url = urlOf(origin), .timeout = 10s}));
}
