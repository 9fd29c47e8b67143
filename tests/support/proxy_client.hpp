#pragma once
// A blocking client of an HTTP proxy at "127.0.0.1:PORT", for tests.
#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <string>

#include "fake_server.hpp"
#include "local_proxy/proxy_server.hpp"

namespace testing_support {

inline uint16_t portOf(const std::string& addr) {
  return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

class ProxyClient {
  boost::asio::io_context io_;  // first: the socket below is made on it

 public:
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  explicit ProxyClient(const std::string& addr, std::chrono::milliseconds limit = std::chrono::seconds(20))
      : socket(connectTo(io_, portOf(addr))), watchdog_(socket, limit) {}

  void send(std::string_view bytes) { writeAll(socket, bytes); }

  // Exactly `n` bytes, or fewer when the connection ends first.
  std::string read(size_t n) {
    while (buffer_.size() < n) {
      boost::system::error_code ec;
      size_t got = socket.read_some(buffer_.prepare(std::max<size_t>(n - buffer_.size(), 4096)), ec);
      if (ec) break;
      buffer_.commit(got);
    }
    std::string out = boost::beast::buffers_to_string(buffer_.data());
    out.resize(std::min(out.size(), n));
    buffer_.consume(out.size());
    return out;
  }

  // Everything until the proxy closes the connection.
  std::string readToEnd() {
    std::string out = boost::beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    return out + readAll(socket);
  }

  // One HTTP response; a response that cannot be read has status 0.
  Response response(bool head = false) {
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head);
    boost::system::error_code ec;
    boost::beast::http::read(socket, buffer_, parser, ec);
    if (ec) return {};
    return parser.release();
  }

  // True when the proxy has closed the connection (reads end without bytes).
  bool closedByPeer() { return read(1).empty(); }

  tcp::socket socket;

 private:
  boost::beast::flat_buffer buffer_;
  SocketWatchdog watchdog_;
};

// Why standby connections cannot pass between event loops here, or empty when they can: they move
// as bare handles, which a system that ties a socket to one completion port must be able to
// untie (Windows 8.1 can; Wine cannot).
inline std::string standbyCannotPass() {
  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.open(tcp::v4());
  boost::system::error_code ec;
  auto handle = socket.release(ec);
  if (ec) return "a socket cannot leave its event loop here (" + ec.message() + "), so none can stand by";
  tcp::socket(io, tcp::v4(), handle).close();
  return {};
}

// A running proxy, or null (and a test failure) when it cannot listen.
inline std::unique_ptr<LocalProxyServer> startProxy(ProxyServerOptions options = {}) {
  auto proxy = NewLocalProxyServer(std::move(options));
  if (!proxy) ADD_FAILURE() << proxy.error().detail;
  return proxy ? std::move(*proxy) : nullptr;
}

// The proxy's own error answer: status, its two headers, the text and a line feed.
inline void expectErrorReply(const ProxyClient::Response& res, unsigned status, const std::string& body) {
  EXPECT_EQ(res.result_int(), status);
  EXPECT_EQ(res[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(res.body(), body);
}

}  // namespace testing_support
