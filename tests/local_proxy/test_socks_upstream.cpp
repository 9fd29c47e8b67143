// Tunnels and forwarded requests through SOCKS upstreams, over real sockets: what the SOCKS server
// is asked, what the client gets, and each failure as a 502 with its reason, never a way around.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.hpp"
#include "fake_socks_server.hpp"
#include "processes.hpp"
#include "proxy_client.hpp"
#include "local_proxy/proxy_server.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
using What = SocksMisbehaviour::What;

namespace {

const std::string kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
const auto kCredentials = std::pair<std::string, std::string>{"al:ice", "pä@ss"};

std::string withPort(std::string upstream, uint16_t port) {
  return upstream.replace(upstream.find("PORT"), 4, std::to_string(port));
}

std::string connectHead(const std::string& target) {
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
}

// The handshakes that got as far as naming a destination (connections standing ready stop before).
std::vector<SocksRequestLog> connectsSeen(const FakeSocksServer& server) {
  std::vector<SocksRequestLog> seen;
  for (auto& r : server.requests()) {
    if (!r.host.empty()) seen.push_back(r);
  }
  return seen;
}

std::unique_ptr<LocalProxyServer> proxyThrough(const std::string& upstream, std::chrono::milliseconds timeout = 10s) {
  ProxyServerOptions options;
  options.connectTimeout = timeout;
  auto proxy = startProxy(options);
  if (proxy) proxy->SetUpstream(upstream);
  return proxy;
}

}  // namespace

TEST(SocksUpstream, TunnelsThroughEachKind) {
  FakeTcpServer echo(echoHandler());
  std::string port = std::to_string(echo.port());
  struct Case {
    std::string what;
    FakeSocksOptions server;
    std::string upstream;  // "PORT" stands for the SOCKS server's port
    std::string target;
    SocksRequestLog expected;
  } cases[] = {
      {"SOCKS5 with a password, a name only the server knows", {.credentials = kCredentials, .names = {"echo.socks.test"}},
       "socks5://al%3Aice:pä@ss@127.0.0.1:PORT", "echo.socks.test:" + port,
       {5, {2}, "al:ice", "pä@ss", 3, "echo.socks.test", echo.port()}},
      {"socks5h without a password, a bound name", {.boundAddressType = 3}, "socks5h://127.0.0.1:PORT",
       "127.0.0.1:" + port, {5, {0}, "", "", 1, "127.0.0.1", echo.port()}},
      {"SOCKS5 with a bound IPv6 address", {.boundAddressType = 4}, "socks5://127.0.0.1:PORT", "127.0.0.1:" + port,
       {5, {0}, "", "", 1, "127.0.0.1", echo.port()}},
      {"SOCKS4a with a name", {.names = {"echo.socks.test"}}, "socks4a://me@127.0.0.1:PORT", "echo.socks.test:" + port,
       {4, {}, "me", "", 3, "echo.socks.test", echo.port()}},
      {"SOCKS4 with an address", {}, "socks4://127.0.0.1:PORT", "127.0.0.1:" + port,
       {4, {}, "", "", 1, "127.0.0.1", echo.port()}},
  };
  for (auto& c : cases) {
    FakeSocksServer server(c.server);
    auto proxy = proxyThrough(withPort(c.upstream, server.port()));
    ASSERT_TRUE(proxy);
    ProxyClient client(proxy->Addr());
    client.send(connectHead(c.target));
    ASSERT_EQ(client.read(kEstablished.size()), kEstablished) << c.what;
    client.send("ping");
    EXPECT_EQ(client.read(4), "ping") << c.what;
    auto requests = connectsSeen(server);
    ASSERT_EQ(requests.size(), 1u) << c.what;
    EXPECT_EQ(requests[0], c.expected) << c.what;
  }
}

// Plain requests go as to the origin itself, over a SOCKS connection to it that is kept for the
// next request to the same origin; the name is one only the SOCKS side knows.
TEST(SocksUpstream, ForwardsPlainRequestsAndKeepsTheConnection) {
  FakeHttpServer origin([](const FakeRequest& r) { return FakeResponse{200, {}, "hello " + r.target}; });
  FakeSocksServer server({.credentials = kCredentials, .names = {"origin.socks.test"}});
  auto proxy = proxyThrough("socks5://al%3Aice:pä%40ss@127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(proxy);
  std::string url = "http://origin.socks.test:" + std::to_string(origin.port());
  ProxyClient client(proxy->Addr());
  for (std::string path : {"/a", "/b?q=1"}) {
    client.send("GET " + url + path + " HTTP/1.1\r\nHost: origin.socks.test\r\nProxy-Connection: keep-alive\r\n\r\n");
    auto res = client.response();
    EXPECT_EQ(res.result_int(), 200) << path;
    EXPECT_EQ(res.body(), "hello " + path);
  }
  auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/a");  // origin form, as to the origin itself
  EXPECT_EQ(seen[0].header("Proxy-Authorization"), "");
  auto requests = connectsSeen(server);
  ASSERT_EQ(requests.size(), 1u);  // the second request went over the kept connection
  EXPECT_EQ(requests[0].host, "origin.socks.test");
  EXPECT_EQ(requests[0].addressType, 3);
}

// Every failure is the client's 502 with its token, in time, and nothing reaches the destination
// any other way.
TEST(SocksUpstream, EachFailureIsA502WithItsReason) {
  constexpr auto kTimeout = 500ms;
  FakeHttpServer origin([](const FakeRequest&) { return FakeResponse{200, {}, "direct"}; });
  std::string port = std::to_string(origin.port());
  struct Case {
    std::string what;
    FakeSocksOptions server;
    std::string upstream;
    std::string host;  // the destination's host
    std::string token;
  } cases[] = {
      {"greeting unanswered", {.misbehave = SocksMisbehaviour{SocksStage::greeting, What::silent}},
       "socks5://127.0.0.1:PORT", "127.0.0.1", "upstream-silent"},
      {"password wanted, none given", {.credentials = kCredentials}, "socks5://127.0.0.1:PORT", "127.0.0.1",
       "socks-no-acceptable-method"},
      {"wrong password", {.credentials = kCredentials}, "socks5://al%3Aice:x@127.0.0.1:PORT", "127.0.0.1",
       "socks-credentials-refused"},
      {"authentication unanswered",
       {.credentials = kCredentials, .misbehave = SocksMisbehaviour{SocksStage::authentication, What::silent}},
       "socks5://al%3Aice:pä%40ss@127.0.0.1:PORT", "127.0.0.1", "upstream-silent"},
      {"CONNECT unanswered", {.misbehave = SocksMisbehaviour{SocksStage::connect, What::silent}},
       "socks5://127.0.0.1:PORT", "127.0.0.1", "upstream-silent"},
      {"CONNECT reply cut", {.misbehave = SocksMisbehaviour{SocksStage::connect, What::truncated}},
       "socks5://127.0.0.1:PORT", "127.0.0.1", "socks-truncated-reply"},
      {"CONNECT refused", {.misbehave = SocksMisbehaviour{SocksStage::connect, What::replyCode, 5}},
       "socks5://127.0.0.1:PORT", "127.0.0.1", "socks-connection-refused"},
      {"a name the server does not know", {}, "socks5://127.0.0.1:PORT", "nowhere.socks.test",
       "socks-host-unreachable"},
      {"SOCKS4 refused", {.misbehave = SocksMisbehaviour{SocksStage::connect, What::replyCode, 91}},
       "socks4://127.0.0.1:PORT", "127.0.0.1", "socks4-rejected"},
      {"a name through SOCKS4", {}, "socks4://127.0.0.1:PORT", "localhost", "socks4-needs-address"},
      {"an IPv6 address through SOCKS4", {}, "socks4://127.0.0.1:PORT", "[::1]", "socks4-needs-address"},
      {"a password through SOCKS4", {}, "socks4://u:p@127.0.0.1:PORT", "127.0.0.1", "socks-credentials-unusable"},
  };
  for (auto& c : cases) {
    FakeSocksServer server(c.server);
    auto proxy = proxyThrough(withPort(c.upstream, server.port()), kTimeout);
    ASSERT_TRUE(proxy);
    std::string authority = c.host + ":" + port;
    for (std::string request : {connectHead(authority), "GET http://" + authority + "/ HTTP/1.1\r\nHost: x\r\n\r\n"}) {
      std::string what = c.what + " (" + request.substr(0, request.find(' ')) + ")";
      ProxyClient client(proxy->Addr());
      auto start = std::chrono::steady_clock::now();
      client.send(request);
      auto res = client.response();
      auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(res.result_int(), 502) << what;
      EXPECT_EQ(res["X-Corvane-Error"], c.token) << what << ": " << res.body();
      EXPECT_FALSE(res.body().empty()) << what;
      EXPECT_LT(took, kTimeout + 1s) << what;
      if (c.token == "upstream-silent") {
        EXPECT_GE(took, kTimeout) << what;
      }
    }
  }
  EXPECT_EQ(origin.connectionsAccepted(), 0u);
}

TEST(SocksUpstream, WorksWithARealServer) {
  if (!RealSocksServer::available()) GTEST_SKIP() << RealSocksServer::kProgram << " is not installed, or not a program of this system";
  FakeTcpServer echo(echoHandler());
  FakeHttpServer origin([](const FakeRequest&) { return FakeResponse{200, {}, "through"}; });
  RealSocksServer server(std::pair<std::string, std::string>{"user", "secret"});
  auto proxy = proxyThrough("socks5://user:secret@" + server.addr());
  ASSERT_TRUE(proxy);
  ProxyClient tunnel(proxy->Addr());
  tunnel.send(connectHead(echo.addr()));
  ASSERT_EQ(tunnel.read(kEstablished.size()), kEstablished);
  tunnel.send("ping");
  EXPECT_EQ(tunnel.read(4), "ping");
  ProxyClient plain(proxy->Addr());
  plain.send("GET " + origin.url() + "/ HTTP/1.1\r\nHost: x\r\n\r\n");
  auto res = plain.response();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "through");
}

// Standing connections to a SOCKS5 upstream are greeted and authenticated ahead: a new tunnel only
// sends its CONNECT. A switch drops them.
TEST(SocksUpstream, StandbyConnectionsAreAuthenticatedAhead) {
  if (auto why = standbyCannotPass(); !why.empty()) GTEST_SKIP() << why;
  FakeTcpServer echo(echoHandler());
  FakeSocksServer server({.credentials = kCredentials});
  auto proxy = proxyThrough("socks5://al%3Aice:pä%40ss@127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(proxy);
  auto tunnel = [&] {
    auto client = std::make_unique<ProxyClient>(proxy->Addr());
    client->send(connectHead(echo.addr()));
    EXPECT_EQ(client->read(kEstablished.size()), kEstablished);
    client->send("ping");
    EXPECT_EQ(client->read(4), "ping");
    return client;
  };
  auto first = tunnel();
  auto authenticated = [&] {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.password == kCredentials.second && r.host.empty();
    return n;
  };
  ASSERT_TRUE(waitUntil([&] { return authenticated() == 2; }, 10s)) << "two standing by, past their greeting";
  size_t before = server.requests().size();
  auto second = tunnel();
  auto requests = server.requests();
  size_t carried = 0;
  for (size_t i = 0; i < before; ++i) carried += requests[i].host == "127.0.0.1" && i > 0;
  EXPECT_EQ(carried, 1u) << "the second tunnel rode a connection authenticated before it was asked for";

  proxy->SetUpstream("");
  EXPECT_TRUE(waitUntil([&] { return server.connectionsOpen() == 2; }, 10s)) << "only the two tunnels stay";
}

// The server closes authenticated connections that sat idle (the standing ones): at once, or only
// when their CONNECT arrives, so the proxy cannot tell before using one. Either way the tunnel is
// carried by a fresh connection and the client never sees the failure.
TEST(SocksUpstream, AStandbyTheServerDroppedNeverFailsTheClient) {
  if (auto why = standbyCannotPass(); !why.empty()) GTEST_SKIP() << why;
  constexpr auto kIdle = 150ms;
  for (bool whenAsked : {false, true}) {
    SCOPED_TRACE(whenAsked ? "closed when asked" : "closed at once");
    FakeTcpServer echo(echoHandler());
    FakeSocksServer server({.credentials = kCredentials, .dropIdle = FakeSocksOptions::IdleDrop{kIdle, whenAsked}});
    auto proxy = proxyThrough("socks5://al%3Aice:pä%40ss@127.0.0.1:" + std::to_string(server.port()));
    ASSERT_TRUE(proxy);
    auto tunnel = [&](const std::string& word) {
      ProxyClient client(proxy->Addr());
      client.send(connectHead(echo.addr()));
      EXPECT_EQ(client.read(kEstablished.size()), kEstablished);
      client.send(word);
      EXPECT_EQ(client.read(word.size()), word);
    };
    tunnel("first");
    // Two standing by, idle long enough to be dropped (or to be dropped once used).
    ASSERT_TRUE(waitUntil([&] { return server.connectionsAccepted() >= 3; }, 10s));
    std::this_thread::sleep_for(2 * kIdle);
    tunnel("second");
    tunnel("third");
    EXPECT_GE(server.idleDropped(), 1u);
  }
}
