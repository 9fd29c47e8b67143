#include "local_proxy/dial.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "local_proxy/deadline.hpp"
#include "local_proxy/host_port.hpp"
#include "local_proxy/proxy_errors.hpp"

namespace proxy {
namespace {

// Connects `socket`, already open and non-blocking, to `endpoint`. On loopback and on fast links
// the connection usually stands before connect(2) returns, so readiness is only waited for when it
// does not; `beforeWait` runs first then.
template <class BeforeWait>
task<error_code> connectSocket(tcp::socket& socket, const tcp::endpoint& endpoint, BeforeWait&& beforeWait) {
  int fd = socket.native_handle();
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) co_return error_code{};
  if (errno != EINPROGRESS) co_return error_code(errno, boost::system::system_category());
  pollfd pfd{fd, POLLOUT, 0};
  if (::poll(&pfd, 1, 0) == 0) {
    beforeWait();
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, withErrorCode);
    if (ec) co_return ec;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  co_return err ? error_code(err, boost::system::system_category()) : error_code{};
}

}  // namespace

task<Result<tcp::socket>> dialTcp(std::string host, uint16_t port, std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  bool v6 = host.find(':') != std::string::npos;
  auto label = [&] { return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port); };
  std::optional<tcp::resolver> resolver;
  tcp::socket socket(ex);
  // Armed at the first wait: a dial that needs none costs no timer.
  std::optional<Deadline> deadline;
  auto arm = [&] {
    if (deadline) return;
    deadline.emplace(ex, timeout, [&] {
      if (resolver) resolver->cancel();
      closeSocket(socket);
    });
  };
  auto timedOut = [&] {
    return fail(ProxyErrc::connectTimedOut, "connect to " + label() + ": timed out after " + durationText(timeout));
  };

  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  // The address family follows from the text, so a literal is parsed once.
  asio::ip::address literal;
  if (v6) {
    literal = asio::ip::make_address_v6(host, ec);
  } else {
    literal = asio::ip::make_address_v4(host, ec);
  }
  if (!ec) {
    endpoints.emplace_back(literal, port);
  } else {
    arm();
    resolver.emplace(ex);
    auto [rec, results] = co_await resolver->async_resolve(host, std::to_string(port), withErrorCode);
    if (deadline->expired()) co_return timedOut();
    if (rec) co_return fail(rec, "resolve " + host + ": " + rec.message());
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  error_code last = asio::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    closeSocket(socket);
    socket.open(endpoint.protocol(), ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) {
      last = ec;
      continue;
    }
    error_code cec = co_await connectSocket(socket, endpoint, arm);
    if (deadline && deadline->expired()) co_return timedOut();
    if (!cec) {
      socket.set_option(tcp::no_delay(true), ec);
      co_return std::move(socket);
    }
    last = cec;
  }
  co_return fail(last, "connect to " + label() + ": " + last.message());
}

task<Result<tcp::socket>> dialAddress(std::string_view address, std::chrono::milliseconds timeout) {
  auto split = splitHostPort(address);
  if (!split) co_return fail(split.error().code, "connect to " + std::string(address) + ": " + split.error().detail);
  co_return co_await dialTcp(std::move(split->host), split->port, timeout);
}

}  // namespace proxy
