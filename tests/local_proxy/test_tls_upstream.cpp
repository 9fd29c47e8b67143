// An https upstream is spoken to inside TLS, for tunnels as for plain requests, and only when its
// certificate is good for the address it was given by.
#include <gtest/gtest.h>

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

}  // namespace

TEST(TlsUpstream, TunnelsAndForwardsInsideTls) {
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
  EXPECT_EQ(front.handshakesDone(), 1u);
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
  EXPECT_EQ(forwardingFront.handshakesDone(), 1u);
}

TEST(TlsUpstream, RefusesACertificateForAnotherName) {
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
