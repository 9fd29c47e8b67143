/*
 * Dials TCP with a deadline, writes plain-text error replies and builds CONNECT request heads.
 * dialTcp takes the host as an address literal or resolves it, then tries each endpoint through
 * connectSocket, which waits only when connect(2) did not finish at once. Deadline's timer calls
 * back only while the Deadline lives, through state it shares with the handler. dialTcp creates
 * the Deadline lazily at the first wait. dialAddress splits a host:port text and checks the port
 * before dialing.
 */
#include "local_proxy/proxy_net.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace proxy {

Deadline::Deadline(const asio::any_io_executor& ex, std::chrono::milliseconds after, std::function<void()> onExpire)
    : state_(std::make_shared<State>()), timer_(ex, after) {
  state_->onExpire = std::move(onExpire);
  // The handler holds its own share of the state, so that state outlives the Deadline. Clearing
  // armed in the destructor stops an already queued completion from calling onExpire.
  timer_.async_wait([state = state_](error_code ec) {
    if (ec || !state->armed) return;
    state->expired = true;
    state->onExpire();
  });
}

Deadline::~Deadline() {
  state_->armed = false;
  timer_.cancel();
}

std::string durationText(std::chrono::milliseconds d) {
  // 5000 ms prints as 5s, while 1500 ms prints as 1500ms.
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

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
  // A zero-timeout poll tells whether the connect has already completed. Only when it has not is
  // beforeWait run, which arms the deadline, and the wait awaited.
  if (::poll(&pfd, 1, 0) == 0) {
    beforeWait();
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, nothrow);
    if (ec) co_return ec;
  }
  int err = 0;
  socklen_t len = sizeof err;
  // The outcome of a non-blocking connect is read from SO_ERROR. If getsockopt itself fails, its
  // errno is reported instead.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  co_return err ? error_code(err, boost::system::system_category()) : error_code{};
}

}  // namespace

task<Result<tcp::socket>> dialTcp(std::string host, uint16_t port, std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  // Any colon marks an IPv6 host, which the label wraps in brackets: ::1 with port 80 gives
  // [::1]:80.
  bool v6 = host.find(':') != std::string::npos;
  auto label = [&] { return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port); };
  std::optional<tcp::resolver> resolver;
  tcp::socket socket(ex);
  // Armed at the first wait: a dial that needs none costs no timer.
  std::optional<Deadline> deadline;
  auto arm = [&] {
    if (deadline) return;
    // The callback captures locals by reference. deadline is declared after resolver and socket,
    // so it is destroyed before them.
    deadline.emplace(ex, timeout, [&] {
      if (resolver) resolver->cancel();
      closeLowest(socket);
    });
  };
  auto timedOut = [&] { return fail("connect to " + label() + ": timed out after " + durationText(timeout)); };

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
    auto [rec, results] = co_await resolver->async_resolve(host, std::to_string(port), nothrow);
    // The deadline is checked before rec, so a resolve cut short by expiry reports the timeout
    // rather than the cancellation's error.
    if (deadline->expired()) co_return timedOut();
    if (rec) co_return fail("resolve " + host + ": " + rec.message());
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  // With no endpoints at all, the failure reads as host not found.
  error_code last = asio::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    closeLowest(socket);
    // Each endpoint gets a newly opened socket. A failure to open it only records the error and
    // moves on to the next endpoint.
    socket.open(endpoint.protocol(), ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) {
      last = ec;
      continue;
    }
    error_code cec = co_await connectSocket(socket, endpoint, arm);
    // deadline is still empty when no wait happened, so a dial that never waited cannot time out.
    if (deadline && deadline->expired()) co_return timedOut();
    if (!cec) {
      socket.set_option(tcp::no_delay(true), ec);
      co_return std::move(socket);
    }
    last = cec;
  }
  co_return fail("connect to " + label() + ": " + last.message());
}

task<Result<tcp::socket>> dialAddress(std::string_view address, std::chrono::milliseconds timeout) {
  std::string_view host = address;
  std::string_view port;
  // A bracketed host takes the port after "]:", as in [::1]:8080. Without ":" after "]", the port
  // stays empty and the dial fails as missing a port.
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    if (close != std::string_view::npos && address.substr(close + 1).starts_with(':')) {
      host = address.substr(1, close - 1);
      port = address.substr(close + 2);
    }
  } else if (size_t colon = address.rfind(':'); colon != std::string_view::npos) {
    // An unbracketed text with more than one colon is refused, since a bare IPv6 address such as
    // ::1:80 cannot be split reliably.
    if (address.find(':') != colon) co_return fail("connect to " + std::string(address) + ": too many colons in address");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (port.empty()) co_return fail("connect to " + std::string(address) + ": missing port in address");
  unsigned value = 0;
  for (char c : port) {
    // Checking value > 65535 before each multiplication keeps it from overflowing. The check after
    // the loop catches a last digit that goes over, as in 65536.
    if (c < '0' || c > '9' || value > 65535) co_return fail("connect to " + std::string(address) + ": invalid port");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) co_return fail("connect to " + std::string(address) + ": invalid port");
  co_return co_await dialTcp(std::string(host), static_cast<uint16_t>(value), timeout);
}

task<error_code> writeErrorReply(tcp::socket& client, http::status status, std::string_view text, bool keepAlive) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(text) + "\n";
  res.keep_alive(keepAlive);
  // prepare_payload sets Content-Length from the body.
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(client, res, nothrow);
  co_return ec;
}

std::string connectRequestText(const Url& proxy, std::string_view target) {
  // The request line and Host both carry the target in authority form, host:port.
  std::string text = "CONNECT " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(target) + "\r\n";
  if (proxy.hasUserinfo) text += "Proxy-Authorization: " + basicCredentials(proxy) + "\r\n";
  text += "\r\n";
  return text;
}

}  // namespace proxy
