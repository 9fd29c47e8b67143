#include "local_proxy/forward_exchange.hpp"

#include <optional>

#include "common/report_escaped.hpp"
#include "local_proxy/client_watch.hpp"
#include "local_proxy/deadline.hpp"
#include "local_proxy/stream_io.hpp"
#include "local_proxy/tls_streams.hpp"

namespace proxy {
namespace {

template <bool isRequest>
bool saysClose(const HeadParser<isRequest>& head) {
  return http::token_list{head.field(http::field::connection)}.exists("close");
}

}  // namespace

template <class Stream>
task<Result<bool>> Exchange::run(Stream& stream, tcp::socket& lowest) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer uploadEnded(ex, asio::steady_timer::time_point::max());
  if (request_.is_done()) {
    // No body: the head goes out at once, and only then is the answer awaited.
    upload_ = co_await relayBody(client_, clientBuffer_, request_, stream, std::move(head_), Framing::asIs,
                                 ctx_.scratch);
    uploading_ = false;
  } else {
    uploading_ = true;
    asio::co_spawn(ex, upload(stream, lowest), [this, &uploadEnded](std::exception_ptr e) {
      if (e) reportEscapedException("request upload", e);
      uploading_ = false;
      uploadEnded.cancel();
    });
  }
  Result<bool> outcome = co_await receive(stream, lowest);
  onUploadEnd_ = nullptr;  // it refers to the finished receive
  if (uploading_) {
    // The answer is complete (or failed) while the client is still sending: stop the upload. Its
    // rest is never read, so the connection cannot carry another request.
    error_code ignored;
    client_.cancel(ignored);
    lowest.cancel(ignored);
    while (uploading_) co_await uploadEnded.async_wait(withErrorCode);
    if (outcome) outcome = false;
    outboundReusable_ = false;
  }
  if (upload_.end != RelayEnd::done) outboundReusable_ = false;
  // A body that did not all go out may still be partly unread.
  if (outcome && upload_.end != RelayEnd::done && !request_.is_done()) outcome = false;
  co_return outcome;
}

template <class Stream>
task<void> Exchange::upload(Stream& stream, tcp::socket& lowest) {
  upload_ = co_await relayBody(client_, clientBuffer_, request_, stream, std::move(head_), Framing::asIs,
                               ctx_.scratch);
  // The client going away abandons the exchange; the answer's wait ends with the outbound link.
  if (upload_.end == RelayEnd::readFailed) closeSocket(lowest);
  if (onUploadEnd_) onUploadEnd_();
}

template <class Stream>
task<Result<bool>> Exchange::receive(Stream& stream, tcp::socket& lowest) {
  // Room for a whole chunk: a small answer arrives with its head in one read.
  beast::flat_buffer buffer;
  std::optional<ResponseHead> reply;
  std::optional<Deadline> deadline;
  std::optional<ClientWatch> watch;
  auto ex = co_await asio::this_coro::executor;
  // The head time-out counts from the request fully written; from then on nobody reads the
  // client either, so its watch starts too.
  auto armHeadWait = [&] {
    if (deadline) return;
    deadline.emplace(ex, ctx_.options.responseHeadTimeout, [&lowest] { closeSocket(lowest); });
    if (upload_.end != RelayEnd::readFailed) watch.emplace(client_, lowest);
  };
  bool awaitingHead = true;
  // Only a running upload needs it (and a bodiless request then costs no allocation here).
  if (uploading_) {
    onUploadEnd_ = [&] {
      if (awaitingHead) armHeadWait();
    };
  }
  auto beforeWait = [&] {
    if (!uploading_) armHeadWait();
  };
  auto uploadFailure = [&]() -> Result<bool> {
    if (upload_.end == RelayEnd::readFailed) return false;  // the client went away
    return fail(upload_.ec, (upload_.prefixSent ? "write request body: " : "write request: ") + upload_.ec.message());
  };
  bool clientTakesInterim = request_.version() >= 11;
  for (;;) {
    if (!uploading_ && upload_.end != RelayEnd::done) co_return uploadFailure();
    reply.emplace();
    reply->header_limit(kHeadLimit);
    reply->body_limit(boost::none);
    if (request_.method() == http::verb::head) reply->skip(true);
    error_code ec = co_await readHead(stream, buffer, *reply, kBodyChunk, beforeWait);
    if (!ec || reply->got_some()) answered_ = true;
    if (watch && watch->clientGone()) co_return false;
    if (deadline && deadline->expired()) {
      co_return fail(ProxyErrc::responseHeadTimedOut,
                     "no response head within " + durationText(ctx_.options.responseHeadTimeout));
    }
    if (ec) {
      if (!uploading_ && upload_.end != RelayEnd::done) co_return uploadFailure();
      co_return fail(ec, "read response: " + ec.message());
    }
    unsigned status = reply->status();
    if (status >= 200 || status == 101) break;
    // An interim answer: passed on to a client that can take it, then the real one is awaited.
    if (clientTakesInterim) {
      watch.reset();
      if (error_code wec = co_await writeAll(client_, asio::buffer(clientHead(*reply, Framing::asIs)))) co_return false;
    }
  }
  awaitingHead = false;
  onUploadEnd_ = nullptr;
  watch.reset();
  deadline.reset();

  bool keepAlive = request_.keep_alive() && !saysClose(*reply);
  Framing framing = Framing::asIs;
  bool untilClose = !reply->is_done() && !reply->content_length() && !reply->chunked();
  if (request_.version() < 11) {
    if (reply->chunked()) framing = Framing::dechunk;
    if (untilClose || reply->chunked()) keepAlive = false;
  } else if (untilClose) {
    framing = Framing::chunkEncode;
  }
  Relayed relayed = co_await relayBody(stream, buffer, *reply, client_, clientHead(*reply, framing), framing, ctx_.scratch);
  outboundReusable_ = relayed.end == RelayEnd::done && buffer.size() == 0 && reply->status() != 101 && !untilClose &&
                      reply->keep_alive() && !saysClose(request_);
  co_return relayed.end == RelayEnd::done && keepAlive;
}

template task<Result<bool>> Exchange::run(tcp::socket&, tcp::socket&);
template task<Result<bool>> Exchange::run(TlsStream&, tcp::socket&);
template task<Result<bool>> Exchange::run(TlsInTlsStream&, tcp::socket&);

}  // namespace proxy
