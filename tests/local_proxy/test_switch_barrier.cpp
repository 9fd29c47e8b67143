// A switch of the upstream is a barrier for requests under way: whatever step a request of the
// previous route waits in (a lookup, a connect, a TLS handshake, the upstream's answer to CONNECT,
// the answer over a kept connection), it ends at the switch, its client connection closes without
// an answer, and nothing of it reaches the previous route, the origin or the new route afterwards.
// Separately: what may be sent twice when a kept connection turns out closed.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/socket.h>

#include <boost/asio/ssl.hpp>
#endif

#include <algorithm>
#include <array>
#include <functional>
#include <iostream>
#include <optional>
#include <mutex>
#include <thread>

#include "fake_server.hpp"
#include "fake_socks_server.hpp"
#include "private_network.hpp"
#include "proxy_client.hpp"
#include "temp_dir.hpp"

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

#ifdef _WIN32
constexpr int SHUT_RDWR = SD_BOTH;
#endif

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

ProxyServerOptions cutting() {
  ProxyServerOptions options;
  options.cutOnSwitch = true;
  options.connectTimeout = 8s;
  return options;
}

std::string get(const std::string& url) { return "GET " + url + " HTTP/1.1\r\nHost: x\r\nCookie: session=private\r\n\r\n"; }

// Bytes received by a server, from every connection.
struct Received {
  std::mutex mu;
  std::string bytes;
  void add(const std::string& more) {
    std::lock_guard lock(mu);
    bytes += more;
  }
  std::string all() {
    std::lock_guard lock(mu);
    return bytes;
  }
};

// A listener whose accept queue is full, so a connect to it hangs, until `open` starts accepting
// (and recording what arrives): the connect then completes on its next SYN, about a second after
// it began.
struct HangingListener {
  HangingListener() : acceptor(io, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0)) {
    acceptor.listen(0);
    for (int i = 0; i < 2; ++i) {
      fillers.emplace_back(io);
      fillers.back().open(tcp::v4());
      fillers.back().non_blocking(true);
      auto endpoint = acceptor.local_endpoint();
      ::connect(fillers.back().native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size()));
    }
    std::this_thread::sleep_for(100ms);
  }
  ~HangingListener() {
    stop = true;
    if (acceptor.is_open()) ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    if (opened.joinable()) opened.join();
  }
  uint16_t port() const { return acceptor.local_endpoint().port(); }
  void open() {
    acceptor.non_blocking(true);
    opened = std::thread([this] {
      std::vector<tcp::socket> accepted;
      while (!stop) {
        boost::system::error_code ec;
        tcp::socket s(io);
        acceptor.accept(s, ec);
        if (!ec) {
          s.non_blocking(true);
          accepted.push_back(std::move(s));
        }
        for (auto& a : accepted) {
          char chunk[4096];
          size_t n = a.read_some(boost::asio::buffer(chunk), ec);
          if (!ec) received.add(std::string(chunk, n));
        }
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  boost::asio::io_context io;
  tcp::acceptor acceptor;
  std::vector<tcp::socket> fillers;
  std::atomic<bool> stop{false};
  std::thread opened;
  Received received;
};

// An https upstream whose TLS handshake starts a second after the connection; records the request
// heads it then receives.
struct SlowTlsUpstream {
  explicit SlowTlsUpstream(const std::optional<TestCa>& ca)
      : server([this, ca](tcp::socket& socket) {
          if (server.waitForStop(1s)) return;
#ifdef _WIN32
          (void)socket;
#else
          boost::asio::ssl::context tls(boost::asio::ssl::context::tls_server);
          tls.use_certificate_chain_file(ca->serverCertFile.string());
          tls.use_private_key_file(ca->serverKeyFile.string(), boost::asio::ssl::context::pem);
          boost::asio::ssl::stream<tcp::socket&> stream(socket, tls);
          boost::system::error_code ec;
          stream.handshake(boost::asio::ssl::stream_base::server, ec);
          for (char chunk[4096]; !ec;) {
            size_t n = stream.read_some(boost::asio::buffer(chunk), ec);
            if (!ec) received.add(std::string(chunk, n));
          }
#endif
        }) {}
  Received received;
  FakeTcpServer server;
};

// Records every byte it receives.
FakeTcpServer::Handler recording(Received& into) {
  return [&into](tcp::socket& socket) { into.add(readAll(socket)); };
}

// One step a request of the previous route waits in at the switch.
struct Pending {
  std::string upstream;                 // the previous route ("" direct)
  std::string request;                  // what the client sends
  std::function<bool()> waiting;        // the request waits in its step
  std::function<std::string()> arrived;  // what reached the previous route or the origin
};

}  // namespace

TEST(SwitchBarrier, AStepPendingAtTheSwitchEndsItAndNothingLeavesAfterwards) {
  TempDir dir;
  // The TLS case needs a test CA, which not every build can make.
  std::string noTls = tlsFakesMissing();
  std::optional<TestCa> ca;
  if (noTls.empty()) ca = makeTestCa(dir.path());
  FakeConnectProxy next("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");

  HangingListener hanging;
  SlowTlsUpstream slowTls(ca);
  Received tunnelled;
  FakeTcpServer target(recording(tunnelled));
  FakeConnectProxy slowConnect([](const std::string&) { return ConnectReply{.delay = 1s}; });
  FakeSocksServer silentSocks({.misbehave = SocksMisbehaviour{SocksStage::connect, SocksMisbehaviour::What::silent}});
  SlowTlsUpstream slowTlsForTunnel(ca);

  const std::pair<std::string, Pending> cases[] = {
      {"a connect, direct",
       {"", get("http://127.0.0.1:" + std::to_string(hanging.port()) + "/private"), [] { return true; },
        [&] { return hanging.received.all(); }}},
      {"a TLS handshake with an https upstream",
       {"https://127.0.0.1:" + std::to_string(slowTls.server.port()), get("http://origin.test/private"),
        [&] { return slowTls.server.connectionsAccepted() >= 1; }, [&] { return slowTls.received.all(); }}},
      {"the upstream's answer to CONNECT",
       {slowConnect.addr(), "CONNECT " + target.addr() + " HTTP/1.1\r\n\r\nprivate bytes",
        [&] { return slowConnect.heads().size() == 1; }, [&] { return tunnelled.all(); }}},
      {"a SOCKS server's answer to CONNECT",
       {"socks5://" + silentSocks.addr(), "CONNECT " + target.addr() + " HTTP/1.1\r\n\r\nprivate bytes",
        [&] {
          auto seen = silentSocks.requests();
          return std::any_of(seen.begin(), seen.end(), [](const SocksRequestLog& r) { return !r.host.empty(); });
        },
        [&] { return tunnelled.all(); }}},
      {"a TLS handshake with an https upstream, for a tunnel",
       {"https://127.0.0.1:" + std::to_string(slowTlsForTunnel.server.port()),
        "CONNECT " + target.addr() + " HTTP/1.1\r\n\r\nprivate bytes",
        [&] { return slowTlsForTunnel.server.connectionsAccepted() >= 1; },
        [&] { return slowTlsForTunnel.received.all() + tunnelled.all(); }}},
  };
  for (const auto& [name, pending] : cases) {
    SCOPED_TRACE(name);
    if (!ca && name == "a TLS handshake with an https upstream") {
      std::cout << "case left out: " << name << ": " << noTls << "\n";
      continue;
    }
    ProxyServerOptions options = cutting();
    if (ca) options.extraCaFile = ca->caCertFile.string();
    auto proxy = startProxy(options);
    proxy->SetUpstream(pending.upstream);
    ProxyClient client(proxy->Addr(), 10s);
    client.send(pending.request);
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(waitUntil(pending.waiting, 2s));

    auto switched = Clock::now();
    proxy->SetUpstream(next.addr());
    EXPECT_EQ(client.readToEnd(), "") << "no answer, not even an error";
    EXPECT_LT(Clock::now() - switched, 500ms);

    if (name == "a connect, direct") hanging.open();
    // Past the moment the old step would have completed (a connect's second SYN, the delayed
    // handshake or answer), and the request gone out behind it.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(pending.arrived(), "");
    EXPECT_TRUE(next.heads().empty()) << "and nothing was sent again on the new route";
  }
}

namespace {

// A name server on 127.0.0.53 that answers every name with 127.0.0.1 (A) or nothing (AAAA), a
// second after each query came.
struct LateNameServer {
  LateNameServer() : socket(io, {boost::asio::ip::make_address_v4("127.0.0.53"), 53}) {
    thread = std::thread([this] {
      for (;;) {
        std::array<unsigned char, 512> query;
        boost::asio::ip::udp::endpoint from;
        boost::system::error_code ec;
        size_t n = socket.receive_from(boost::asio::buffer(query), from, 0, ec);
        if (ec || stop) return;
        std::this_thread::sleep_for(1s);
        size_t question = 12;
        while (question < n && query[question] != 0) question += query[question] + 1;
        question += 5;  // the root label, type and class
        if (question > n) continue;
        std::vector<unsigned char> answer(query.begin(), query.begin() + question);
        bool a = query[question - 3] == 1;
        answer[2] = 0x81, answer[3] = 0x80;                                // an answer, recursion
        answer[6] = 0, answer[7] = a ? 1 : 0;                              // answer records
        answer[8] = answer[9] = answer[10] = answer[11] = 0;               // no others
        if (a) answer.insert(answer.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1});
        socket.send_to(boost::asio::buffer(answer), from, 0, ec);
      }
    });
  }
  ~LateNameServer() {
    stop = true;
    ::shutdown(socket.native_handle(), SHUT_RDWR);
    thread.join();
  }
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket;
  std::atomic<bool> stop{false};
  std::thread thread;
};

}  // namespace

TEST(SwitchBarrier, ALookupPendingAtTheSwitchEndsItAndNothingLeavesWhenTheAnswerComes) {
  std::string why = enterPrivateNetwork("", "nameserver 127.0.0.53\noptions timeout:30 attempts:1\n");
  if (!why.empty()) GTEST_SKIP() << why;
  LateNameServer names;
  Received received;
  FakeTcpServer target(recording(received));
  FakeConnectProxy next;
  auto proxy = startProxy(cutting());
  std::string late = "late.corvane.test:" + std::to_string(target.port());
  for (std::string request : {"CONNECT " + late + " HTTP/1.1\r\n\r\nprivate bytes", get("http://" + late + "/private")}) {
    SCOPED_TRACE(request);
    proxy->SetUpstream("");
    ProxyClient client(proxy->Addr(), 10s);
    client.send(request);
    std::this_thread::sleep_for(300ms);
    auto switched = Clock::now();
    proxy->SetUpstream(next.addr());
    EXPECT_EQ(client.readToEnd(), "");
    EXPECT_LT(Clock::now() - switched, 500ms);
    std::this_thread::sleep_for(2500ms);  // both answers (A, then AAAA) have come
  }
  EXPECT_EQ(target.connectionsAccepted(), 0u);
  EXPECT_EQ(received.all(), "");
  EXPECT_TRUE(next.heads().empty());
}

TEST(SwitchBarrier, ARequestWaitingOnAKeptConnectionIsNotSentAgainAfterTheCut) {
  for (bool viaUpstream : {true, false}) {
    SCOPED_TRACE(viaUpstream ? "from an upstream" : "from direct");
    // As upstream it answers the absolute-form requests itself; direct it is the origin.
    FakeHttpServer old([](const FakeRequest& r) {
      FakeResponse res{200, {}, "old"};
      if (r.target.ends_with("/hold")) res.delay = 60s;
      return res;
    });
    FakeConnectProxy next;
    auto proxy = startProxy(cutting());
    proxy->SetUpstream(viaUpstream ? old.addr() : "");
    ProxyClient client(proxy->Addr(), 10s);
    client.send(get(old.url() + "/warm"));
    ASSERT_EQ(client.response().body(), "old");
    client.send(get(old.url() + "/hold"));
    ASSERT_TRUE(waitUntil([&] { return old.requests().size() == 2; }, 2s));
    // (Through an upstream, the standby pool has made connections of its own too.)
    size_t connections = old.connectionsAccepted();
    if (!viaUpstream) {
      ASSERT_EQ(connections, 1u) << "the second request took the kept connection";
    }

    proxy->SetUpstream(next.addr());
    EXPECT_EQ(client.readToEnd(), "");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(old.requests().size(), 2u);
    EXPECT_EQ(old.connectionsAccepted(), connections);
    EXPECT_TRUE(next.heads().empty());
  }
}

TEST(SwitchBarrier, OnlyRequestsThatMayBeSentTwiceAreSentAgainAfterAKeptConnectionClosed) {
  // The origin reads "/once" and closes without answering the first time, answers afterwards.
  struct Case {
    std::string method;
    unsigned status;
    size_t seen;
  } cases[] = {{"GET", 200, 2}, {"PUT", 200, 2}, {"POST", 502, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    std::atomic<int> onceSeen{0};
    FakeHttpServer origin([&](const FakeRequest& r) {
      FakeResponse res{200, {}, "fine"};
      if (r.target == "/once" && onceSeen++ == 0) res.dropConnection = true;
      return res;
    });
    auto proxy = startProxy();
    ProxyClient client(proxy->Addr(), 10s);
    client.send(get(origin.url() + "/"));
    ASSERT_EQ(client.response().body(), "fine");
    client.send(c.method + " " + origin.url() + "/once HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\norder=42");
    auto res = client.response();
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(onceSeen.load(), static_cast<int>(c.seen));
    if (c.status == 502) {
      EXPECT_EQ(res["X-Corvane-Error"], "network");
    }
  }
}
