// An https upstream is spoken to inside TLS, for tunnels as for plain requests, and only when its
// certificate is good for the address it was given by.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "fake_forwarding_proxy.hpp"
#include "fake_server.hpp"
#include "processes.hpp"
#include "proxy_client.hpp"
#include "local_proxy/proxy_server.hpp"
#include "temp_dir.hpp"
#include "tls_front.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const std::string kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

std::unique_ptr<LocalProxyServer> proxyTrusting(const TestCa& ca) {
  ProxyServerOptions options;
  options.extraCaFile = ca.caCertFile.string();
  options.connectTimeout = 2s;
  return startProxy(options);
}

class TlsUpstream : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = tlsFakesMissing(); !why.empty()) GTEST_SKIP() << why;
  }
};

}  // namespace

TEST_F(TlsUpstream, TunnelsAndForwardsInsideTls) {
  TempDir dir;
  TestCa ca = makeTestCa(dir.path());
  FakeTcpServer echo(echoHandler());
  FakeHttpServer origin([](const FakeRequest& r) { return FakeResponse{200, {}, "plain " + r.target}; });
  FakeConnectProxy upstream;
  TlsFront front(ca, upstream.port());
  auto proxy = proxyTrusting(ca);
  ASSERT_TRUE(proxy);
  proxy->SetUpstream("https://a:b@" + front.addr());

  ProxyClient tunnel(proxy->Addr());
  tunnel.send("CONNECT " + echo.addr() + " HTTP/1.1\r\nHost: " + echo.addr() + "\r\n\r\n");
  ASSERT_EQ(tunnel.read(kEstablished.size()), kEstablished);
  // The CONNECT and its credentials went inside TLS: the proxy behind the TLS front saw them.
  ASSERT_EQ(upstream.heads().size(), 1u);
  EXPECT_EQ(upstream.heads()[0], "CONNECT " + echo.addr() + " HTTP/1.1\r\nHost: " + echo.addr() +
                                     "\r\nProxy-Authorization: Basic YTpi\r\n\r\n");
  // Bulk both ways at once through the TLS side.
  std::string bulk(4 << 20, '\0');
  for (size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<char>(i * 131 % 251);
  std::thread writer([&] { tunnel.send(bulk); });
  std::string back = tunnel.read(bulk.size());
  writer.join();
  EXPECT_TRUE(back == bulk) << "got " << back.size() << " bytes";
  tunnel.send("pong");
  EXPECT_EQ(tunnel.read(4), "pong");

  FakeForwardingProxy forwarding;
  TlsFront forwardingFront(ca, portOf(forwarding.addr()));
  proxy->SetUpstream("https://" + forwardingFront.addr());
  ProxyClient plain(proxy->Addr());
  plain.send("GET " + origin.url() + "/x HTTP/1.1\r\nHost: x\r\n\r\n");
  auto res = plain.response();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "plain /x");
  EXPECT_GE(forwardingFront.handshakesDone(), 1u);
}

TEST_F(TlsUpstream, RefusesACertificateForAnotherName) {
  TempDir dir;
  TestCa ca = makeTestCa(dir.path());
  FakeTcpServer echo(echoHandler());
  FakeForwardingProxy upstream;
  TlsFront front(ca.servingOtherName(), portOf(upstream.addr()));
  auto proxy = proxyTrusting(ca);
  ASSERT_TRUE(proxy);
  proxy->SetUpstream("https://a:b@" + front.addr());
  for (std::string request : {"CONNECT " + echo.addr() + " HTTP/1.1\r\n\r\n",
                              "GET http://" + echo.addr() + "/ HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    ProxyClient client(proxy->Addr());
    client.send(request);
    auto res = client.response();
    EXPECT_EQ(res.result_int(), 502) << request;
    EXPECT_NE(res.body().find("certificate verify failed"), std::string::npos) << res.body();
  }
  EXPECT_TRUE(upstream.requestLines().empty());
  EXPECT_EQ(echo.connectionsAccepted(), 0u);
}

// Standing connections to an https upstream have their TLS handshake done ahead: a new tunnel
// only sends its CONNECT, and a plain request its head. A switch drops them; one the upstream
// closed (at once, or only when used) is replaced without the client seeing a failure.
TEST_F(TlsUpstream, StandbyConnectionsHaveTheirHandshakeDoneAhead) {
  TempDir dir;
  TestCa ca = makeTestCa(dir.path());
  FakeTcpServer echo(echoHandler());
  FakeConnectProxy upstream;
  TlsFront front(ca, upstream.port());
  auto proxy = proxyTrusting(ca);
  ASSERT_TRUE(proxy);
  std::string through = "https://a:b@" + front.addr();
  proxy->SetUpstream(through);
  auto tunnel = [&](const std::string& word) {
    auto client = std::make_unique<ProxyClient>(proxy->Addr());
    client->send("CONNECT " + echo.addr() + " HTTP/1.1\r\nHost: " + echo.addr() + "\r\n\r\n");
    EXPECT_EQ(client->read(kEstablished.size()), kEstablished);
    client->send(word);
    EXPECT_EQ(client->read(word.size()), word);
    return client;
  };
  auto first = tunnel("first");
  ASSERT_TRUE(waitUntil([&] { return front.handshakesDone() == 3; }, 10s)) << "two standing by, past their handshake";
  auto second = tunnel("second");
  // It rode one of them: one connection replaces it, and no connection was made or shaken for it.
  ASSERT_TRUE(waitUntil([&] { return front.connectionsAccepted() == 4; }, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(front.connectionsAccepted(), 4u);
  EXPECT_EQ(front.handshakesDone(), 4u);
  EXPECT_EQ(upstream.heads().size(), 2u);

  proxy->SetUpstream("");
  EXPECT_TRUE(waitUntil([&] { return upstream.connectionsOpen() == 2; }, 10s)) << "only the two tunnels stay";

  constexpr auto kIdle = 150ms;
  for (bool whenAsked : {false, true}) {
    SCOPED_TRACE(whenAsked ? "closed when asked" : "closed at once");
    front.closeIdleAfter(kIdle, whenAsked);
    proxy->SetUpstream(through);
    size_t closedBefore = front.idleClosed();
    auto opening = tunnel("opening");
    ASSERT_TRUE(waitUntil([&] { return front.idleClosed() >= closedBefore + (whenAsked ? 0 : 2); }, 10s));
    std::this_thread::sleep_for(2 * kIdle);
    auto next = tunnel("next");
    auto another = tunnel("another");
    EXPECT_GE(front.idleClosed(), closedBefore + 1);
    proxy->SetUpstream("");
  }
}
