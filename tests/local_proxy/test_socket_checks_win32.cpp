// The Windows checks of a connection nobody reads: whether a kept outbound connection may still
// carry a request, and whether a client waiting for its answer has gone.
#include <gtest/gtest.h>

#include <thread>

#include "local_proxy/client_watch.hpp"
#include "local_proxy/outbound_health.hpp"

using namespace proxy;
using namespace std::chrono_literals;

namespace {

enum class PeerDoes { nothing, sendsBytes, shutsDownSending, closes, resets };

// A connection on 127.0.0.1: `ours` is ours, `peer` the peer's, after the peer did `what`.
struct Connection {
  explicit Connection(asio::io_context& io, PeerDoes what) : ours(io), peer(io) {
    tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    ours.connect(listener.local_endpoint());
    listener.accept(peer);
    switch (what) {
      case PeerDoes::nothing: break;
      case PeerDoes::sendsBytes: asio::write(peer, asio::buffer("x", 1)); break;
      case PeerDoes::shutsDownSending: peer.shutdown(tcp::socket::shutdown_send); break;
      case PeerDoes::closes: peer.close(); break;
      case PeerDoes::resets:
        peer.set_option(asio::socket_base::linger(true, 0));
        peer.close();
        break;
    }
    std::this_thread::sleep_for(100ms);  // the loopback delivers
  }
  tcp::socket ours, peer;
};

}  // namespace

TEST(SocketChecksWindows, AKeptConnectionIsBrokenByAnEndAFailureOrStrayBytes) {
  const std::pair<PeerDoes, bool> cases[] = {
      {PeerDoes::nothing, false},
      {PeerDoes::sendsBytes, true},
      {PeerDoes::shutsDownSending, true},
      {PeerDoes::closes, true},
      {PeerDoes::resets, true},
  };
  for (const auto& [what, broken] : cases) {
    asio::io_context io;
    Connection c(io, what);
    EXPECT_EQ(idleConnectionBroken(c.ours.native_handle()), broken) << int(what);
  }
}

TEST(SocketChecksWindows, OnlyAFailedClientEndsTheWaitForTheAnswer) {
  const std::pair<PeerDoes, bool> cases[] = {
      {PeerDoes::shutsDownSending, false},
      {PeerDoes::sendsBytes, false},
      {PeerDoes::resets, true},
  };
  for (const auto& [what, gone] : cases) {
    asio::io_context io;
    Connection outbound(io, PeerDoes::nothing);
    Connection client(io, what);
    ClientWatch watch(client.ours, outbound.ours);
    io.run_for(300ms);
    EXPECT_EQ(watch.clientGone(), gone) << int(what);
    EXPECT_EQ(outbound.ours.is_open(), !gone) << int(what);
  }
}
