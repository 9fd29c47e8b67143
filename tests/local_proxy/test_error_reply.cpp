// The local proxy's own error answers name their failure in a header of their own, beside the text.
#include <gtest/gtest.h>

#include "fake_server.hpp"
#include "proxy_client.hpp"
#include "local_proxy/proxy_server.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

TEST(ErrorReply, EachKindOfFailureCarriesItsToken) {
  // The 3 s delay exceeds responseHeadTimeout of 500 ms.
  FakeHttpServer slow([](const FakeRequest&) {
    FakeResponse r{200, {}, "late"};
    r.delay = 3s;
    return r;
  });
  // It gives no TLS answer for the https case and no CONNECT reply when used as an upstream.
  FakeTcpServer silent(sinkHandler());  // accepts, never answers
  FakeConnectProxy refusing("HTTP/1.1 403 Forbidden\r\n\r\n");
  // Nothing listens on this port, so connecting is refused.
  std::string refused = "127.0.0.1:" + std::to_string(unusedLoopbackPort());
  ProxyServerOptions options;
  options.responseHeadTimeout = 500ms;
  options.connectTimeout = 400ms;
  options.upstreamReplyTimeout = 400ms;
  auto proxy = startProxy(options);
  auto get = [](const std::string& url) { return "GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n"; };
  auto connect = [](const std::string& target) { return "CONNECT " + target + " HTTP/1.1\r\n\r\n"; };
  struct Case {
    std::string upstream;
    std::string request;
    unsigned status;
    std::string token;
  };
  // An empty upstream means a direct route.
  const Case cases[] = {
      {"", get("/relative"), 502, "invalid-request-target"},
      {"", get("ftp://127.0.0.1/file"), 502, "unsupported-scheme"},
      {"", get(slow.url() + "/"), 502, "response-head-timeout"},
      {"", get("https://" + silent.addr() + "/"), 502, "tls-handshake-timeout"},
      {"", connect(refused), 502, "connection-refused"},
      {"", connect("127.0.0.1"), 502, "invalid-address"},
      {"http://127.0.0 .1:8080", get(slow.url() + "/"), 502, "invalid-upstream"},
      {refusing.addr(), connect(slow.addr()), 502, "upstream-refused"},
      {silent.addr(), connect(slow.addr()), 502, "upstream-silent"},
      {proxy->Addr(), get(slow.url() + "/"), 502, "upstream-is-this-proxy"},
      {"", "GET " + slow.url() + "/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400, "malformed-request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upstream + " " + c.request);
    // The upstream is set in every case so one case's route does not carry over to the next.
    proxy->SetUpstream(c.upstream);
    ProxyClient client(proxy->Addr());
    client.send(c.request);
    auto res = client.response();
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res["X-Corvane-Error"], c.token);
    // Every error answer carries nosniff as well as its token.
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
  }
}

TEST(ErrorReply, AnswerToAHeadHasNoBodyAndTheConnectionGoesOn) {
  FakeHttpServer site([](const FakeRequest&) { return FakeResponse{200, {}, "page"}; });
  // A port nothing listens on gives connection-refused.
  std::string refused = "127.0.0.1:" + std::to_string(unusedLoopbackPort());
  auto proxy = startProxy();
  ProxyClient client(proxy->Addr());
  client.send("HEAD http://" + refused + "/ HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = client.response(true);
  EXPECT_EQ(head.result_int(), 502u);
  EXPECT_EQ(head["X-Corvane-Error"], "connection-refused");
  // The next answer on the connection is read from its start, not from a body the HEAD got.
  client.send("GET " + site.url() + "/ HTTP/1.1\r\nHost: x\r\n\r\n");
  auto page = client.response();
  EXPECT_EQ(page.result_int(), 200u);
  EXPECT_EQ(page.body(), "page");
}
