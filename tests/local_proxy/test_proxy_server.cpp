// The local proxy's object: address, upstream storage, closing, serving and bad input.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <thread>

#include "fake_server.hpp"
#include "proxy_client.hpp"
#include "local_proxy/proxy_server.hpp"
#include "common/text.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Every successful CONNECT in these tests expects exactly this reply, read by its byte count.
const std::string kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

}  // namespace

TEST(ProxyServer, FreshServersListenOnDistinctLoopbackPortsAndGoDirect) {
  auto a = startProxy();
  auto b = startProxy();
  for (auto* proxy : {a.get(), b.get()}) {
    ASSERT_TRUE(proxy->Addr().starts_with("127.0.0.1:"));
    EXPECT_GT(portOf(proxy->Addr()), 0);
    EXPECT_EQ(proxy->GetUpstream(), "");
  }
  EXPECT_NE(a->Addr(), b->Addr());
}

TEST(ProxyServer, SetUpstreamTrimsAndAddsHttpOnlyWhereNoSchemeIs) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xE3\x80\x80\xC2\xA0", ""},  // ideographic and no-break spaces
      {"  1.2.3.4:8080 ", "http://1.2.3.4:8080"},
      {"\xE3\x80\x80user:pw@1.2.3.4:8080\n", "http://user:pw@1.2.3.4:8080"},
      {"https://1.2.3.4:8080 ", "https://1.2.3.4:8080"},
      {"http://1.2.3.4:8080", "http://1.2.3.4:8080"},
      {"HTTP://1.2.3.4:8080", "http://1.2.3.4:8080"},
      {"socks5://1.2.3.4:1080", "socks5://1.2.3.4:1080"},
      {" SOCKS4A://Me:PW@h:1 ", "socks4a://Me:PW@h:1"},
      {"socks5h://u:p@h:1", "socks5h://u:p@h:1"},
      {"ftp://1.2.3.4:21", "ftp://1.2.3.4:21"},  // stored; requests through it fail with the reason
      {"u:a://b@1.2.3.4:80", "http://u:a://b@1.2.3.4:80"},  // a password holding "://" is no scheme
  };
  auto proxy = startProxy();
  for (const auto& [entry, stored] : cases) {
    // Each call replaces the stored value; nothing carries over from the previous entry.
    proxy->SetUpstream(entry);
    EXPECT_EQ(proxy->GetUpstream(), stored) << entry;
  }
}

// An upstream of a kind the dial path does not speak, or of no kind at all, fails every request
// with a 502 that says so: never sent direct, never spoken to as an HTTP proxy.
TEST(ProxyServer, UpstreamsOfOtherKindsFailWithTheirReason) {
  FakeHttpServer origin([](const FakeRequest&) { return FakeResponse{200, {}, "direct"}; });
  FakeTcpServer socks(sinkHandler());
  auto proxy = startProxy();
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://" + socks.addr(), "unknown proxy kind \"ftp\": use http, https, socks5, socks5h, socks4a or socks4"},
  };
  for (const auto& [upstream, reason] : cases) {
    proxy->SetUpstream(upstream);
    // A forwarded GET and a CONNECT must fail the same way.
    for (std::string request : {"GET " + origin.url() + "/ HTTP/1.1\r\nHost: x\r\n\r\n",
                                "CONNECT " + origin.addr() + " HTTP/1.1\r\n\r\n"}) {
      ProxyClient client(proxy->Addr());
      client.send(request);
      auto res = client.response();
      expectErrorReply(res, 502, "upstream proxy: " + reason + "\n");
      EXPECT_EQ(res["X-Corvane-Error"], "invalid-upstream") << upstream;
    }
  }
  // There are no connections to either listener: the request was neither sent direct nor dialled
  // at the ftp host.
  EXPECT_TRUE(origin.requests().empty());
  EXPECT_EQ(origin.connectionsAccepted(), 0u);
  EXPECT_EQ(socks.connectionsAccepted(), 0u);
}

TEST(ProxyServer, TrimUnicodeSpaceKeepsInnerSpace) {
  // Trimming stops at the first non-space character from each end, so the characters between "a"
  // and "b" stay whatever they are.
  EXPECT_EQ(trimUnicodeSpace("\xE2\x80\x83 a \xE2\x80\xA8" "b\xC2\x85"), "a \xE2\x80\xA8" "b");
  EXPECT_EQ(trimUnicodeSpace("\xE3\x80\x81x"), "\xE3\x80\x81x");  // an ideographic comma is no space
}

TEST(ProxyServer, CloseRefusesNewConnectionsButKeepsTunnels) {
  FakeTcpServer echo(echoHandler());
  auto proxy = startProxy();
  std::string addr = proxy->Addr();
  ProxyClient tunnel(addr);
  tunnel.send("CONNECT " + echo.addr() + " HTTP/1.1\r\n\r\n");
  ASSERT_EQ(tunnel.read(kEstablished.size()), kEstablished);

  // A second Close is allowed, and Addr still reports the old address afterwards.
  proxy->Close();
  proxy->Close();
  EXPECT_EQ(proxy->Addr(), addr);
  boost::asio::io_context io;
  tcp::socket refused(io);
  boost::system::error_code ec;
  // The listener is gone, so a new connection to the same port is refused.
  refused.connect(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), portOf(addr)), ec);
  EXPECT_EQ(ec, boost::asio::error::connection_refused);

  // The tunnel made before Close still relays to the echo server.
  tunnel.send("after close");
  EXPECT_EQ(tunnel.read(11), "after close");
}

TEST(ProxyServer, OnlyUpperCaseConnectTunnels) {
  FakeTcpServer echo(echoHandler());
  auto proxy = startProxy();
  ProxyClient client(proxy->Addr());
  // A lowercase method is not treated as CONNECT. It becomes an ordinary request whose
  // authority-form target is no absolute URL, so the echo server is never contacted.
  client.send("connect " + echo.addr() + " HTTP/1.1\r\nHost: " + echo.addr() + "\r\n\r\n");
  auto res = client.response();
  EXPECT_EQ(res.result_int(), 502u);
  EXPECT_NE(res.body().find("not an absolute URL"), std::string::npos) << res.body();
  EXPECT_EQ(echo.connectionsAccepted(), 0u);
}

TEST(ProxyServer, BadInputEndsOnlyItsOwnConnection) {
  FakeTcpServer echo(echoHandler());
  ProxyServerOptions options;
  options.headTimeout = 500ms;
  auto proxy = startProxy(options);

  // A client stalled inside its head first, so the others are served while it waits.
  ProxyClient stalled(proxy->Addr());
  // This head stops partway through, so the 500 ms head time-out must end this connection alone.
  stalled.send("CONNECT " + echo.addr() + " HTTP/1.1\r\nHo");

  ProxyClient garbage(proxy->Addr());
  garbage.send("\x16\x03\x01 definitely not http\r\n\r\n");
  EXPECT_EQ(garbage.response().result_int(), 400u);
  EXPECT_TRUE(garbage.closedByPeer());

  // The proxy may reset the connection while the head is still being sent, before its 431 is read.
  ProxyClient oversized(proxy->Addr());
  boost::system::error_code ec;
  // This header line is over 204,800 bytes long.
  std::string big = "GET http://127.0.0.1/ HTTP/1.1\r\nX-Big: " + std::string(200 * 1024, 'a') + "\r\n\r\n";
  boost::asio::write(oversized.socket, boost::asio::buffer(big), ec);
  unsigned status = oversized.response().result_int();
  // A status of 0 means the reset came before any answer could be read.
  EXPECT_TRUE(status == 431 || status == 0) << status;
  EXPECT_TRUE(oversized.closedByPeer());

  // A well-formed head that arrives in pieces, well within the time-out, is served.
  ProxyClient fine(proxy->Addr());
  // Three pieces 50 ms apart take about 150 ms, well within the 500 ms head time-out.
  for (const std::string& piece : std::vector<std::string>{"CONN", "ECT " + echo.addr() + " HTTP/1.1\r\n", "\r\n"}) {
    fine.send(piece);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(fine.read(kEstablished.size()), kEstablished);
  fine.send("through");
  EXPECT_EQ(fine.read(7), "through");

  auto started = std::chrono::steady_clock::now();
  // The stalled client is closed by the head time-out, which the 5 s bound allows with margin.
  EXPECT_TRUE(stalled.closedByPeer());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Only the tunnel of the fine client reached the echo server.
  EXPECT_EQ(echo.connectionsAccepted(), 1u);
}

TEST(ProxyServer, KeepsAcceptingAfterRunningOutOfDescriptors) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no descriptor limit to run the process out of";
#else
  FakeTcpServer echo(echoHandler());
  ProxyServerOptions options;
  // With one thread, a failed accept that ended the accept loop would leave every later connection
  // unserved.
  options.threads = 1;
  auto proxy = startProxy(options);
  boost::asio::io_context io;
  tcp::socket client(io);
  client.open(tcp::v4());

  // Use up every descriptor, so the proxy's accept fails with "too many open files".
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  // The soft limit is lowered to 256, so exhausting it takes few descriptors.
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> hogs;
  // Duplicating descriptor 0 until the call fails takes every free descriptor below the limit.
  for (int fd; (fd = ::dup(0)) >= 0;) hogs.push_back(fd);
  // The connect completes in the kernel's backlog even though the proxy cannot accept it yet.
  client.connect(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), portOf(proxy->Addr())));
  std::this_thread::sleep_for(300ms);  // several failed accepts
  // The descriptors and the old limit are restored before the client writes, so the next accept
  // can succeed.
  for (int fd : hogs) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &old);

  SocketWatchdog watchdog(client, 10s);
  writeAll(client, "CONNECT " + echo.addr() + " HTTP/1.1\r\n\r\n");
  // The connection made during the failures is served once descriptors are free again.
  EXPECT_EQ(readUntil(client, "\r\n\r\n"), kEstablished);
  // And later connections too.
  ProxyClient later(proxy->Addr());
  later.send("CONNECT " + echo.addr() + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(later.read(kEstablished.size()), kEstablished);
#endif
}

TEST(ProxyServer, UpstreamThatIsTheProxyItselfIsRefused) {
  FakeTcpServer echo(echoHandler());
  auto proxy = startProxy();
  std::string own = proxy->Addr();
  std::string port = std::to_string(portOf(own));
  const std::pair<std::string, std::string> entries[] = {
      {own, own},
      {"user:pw@" + own, own},
      {"https://" + own, own},
      {"0.0.0.0:" + port, "0.0.0.0:" + port},
      {"http://[::ffff:127.0.0.1]:" + port, "[::ffff:127.0.0.1]:" + port},
      {"[::ffff:0.0.0.0]:" + port, "[::ffff:0.0.0.0]:" + port},
  };
  const std::string requests[] = {
      "CONNECT " + echo.addr() + " HTTP/1.1\r\n\r\n",
      "GET http://" + echo.addr() + "/ HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  for (const auto& [entry, hostPort] : entries) {
    proxy->SetUpstream(entry);
    // Later rounds find standby connections made to the proxy itself; they must not carry the
    // request round either.
    for (int round = 0; round < 3; ++round) {
      for (const std::string& request : requests) {
        SCOPED_TRACE(entry + " " + request.substr(0, 7) + " round " + std::to_string(round));
        ProxyClient client(proxy->Addr());
        client.send(request);
        expectErrorReply(client.response(), 502, "upstream proxy " + hostPort + " is this proxy's own address\n");
      }
      // The pause gives time for any standby connections to form before the next round.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // No round, for any entry, reached the echo server.
  EXPECT_EQ(echo.connectionsAccepted(), 0u);
}

TEST(ProxyServer, UpstreamOnTheProxysPortAtAnotherAddressIsNoLoop) {
  auto proxy = startProxy();
  uint16_t port = portOf(proxy->Addr());
  // An upstream that answers every request head with a fixed page.
  auto answering = [](tcp::socket& socket) {
    while (!readUntil(socket, "\r\n\r\n").empty()) writeAll(socket, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  };
  for (const char* address : {"127.0.0.2", "::1"}) {
    SCOPED_TRACE(address);
    FakeTcpServer upstream(answering, tcp::endpoint(boost::asio::ip::make_address(address), port));
    proxy->SetUpstream(upstream.addr());
    ProxyClient client(proxy->Addr());
    client.send("GET http://origin.corvane.test/ HTTP/1.1\r\nHost: origin.corvane.test\r\n\r\n");
    auto res = client.response();
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), "ok");
  }
}

TEST(ProxyServer, PreferredPortIsTakenWhenFreeAndAnotherWhenNot) {
  FakeTcpServer echo(echoHandler());
  uint16_t port = 0;
  {
    auto first = startProxy();
    port = portOf(first->Addr());
    // A connection that the proxy ends first leaves the port in TIME_WAIT.
    ProxyClient client(first->Addr());
    client.send("GET /not-absolute HTTP/1.1\r\nConnection: close\r\n\r\n");
    client.response();
  }
  ProxyServerOptions options;
  // The port is left in TIME_WAIT, and the second start must still bind it.
  options.preferredPort = port;
  auto again = startProxy(options);
  EXPECT_EQ(again->Addr(), "127.0.0.1:" + std::to_string(port));
  auto other = startProxy(options);  // the port is taken now
  ASSERT_NE(other->Addr(), again->Addr());
  // Both the proxy on the preferred port and the one on a fallback port must serve a tunnel.
  for (auto* proxy : {again.get(), other.get()}) {
    ProxyClient client(proxy->Addr());
    client.send("CONNECT " + echo.addr() + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.read(kEstablished.size()), kEstablished);
  }
}
