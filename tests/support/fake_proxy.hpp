#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fake_server.hpp"

namespace testing_support {

// What a fake upstream proxy does with one CONNECT request.
struct ConnectReply {
  // 200 opens a tunnel to the requested target (127.0.0.1 only); any other status is answered
  // with an empty body and the connection closed.
  int status = 200;
  // Waited before the reply.
  std::chrono::milliseconds delay{0};
  // Never reply; hold the connection until the client closes it or the server stops.
  bool hang = false;
};

// An HTTP proxy on 127.0.0.1 that takes CONNECT requests, as an upstream proxy does.
class FakeConnectProxy {
 public:
  using Decide = std::function<ConnectReply(const FakeRequest& connect)>;
  explicit FakeConnectProxy(Decide decide = [](const FakeRequest&) { return ConnectReply{}; });

  std::string addr() const { return tcp_.addr(); }
  uint16_t port() const { return tcp_.port(); }
  size_t connectionsAccepted() const { return tcp_.connectionsAccepted(); }
  // The CONNECT heads received, in order of arrival.
  std::vector<FakeRequest> requests() const;

 private:
  void serve(tcp::socket& client);

  Decide decide_;
  mutable std::mutex mu_;
  std::vector<FakeRequest> requests_;
  FakeTcpServer tcp_;  // last: its threads use the members above
};

// Copies bytes both ways between two blocking sockets until either side closes.
void relayBothWays(tcp::socket& a, tcp::socket& b);

// A port on 127.0.0.1 that nothing listens on (connections are refused).
uint16_t unusedLoopbackPort();

}  // namespace testing_support
