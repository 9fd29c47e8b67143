// Windows dialling against listeners on 127.0.0.1: a connection stands, a closed port fails with
// the system's refusal at once (not at the time-out), a bad address text fails before any attempt.
#include <gtest/gtest.h>

#include "fake_server.hpp"
#include "local_proxy/dial_win32.hpp"
#include "local_proxy/name_resolver.hpp"
#include "local_proxy/proxy_errors.hpp"

using namespace proxy;
using namespace std::chrono_literals;

namespace {

Result<tcp::socket> dial(asio::io_context& io, const std::string& address, std::chrono::milliseconds timeout = 5s) {
  NameResolver resolver(io);
  std::optional<Result<tcp::socket>> got;
  asio::co_spawn(io, [&]() -> task<void> { got = co_await dialAddress(resolver, address, timeout); }, asio::detached);
  io.run();
  io.restart();
  return std::move(*got);
}

}  // namespace

TEST(DialWindows, ConnectsRefusesAndRejectsBadAddresses) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  std::string port = std::to_string(listener.local_endpoint().port());

  for (std::string address : {"127.0.0.1:" + port, "localhost:" + port}) {
    auto socket = dial(io, address);
    ASSERT_TRUE(socket) << address << ": " << socket.error().detail;
    EXPECT_EQ(socket->remote_endpoint().port(), listener.local_endpoint().port()) << address;
  }

  std::string closed = "127.0.0.1:" + std::to_string(testing_support::unusedLoopbackPort());
  auto started = std::chrono::steady_clock::now();
  auto refused = dial(io, closed, 20s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, std::error_code(error_code(asio::error::connection_refused))) << refused.error().detail;
  EXPECT_TRUE(refused.error().detail.starts_with("connect to " + closed + ": ")) << refused.error().detail;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  const std::pair<std::string, ProxyErrc> bad[] = {
      {"127.0.0.1", ProxyErrc::missingPort},
      {"127.0.0.1:99999", ProxyErrc::invalidPort},
  };
  for (const auto& [address, code] : bad) {
    auto got = dial(io, address);
    ASSERT_FALSE(got) << address;
    EXPECT_EQ(got.error().code, code) << address << ": " << got.error().detail;
  }
}
