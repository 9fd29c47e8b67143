#pragma once
#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "test_tls.hpp"

// Held by pointer, so that a build without OpenSSL can still compile the suites that use a front.
namespace boost::asio::ssl {
class context;
}

namespace testing_support {

// A TLS listener on 127.0.0.1 in front of a plain TCP service on 127.0.0.1:backendPort: it ends
// each connection's TLS with the given certificate and relays the bytes inside to the backend, as
// stunnel would. In front of a FakeConnectProxy it makes an https proxy. When either side ends,
// both are closed.
class TlsFront {
 public:
  // Listens on `listenAddress` (of the calling thread's network namespace); the backend is on its
  // 127.0.0.1.
  TlsFront(const std::filesystem::path& certFile, const std::filesystem::path& keyFile, uint16_t backendPort,
           const std::string& listenAddress = "127.0.0.1");
  // With the test CA's server certificate (127.0.0.1 and "localhost").
  TlsFront(const TestCa& ca, uint16_t backendPort) : TlsFront(ca.serverCertFile, ca.serverKeyFile, backendPort) {}
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  uint16_t port() const { return port_; }
  std::string addr() const { return listenAddress_ + ":" + std::to_string(port_); }
  size_t connectionsAccepted() const { return accepted_.load(); }
  // Connections whose TLS handshake succeeded.
  size_t handshakesDone() const { return handshakes_.load(); }
  // From now on, a connection whose handshake is done and that stays idle for `after` is closed:
  // at once, or only once bytes arrive on it (unread), as a server may notice late.
  void closeIdleAfter(std::chrono::milliseconds after, bool whenAsked) {
    idleWhenAsked_ = whenAsked;
    idleAfterMs_ = after.count();
  }
  size_t idleClosed() const { return idleClosed_.load(); }

 private:
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket client);

  uint16_t backendPort_;
  std::string listenAddress_;
  std::shared_ptr<boost::asio::ssl::context> tls_;  // shared: its deleter is bound where it is made
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<size_t> accepted_{0}, handshakes_{0}, idleClosed_{0};
  std::atomic<int64_t> idleAfterMs_{0};
  std::atomic<bool> idleWhenAsked_{false};
  std::thread thread_;
};

}  // namespace testing_support
