// Plain forwarding over kept outbound connections: reuse per route and destination, its limits,
// the retry of a request whose kept connection the peer had closed, and nothing kept across a
// switch or another credential.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "fake_server.hpp"
#include "processes.hpp"
#include "proxy_client.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

std::string get(const std::string& url, const std::string& extraHeaders = "") {
  return "GET " + url + " HTTP/1.1\r\nHost: x\r\n" + extraHeaders + "\r\n";
}

// One worker: kept connections belong to the worker that served the exchange.
ProxyServerOptions oneWorker() {
  ProxyServerOptions options;
  options.threads = 1;
  return options;
}

std::set<uint16_t> peerPorts(const std::vector<FakeRequest>& requests) {
  std::set<uint16_t> ports;
  for (const auto& r : requests) ports.insert(r.peerPort);
  return ports;
}

// Answers each request; `dropOn(n)` decides, from how many requests its connection has carried
// (counting this one), whether to close the connection instead of answering.
class CountingOrigin {
 public:
  explicit CountingOrigin(std::function<bool(int)> dropOn = [](int) { return false; },
                          std::function<FakeResponse(const FakeRequest&)> answer = {})
      : dropOn_(std::move(dropOn)), answer_(std::move(answer)) {}

 private:
  std::function<bool(int)> dropOn_;
  std::function<FakeResponse(const FakeRequest&)> answer_;
  std::mutex mu_;
  std::map<uint16_t, int> perConnection_;

 public:
  // Last: its connection threads use the members above until it stops.
  FakeHttpServer server{[this](const FakeRequest& r) {
    int n;
    {
      std::lock_guard lock(mu_);
      n = ++perConnection_[r.peerPort];
    }
    if (dropOn_(n)) return FakeResponse{.dropConnection = true};
    return answer_ ? answer_(r) : FakeResponse{200, {}, "at " + r.target};
  }};
};

}  // namespace

TEST(ConnectionReuse, KeptAliveRequestsShareOneOutboundConnectionDirectAndThroughAnUpstream) {
  for (bool viaUpstream : {false, true}) {
    SCOPED_TRACE(viaUpstream ? "through an upstream" : "direct");
    CountingOrigin origin;  // the origin, or the upstream (it answers absolute URLs just the same)
    auto proxy = startProxy(oneWorker());
    if (viaUpstream) proxy->SetUpstream(origin.server.addr());
    for (int client = 0; client < 2; ++client) {
      ProxyClient c(proxy->Addr());
      for (int i = 0; i < 3; ++i) {
        c.send(get(origin.server.url() + "/" + std::to_string(i)));
        EXPECT_EQ(c.response().body(), "at " + std::string(viaUpstream ? origin.server.url() : "") + "/" + std::to_string(i));
      }
    }
    auto requests = origin.server.requests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(peerPorts(requests).size(), 1u) << "six requests, one outbound connection";
  }
}

TEST(ConnectionReuse, ConnectionCloseOnEitherSideIsRespected) {
  struct Case {
    std::string name;
    std::string clientHeaders;
    bool originCloses;
  };
  const Case cases[] = {
      {"client says close", "Connection: close\r\n", false},
      {"origin says close", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingOrigin origin([](int) { return false; },
                          [&](const FakeRequest&) { return FakeResponse{.status = 200, .body = "ok", .close = c.originCloses}; });
    auto proxy = startProxy(oneWorker());
    for (int i = 0; i < 2; ++i) {
      ProxyClient client(proxy->Addr());
      client.send(get(origin.server.url() + "/", c.clientHeaders));
      EXPECT_EQ(client.response().body(), "ok");
    }
    EXPECT_EQ(peerPorts(origin.server.requests()).size(), 2u);
    EXPECT_TRUE(waitUntil([&] { return origin.server.connectionsOpen() == 0; }, 10s)) << "nothing kept";
  }
}

TEST(ConnectionReuse, RequestOnAConnectionThePeerClosedIsRetriedOnceOnAFreshOne) {
  // The origin closes its connections without a word when they carry a second request: the kept
  // connection looks alive until the request is on it.
  struct Case {
    std::string name;
    std::string request;  // the second request's head and body
    std::string body;
  };
  const Case cases[] = {
      {"no body", "", ""},
      {"body all sent with the head", "Content-Length: 5\r\n", "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingOrigin origin([](int n) { return n >= 2; });
    auto proxy = startProxy(oneWorker());
    ProxyClient client(proxy->Addr());
    client.send(get(origin.server.url() + "/first"));
    ASSERT_EQ(client.response().body(), "at /first");
    client.send("PUT " + origin.server.url() + "/second HTTP/1.1\r\nHost: x\r\n" + c.request + "\r\n" + c.body);
    auto res = client.response();
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), "at /second");
    auto requests = origin.server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].peerPort, requests[0].peerPort);  // tried on the kept connection first
    EXPECT_NE(requests[2].peerPort, requests[0].peerPort);
    EXPECT_EQ(requests[2].body, c.body);
  }

  // Once only: when the fresh connection fails too, the client learns why.
  CountingOrigin origin([](int n) { return n >= 2; }, [](const FakeRequest& r) {
    return r.target == "/first" ? FakeResponse{200, {}, "ok"} : FakeResponse{.dropConnection = true};
  });
  auto proxy = startProxy(oneWorker());
  ProxyClient client(proxy->Addr());
  client.send(get(origin.server.url() + "/first"));
  ASSERT_EQ(client.response().body(), "ok");
  client.send(get(origin.server.url() + "/again"));
  EXPECT_EQ(client.response().result_int(), 502u);
  EXPECT_EQ(origin.server.requests().size(), 3u);
}

TEST(ConnectionReuse, BodyThatIsStillArrivingNeverGoesOverAKeptConnection) {
  CountingOrigin origin;
  auto proxy = startProxy(oneWorker());
  ProxyClient client(proxy->Addr());
  client.send(get(origin.server.url() + "/first"));
  ASSERT_EQ(client.response().body(), "at /first");
  client.send("POST " + origin.server.url() + "/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhello");
  std::this_thread::sleep_for(100ms);
  client.send("world");
  EXPECT_EQ(client.response().body(), "at /upload");
  auto requests = origin.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].peerPort, requests[0].peerPort) << "it could not be replayed, so a fresh connection";
  EXPECT_EQ(requests[1].body, "helloworld");
}

TEST(ConnectionReuse, NothingIsKeptAcrossASwitchOrForAnotherCredential) {
  CountingOrigin upstream;
  auto proxy = startProxy(oneWorker());
  const std::string entries[] = {"alice:one@" + upstream.server.addr(), "alice:two@" + upstream.server.addr(), "",
                                 "alice:one@" + upstream.server.addr()};
  std::vector<uint16_t> ports;
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry);
    size_t before = upstream.server.requests().size();
    proxy->SetUpstream(entry);
    // The earlier route's connections (kept and standing by) close with the switch.
    EXPECT_TRUE(waitUntil([&] { return upstream.server.connectionsOpen() == 0; }, 10s));
    ProxyClient client(proxy->Addr());
    for (int i = 0; i < 2; ++i) {
      client.send(get(upstream.server.url() + "/"));
      ASSERT_EQ(client.response().result_int(), 200u);
    }
    auto requests = upstream.server.requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before].peerPort, requests[before + 1].peerPort);
    ports.push_back(requests[before].peerPort);
  }
  EXPECT_EQ(std::set<uint16_t>(ports.begin(), ports.end()).size(), ports.size()) << "a connection per route";
}

TEST(ConnectionReuse, KeptConnectionsAreBoundedAndClosedAfterTheirIdleTime) {
  // Eight requests at once to one origin open eight connections; six stay, the rest close.
  CountingOrigin origin([](int) { return false; }, [](const FakeRequest& r) {
    FakeResponse res{200, {}, "ok"};
    if (r.target == "/slow") res.delay = 300ms;
    return res;
  });
  auto options = oneWorker();
  options.keptIdleFor = 1500ms;
  auto proxy = startProxy(options);
  std::vector<std::unique_ptr<ProxyClient>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<ProxyClient>(proxy->Addr()));
    clients.back()->send(get(origin.server.url() + "/slow"));
  }
  for (auto& c : clients) EXPECT_EQ(c->response().body(), "ok");
  EXPECT_EQ(origin.server.connectionsAccepted(), 8u);
  EXPECT_TRUE(waitUntil([&] { return origin.server.connectionsOpen() == 6; }, 1000ms));
  EXPECT_TRUE(waitUntil([&] { return origin.server.connectionsOpen() == 0; }, 10s)) << "idle time over";
}
