/*
 * Tests httpFetch, httpFetchMany and httpFetchJobs against fake HTTP and raw TCP servers on
 * loopback. Each test builds HttpRequest values with designated initializers and reads a Result
 * that holds either an HttpResponse (status, body, headers, peer, bodyError, tooLarge) or an error
 * with a code and detail. The tests cover methods and headers, explicit proxies and the ignored
 * proxy environment, TLS trust from an extra CA file, failures before the answer head, redirects,
 * cut and oversized bodies, streaming sinks, parallel limits, connection reuse, reserved "invalid"
 * names, stop tokens and chained jobs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/http_client.hpp"
#include "fake_server.hpp"
#include "processes.hpp"
#include "temp_dir.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Answers with "method target body", so a test can read back exactly what the server received; a
// GET with no body ends in a space.
FakeResponse echoTarget(const FakeRequest& r) { return {200, {}, r.method + " " + r.target + " " + r.body}; }

}  // namespace

TEST(HttpClient, GetAndPostWithStatusNotJudged) {
  FakeHttpServer server([](const FakeRequest& r) {
    FakeResponse res = echoTarget(r);
    // A POST gets 500: the client must still return a response and leave judging the status to the
    // caller.
    res.status = r.method == "POST" ? 500 : 200;
    return res;
  });
  auto got = httpFetch({.url = server.url() + "/a?b=1", .timeout = 5s});
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "GET /a?b=1 ");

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

TEST(HttpClient, AnswerHeadAndPeerAreReported) {
  FakeHttpServer server([](const FakeRequest&) {
    // Two X-Rl headers, the first padded with spaces, for the lookup rules checked below.
    return FakeResponse{.headers = {{"X-Rl", " 14 "}, {"X-Ttl", "60"}, {"X-Rl", "later"}}, .body = "ok"};
  });
  auto got = httpFetch({.url = server.url() + "/", .timeout = 5s});
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_EQ(got->header("x-rl"), "14");  // any letter case, trimmed, the first of two
  EXPECT_EQ(got->header("X-TTL"), "60");
  EXPECT_FALSE(got->header("X-Missing"));
  // peer is compared with the server's address, the endpoint actually connected.
  EXPECT_EQ(got->peer, server.addr());
}

TEST(HttpClient, ProxyEnvironmentNeverLeaksIn) {
  FakeHttpServer origin(echoTarget);
  std::atomic<int> proxyHits{0};
  FakeTcpServer trap([&](tcp::socket&) { ++proxyHits; });
  ::setenv("http_proxy", ("http://" + trap.addr()).c_str(), 1);
  ::setenv("HTTP_PROXY", ("http://" + trap.addr()).c_str(), 1);
  auto got = httpFetch({.url = origin.url() + "/direct", .timeout = 5s});
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_EQ(got->body, "GET /direct ");
  EXPECT_EQ(proxyHits.load(), 0);
}

TEST(HttpClient, ExplicitProxyGetsAbsoluteUrlAndCredentials) {
  FakeHttpServer proxy(echoTarget);
  auto got =
      httpFetch({.url = "http://192.0.2.1:81/x", .proxy = "http://us%40er:p%3Ass@" + proxy.addr(), .timeout = 5s});
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_EQ(got->body, "GET http://192.0.2.1:81/x ");
  // "us@er:p:ss" in Base64.
  EXPECT_EQ(proxy.requests().at(0).header("Proxy-Authorization"), "Basic dXNAZXI6cDpzcw==");
}

TEST(HttpClient, TlsVerifiedAgainstExtraCaOnly) {
  TempDir dir;
  TestCa ca = makeTestCa(dir.path());
  FakeHttpServer server(echoTarget, ca);
  auto trusted = httpFetch({.url = server.url() + "/t", .timeout = 5s, .extraCaFile = ca.caCertFile.string()});
  ASSERT_TRUE(trusted) << trusted.error().detail;
  EXPECT_EQ(trusted->body, "GET /t ");
  // Without extraCaFile the test CA is not trusted, so the same URL fails.
  auto untrusted = httpFetch({.url = server.url() + "/t", .timeout = 5s});
  EXPECT_FALSE(untrusted);
}

TEST(HttpClient, FailuresBeforeTheHeadAreErrors) {
  FakeTcpServer silent([](tcp::socket&) {});  // closes at once
  FakeHttpServer hanging([](const FakeRequest&) { return FakeResponse{.delay = 10s}; });
  // The server is destroyed when the lambda returns, leaving a port that refuses connections.
  auto refused = [] {
    FakeTcpServer s([](tcp::socket&) {});
    return s.port();
  }();
  // A followed redirect's head is not the answer: only the head at the end of the chain counts.
  FakeHttpServer redirecting([](const FakeRequest&) {
    return FakeResponse{.status = 302,
                        .headers = {{"Location", "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/"}},
                        .body = "moved"};
  });
  struct Case {
    std::string name, url;
    std::optional<std::errc> code;  // where the cause has a standard code
  } cases[] = {
      {"closed before answer", "http://" + silent.addr() + "/", std::nullopt},
      {"refused", "http://127.0.0.1:" + std::to_string(refused) + "/", std::errc::connection_refused},
      {"time limit before head", hanging.url() + "/", std::errc::timed_out},
      {"redirected to a refused port", redirecting.url() + "/", std::errc::connection_refused},
  };
  // Each case uses a 700 ms limit; the 5-second bound checks that no failure waits much longer
  // than that.
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto got = httpFetch({.url = c.url, .timeout = 700ms});
    ASSERT_FALSE(got) << c.name;
    EXPECT_FALSE(got.error().detail.empty()) << c.name;
    if (c.code) {
      EXPECT_EQ(got.error().code, *c.code) << c.name << ": " << got.error().code.message();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
  }
}

TEST(HttpClient, RedirectNotFollowedIsTheAnswer) {
  std::string away = "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/";
  FakeHttpServer redirecting([&](const FakeRequest&) {
    return FakeResponse{.status = 302, .headers = {{"Location", away}}, .body = "moved"};
  });
  // With followRedirects false, the 302 and its body are the answer, not an error.
  auto got = httpFetch({.url = redirecting.url() + "/", .timeout = 5s, .followRedirects = false});
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_EQ(got->status, 302);
  EXPECT_EQ(got->body, "moved");
  EXPECT_TRUE(got->bodyError.empty());
}

TEST(HttpClient, BodyCutMidwayKeepsWhatArrived) {
  FakeTcpServer server([](tcp::socket& s) {
    readUntil(s, "\r\n\r\n");
    // Announces 100 bytes but sends only the 7 of "partial".
    writeAll(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
  });
  auto got = httpFetch({.url = "http://" + server.addr() + "/", .timeout = 5s});
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "partial");
  // The cut body is kept with bodyError set instead of the whole fetch failing.
  EXPECT_FALSE(got->bodyError.empty());
}

TEST(HttpClient, StreamingSinkReceivesBody) {
  // 3 << 20 is 3 MiB. maxBodyBytes equals that size, so the limit is not hit; the sink returns
  // true to keep receiving.
  std::string big(3 << 20, 'x');
  FakeHttpServer server([&](const FakeRequest&) { return FakeResponse{.body = big}; });
  size_t received = 0;
  auto got = httpFetch({.url = server.url() + "/big",
                        .timeout = 10s,
                        .onBody =
                            [&](std::string_view piece) {
                              received += piece.size();
                              return true;
                            },
                        .maxBodyBytes = big.size()});
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_EQ(received, big.size());
  // A streamed body goes only to the sink, so body stays empty.
  EXPECT_TRUE(got->body.empty());
}

TEST(HttpClient, ManyRespectsParallelLimitAndTimesEachFromItsStart) {
  std::atomic<int> inFlight{0}, peak{0};
  FakeHttpServer server([&](const FakeRequest&) {
    int now = ++inFlight;
    // Raises peak to now only when now is larger; a failed compare_exchange_weak reloads p and the
    // loop checks again.
    for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
    }
    std::this_thread::sleep_for(200ms);
    --inFlight;
    return FakeResponse{.body = "ok"};
  });
  std::vector<HttpRequest> requests(6, HttpRequest{.url = server.url() + "/", .timeout = 5s});
  std::vector<std::chrono::nanoseconds> elapsed(6);
  int done = 0;
  httpFetchMany(requests, 2, [&](size_t i, Result<HttpResponse> r, std::chrono::nanoseconds e) {
    ASSERT_TRUE(r) << r.error().detail;
    elapsed[i] = e;
    ++done;
  });
  EXPECT_EQ(done, 6);
  EXPECT_LE(peak.load(), 2);
  // Queued requests do not count their wait: each took about one server delay.
  for (auto e : elapsed) EXPECT_LT(e, 550ms);
}

TEST(HttpClient, FreshConnectionsAreNeitherReusedNorKept) {
  FakeHttpServer server(echoTarget);
  auto connectionsFor = [&](bool fresh) {
    // The difference in accepted connections around three sequential requests shows whether one
    // connection was reused.
    size_t before = server.connectionsAccepted();
    std::vector<HttpRequest> requests(3,
                                      HttpRequest{.url = server.url() + "/", .timeout = 5s, .freshConnection = fresh});
    httpFetchMany(requests, 1, [](size_t, Result<HttpResponse> r, std::chrono::nanoseconds) { ASSERT_TRUE(r); });
    return server.connectionsAccepted() - before;
  };
  EXPECT_EQ(connectionsFor(false), 1u);  // the multi handle keeps connections by default
  EXPECT_EQ(connectionsFor(true), 3u);
}

// Names under "invalid" fail before anything is sent, even through a proxy that would resolve
// them; names that only contain the word go out as usual.
TEST(HttpClient, ReservedInvalidNamesFailWithoutAnyTraffic) {
  FakeHttpServer proxy(echoTarget);
  // Three spellings: a lowercase subdomain, uppercase with a trailing dot, and mixed case with a
  // port.
  for (const std::string url :
       {"https://updates.corvane.invalid/api", "http://INVALID./", "http://a.b.Invalid:8080/x"}) {
    auto got = httpFetch({.url = url, .proxy = "http://" + proxy.addr(), .timeout = 5s});
    ASSERT_FALSE(got) << url;
    EXPECT_NE(got.error().detail.find("reserved name"), std::string::npos) << got.error().detail;
  }
  // Even with a proxy configured, none of them reached it.
  EXPECT_EQ(proxy.connectionsAccepted(), 0u);

  // "invalid" as a first label, not the top level, is an ordinary name and goes through the proxy.
  auto near = httpFetch({.url = "http://invalid.example/", .proxy = "http://" + proxy.addr(), .timeout = 5s});
  ASSERT_TRUE(near) << near.error().detail;
  EXPECT_EQ(near->body, "GET http://invalid.example/ ");

  std::vector<HttpRequest> many{{.url = "http://x.invalid/", .proxy = "http://" + proxy.addr(), .timeout = 5s},
                                {.url = "http://192.0.2.1/", .proxy = "http://" + proxy.addr(), .timeout = 5s}};
  std::vector<std::pair<size_t, bool>> done;
  httpFetchMany(many, 1, [&](size_t index, Result<HttpResponse> result, std::chrono::nanoseconds) {
    done.emplace_back(index, result.has_value());
  });
  // Index 0 fails and index 1 succeeds; the proxy's two requests are this one and the earlier one
  // to "invalid.example".
  EXPECT_EQ(done, (std::vector<std::pair<size_t, bool>>{{0, false}, {1, true}}));
  EXPECT_EQ(proxy.requests().size(), 2u);
}

TEST(HttpClient, AnswersEndAtTheirSizeLimit) {
  // An answer that never ends, announced and not.
  auto endless = [](std::string head) {
    return [head](tcp::socket& s) {
      readUntil(s, "\r\n\r\n");
      writeAll(s, head);
      std::string line(1000, 'x');
      line.back() = '\n';
      boost::system::error_code ec;
      while (!ec) boost::asio::write(s, boost::asio::buffer(line), ec);
    };
  };
  // One answer announces a huge Content-Length; the other has no length and lasts until the
  // connection closes.
  FakeTcpServer announced(endless("HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n"));
  FakeTcpServer unannounced(endless("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"));
  // 65543 bytes is 65 full lines plus 543 bytes, so the cut falls inside a line rather than on a
  // line boundary.
  constexpr size_t kLimit = 64 * 1024 + 7;
  for (const auto* server : {&announced, &unannounced}) {
    auto start = std::chrono::steady_clock::now();
    auto kept = httpFetch({.url = "http://" + server->addr() + "/", .timeout = 20s, .maxBodyBytes = kLimit});
    ASSERT_TRUE(kept) << kept.error().detail;
    EXPECT_EQ(kept->body.size(), kLimit);
    // Reaching the limit sets tooLarge and bodyError while still returning the first kLimit bytes.
    EXPECT_TRUE(kept->tooLarge);
    EXPECT_FALSE(kept->bodyError.empty());

    size_t streamed = 0;
    auto sunk = httpFetch({.url = "http://" + server->addr() + "/",
                           .timeout = 20s,
                           .onBody =
                               [&](std::string_view piece) {
                                 streamed += piece.size();
                                 return true;
                               },
                           .maxBodyBytes = kLimit});
    ASSERT_TRUE(sunk) << sunk.error().detail;
    // The sink is also given exactly kLimit bytes, no more.
    EXPECT_EQ(streamed, kLimit);
    EXPECT_TRUE(sunk->tooLarge);
    // The 10-second bound covers both fetches, well under the 20-second timeout, so the limit ends
    // the transfer, not the clock.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  // A body of exactly the limit is whole.
  FakeHttpServer exact([](const FakeRequest&) { return FakeResponse{.body = std::string(100, 'y')}; });
  // A body of exactly maxBodyBytes counts as complete, not as too large.
  auto whole = httpFetch({.url = exact.url() + "/", .timeout = 5s, .maxBodyBytes = 100});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body.size(), 100u);
  EXPECT_FALSE(whole->tooLarge);
  EXPECT_TRUE(whole->bodyError.empty());
}

TEST(HttpClient, AStopEndsRequestsUnderWayAndQueuedAtOnce) {
  // Reads without ever answering, so every request hangs until it is stopped.
  FakeTcpServer hanging([](tcp::socket& s) { readAll(s); });
  std::vector<HttpRequest> requests(5, HttpRequest{.url = "http://" + hanging.addr() + "/", .timeout = 30s});
  std::stop_source stop;
  std::thread stopper([&] {
    // Stops once both slots hold a connection; the other three requests are still queued.
    waitUntil([&] { return hanging.connectionsAccepted() >= 2; }, 10s);
    stop.request_stop();
  });
  std::vector<std::error_code> codes(requests.size());
  auto start = std::chrono::steady_clock::now();
  httpFetchMany(
      requests, 2,
      [&](size_t i, Result<HttpResponse> r, std::chrono::nanoseconds) {
        codes[i] = r ? std::error_code() : r.error().code;
      },
      stop.get_token());
  auto elapsed = std::chrono::steady_clock::now() - start;
  stopper.join();
  // All five, two under way and three queued, must be reported cancelled.
  for (const auto& code : codes) EXPECT_EQ(code, CommonErrc::cancelled);
  EXPECT_LT(elapsed, 10s);
  // Only two connections were ever accepted, so no queued request was started after the stop.
  EXPECT_EQ(hanging.connectionsAccepted(), 2u);

  std::stop_source lone;
  std::thread loneStopper([&] {
    std::this_thread::sleep_for(200ms);
    lone.request_stop();
  });
  start = std::chrono::steady_clock::now();
  // The single-request form takes a stop token too and ends with the same cancelled code.
  auto got = httpFetch({.url = "http://" + hanging.addr() + "/", .timeout = 30s}, lone.get_token());
  loneStopper.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, CommonErrc::cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A job's next request takes its slot at once: with one slot, the second job waits for the whole
// first job. A next request asked for after a stop is reported cancelled, never sent.
TEST(HttpClient, AJobsRequestsFollowEachOtherInOneSlot) {
  FakeHttpServer server([](const FakeRequest& r) {
    // "/slow" takes 2 s and every other path 100 ms; the body echoes the target.
    std::this_thread::sleep_for(r.target == "/slow" ? 2s : 100ms);
    return FakeResponse{.body = r.target};
  });
  auto get = [&](std::string path) { return HttpRequest{.url = server.url() + path, .timeout = 10s}; };
  std::vector<std::string> steps;
  httpFetchJobs({get("/a1"), get("/b1")}, 1,
                [&](size_t index, Result<HttpResponse> r, std::chrono::nanoseconds elapsed) -> std::optional<HttpRequest> {
                  EXPECT_TRUE(r) << r.error().detail;
                  EXPECT_LT(elapsed, 1s);  // each request timed from its own start
                  std::string body = r ? r->body : "?";
                  steps.push_back(std::to_string(index) + body);
                  // A body ending in "1" asks for the job's second request, for example "/a1"
                  // leads to "/a" plus "2", which is "/a2".
                  if (body.ends_with("1")) return get(body.substr(0, 2) + "2");
                  return std::nullopt;
                });
  EXPECT_EQ(steps, (std::vector<std::string>{"0/a1", "0/a2", "1/b1", "1/b2"}));

  std::stop_source stop;
  std::vector<std::string> stopped;
  // Two slots: "/fast" ends after 100 ms while "/slow" is still under way; that callback stops and
  // asks for "/never".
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
  // The request asked for after the stop comes back as a second, cancelled result for job 0, and
  // the slow request is cancelled too.
  EXPECT_EQ(stopped, (std::vector<std::string>{"0/fast", "0cancelled", "1cancelled"}));
  // "/never" must not reach the server.
  for (const auto& request : server.requests()) EXPECT_NE(request.target, "/never");
}
