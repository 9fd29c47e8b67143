#pragma once
// Reading and writing the proxy's streams (plain sockets and TLS streams over them).
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

#include "local_proxy/net.hpp"
#include "local_proxy/proxy_message.hpp"
#include "local_proxy/tls_streams.hpp"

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

// The peer ended its side. A TLS peer that closes without close_notify ends its stream too: for a
// body delimited by the connection's end that is its normal end (the parser still tells a cut-off
// head or body from a complete one).
inline bool isEndOfStream(const error_code& ec) {
  return ec == asio::error::eof || isTlsTruncation(ec);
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

// "HTTP/1.1 200" without a blank and a reason phrase is a valid status line, but the parser wants
// the blank: put it in while the first line lies in `buffer` unparsed.
inline void addBlankToBareStatusLine(beast::flat_buffer& buffer) {
  constexpr size_t kBare = 12;  // "HTTP/1.1 200"
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  const char* p = static_cast<const char*>(buffer.data().data());
  size_t n = buffer.size();
  if (n < kBare + 2 || std::string_view(p, 5) != "HTTP/" || p[kBare] != '\r' || p[kBare + 1] != '\n') return;
  if (p[8] != ' ' || !isDigit(p[9]) || !isDigit(p[10]) || !isDigit(p[11])) return;
  buffer.commit(asio::buffer_copy(buffer.prepare(1), asio::buffer(" ", 1)));
  char* q = static_cast<char*>(buffer.data().data());
  std::memmove(q + kBare + 1, q + kBare, n - kBare);
  q[kBare] = ' ';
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
      if constexpr (!isRequest) {
        if (!parser.got_some()) addBlankToBareStatusLine(buffer);
      }
      error_code ec;
      size_t n = parser.put(buffer.data(), ec);
      buffer.consume(n);
      if (ec && ec != http::error::need_more) co_return ec;
      if (parser.is_header_done()) co_return error_code{};
      if (!ec && n > 0 && buffer.size() > 0) continue;
    }
    auto [ec, n] = co_await readSome(stream, buffer.prepare(readSize), onWait);
    if (isEndOfStream(ec)) {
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
