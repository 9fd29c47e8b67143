// Connections to the chosen upstream that stand ready for the next tunnels: they send nothing
// before a request, are topped up as used, start over on a switch, follow recent demand within
// bounds, and one the upstream closed never fails a client.
#include <gtest/gtest.h>


#include <atomic>
#include <thread>

#include "fake_server.hpp"
#include "local_proxy/standby_pool.hpp"
#include "processes.hpp"
#include "proxy_client.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const std::string kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

// Opens a tunnel to `target` and checks that it carries bytes; returns the client for more.
std::unique_ptr<ProxyClient> tunnelTo(const std::string& proxyAddr, const std::string& target) {
  auto client = std::make_unique<ProxyClient>(proxyAddr, 60s);
  client->send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  EXPECT_EQ(client->read(kEstablished.size()), kEstablished);
  client->send("ping");
  EXPECT_EQ(client->read(4), "ping");
  return client;
}

}  // namespace

TEST(Standby, ConnectionsStandReadySendingNothingAndCarryTheNextTunnels) {
  if (auto why = standbyCannotPass(); !why.empty()) GTEST_SKIP() << why;
  FakeTcpServer echo(echoHandler());
  FakeConnectProxy upstream;
  auto proxy = startProxy();
  proxy->SetUpstream(upstream.addr());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(upstream.connectionsAccepted(), 0u) << "an upstream nothing went through yet is not contacted";
  auto opening = tunnelTo(proxy->Addr(), echo.addr());
  ASSERT_TRUE(waitUntil([&] { return upstream.connectionsAccepted() == 3; }, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(upstream.heads().size(), 1u) << "nothing is sent on a standing connection before a request needs it";

  // From now on a tunnel that needed a connect would fail: these two ride the standing ones.
  upstream.stopAccepting();
  auto first = tunnelTo(proxy->Addr(), echo.addr());
  auto second = tunnelTo(proxy->Addr(), echo.addr());
  EXPECT_EQ(upstream.heads().size(), 3u);
  ProxyClient third(proxy->Addr(), 10s);
  third.send("CONNECT " + echo.addr() + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(third.response().result_int(), 502u);
}

TEST(Standby, TopsUpAfterUseAndStartsOverOnASwitch) {
  if (auto why = standbyCannotPass(); !why.empty()) GTEST_SKIP() << why;
  FakeTcpServer echo(echoHandler());
  FakeConnectProxy a, b;
  auto proxy = startProxy();
  proxy->SetUpstream(a.addr());
  auto tunnel = tunnelTo(proxy->Addr(), echo.addr());
  ASSERT_TRUE(waitUntil([&] { return a.connectionsOpen() == 3; }, 10s)) << "the tunnel and two standing by";
  auto second = tunnelTo(proxy->Addr(), echo.addr());
  EXPECT_TRUE(waitUntil([&] { return a.connectionsOpen() == 4; }, 10s)) << "the second tunnel and its replacement";

  proxy->SetUpstream(b.addr());
  EXPECT_TRUE(waitUntil([&] { return a.connectionsOpen() == 2; }, 10s)) << "only the open tunnels stay on a";
  auto onB = tunnelTo(proxy->Addr(), echo.addr());
  EXPECT_TRUE(waitUntil([&] { return b.connectionsOpen() >= 2; }, 10s)) << "b's own stand by";
  proxy->SetUpstream("");
  EXPECT_TRUE(waitUntil([&] { return b.connectionsOpen() == 1; }, 20s)) << "direct keeps none; open: " << b.connectionsOpen();
  EXPECT_EQ(a.heads().size(), 2u);
  EXPECT_EQ(b.heads().size(), 1u);
  tunnel->send("still");
  EXPECT_EQ(tunnel->read(5), "still");
}

TEST(Standby, OneTheUpstreamClosedNeverFailsTheClient) {
  if (auto why = standbyCannotPass(); !why.empty()) GTEST_SKIP() << why;
  // The upstream closes every connection that sat idle after its accept (the standing ones): at
  // once, or only when a request finally arrives on it, so the proxy cannot see it before use.
  // A fresh connection sends its CONNECT at once and is served.
  constexpr auto kIdle = 150ms;
  for (bool closesOnRequest : {false, true}) {
    SCOPED_TRACE(closesOnRequest ? "closed when asked" : "closed at once");
    FakeTcpServer echo(echoHandler());
    std::atomic<int> idleClosed{0};
    FakeTcpServer upstream([&](tcp::socket& socket) {
      bool satIdle = quietFor(socket, kIdle);
      if (satIdle && !closesOnRequest) {
        ++idleClosed;
        return;
      }
      std::string head = readUntil(socket, "\r\n\r\n");
      if (satIdle) {
        ++idleClosed;
        return;
      }
      if (head.find("\r\n\r\n") == std::string::npos) return;
      writeAll(socket, "HTTP/1.1 200 Connection established\r\n\r\n");
      boost::asio::io_context io;
      tcp::socket target = connectTo(io, echo.port());
      relayBoth(socket, target);
    });
    auto proxy = startProxy();
    proxy->SetUpstream(upstream.addr());
    auto opening = tunnelTo(proxy->Addr(), echo.addr());
    // Two standing by, idle long enough to be closed (or to be closed once used).
    ASSERT_TRUE(waitUntil([&] { return upstream.connectionsAccepted() >= 3; }, 10s));
    std::this_thread::sleep_for(2 * kIdle);
    auto first = tunnelTo(proxy->Addr(), echo.addr());
    auto second = tunnelTo(proxy->Addr(), echo.addr());
    EXPECT_GE(idleClosed.load(), 1);
  }
}

TEST(StandbyPool, FollowsRecentDemandWithinItsBoundsAndForgetsIt) {
  if (auto why = standbyCannotPass(); !why.empty()) GTEST_SKIP() << why;
  FakeTcpServer upstream(sinkHandler());
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  {
    uint16_t port = upstream.port();
    proxy::StandbyPool pool(
        io,
        [port](uint64_t, std::string) -> proxy::task<Result<proxy::StandbyConnection>> {
          tcp::socket s(co_await boost::asio::this_coro::executor);
          auto [ec] = co_await s.async_connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, proxy::withErrorCode);
          if (ec) co_return fail(ec, ec.message());
          co_return proxy::StandbyConnection{std::move(s), nullptr};
        },
        {.base = 2, .most = 5, .demandWindow = 1500ms, .sweepEvery = 100ms});
    pool.follow(1, "http://127.0.0.1:" + std::to_string(port));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(upstream.connectionsAccepted(), 0u) << "nothing before the route's first request";
    EXPECT_FALSE(pool.take(1, io.get_executor()));
    ASSERT_TRUE(waitUntil([&] { return pool.ready() == 2; }, 10s));

    // A burst of eight: the two ready ones go out, then the pool grows to its bound, not beyond.
    std::vector<tcp::socket> taken;
    for (int i = 0; i < 8; ++i) {
      if (auto s = pool.take(1, io.get_executor())) taken.push_back(std::move(s->socket));
    }
    EXPECT_GE(taken.size(), 2u);  // more when connects made during the burst are quick to finish
    EXPECT_EQ(pool.target(), 5u);
    EXPECT_TRUE(waitUntil([&] { return pool.ready() == 5; }, 10s));
    EXPECT_FALSE(pool.take(2, io.get_executor())) << "another route's request gets none";

    // Past the demand window the pool shrinks back to its base.
    EXPECT_TRUE(waitUntil([&] { return pool.ready() == 2; }, 10s));
    EXPECT_TRUE(waitUntil([&] { return upstream.connectionsOpen() == 2 + taken.size(); }, 10s)) << "two ready, the taken";
    pool.follow(2, "");
    EXPECT_EQ(pool.ready(), 0u);
    EXPECT_TRUE(waitUntil([&] { return upstream.connectionsOpen() == taken.size(); }, 10s)) << "the taken ones";
    // The pool is torn down with its loop stopped, as the server does.
    io.stop();
    loop.join();
  }
}
