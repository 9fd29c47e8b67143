/*
 * Relays HTTP message bodies between streams for the local proxy, and builds the response head the
 * client receives. relayBody feeds buffered bytes to the head parser and writes each consumed
 * slice, as-is, re-chunked or de-chunked, with the pending head going out in front of the first
 * write, then reads more. Between two raw sockets, a large remaining Content-Length is handed to
 * spliceBody, which moves it through pipes without parsing. clientHead rewrites the
 * Transfer-Encoding field to match the chosen framing. Each Relayed result says how the relay
 * ended and whether the head had gone out.
 */
#include "local_proxy/body_relay.hpp"

#include <array>
#include <cstdio>
#include <memory>

#include "local_proxy/stream_io.hpp"
#include "local_proxy/tls_streams.hpp"

namespace proxy {
namespace {

// A Content-Length body with this much or more left, between two plain sockets, moves by splice.
constexpr uint64_t kSpliceBodyFrom = 64 * 1024;
constexpr int kSpliceRounds = 8;

// For example, n = 300 gives "12c\r\n". 24 bytes hold the hex form of any 64-bit size plus CRLF.
std::string chunkHeader(size_t n) {
  char text[24];
  int length = std::snprintf(text, sizeof text, "%zx\r\n", n);
  return std::string(text, static_cast<size_t>(length));
}

// Copies exactly `left` bytes of a body from `in` to `out` through a pipe, without parsing them.
task<Relayed> spliceBody(tcp::socket& out, tcp::socket& in, uint64_t left, CopyScratch& scratch) {
  // spliceBody is reached only after relayBody has written the head, so every result reports
  // prefixSent as true.
  while (left > 0) {
    Spliced moved = co_await spliceAvailable(out, in, left, kSpliceRounds, scratch.pipes);
    left -= moved.bytes;
    if (moved.end == Spliced::dstFailed) co_return Relayed{RelayEnd::writeFailed, asio::error::broken_pipe, true};
    if (moved.end == Spliced::srcEnded) co_return Relayed{RelayEnd::readFailed, http::error::partial_message, true};
    if (moved.end == Spliced::unsupported) {
      // No pipe to be had (out of descriptors): plain reads and writes.
      std::unique_ptr<char[]> chunk(new char[kBodyChunk]);
      while (left > 0) {
        // Reads never ask for more than `left`, so bytes of a following message stay unread in the
        // socket. For example, with 1000 bytes left, at most 1000 are read.
        auto [ec, n] = co_await readSome(in, asio::buffer(chunk.get(), std::min<uint64_t>(left, kBodyChunk)));
        if (ec) co_return Relayed{RelayEnd::readFailed, ec, true};
        if (error_code wec = co_await writeAll(out, asio::buffer(chunk.get(), n))) {
          co_return Relayed{RelayEnd::writeFailed, wec, true};
        }
        left -= n;
      }
      break;
    }
    // The pipe ran dry with bytes still owed, so wait for input before splicing again.
    if (left > 0 && moved.drained) {
      auto [ec] = co_await in.async_wait(tcp::socket::wait_read, withErrorCode);
      if (ec) co_return Relayed{RelayEnd::readFailed, ec, true};
    }
  }
  co_return Relayed{RelayEnd::done, {}, true};
}

}  // namespace

template <class In, class Out, bool isRequest>
task<Relayed> relayBody(In& in, beast::flat_buffer& inBuffer, HeadParser<isRequest>& parser, Out& out,
                        std::string prefix, Framing framing, CopyScratch& scratch) {
  parser.eager(true);
  bool chunkEncode = framing == Framing::chunkEncode;
  std::string decoded;
  if (framing == Framing::dechunk) parser.collectBody(&decoded);
  bool prefixSent = prefix.empty();
  for (;;) {
    size_t n = 0;
    // put returns how many bytes it consumed. need_more only means the parser is waiting for more
    // input.
    if (!parser.is_done() && inBuffer.size() > 0) {
      error_code ec;
      n = parser.put(inBuffer.data(), ec);
      if (ec && ec != http::error::need_more) co_return Relayed{RelayEnd::readFailed, ec, prefixSent};
    }
    bool finished = parser.is_done();
    // Writes when body bytes were consumed, when the message just ended (so the closing chunk goes
    // out), or while the head is still pending, so the head is sent even before any body byte.
    if (n > 0 || finished || !prefixSent) {
      std::string open = chunkEncode && n > 0 ? chunkHeader(n) : std::string();
      std::string_view close;
      // For example, 300 bytes mid-body become "12c\r\n", the data, then "\r\n". A final write
      // ends with "0\r\n\r\n", preceded by "\r\n" to close the last data chunk if it carried
      // bytes.
      if (chunkEncode) close = finished ? (n > 0 ? "\r\n0\r\n\r\n" : "0\r\n\r\n") : (n > 0 ? "\r\n" : "");
      asio::const_buffer payload =
          framing == Framing::dechunk ? asio::buffer(decoded) : asio::const_buffer(inBuffer.data().data(), n);
      std::array<asio::const_buffer, 4> pieces{asio::buffer(prefix), asio::buffer(open), payload, asio::buffer(close)};
      error_code ec = co_await writeAll(out, pieces);
      // The parser has counted these bytes even when they could not go out: left in the buffer,
      // they would be read as the client's next request.
      inBuffer.consume(n);
      decoded.clear();
      if (ec) co_return Relayed{RelayEnd::writeFailed, ec, prefixSent};
      // Swapping frees the head's memory. Later writes then carry an empty prefix.
      std::string().swap(prefix);
      prefixSent = true;
    }
    if (finished) co_return Relayed{RelayEnd::done, {}, true};
    if constexpr (isRawSocket<In> && isRawSocket<Out>) {
      auto left = parser.content_length_remaining();
      // Only when nothing is read ahead in the buffer and the framing is as-is, since spliced
      // bytes go out unchanged.
      if (left && *left >= kSpliceBodyFrom && inBuffer.size() == 0 && framing == Framing::asIs) {
        co_return co_await spliceBody(out, in, *left, scratch);
      }
    }
    // The parser can keep a partial chunk-size line or trailer unconsumed while it waits. This
    // stops that unconsumed text from growing without end.
    if (inBuffer.size() >= kHeadLimit) co_return Relayed{RelayEnd::readFailed, http::error::header_limit, true};
    auto [ec, got] = co_await readSome(in, inBuffer.prepare(kBodyChunk));
    if (isEndOfStream(ec)) {
      error_code eof;
      // put_eof completes a body that ends with the connection, and reports an error for any other
      // unfinished body. On success, the loop runs again to write the final pieces.
      parser.put_eof(eof);
      if (eof) co_return Relayed{RelayEnd::readFailed, eof, true};
      continue;
    }
    if (ec) co_return Relayed{RelayEnd::readFailed, ec, true};
    inBuffer.commit(got);
  }
}

// Requests go from the client to the outbound stream, answers come back.
template task<Relayed> relayBody(tcp::socket&, beast::flat_buffer&, RequestHead&, tcp::socket&, std::string, Framing,
                                 CopyScratch&);
template task<Relayed> relayBody(tcp::socket&, beast::flat_buffer&, RequestHead&, TlsStream&, std::string, Framing,
                                 CopyScratch&);
template task<Relayed> relayBody(tcp::socket&, beast::flat_buffer&, RequestHead&, TlsInTlsStream&, std::string,
                                 Framing, CopyScratch&);
template task<Relayed> relayBody(tcp::socket&, beast::flat_buffer&, ResponseHead&, tcp::socket&, std::string, Framing,
                                 CopyScratch&);
template task<Relayed> relayBody(TlsStream&, beast::flat_buffer&, ResponseHead&, tcp::socket&, std::string, Framing,
                                 CopyScratch&);
template task<Relayed> relayBody(TlsInTlsStream&, beast::flat_buffer&, ResponseHead&, tcp::socket&, std::string,
                                 Framing, CopyScratch&);

// The status line always says HTTP/1.1. Unless the framing is as-is, every Transfer-Encoding field
// is dropped from the field copy and its codings are gathered into one list.
std::string clientHead(const ResponseHead& in, Framing framing) {
  std::string text;
  text.reserve(512);
  text.append("HTTP/1.1 ").append(std::to_string(in.status())).append(" ");
  text.append(reasonPhrase(in.status())).append("\r\n");
  std::string codings;
  for (size_t i = 0; i < in.fieldCount(); ++i) {
    auto field = in.fieldAt(i);
    if (framing != Framing::asIs && field.name == http::field::transfer_encoding) {
      if (!codings.empty()) codings.append(", ");
      codings.append(field.value);
      continue;
    }
    appendField(text, field.nameString, field.value);
  }
  if (framing == Framing::chunkEncode) {
    appendField(text, "Transfer-Encoding", codings.empty() ? "chunked" : codings + ", chunked");
  } else if (framing == Framing::dechunk) {
    // What remains once the final chunked coding is taken off.
    std::string rest;
    for (auto coding : http::token_list{codings}) {
      if (!rest.empty()) rest.append(", ");
      rest.append(coding);
    }
    // Strips the 7 characters of "chunked". For example, "gzip, chunked" becomes "gzip, ", and the
    // loop below trims it to "gzip". When nothing remains, no field is written.
    if (rest.ends_with("chunked")) rest.resize(rest.size() - 7);
    while (rest.ends_with(' ') || rest.ends_with(',')) rest.pop_back();
    if (!rest.empty()) appendField(text, "Transfer-Encoding", rest);
  }
  // The empty line ends the head.
  text.append("\r\n");
  return text;
}

}  // namespace proxy
