// Switching the upstream with cutOnSwitch: connections of the previous route end, the client
// reconnects through the new one; connections without a request yet, and a switch to the same
// upstream, are left alone.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>

#include "fake_server.hpp"
#include "fake_socks_server.hpp"
#include "proxy_client.hpp"
#include "temp_dir.hpp"
#include "tls_front.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

// An upstream proxy that opens tunnels and answers plain requests itself: "/slow" only after a
// long wait, anything else at once.
FakeConnectProxy::Decide upstreamAnswers() {
  return [](const std::string& head) {
    if (head.starts_with("CONNECT ")) return ConnectReply{};
    ConnectReply reply{"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nupstream"};
    if (head.find("/slow ") != std::string::npos) reply.delay = 60s;
    return reply;
  };
}

struct Routes {
  FakeTcpServer echo{echoHandler()};
  FakeHttpServer origin{[](const FakeRequest& r) {
    FakeResponse res{200, {}, "direct"};
    if (r.target == "/slow") res.delay = 60s;
    return res;
  }};
  FakeConnectProxy a{upstreamAnswers()};
  FakeConnectProxy b{upstreamAnswers()};
  // 's': a SOCKS5 upstream with a password; 't': an https upstream (TLS in front of a proxy).
  FakeSocksServer socks{{.credentials = std::pair<std::string, std::string>{"u", "p"}}};
  // 't' only where the build can make TLS fakes.
  TempDir dir;
  std::optional<TestCa> ca = tlsFakesMissing().empty() ? std::optional(makeTestCa(dir.path())) : std::nullopt;
  FakeConnectProxy behindTls{upstreamAnswers()};
  std::unique_ptr<TlsFront> tls = ca ? std::make_unique<TlsFront>(*ca, behindTls.port()) : nullptr;

  std::string entry(char name) const {
    switch (name) {
      case 'a': return a.addr();
      case 'b': return b.addr();
      case 's': return "socks5://u:p@" + socks.addr();
      case 't': return "https://" + tls->addr();
      default: return "";
    }
  }
  // Through SOCKS the origin itself answers.
  std::string expectedBody(char name) const { return name == 'd' || name == 's' ? "direct" : "upstream"; }
};

std::string get(const std::string& url) { return "GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

ProxyServerOptions cutting() {
  ProxyServerOptions options;
  options.cutOnSwitch = true;
  return options;
}

// Switches from one route to another while a tunnel, a kept-alive connection, a request in
// flight and a connection without a request are open.
void checkSwitch(char from, char to) {
  SCOPED_TRACE(std::string("from ") + from + " to " + to);
  Routes routes;
  ProxyServerOptions options = cutting();
  if (routes.ca) options.extraCaFile = routes.ca->caCertFile.string();
  auto proxy = startProxy(options);
  proxy->SetUpstream(routes.entry(from));

  ProxyClient tunnel(proxy->Addr(), 10s);
  tunnel.send("CONNECT " + routes.echo.addr() + " HTTP/1.1\r\n\r\n");
  ASSERT_EQ(tunnel.read(kEstablished.size()), kEstablished);
  ProxyClient keptAlive(proxy->Addr(), 10s);
  keptAlive.send(get(routes.origin.url() + "/"));
  ASSERT_EQ(keptAlive.response().body(), routes.expectedBody(from));
  ProxyClient inFlight(proxy->Addr(), 10s);
  inFlight.send(get(routes.origin.url() + "/slow"));
  ProxyClient unused(proxy->Addr(), 10s);
  std::this_thread::sleep_for(200ms);  // the slow request has reached its server

  auto started = Clock::now();
  proxy->SetUpstream(routes.entry(to));
  EXPECT_LT(Clock::now() - started, 1s);
  EXPECT_TRUE(tunnel.closedByPeer());
  EXPECT_TRUE(keptAlive.closedByPeer());
  EXPECT_TRUE(inFlight.closedByPeer());
  EXPECT_LT(Clock::now() - started, 5s);

  unused.send(get(routes.origin.url() + "/"));
  EXPECT_EQ(unused.response().body(), routes.expectedBody(to));
  ProxyClient again(proxy->Addr(), 10s);
  again.send("CONNECT " + routes.echo.addr() + " HTTP/1.1\r\n\r\n");
  ASSERT_EQ(again.read(kEstablished.size()), kEstablished);
  again.send("new route");
  EXPECT_EQ(again.read(9), "new route");
}

}  // namespace

TEST(RouteSwitch, EndsEveryConnectionOfThePreviousRouteAndKeepsUnusedOnes) {
  // Routes: 'a' and 'b' are upstreams, 'd' is direct, 's' SOCKS5.
  checkSwitch('a', 'b');
  checkSwitch('d', 'a');
  checkSwitch('a', 'd');
  checkSwitch('d', 's');
}

TEST(RouteSwitch, EndsEveryConnectionOfAnHttpsRoute) {
  if (auto why = tlsFakesMissing(); !why.empty()) GTEST_SKIP() << why;
  // 't' is an https upstream; 's' is SOCKS5.
  checkSwitch('s', 't');
  checkSwitch('t', 's');
}

TEST(RouteSwitch, StoringTheSameUpstreamAgainCutsNothing) {
  Routes routes;
  auto proxy = startProxy(cutting());
  for (std::string entry : {std::string(), routes.a.addr()}) {
    SCOPED_TRACE(entry);
    proxy->SetUpstream(entry);
    ProxyClient tunnel(proxy->Addr(), 10s);
    tunnel.send("CONNECT " + routes.echo.addr() + " HTTP/1.1\r\n\r\n");
    ASSERT_EQ(tunnel.read(kEstablished.size()), kEstablished);
    ProxyClient keptAlive(proxy->Addr(), 10s);
    keptAlive.send(get(routes.origin.url() + "/"));
    ASSERT_EQ(keptAlive.response().result_int(), 200u);

    for (const std::string& same : {entry, " " + entry + "\t", entry.empty() ? "\xE3\x80\x80" : "http://" + entry}) {
      proxy->SetUpstream(same);
    }
    tunnel.send("still here");
    EXPECT_EQ(tunnel.read(10), "still here");
    keptAlive.send(get(routes.origin.url() + "/"));
    EXPECT_EQ(keptAlive.response().result_int(), 200u);
  }
}
