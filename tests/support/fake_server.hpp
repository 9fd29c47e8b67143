#pragma once
#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_tls.hpp"

namespace testing_support {

using tcp = boost::asio::ip::tcp;

// A TCP server on 127.0.0.1 at a free port. Each connection runs `handler` on a thread of its own
// with a blocking socket. The destructor stops accepting, shuts open connections down (which
// wakes handlers blocked in a read) and joins every thread.
class FakeTcpServer {
 public:
  using Handler = std::function<void(tcp::socket&)>;
  explicit FakeTcpServer(Handler handler);
  // The same at another local address and port, e.g. another 127/8 address beside a port taken
  // on 127.0.0.1.
  FakeTcpServer(Handler handler, const tcp::endpoint& at);
  ~FakeTcpServer();
  FakeTcpServer(const FakeTcpServer&) = delete;
  FakeTcpServer& operator=(const FakeTcpServer&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:PORT", or the address given
  std::string addr() const { return address_ + ":" + std::to_string(port_); }
  size_t connectionsAccepted() const { return accepted_.load(); }
  // Connections whose handler still runs (the peer has not closed them, for handlers that read on).
  size_t connectionsOpen() const;
  // For handlers that hang: sleeps until the server stops or `limit` passes; true when stopping.
  bool waitForStop(std::chrono::milliseconds limit = std::chrono::hours(1));
  // Stops accepting new connections (they are refused) while open ones go on.
  void stopAccepting();

 private:
  void acceptLoop();
  void serveConnection(tcp::socket& socket);

  Handler handler_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string address_ = "127.0.0.1";
  uint16_t port_ = 0;
  std::atomic<size_t> accepted_{0};
  std::atomic<bool> acceptStopped_{false};
  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::set<tcp::socket*> openSockets_;  // of the connections whose handler runs
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

struct FakeRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The client's port on 127.0.0.1 (which socket, and so which process, sent the request).
  uint16_t peerPort = 0;
  // The client's address: 127.0.0.1, or another loopback address a fake connected from.
  std::string peerAddress;
  // First value of a header (case-insensitive name), or empty.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Announce the whole body but send only this many bytes of it, then close (a transfer that
  // breaks midway).
  std::optional<size_t> cutBodyAfter;
  // Sleep before the head is sent (hanging or slow services).
  std::chrono::milliseconds delay{0};
  // Close the connection without answering.
  bool dropConnection = false;
  // Answer, then close the connection ("Connection: close"), so the client must open a new one.
  bool close = false;
};

// An HTTP/1.1 origin server (plain or TLS with a test CA's server certificate) that answers each
// request through `handler` and records every request it received.
class FakeHttpServer {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;
  explicit FakeHttpServer(Handler handler, std::optional<TestCa> tls = std::nullopt);
  ~FakeHttpServer();

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", no trailing slash.
  std::string url() const;
  std::string addr() const { return tcp_.addr(); }
  uint16_t port() const { return tcp_.port(); }
  std::vector<FakeRequest> requests() const;
  size_t connectionsAccepted() const { return tcp_.connectionsAccepted(); }
  size_t connectionsOpen() const { return tcp_.connectionsOpen(); }

 private:
  template <class Stream>
  void serve(Stream& stream);

  struct TlsContext;  // one per server: building it per connection costs milliseconds

  Handler handler_;
  std::optional<TestCa> tls_;
  std::unique_ptr<TlsContext> tlsContext_;
  mutable std::mutex mu_;
  std::vector<FakeRequest> requests_;
  FakeTcpServer tcp_;  // last: its threads use the members above
};

// What a FakeConnectProxy does with one request.
struct ConnectReply {
  std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n";  // raw bytes
  std::chrono::milliseconds delay{0};                                     // waited before replying
};

// An upstream HTTP proxy that records the exact head of every request it receives and answers with
// `reply`, raw bytes. After a reply that starts "HTTP/1.x 200" it connects to the 127.0.0.1 target
// named on a CONNECT line and relays bytes both ways until either side ends; plain requests are
// not relayed, so it also serves as an origin that answers with raw bytes. An empty `reply` never
// answers (the connection hangs until the fake stops).
class FakeConnectProxy {
 public:
  explicit FakeConnectProxy(std::string reply = ConnectReply{}.reply);
  // Decides per request, from its head.
  using Decide = std::function<ConnectReply(const std::string& head)>;
  explicit FakeConnectProxy(Decide decide);

  std::string addr() const { return tcp_.addr(); }
  uint16_t port() const { return tcp_.port(); }
  // Request heads as received, through their empty line.
  std::vector<std::string> heads() const;
  size_t connectionsAccepted() const { return tcp_.connectionsAccepted(); }
  size_t connectionsOpen() const { return tcp_.connectionsOpen(); }
  // New connections are refused from now on; open ones go on.
  void stopAccepting() { tcp_.stopAccepting(); }

 private:
  void serve(tcp::socket& socket);

  Decide decide_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  FakeTcpServer tcp_;  // last: its threads use the members above
};

// Copies bytes between two blocking sockets until either side ends, then shuts both down.
void relayBoth(tcp::socket& a, tcp::socket& b);
// Handlers for FakeTcpServer: echo every byte back; swallow everything.
FakeTcpServer::Handler echoHandler();
FakeTcpServer::Handler sinkHandler();
// Shuts `socket` down once `limit` has passed while the watchdog lives, so a blocking read that
// waits for bytes which never come returns and the test fails instead of hanging.
class SocketWatchdog {
 public:
  SocketWatchdog(tcp::socket& socket, std::chrono::milliseconds limit);
  ~SocketWatchdog();
  SocketWatchdog(const SocketWatchdog&) = delete;
  SocketWatchdog& operator=(const SocketWatchdog&) = delete;
  bool fired() const { return fired_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// Reads from a blocking socket until `delimiter` has arrived; returns all bytes read (which may
// extend past the delimiter), or what arrived before the peer closed.
std::string readUntil(tcp::socket& socket, std::string_view delimiter);
// Reads until the peer closes or `limit` bytes have arrived.
std::string readAll(tcp::socket& socket, size_t limit = SIZE_MAX);
void writeAll(tcp::socket& socket, std::string_view data);
// A port on 127.0.0.1 that nothing listens on: connections to it are refused.
uint16_t unusedLoopbackPort();
// A blocking client connection to 127.0.0.1:port.
tcp::socket connectTo(boost::asio::io_context& io, uint16_t port);
// Whether something accepts connections on 127.0.0.1:port.
bool canConnect(uint16_t port);
// Whether nothing arrives on `socket` (nor does it end) for `limit`.
bool quietFor(tcp::socket& socket, std::chrono::milliseconds limit);

}  // namespace testing_support
