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
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "local_proxy/proxy_message.hpp"
#include "local_proxy/proxy_server.hpp"
#include "common/url.hpp"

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

struct CopyScratch;

// The TLS client context of a server, shared by its workers. The system's trust store is read on
// first use: it costs tens of milliseconds, and forwarding rarely needs it (browsers tunnel https).
class TlsClientContext {
 public:
  TlsClientContext() = default;
  asio::ssl::context& get() {
    std::call_once(trustLoaded_, [this] {
      error_code ignored;
      context_.set_default_verify_paths(ignored);
    });
    return context_;
  }
  // For additions made before the server starts.
  asio::ssl::context& unloaded() { return context_; }

 private:
  asio::ssl::context context_{asio::ssl::context::tls_client};
  std::once_flag trustLoaded_;
};

// What one client connection needs from its server.
struct ProxyContext {
  const ProxyServerOptions& options;
  TlsClientContext& tls;
  CopyScratch& scratch;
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

// Raw sockets in non-blocking mode are read and written at once when the kernel has bytes or room
// for them, and wait for readiness only when it has not: that saves a round of the event loop per
// step. TLS streams always go through their own asynchronous operations.
template <class Stream>
inline constexpr bool isRawSocket = std::is_same_v<Stream, tcp::socket>;

template <class Stream>
bool canTryNow(Stream& s) {
  if constexpr (isRawSocket<Stream>) {
    return s.non_blocking();
  } else {
    return false;
  }
}

// Reads some bytes into `b`. `beforeWait` runs once if the read has to wait. It is taken by value
// (here and in readHead): the lazy task may start after a temporary passed in has gone.
template <class Stream, class BeforeWait>
task<std::pair<error_code, size_t>> readSome(Stream& s, asio::mutable_buffer b, BeforeWait beforeWait) {
  if (canTryNow(s)) {
    error_code ec;
    size_t n = s.read_some(b, ec);
    if (ec != asio::error::would_block) co_return std::pair{ec, n};
  }
  beforeWait();
  auto [ec, n] = co_await s.async_read_some(b, nothrow);
  co_return std::pair{ec, n};
}

template <class Stream>
task<std::pair<error_code, size_t>> readSome(Stream& s, asio::mutable_buffer b) {
  return readSome(s, b, [] {});
}

// Writes every byte of `buffers`.
template <class Stream, class Buffers>
task<error_code> writeAll(Stream& s, const Buffers& buffers) {
  if (canTryNow(s)) {
    error_code ec;
    size_t n = s.write_some(buffers, ec);
    if (ec == asio::error::would_block) {
      ec = {};
      n = 0;
    }
    if (ec || n == asio::buffer_size(buffers)) co_return ec;
    beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(n);
    auto [wec, written] = co_await asio::async_write(s, rest, nothrow);
    co_return wec;
  }
  auto [ec, written] = co_await asio::async_write(s, buffers, nothrow);
  co_return ec;
}

// Reads a message head into `parser`: first from `buffer`, then from `stream` into `buffer`. Bytes
// behind the head stay in `buffer`. `beforeWait` runs once, before the first wait for more bytes
// (callers arm their time-outs there, so a head that is already there costs no timer). The end of
// the stream before any byte gives http::error::end_of_stream.
template <class Stream, bool isRequest, class BeforeWait>
task<error_code> readHead(Stream& stream, beast::flat_buffer& buffer, HeadParser<isRequest>& parser, size_t readSize,
                          BeforeWait beforeWait) {
  bool waited = false;
  auto onWait = [&] {
    if (!waited) beforeWait();
    waited = true;
  };
  for (;;) {
    if (buffer.size() > 0) {
      error_code ec;
      size_t n = parser.put(buffer.data(), ec);
      buffer.consume(n);
      if (ec && ec != http::error::need_more) co_return ec;
      if (parser.is_header_done()) co_return error_code{};
      if (!ec && n > 0 && buffer.size() > 0) continue;
    }
    auto [ec, n] = co_await readSome(stream, buffer.prepare(readSize), onWait);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      error_code eof;
      parser.put_eof(eof);
      co_return eof ? eof : http::error::partial_message;
    }
    if (ec) co_return ec;
    buffer.commit(n);
  }
}

// Asks the upstream proxy behind `stream` for a tunnel to `target`. The reply head must arrive
// within `replyTimeout`. On a 200 reply, returns the bytes that already followed the head.
template <class Stream>
task<Result<std::string>> requestTunnel(Stream& stream, const Url& proxy, std::string_view target,
                                        std::chrono::milliseconds replyTimeout) {
  std::string request = connectRequestText(proxy, target);
  error_code wec = co_await writeAll(stream, asio::buffer(request));
  if (wec) co_return fail("write to upstream proxy: " + wec.message());

  auto& lowest = beast::get_lowest_layer(stream);
  std::optional<Deadline> deadline;
  auto ex = co_await asio::this_coro::executor;
  beast::flat_buffer buffer;
  ResponseHead reply;
  reply.header_limit(64 * 1024);
  error_code rec = co_await readHead(stream, buffer, reply, 4096,
                                     [&] { deadline.emplace(ex, replyTimeout, [&lowest] { closeLowest(lowest); }); });
  if (deadline && deadline->expired()) {
    co_return fail("upstream proxy sent no reply to CONNECT within " + durationText(replyTimeout));
  }
  if (rec) co_return fail("read upstream proxy reply: " + rec.message());
  if (reply.status() != 200) {
    co_return fail("upstream proxy CONNECT failed: " + std::to_string(reply.status()) + " " + std::string(reply.reason()));
  }
  co_return beast::buffers_to_string(buffer.data());
}

}  // namespace proxy
