// CONNECT tunnels through the local proxy: direct and through a recording upstream proxy.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <future>
#include <thread>

#include "fake_server.hpp"
#include "proxy_client.hpp"
#include "local_proxy/proxy_server.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const std::string kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

ProxyServerOptions quickOptions(bool splice = true) {
  ProxyServerOptions options;
  options.connectTimeout = 1s;
  options.upstreamReplyTimeout = 1s;
  options.spliceTunnels = splice;
  return options;
}

std::string connectHead(const std::string& target) {
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
}

// Opens a tunnel to `target`; true when the proxy answered with exactly the 200 line.
bool openTunnel(ProxyClient& client, const std::string& target) {
  client.send(connectHead(target));
  return client.read(kEstablished.size()) == kEstablished;
}

void expectEcho(ProxyClient& client, const std::string& bytes) {
  client.send(bytes);
  EXPECT_EQ(client.read(bytes.size()), bytes);
}

}  // namespace

class DirectTunnel : public testing::TestWithParam<bool> {};

TEST_P(DirectTunnel, CarriesBytesUnchangedBothWays) {
  FakeTcpServer echo(echoHandler());
  auto proxy = startProxy(quickOptions(GetParam()));
  ProxyClient client(proxy->Addr());
  ASSERT_TRUE(openTunnel(client, echo.addr()));
  expectEcho(client, "ping");
  // Bulk both ways at once, larger than any pipe or socket buffer on the way.
  std::string bulk(8 << 20, '\0');
  for (size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<char>(i * 131 % 251);
  std::thread writer([&] { client.send(bulk); });
  std::string back = client.read(bulk.size());
  writer.join();
  EXPECT_TRUE(back == bulk) << "got " << back.size() << " bytes";
  // Small pieces again once the stream has passed.
  expectEcho(client, "pong");
}

INSTANTIATE_TEST_SUITE_P(SpliceAndBuffered, DirectTunnel, testing::Bool());

TEST(Tunnel, BytesAlreadyBufferedOnEitherSideAreForwarded) {
  FakeTcpServer echo(echoHandler());
  // The client's first tunnel bytes arrive in the same segment as its CONNECT head.
  auto proxy = startProxy(quickOptions());
  {
    ProxyClient client(proxy->Addr());
    client.send(connectHead(echo.addr()) + "early bytes");
    EXPECT_EQ(client.read(kEstablished.size() + 11), kEstablished + "early bytes");
  }
  // The upstream's first tunnel bytes arrive in the same segment as its 200 reply.
  FakeConnectProxy upstream("HTTP/1.1 200 OK\r\n\r\nhello from the far side");
  proxy->SetUpstream(upstream.addr());
  ProxyClient client(proxy->Addr());
  client.send(connectHead(echo.addr()));
  std::string hello = "hello from the far side";
  EXPECT_EQ(client.read(kEstablished.size() + hello.size()), kEstablished + hello);
  expectEcho(client, "still open");
}

TEST(Tunnel, UpstreamReceivesExactConnectRequest) {
  FakeTcpServer echo(echoHandler());
  FakeConnectProxy upstream;
  std::string p = std::to_string(upstream.port());
  struct Case {
    std::string entry;
    std::string authorization;  // expected header line, or empty
  };
  const Case cases[] = {
      {"127.0.0.1:" + p, ""},
      {" user:pass@127.0.0.1:" + p + "\t", "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"},
      {"http://user@127.0.0.1:" + p, "Proxy-Authorization: Basic dXNlcjo=\r\n"},
      {"http://@127.0.0.1:" + p, "Proxy-Authorization: Basic Og==\r\n"},
      // "user" and "p@ss:w%d$#\한", percent-encoded and pasted raw.
      {"http://us%65r:p%40ss%3Aw%25d%24%23%5C%ED%95%9C@127.0.0.1:" + p,
       "Proxy-Authorization: Basic dXNlcjpwQHNzOnclZCQjXO2VnA==\r\n"},
      {"user:p@ss:w%d$#\\\xED\x95\x9C@127.0.0.1:" + p, "Proxy-Authorization: Basic dXNlcjpwQHNzOnclZCQjXO2VnA==\r\n"},
  };
  auto proxy = startProxy(quickOptions());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].entry);
    proxy->SetUpstream(cases[i].entry);
    ProxyClient client(proxy->Addr());
    ASSERT_TRUE(openTunnel(client, echo.addr()));
    expectEcho(client, "through");
    ASSERT_EQ(upstream.heads().size(), i + 1);
    EXPECT_EQ(upstream.heads()[i], "CONNECT " + echo.addr() + " HTTP/1.1\r\nHost: " + echo.addr() + "\r\n" +
                                       cases[i].authorization + "\r\n");
  }
}

TEST(Tunnel, UpstreamRepliesOtherThan200FailWith502) {
  FakeTcpServer echo(echoHandler());
  struct Case {
    std::string reply;
    std::string body;  // empty: the tunnel must open
  };
  const Case cases[] = {
      {"HTTP/1.0 200 Whatever You Like\r\n\r\n", ""},
      {"HTTP/1.1 200\r\n\r\n", ""},  // a status line without a reason phrase is valid
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n",
       "upstream proxy CONNECT failed: 407 Proxy Authentication Required\n"},
      {"HTTP/1.1 201 Created\r\n\r\n", "upstream proxy CONNECT failed: 201 Created\n"},
      {"HTTP/1.1 403 Go Away Now\r\nContent-Length: 4\r\n\r\nnope", "upstream proxy CONNECT failed: 403 Go Away Now\n"},
      // No reply within the bound (1 s here).
      {"", "upstream proxy sent no reply to CONNECT within 1s\n"},
  };
  auto proxy = startProxy(quickOptions());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    FakeConnectProxy upstream(c.reply);
    proxy->SetUpstream(upstream.addr());
    ProxyClient client(proxy->Addr());
    if (c.body.empty()) {
      ASSERT_TRUE(openTunnel(client, echo.addr()));
      expectEcho(client, "ok");
      continue;
    }
    client.send(connectHead(echo.addr()));
    auto res = client.response();
    expectErrorReply(res, 502, c.body);
  }
  // A reply that is no HTTP at all is a reader error.
  FakeConnectProxy garbage("SSH-2.0-nothing like http\r\n\r\n");
  proxy->SetUpstream(garbage.addr());
  ProxyClient client(proxy->Addr());
  client.send(connectHead(echo.addr()));
  auto res = client.response();
  EXPECT_EQ(res.result_int(), 502u);
  EXPECT_TRUE(res.body().starts_with("read upstream proxy reply: ")) << res.body();
}

TEST(Tunnel, DialFailuresAnswer502WithTheError) {
  std::string refused = "127.0.0.1:" + std::to_string(unusedLoopbackPort());
  struct Case {
    std::string upstream;
    std::string target;
    std::string bodyPrefix;
  };
  const Case cases[] = {
      {"", "127.0.0.1", "connect to 127.0.0.1: missing port in address\n"},
      {"", refused, "connect to " + refused + ": Connection refused\n"},
      {"http://127.0.0.1", "127.0.0.1:443", "connect to 127.0.0.1: missing port in address\n"},
      {"http://[::1]:", "127.0.0.1:443", "connect to [::1]:: missing port in address\n"},
      {"http://127.0.0.1:" + refused.substr(10), "127.0.0.1:443", "connect to " + refused + ": Connection refused\n"},
      // A blank in the host: not a URL.
      {"http://127.0.0 .1:8080", "127.0.0.1:443", "upstream proxy: invalid URL: invalid character \" \" in host\n"},
  };
  auto proxy = startProxy(quickOptions());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upstream + " -> " + c.target);
    proxy->SetUpstream(c.upstream);
    ProxyClient client(proxy->Addr());
    client.send(connectHead(c.target));
    auto res = client.response();
    expectErrorReply(res, 502, c.bodyPrefix);
    // The connection stays usable for the next request.
    client.send(connectHead("127.0.0.1"));
    EXPECT_EQ(client.response().result_int(), 502u);
  }
}

TEST(Tunnel, TargetThatNeverAcceptsTimesOut) {
  // A listener whose accept queue is full drops further SYNs, so connecting hangs.
  boost::asio::io_context io;
  tcp::acceptor full(io, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
  full.listen(0);
  std::vector<tcp::socket> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.emplace_back(io);
    fillers.back().open(tcp::v4());
    fillers.back().non_blocking(true);
    auto endpoint = full.local_endpoint();
    ::connect(fillers.back().native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size()));
  }
  std::this_thread::sleep_for(100ms);
  auto proxy = startProxy(quickOptions());
  ProxyClient client(proxy->Addr());
  std::string target = "127.0.0.1:" + std::to_string(full.local_endpoint().port());
  auto started = std::chrono::steady_clock::now();
  client.send(connectHead(target));
  auto res = client.response();
  auto took = std::chrono::steady_clock::now() - started;
  expectErrorReply(res, 502, "connect to " + target + ": timed out after 1s\n");
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
}

TEST(Tunnel, EitherSideEndingClosesBoth) {
  // The target ends: the client sees the end right after the target's last bytes.
  FakeTcpServer farewell([](tcp::socket& s) { writeAll(s, "bye"); });
  auto proxy = startProxy(quickOptions());
  {
    ProxyClient client(proxy->Addr());
    ASSERT_TRUE(openTunnel(client, farewell.addr()));
    EXPECT_EQ(client.readToEnd(), "bye");
  }
  // The client only half-closes: the target sees the end, and so does the client.
  std::promise<std::string> received;
  FakeTcpServer sink([&](tcp::socket& s) { received.set_value(readAll(s)); });
  ProxyClient client(proxy->Addr());
  ASSERT_TRUE(openTunnel(client, sink.addr()));
  client.send("last words");
  client.socket.shutdown(tcp::socket::shutdown_send);
  auto future = received.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), "last words");
  EXPECT_TRUE(client.closedByPeer());
}

TEST(Tunnel, SwitchingUpstreamLeavesOpenTunnelOnItsRoute) {
  FakeTcpServer echo(echoHandler());
  FakeConnectProxy first, second;
  auto proxy = startProxy(quickOptions());
  proxy->SetUpstream(first.addr());
  ProxyClient early(proxy->Addr());
  ASSERT_TRUE(openTunnel(early, echo.addr()));

  proxy->SetUpstream(second.addr());
  expectEcho(early, "old route");
  ProxyClient later(proxy->Addr());
  ASSERT_TRUE(openTunnel(later, echo.addr()));
  proxy->SetUpstream("");
  expectEcho(early, "old route again");
  expectEcho(later, "new route");

  EXPECT_EQ(first.heads().size(), 1u);
  EXPECT_EQ(second.heads().size(), 1u);
  EXPECT_EQ(echo.connectionsAccepted(), 2u);
}
