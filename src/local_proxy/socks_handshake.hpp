#pragma once
// The SOCKS handshake with an upstream over any stream of the proxy (a socket, a TLS stream),
// driving the codec of socks_client.hpp. A SOCKS5 handshake comes in two halves, so a standby
// connection can be greeted and authenticated ahead and only ask for its tunnel when taken.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/proxy_address.hpp"
#include "local_proxy/deadline.hpp"
#include "local_proxy/net.hpp"
#include "local_proxy/proxy_errors.hpp"
#include "local_proxy/socks_client.hpp"
#include "local_proxy/stream_io.hpp"

namespace proxy {
namespace socks_detail {

// Sends `request` (when not empty), then reads exactly the reply `parse` asks for, never a byte
// beyond it. `stage` names the step in failures ("greeting", "authentication", "CONNECT").
// `deadline` closes the stream when the handshake's time is up; a read it ends is a silent server.
template <class Stream, class Parse>
task<std::invoke_result_t<Parse, std::string_view>> exchange(Stream& stream, std::string_view request, Parse parse,
                                                             std::string_view version, std::string_view stage,
                                                             const Deadline& deadline,
                                                             std::chrono::milliseconds timeout) {
  using Parsed = std::invoke_result_t<Parse, std::string_view>;
  std::string where = std::string(version) + " server";
  if (!request.empty()) {
    error_code wec = co_await writeAll(stream, asio::buffer(request));
    if (wec && deadline.expired()) {
      co_return fail(ProxyErrc::upstreamSilent, where + " took no " + std::string(stage) + " within " +
                                                    durationText(timeout));
    }
    if (wec) co_return fail(wec, "write " + std::string(stage) + " to " + where + ": " + wec.message());
  }
  std::string reply;
  for (;;) {
    Parsed parsed = parse(reply);
    if (!parsed) co_return parsed;
    size_t need = parsed->progress.needMore;
    if (need == 0) co_return parsed;
    size_t have = reply.size();
    reply.resize(have + need);
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(reply.data() + have, need), withErrorCode);
    reply.resize(have + n);
    if (!ec) continue;
    if (deadline.expired()) {
      co_return fail(ProxyErrc::upstreamSilent, where + " sent no reply to the " + std::string(stage) + " within " +
                                                    durationText(timeout));
    }
    if (!isEndOfStream(ec)) co_return fail(ec, "read " + where + " reply: " + ec.message());
    // What arrived before the end may already say why.
    parsed = parse(reply);
    if (!parsed) co_return parsed;
    co_return fail(SocksErrc::truncatedReply, where + " closed the connection in its reply to the " +
                                                  std::string(stage) + " (" + std::to_string(reply.size()) +
                                                  " bytes of at least " +
                                                  std::to_string(reply.size() + parsed->progress.needMore) + ")");
  }
}

// Readers that share the shape { progress, ... }.
struct WithProgress {
  socks::Progress progress;
};

// A reader that tells only its progress, in that shape.
template <auto read>
Result<WithProgress> progressOf(std::string_view bytes) {
  auto progress = read(bytes);
  if (!progress) return std::unexpected(progress.error());
  return WithProgress{*progress};
}

inline bool speaksSocks5(ProxyKind kind) { return kind == ProxyKind::socks5 || kind == ProxyKind::socks5h; }

template <class Stream>
Deadline closingDeadline(Stream& stream, const asio::any_io_executor& ex, std::chrono::milliseconds timeout) {
  auto& lowest = beast::get_lowest_layer(stream);
  return Deadline(ex, timeout, [&lowest] { closeSocket(lowest); });
}

template <class Stream>
task<Result<void>> greet(Stream& stream, const ProxyAddress& upstream, const Deadline& deadline,
                         std::chrono::milliseconds timeout) {
  if (!speaksSocks5(upstream.kind)) co_return Result<void>{};
  bool withCredentials = upstream.hasCredentials;
  // Checked before the first byte goes out, so nothing is half sent.
  std::optional<std::string> authentication;
  if (withCredentials) {
    auto request = socks::passwordRequest(upstream.user, upstream.password);
    if (!request) co_return std::unexpected(request.error());
    authentication = std::move(*request);
  }
  auto method = co_await exchange(
      stream, socks::greeting(withCredentials),
      [withCredentials](std::string_view bytes) { return socks::readMethodReply(bytes, withCredentials); }, "SOCKS5",
      "greeting", deadline, timeout);
  if (!method) co_return std::unexpected(method.error());
  if (!method->authenticate) co_return Result<void>{};
  auto accepted = co_await exchange(
      stream, *authentication,
      progressOf<socks::readPasswordReply>,
      "SOCKS5", "authentication", deadline, timeout);
  if (!accepted) co_return std::unexpected(accepted.error());
  co_return Result<void>{};
}

template <class Stream>
task<Result<void>> connect(Stream& stream, const ProxyAddress& upstream, const socks::Target& target,
                           const Deadline& deadline, std::chrono::milliseconds timeout) {
  if (speaksSocks5(upstream.kind)) {
    auto request = socks::connectRequest(target);
    if (!request) co_return std::unexpected(request.error());
    auto reply = co_await exchange(stream, *request, socks::readConnectReply, "SOCKS5", "CONNECT", deadline, timeout);
    if (!reply) co_return std::unexpected(reply.error());
    co_return Result<void>{};
  }
  bool names = upstream.kind == ProxyKind::socks4a;
  auto request = socks::socks4Request(target, upstream.user, names);
  if (!request) co_return std::unexpected(request.error());
  auto reply = co_await exchange(
      stream, *request,
      progressOf<socks::readSocks4Reply>,
      names ? "SOCKS4a" : "SOCKS4", "CONNECT", deadline, timeout);
  if (!reply) co_return std::unexpected(reply.error());
  co_return Result<void>{};
}

// A SOCKS4 upstream cannot carry a password; one given is refused rather than dropped.
inline Result<void> checkUsable(const ProxyAddress& upstream) {
  if (!isSocks(upstream.kind)) {
    return fail(CommonErrc::invalidInput, "not a SOCKS upstream: " + std::string(schemeOf(upstream.kind)));
  }
  if (!speaksSocks5(upstream.kind) && !upstream.password.empty()) {
    return fail(SocksErrc::credentialsUnusable, "SOCKS4 carries no password; use socks5:// for a proxy with a password");
  }
  return {};
}

}  // namespace socks_detail

// Greets the SOCKS5 upstream behind `stream` and authenticates with its credentials, within
// `timeout`: afterwards the connection only waits for its CONNECT (socksConnect). Does nothing for
// SOCKS4 upstreams, which have no such step. Failures: the SocksErrc of the refusal or fault,
// ProxyErrc::upstreamSilent when the server said nothing in time, or the stream's error.
template <class Stream>
task<Result<void>> socksGreet(Stream& stream, const ProxyAddress& upstream, std::chrono::milliseconds timeout) {
  if (auto usable = socks_detail::checkUsable(upstream); !usable) co_return usable;
  auto ex = co_await asio::this_coro::executor;
  Deadline deadline = socks_detail::closingDeadline(stream, ex, timeout);
  co_return co_await socks_detail::greet(stream, upstream, deadline, timeout);
}

// Asks the upstream behind `stream`, already greeted (socksGreet) when it speaks SOCKS5, for a
// tunnel to `target`, within `timeout`. On success the stream carries the tunnel: the reply,
// bound address included, has been read whole and nothing beyond it.
template <class Stream>
task<Result<void>> socksConnect(Stream& stream, const ProxyAddress& upstream, const socks::Target& target,
                                std::chrono::milliseconds timeout) {
  if (auto usable = socks_detail::checkUsable(upstream); !usable) co_return usable;
  auto ex = co_await asio::this_coro::executor;
  Deadline deadline = socks_detail::closingDeadline(stream, ex, timeout);
  co_return co_await socks_detail::connect(stream, upstream, target, deadline, timeout);
}

// The whole handshake, greeting to tunnel, within one `timeout`.
template <class Stream>
task<Result<void>> socksHandshake(Stream& stream, const ProxyAddress& upstream, const socks::Target& target,
                                  std::chrono::milliseconds timeout) {
  if (auto usable = socks_detail::checkUsable(upstream); !usable) co_return usable;
  auto ex = co_await asio::this_coro::executor;
  Deadline deadline = socks_detail::closingDeadline(stream, ex, timeout);
  auto greeted = co_await socks_detail::greet(stream, upstream, deadline, timeout);
  if (!greeted) co_return greeted;
  co_return co_await socks_detail::connect(stream, upstream, target, deadline, timeout);
}

}  // namespace proxy
