// Thousands of generated malformed requests into the proxy (a network-level fuzz run, meaningful
// in every build and stronger under CORVANE_ASAN), then well-formed clients must still be served
// and every descriptor of the storm must be given back.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <filesystem>
#include <random>
#include <thread>

#include "fake_server.hpp"
#include "private_network.hpp"
#include "processes.hpp"
#include "proxy_client.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

size_t openDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// Well-formed requests towards the test's own servers, the seeds of every mutation.
std::vector<std::string> seeds(const std::string& origin, const std::string& echo) {
  return {
      "GET http://" + origin + "/a?b=c HTTP/1.1\r\nHost: " + origin + "\r\nAccept: */*\r\n\r\n",
      "POST http://" + origin + "/up HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world",
      "PUT http://" + origin + "/c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"
      "5;e=1\r\nhello\r\n0\r\nT: v\r\n\r\n",
      "CONNECT " + echo + " HTTP/1.1\r\nHost: " + echo + "\r\nProxy-Authorization: Basic dTpw\r\n\r\nping",
      "GET http://names.corvane.test:" + origin.substr(origin.rfind(':') + 1) + "/ HTTP/1.0\r\n\r\n",
      "HEAD http://[::1]:1/ HTTP/1.1\r\nConnection: close\r\n\r\n",
  };
}

std::string mutate(std::string s, std::mt19937& rng) {
  auto pick = [&](size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  static const std::string tokens[] = {"\r\n", "\n", "\r", ":", " ", "\0", "\xff", "chunked", "Content-Length: ",
                                       "Transfer-Encoding: ", "-1", "99999999999999999999", "\r\n\r\n", "%", "[",
                                       "http://", "CONNECT ", "HTTP/1.1", "HTTP/9.9", "0\r\n\r\n", "ffffffffffffffff\r\n"};
  int rounds = 1 + static_cast<int>(pick(4));
  for (int r = 0; r < rounds && !s.empty(); ++r) {
    size_t at = pick(s.size() + 1);
    switch (pick(7)) {
      case 0: s[pick(s.size())] = static_cast<char>(pick(256)); break;
      case 1: s.insert(at, tokens[pick(std::size(tokens))]); break;
      case 2: s.erase(at, pick(16)); break;
      case 3: s.insert(at, s.substr(pick(s.size()), pick(32))); break;
      case 4: s.resize(at); break;
      case 5: s.insert(at, std::string(pick(4) == 0 ? 70000 : pick(300), static_cast<char>('A' + pick(26)))); break;
      case 6: {
        std::string noise(pick(64), '\0');
        for (char& c : noise) c = static_cast<char>(pick(256));
        s.insert(at, noise);
        break;
      }
    }
  }
  return s;
}

// Sends `bytes`, maybe ends its sending half, and reads what comes until the proxy closes or the
// read limit passes.
void throwAt(uint16_t port, const std::string& bytes, bool halfClose) {
  boost::asio::io_context io;
  boost::system::error_code ec;
  tcp::socket s(io);
  s.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  if (ec) return;
  timeval limit{0, 150000};  // a pause this long ends the wait for more
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  boost::asio::write(s, boost::asio::buffer(bytes), ec);
  if (halfClose) s.shutdown(tcp::socket::shutdown_send, ec);
  // Plain recv: Asio's blocking read would wait on past the receive time-out.
  char sink[4096];
  size_t total = 0;
  for (ssize_t n = 1; n > 0 && total < (1 << 20); total += static_cast<size_t>(std::max<ssize_t>(n, 0))) {
    n = ::recv(s.native_handle(), sink, sizeof sink, 0);
  }
}

}  // namespace

TEST(MalformedRequests, StormLeavesTheProxyServingWithItsDescriptorsBack) {
  // Only loopback exists in here, so no mangled target or name can reach beyond the machine.
  std::string why = enterPrivateNetwork("127.0.0.1 names.corvane.test\n", "nameserver 127.0.0.53\n");
  if (!why.empty()) GTEST_SKIP() << why;
  FakeHttpServer origin([](const FakeRequest& r) { return FakeResponse{200, {}, "origin " + r.target}; });
  FakeTcpServer echo(echoHandler());
  ProxyServerOptions options;
  options.headTimeout = 300ms;
  options.connectTimeout = 300ms;
  options.responseHeadTimeout = 300ms;
  options.upstreamReplyTimeout = 300ms;
  auto proxy = startProxy(options);
  uint16_t port = portOf(proxy->Addr());
  const auto corpus = seeds(origin.addr(), echo.addr());
  // The routes the storm takes in turn: direct, through the origin as an upstream, an upstream
  // that is no URL.
  const std::string upstreams[] = {"", origin.addr(), "http://127.0.0 .1:1"};
  size_t before = openDescriptors();

  constexpr int kRounds = 3;
  constexpr int kThreads = 16;
  constexpr int kPerThread = 63;  // about 3,000 requests in all
  for (int round = 0; round < kRounds; ++round) {
    proxy->SetUpstream(upstreams[round]);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, seed = static_cast<unsigned>(round * kThreads + t)] {
        std::mt19937 rng(seed);
        for (int i = 0; i < kPerThread; ++i) {
          std::string bytes = mutate(corpus[rng() % corpus.size()], rng);
          throwAt(port, bytes, rng() % 2 == 0);
        }
      });
    }
    for (auto& t : threads) t.join();
  }

  proxy->SetUpstream("");
  {
    ProxyClient plain(proxy->Addr());
    plain.send("GET " + origin.url() + "/after HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(plain.response().body(), "origin /after");
    ProxyClient tunnel(proxy->Addr());
    tunnel.send("CONNECT " + echo.addr() + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(tunnel.read(39), "HTTP/1.1 200 Connection Established\r\n\r\n");
    tunnel.send("after");
    EXPECT_EQ(tunnel.read(5), "after");
  }
  // What may stay: the few idle pipes each worker keeps for splicing.
  EXPECT_TRUE(waitUntil([&] { return openDescriptors() <= before + 8; }, 10s))
      << openDescriptors() << " descriptors open, " << before << " before the storm";
}
