#pragma once
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_server.hpp"

namespace testing_support {

// What a FakeForwardingProxy does besides forwarding.
struct ForwardingBehaviour {
  // Header lines ("Name: value\r\n" each) added to a forwarded request, given the client's address.
  std::function<std::string(const std::string& clientAddress)> addFields;
  // Changes the body of a forwarded answer.
  std::function<std::string(std::string body)> rewriteBody;
  // Tunnels every CONNECT to this 127.0.0.1 port instead of the one named: a proxy that answers
  // in the site's stead.
  std::optional<uint16_t> tunnelTo;
};

// An HTTP proxy of the kind a scan finds, on 127.0.0.1: it tunnels a CONNECT to the 127.0.0.1
// port it names and forwards a plain request in absolute form to its 127.0.0.1 origin, without
// its hop-by-hop fields. Its own connections leave from 127.0.0.2, so a service tells them from
// the client's own.
class FakeForwardingProxy {
 public:
  explicit FakeForwardingProxy(ForwardingBehaviour behaviour = {});

  std::string addr() const { return tcp_.addr(); }
  // "METHOD target" of every request received, in order.
  std::vector<std::string> requestLines() const;

 private:
  void serve(tcp::socket& client);

  ForwardingBehaviour behaviour_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  FakeTcpServer tcp_;  // last: its threads use the members above
};

}  // namespace testing_support
