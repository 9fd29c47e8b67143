#pragma once
// The CONNECT exchange with an upstream proxy.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/url.hpp"
#include "local_proxy/deadline.hpp"
#include "local_proxy/proxy_errors.hpp"
#include "local_proxy/stream_io.hpp"

namespace proxy {

// The request that asks an upstream proxy for a tunnel to `target`, with Basic credentials when
// the proxy URL carries user information.
std::string connectRequestText(const Url& proxy, std::string_view target);

// Asks the upstream proxy behind `stream` for a tunnel to `target`. The reply head must arrive
// within `replyTimeout`. On a 200 reply, returns the bytes that already followed the head.
template <class Stream>
task<Result<std::string>> requestTunnel(Stream& stream, const Url& proxy, std::string_view target,
                                        std::chrono::milliseconds replyTimeout) {
  std::string request = connectRequestText(proxy, target);
  error_code wec = co_await writeAll(stream, asio::buffer(request));
  if (wec) co_return fail(wec, "write to upstream proxy: " + wec.message());

  auto& lowest = beast::get_lowest_layer(stream);
  std::optional<Deadline> deadline;
  auto ex = co_await asio::this_coro::executor;
  beast::flat_buffer buffer;
  ResponseHead reply;
  reply.header_limit(64 * 1024);
  error_code rec = co_await readHead(stream, buffer, reply, 4096,
                                     [&] { deadline.emplace(ex, replyTimeout, [&lowest] { closeSocket(lowest); }); });
  if (deadline && deadline->expired()) {
    co_return fail(ProxyErrc::upstreamSilent,
                   "upstream proxy sent no reply to CONNECT within " + durationText(replyTimeout));
  }
  if (rec) co_return fail(rec, "read upstream proxy reply: " + rec.message());
  if (reply.status() != 200) {
    co_return fail(ProxyErrc::upstreamRefusedTunnel, "upstream proxy CONNECT failed: " + std::to_string(reply.status()) +
                                                         " " + std::string(reply.reason()));
  }
  co_return beast::buffers_to_string(buffer.data());
}

}  // namespace proxy
