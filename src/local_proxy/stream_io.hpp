#pragma once
// Reading and writing the proxy's streams (plain sockets and TLS streams over them).
#include <type_traits>
#include <utility>

#include "local_proxy/net.hpp"
#include "local_proxy/proxy_message.hpp"

namespace proxy {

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
  auto [ec, n] = co_await s.async_read_some(b, withErrorCode);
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
    auto [wec, written] = co_await asio::async_write(s, rest, withErrorCode);
    co_return wec;
  }
  auto [ec, written] = co_await asio::async_write(s, buffers, withErrorCode);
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

}  // namespace proxy
