#pragma once
// Networking pieces shared by the proxy's units: time-outs, dialling, error replies, the CONNECT
// exchange with an upstream proxy. Every function here runs on the io_context of one connection.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"
#include "proxy_server.hpp"
#include "url.hpp"

// g++ 12 reports coroutine frames of Asio as mismatched new/delete; they are not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
template <class T>
using task = asio::awaitable<T>;
inline constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

class PipePool;

// What one client connection needs from its server.
struct ProxyContext {
  const ProxyServerOptions& options;
  asio::ssl::context& tls;
  PipePool& pipes;
  std::function<std::string()> upstream;
};

// Calls `onExpire` once `after` has passed, unless the Deadline was destroyed first. Expiry only
// ever happens while the owning coroutine is suspended, since both run on one thread.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, std::chrono::milliseconds after, std::function<void()> onExpire);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  bool expired() const { return state_->expired; }

 private:
  struct State {
    bool armed = true;
    bool expired = false;
    std::function<void()> onExpire;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

// "10s", or "250ms" for time-outs that are no whole seconds.
std::string durationText(std::chrono::milliseconds d);

// Resolves `host` and connects within `timeout` (both steps together).
task<Result<tcp::socket>> dialTcp(std::string host, uint16_t port, std::chrono::milliseconds timeout);
// The same for a "host:port" text as a CONNECT request names it; no default port.
task<Result<tcp::socket>> dialAddress(std::string_view address, std::chrono::milliseconds timeout);

// Answers a failure with `status`, a plain-text body of `text` and a line feed.
task<error_code> writeErrorReply(tcp::socket& client, http::status status, std::string_view text, bool keepAlive);

// The request that asks an upstream proxy for a tunnel to `target`, with Basic credentials when
// the proxy URL carries user information.
std::string connectRequestText(const Url& proxy, std::string_view target);

inline void closeLowest(tcp::socket& s) {
  error_code ec;
  s.close(ec);
}
inline void closeLowest(beast::tcp_stream& s) { s.close(); }

// Asks the upstream proxy behind `stream` for a tunnel to `target`. The reply head must arrive
// within `replyTimeout`. On a 200 reply, returns the bytes that already followed the head.
template <class Stream>
task<Result<std::string>> requestTunnel(Stream& stream, const Url& proxy, std::string_view target,
                                        std::chrono::milliseconds replyTimeout) {
  std::string request = connectRequestText(proxy, target);
  auto [wec, written] = co_await asio::async_write(stream, asio::buffer(request), nothrow);
  if (wec) co_return fail("write to upstream proxy: " + wec.message());

  auto& lowest = beast::get_lowest_layer(stream);
  Deadline deadline(co_await asio::this_coro::executor, replyTimeout, [&lowest] { closeLowest(lowest); });
  beast::flat_buffer buffer(64 * 1024);
  http::response_parser<http::empty_body> reply;
  reply.header_limit(64 * 1024);
  auto [rec, read] = co_await http::async_read_header(stream, buffer, reply, nothrow);
  if (deadline.expired()) {
    co_return fail("upstream proxy sent no reply to CONNECT within " + durationText(replyTimeout));
  }
  if (rec) co_return fail("read upstream proxy reply: " + rec.message());
  unsigned status = reply.get().result_int();
  if (status != 200) {
    co_return fail("upstream proxy CONNECT failed: " + std::to_string(status) + " " + std::string(reply.get().reason()));
  }
  co_return beast::buffers_to_string(buffer.data());
}

}  // namespace proxy
