// What a burst of connections leaves behind in a worker goes back once the load has dropped, even
// while a few connections stay open (a browser always keeps some).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "fake_server.hpp"
#include "processes.hpp"
#include "proxy_client.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const std::string kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

// Pipes this process holds open.
size_t openPipes() {
  size_t pipes = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string().starts_with("pipe:")) ++pipes;
  }
  return pipes / 2;
}

void openTunnel(ProxyClient& client, const std::string& target) {
  client.send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  ASSERT_EQ(client.read(kEstablished.size()), kEstablished);
}

}  // namespace

TEST(LoadRelease, PooledPipesBeyondTheReserveCloseWhenConnectionsFallToAQuarterOfTheirPeak) {
  // A sink that takes nothing until told: every tunnel streaming into it holds a pipe meanwhile.
  std::atomic<bool> draining{false};
  FakeTcpServer sink([&](tcp::socket& socket) {
    waitUntil([&] { return draining.load(); }, 60s);
    readAll(socket);
  });
  FakeTcpServer echo(echoHandler());
  ProxyServerOptions options;
  options.threads = 1;
  auto proxy = startProxy(options);
  ASSERT_TRUE(proxy);
  size_t pipesBefore = openPipes();

  ProxyClient stays(proxy->Addr(), 120s);  // outlives every wait below
  openTunnel(stays, echo.addr());
  constexpr int kStreams = 12;
  std::vector<std::unique_ptr<ProxyClient>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<ProxyClient>(proxy->Addr()));
    openTunnel(*streams.back(), sink.addr());
  }
  // More than the socket buffers on the way hold, so each stream ends up waiting inside a splice.
  const std::string bulk(32 << 20, 'x');
  std::vector<std::thread> writers;
  for (auto& s : streams) writers.emplace_back([&bulk, &s] {
    boost::system::error_code ec;
    boost::asio::write(s->socket, boost::asio::buffer(bulk), ec);
  });
  // A stream can also wait in a plain write, without a pipe; most do not. Well above the reserve
  // is enough.
  constexpr size_t kLentAtLeast = kStreams / 2;
  bool lent = waitUntil([&] { return openPipes() >= pipesBefore + kLentAtLeast; }, 30s);
  draining = true;
  for (auto& t : writers) t.join();
  ASSERT_TRUE(lent) << openPipes() - pipesBefore << " pipes in use at once, " << kStreams << " streams";

  // 13 connections at the peak, 1 left: the pool keeps its reserve of 2 and closes the rest.
  streams.clear();
  EXPECT_TRUE(waitUntil([&] { return openPipes() <= pipesBefore + 2; }, 20s))
      << openPipes() - pipesBefore << " pipes still open";
  stays.send("still here");
  EXPECT_EQ(stays.read(10), "still here");
}
