// Windows dialling against listeners on 127.0.0.1: a connection stands, a closed port fails with
// the system's refusal at once (not at the time-out), a bad address text fails before any attempt.
#include <gtest/gtest.h>

#include "fake_server.hpp"
#include "local_proxy/proxy_errors.hpp"
#include "local_proxy/proxy_worker.hpp"
#include "local_proxy/route_guard.hpp"

using namespace proxy;
using namespace std::chrono_literals;

namespace {

// Dials through a request's guard on a worker of its own, as a request does: the port connected
// to, or the failure.
Result<uint16_t> dial(const std::string& address, std::chrono::milliseconds timeout = 5s) {
  ProxyServerOptions options{.connectTimeout = timeout};
  TlsClientContext tls;
  std::atomic<uint64_t> generation{1};
  tcp::endpoint listening;
  // A fresh worker per call keeps dials independent.
  Worker worker(options, tls, [] { return Route{{}, 1}; }, generation, listening);
  ConnectionRegistry::Entry owner;
  // The registry entry is added before RouteGuard is built on it.
  worker.connections.add(owner);
  std::optional<Result<uint16_t>> got;
  // The coroutine stores its outcome in got, and the completion handler stops io so that run()
  // returns.
  asio::co_spawn(worker.io, [&]() -> task<void> {
    RouteGuard guard(worker.ctx, owner);
    auto held = co_await guard.dial(std::string_view(address));
    if (!held) {
      got = std::unexpected(held.error());
    } else {
      error_code ec;
      // On success the result is the connected socket's remote port.
      got = (*held)->remote_endpoint(ec).port();
    }
  }, [&](std::exception_ptr e) {
    try {
      if (e) std::rethrow_exception(e);
    } catch (const std::exception& thrown) {
      // An exception becomes an interrupted failure carrying its message.
      got = fail(std::make_error_code(std::errc::interrupted), std::string("the dial threw: ") + thrown.what());
    }
    worker.io.stop();
  });
  worker.io.run();
  // got stays empty if io stopped without the coroutine finishing.
  if (!got) return fail(std::make_error_code(std::errc::interrupted), "the dial never ended");
  return *got;
}

}  // namespace

TEST(DialWindows, ConnectsRefusesAndRejectsBadAddresses) {
  asio::io_context io;
  // Port 0 picks a free port; the listener never accepts, and connects complete through its queue.
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  std::string port = std::to_string(listener.local_endpoint().port());

  // The literal address and the localhost name must both reach the listener's port.
  for (std::string address : {"127.0.0.1:" + port, "localhost:" + port}) {
    auto port = dial(address);
    ASSERT_TRUE(port) << address << ": " << port.error().detail;
    EXPECT_EQ(*port, listener.local_endpoint().port()) << address;
  }

  std::string closed = "127.0.0.1:" + std::to_string(testing_support::unusedLoopbackPort());
  auto started = std::chrono::steady_clock::now();
  // With a 20 s time-out, an end under 10 s shows the refusal came from the system, not the timer.
  auto refused = dial(closed, 20s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, std::error_code(error_code(asio::error::connection_refused))) << refused.error().detail;
  EXPECT_TRUE(refused.error().detail.starts_with("connect to " + closed + ": ")) << refused.error().detail;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  // These are an address with no port and a port above 65535.
  const std::pair<std::string, ProxyErrc> bad[] = {
      {"127.0.0.1", ProxyErrc::missingPort},
      {"127.0.0.1:99999", ProxyErrc::invalidPort},
  };
  for (const auto& [address, code] : bad) {
    auto got = dial(address);
    ASSERT_FALSE(got) << address;
    EXPECT_EQ(got.error().code, code) << address << ": " << got.error().detail;
  }
}
