#include "fake_proxy.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <sstream>

namespace testing_support {
namespace {

// Request line and headers of an HTTP head ending in a blank line.
FakeRequest parseHead(const std::string& head) {
  FakeRequest request;
  std::istringstream lines(head.substr(0, head.find("\r\n\r\n")));
  std::string line;
  std::getline(lines, line);
  std::istringstream requestLine(line);
  requestLine >> request.method >> request.target;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    // Lines without a colon are skipped. Leading spaces of the value are dropped, and a value of
    // only spaces becomes "".
    if (colon == std::string::npos) continue;
    size_t value = line.find_first_not_of(' ', colon + 1);
    request.headers.emplace_back(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
  }
  return request;
}

bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a peer's close into an error instead of SIGPIPE. A partial send advances
    // the pointer, and a zero return counts as failure.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

FakeConnectProxy::FakeConnectProxy(Decide decide)
    : decide_(std::move(decide)), tcp_([this](tcp::socket& client) { serve(client); }) {}

std::vector<FakeRequest> FakeConnectProxy::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeConnectProxy::serve(tcp::socket& client) {
  std::string head = readUntil(client, "\r\n\r\n");
  // readUntil returns whatever arrived when the client closes early, so an incomplete head is
  // dropped unrecorded.
  if (head.find("\r\n\r\n") == std::string::npos) return;
  FakeRequest connect = parseHead(head);
  {
    std::lock_guard lock(mu_);
    requests_.push_back(connect);
  }
  ConnectReply reply = decide_(connect);
  // Reading until failure holds the connection open until the client closes or the server's
  // shutdown wakes the read.
  if (reply.hang) {
    readAll(client);
    return;
  }
  // waitForStop is true when the server is stopping, and the connection is then dropped without a
  // reply.
  if (reply.delay.count() > 0 && tcp_.waitForStop(reply.delay)) return;
  size_t colon = connect.target.rfind(':');
  bool loopback = connect.method == "CONNECT" && colon != std::string::npos &&
                  connect.target.substr(0, colon) == "127.0.0.1";
  if (reply.status != 200 || !loopback) {
    // A non-loopback target always gets 502. A loopback target gets the chosen status, for example
    // 407 with a Proxy-Authenticate challenge.
    int status = loopback ? reply.status : 502;
    std::string extra = status == 407 ? "Proxy-Authenticate: Basic realm=\"fake\"\r\n" : "";
    writeAll(client, "HTTP/1.1 " + std::to_string(status) + " Refused\r\n" + extra + "Content-Length: 0\r\n\r\n");
    return;
  }
  boost::asio::io_context io;
  boost::system::error_code ec;
  tcp::socket target(io);
  // std::stoi throws on a non-numeric port, and serveConnection swallows that exception.
  auto port = static_cast<uint16_t>(std::stoi(connect.target.substr(colon + 1)));
  target.connect(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port), ec);
  if (ec) {
    writeAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  target.set_option(tcp::no_delay(true), ec);
  // The 200 goes out only once the target connection has succeeded.
  writeAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  // Bytes the client sent right behind its head belong to the tunnel.
  std::string early = head.substr(head.find("\r\n\r\n") + 4);
  if (!early.empty()) writeAll(target, early);
  relayBothWays(client, target);
}

void relayBothWays(tcp::socket& a, tcp::socket& b) {
  pollfd fds[2] = {{a.native_handle(), POLLIN, 0}, {b.native_handle(), POLLIN, 0}};
  char buffer[16384];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      // End of stream or an error on either side shuts the other socket both ways and returns, so
      // the peer sees the close.
      if (n <= 0 || !sendAll(fds[1 - i].fd, buffer, static_cast<size_t>(n))) {
        ::shutdown(fds[1 - i].fd, SHUT_RDWR);
        return;
      }
    }
  }
}

// The acceptor closes on return, so nothing listens on the port it was given.
uint16_t unusedLoopbackPort() {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace testing_support
