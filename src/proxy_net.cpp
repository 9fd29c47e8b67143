/*
 * Provides networking helpers that run on one connection's io_context: a time-out guard, dialling,
 * plain-text error replies and CONNECT request text. Deadline shares a State with its timer
 * handler through a shared_ptr, so a handler that runs after the Deadline is destroyed finds it
 * disarmed and does nothing. dialTcp puts one Deadline over both resolving and connecting: on
 * expiry it cancels the resolver and closes the socket so the pending await completes, and
 * expired() tells a time-out apart from other errors. dialAddress parses "host:port" text and
 * calls dialTcp.
 */
#include "proxy_net.hpp"

namespace proxy {

Deadline::Deadline(const asio::any_io_executor& ex, std::chrono::milliseconds after, std::function<void()> onExpire)
    : state_(std::make_shared<State>()), timer_(ex, after) {
  state_->onExpire = std::move(onExpire);
  timer_.async_wait([state = state_](error_code ec) {
    // ec is set when the destructor cancels the timer. `armed` covers a handler that was queued
    // before the cancel ran.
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
  // For example, 10000 gives "10s" and 2500 gives "2500ms".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

task<Result<tcp::socket>> dialTcp(std::string host, uint16_t port, std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  // IPv6 literals are bracketed, so "::1" on port 443 reads "[::1]:443".
  std::string label = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  tcp::resolver resolver(ex);
  tcp::socket socket(ex);
  // The Deadline is declared after the resolver and socket, so it is destroyed first and disarms
  // before the references it captured go away.
  Deadline deadline(ex, timeout, [&] {
    resolver.cancel();
    closeLowest(socket);
  });
  auto timedOut = [&] { return fail("connect to " + label + ": timed out after " + durationText(timeout)); };

  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  // IP literals skip DNS.
  if (!ec) {
    endpoints.emplace_back(literal, port);
  } else {
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), nothrow);
    if (deadline.expired()) co_return timedOut();
    if (rec) co_return fail("resolve " + host + ": " + rec.message());
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  // If resolution yields no endpoints, the error reported is host_not_found.
  error_code last = asio::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    // Each attempt starts from a closed socket, because a failed connect leaves the socket open.
    closeLowest(socket);
    socket.open(endpoint.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    auto [cec] = co_await socket.async_connect(endpoint, nothrow);
    if (deadline.expired()) co_return timedOut();
    if (!cec) {
      socket.set_option(tcp::no_delay(true), ec);
      co_return std::move(socket);
    }
    last = cec;
  }
  co_return fail("connect to " + label + ": " + last.message());
}

task<Result<tcp::socket>> dialAddress(std::string_view address, std::chrono::milliseconds timeout) {
  std::string_view host = address;
  std::string_view port;
  // "[::1]:8080" gives host "::1" and port "8080". A bracket without ":" after it leaves the port
  // empty, which then fails as a missing port.
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    if (close != std::string_view::npos && address.substr(close + 1).starts_with(':')) {
      host = address.substr(1, close - 1);
      port = address.substr(close + 2);
    }
  } else if (size_t colon = address.rfind(':'); colon != std::string_view::npos) {
    // More than one colon without brackets, as in a bare IPv6 address, is refused.
    if (address.find(':') != colon) co_return fail("connect to " + std::string(address) + ": too many colons in address");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (port.empty()) co_return fail("connect to " + std::string(address) + ": missing port in address");
  unsigned value = 0;
  for (char c : port) {
    // Checking before each multiply stops overflow. With "9999999999", the value passes 65535
    // after five digits and the sixth digit fails. The check after the loop catches "65536".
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
  // Sets Content-Length from the body.
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(client, res, nothrow);
  co_return ec;
}

std::string connectRequestText(const Url& proxy, std::string_view target) {
  // The target goes in authority form and is repeated as Host.
  std::string text = "CONNECT " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(target) + "\r\n";
  if (proxy.hasUserinfo) text += "Proxy-Authorization: " + basicCredentials(proxy) + "\r\n";
  text += "\r\n";
  return text;
}

}  // namespace proxy
