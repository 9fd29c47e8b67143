// The client side of a TLS handshake on Windows: SChannel's tokens over the stream below, then the
// peer's certificate checked (tls_schannel_win32.cpp).
#include "local_proxy/deadline.hpp"
#include "local_proxy/proxy_errors.hpp"
#include "local_proxy/stream_io.hpp"
#include "local_proxy/tls_handshake.hpp"

namespace proxy {

template <class Stream>
task<Result<void>> tlsHandshake(Stream& stream, const std::string& host, tcp::socket& lowest,
                                std::chrono::milliseconds timeout) {
  const std::string label = "TLS handshake with " + host;
  // The deadline outlives the whole loop, so the timeout bounds the sum of all writes and reads,
  // not each one.
  Deadline deadline(co_await asio::this_coro::executor, timeout, [&lowest] { closeSocket(lowest); });
  auto timedOut = [&] { return fail(ProxyErrc::tlsHandshakeTimedOut, label + ": timed out after " + durationText(timeout)); };
  SchannelSession& session = stream.session();
  // start acquires credentials and produces the first token with no input, so the first pass only
  // sends and never reads.
  SchannelSession::Step step = session.start(host);
  std::vector<char> buffer(16 * 1024);
  for (;;) {
    // Each pass works in this order: fail, send what SChannel produced, stop when done, read when
    // it asks for more, then feed SChannel again through advance.
    if (step.failure) co_return fail(step.failure->code, label + ": " + step.failure->detail);
    if (!step.toSend.empty()) {
      error_code ec = co_await writeAll(stream.next_layer(), asio::buffer(step.toSend));
      // The deadline is checked before ec: the timeout closes lowest, and the write then fails
      // with a plain socket error.
      if (deadline.expired()) co_return timedOut();
      if (ec) co_return fail(ec, label + ": " + ec.message());
    }
    // done is tested after sending, so a last token that comes with completion still reaches the
    // peer.
    if (step.done) break;
    if (step.needInput) {
      // These are raw bytes from the layer below; received appends them, and advance keeps any
      // bytes beyond the current message for the next step.
      auto [ec, n] = co_await stream.next_layer().async_read_some(asio::buffer(buffer), withErrorCode);
      if (deadline.expired()) co_return timedOut();
      if (ec) co_return fail(ec, label + ": " + (isEndOfStream(ec) ? std::string("the peer closed") : ec.message()));
      session.received(buffer.data(), n);
    }
    step = session.advance();
  }
  // Certificate checks come only after the handshake, because the credentials ask for manual
  // validation; the stream's context supplies the extra CAs.
  auto verified = session.verify(stream.context());
  if (!verified) co_return fail(verified.error().code, label + ": " + verified.error().detail);
  co_return Result<void>{};
}

template task<Result<void>> tlsHandshake(TlsStream&, const std::string&, tcp::socket&, std::chrono::milliseconds);
template task<Result<void>> tlsHandshake(TlsInTlsStream&, const std::string&, tcp::socket&, std::chrono::milliseconds);

}  // namespace proxy
