#include "local_proxy/forward_exchange.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <chrono>
#include <exception>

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

// When one half of an exchange with a request body ends the other. The answer, complete or
// failed, stops an upload still under way; the upload ending alone stops nothing, unless the
// client went away (or it failed unexpectedly), which abandons the answer. (Neither `a || b` nor
// `a && b` says that: the first ends both at the first end, the second at neither.)
struct HalfEndsOther {
  asio::cancellation_type operator()(const std::exception_ptr&, const Result<bool>&) const {
    return asio::cancellation_type::terminal;
  }
  asio::cancellation_type operator()(const std::exception_ptr& e, const Relayed& upload) const {
    return e || upload.end == RelayEnd::readFailed ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }
};

}  // namespace

// The wait for the answer's head. Its time-out counts from the request fully written; from then
// on nobody reads the client either, so a watch notices it going away.
class Exchange::HeadWait {
 public:
  HeadWait(tcp::socket& client, tcp::socket& lowest, std::chrono::milliseconds timeout)
      : client_(client), lowest_(lowest), timeout_(timeout) {}

  // The request is out: starts the clock and the watch, once, unless the head has come already.
  void start() {
    if (deadline_ || over_) return;
    deadline_.emplace(client_.get_executor(), timeout_, [&lowest = lowest_] { closeSocket(lowest); });
    watch_.emplace(client_, lowest_);
  }
  // An interim answer went to the client: it is no longer watched.
  void stopWatching() { watch_.reset(); }
  // The final head is here.
  void end() {
    over_ = true;
    watch_.reset();
    deadline_.reset();
  }
  bool timedOut() const { return deadline_ && deadline_->expired(); }
  bool clientGone() const { return watch_ && watch_->clientGone(); }

 private:
  tcp::socket& client_;
  tcp::socket& lowest_;
  std::chrono::milliseconds timeout_;
  std::optional<Deadline> deadline_;
  std::optional<ClientWatch> watch_;
  bool over_ = false;
};

template <class Stream>
task<Result<bool>> Exchange::run(Stream& stream, tcp::socket& lowest) {
  HeadWait headWait(client_, lowest, ctx_.options.responseHeadTimeout);
  Result<bool> outcome = false;
  if (request_.is_done()) {
    // No body: the head goes out at once, and only then is the answer awaited.
    upload_ = co_await relayBody(client_, clientBuffer_, request_, stream, std::move(head_), Framing::asIs,
                                 ctx_.scratch);
    outcome = co_await receive(stream, headWait, true);
  } else {
    // The upload and the answer run side by side. A half that was stopped may end by an
    // exception (what it starts after the stop throws); only the other half's outcome counts then.
    auto ex = co_await asio::this_coro::executor;
    auto [order, answerError, answer, uploadError, uploaded] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, receive(stream, headWait, false), asio::deferred),
            asio::co_spawn(ex, upload(stream, headWait), asio::deferred))
            .async_wait(HalfEndsOther{}, asio::use_awaitable);
    // An upload that ended by an exception has no outcome of its own.
    if (!upload_) upload_ = Relayed{RelayEnd::readFailed, asio::error::operation_aborted, uploaded.prefixSent};
    if (order[0] == 0) {
      // The answer is complete (or failed) first. Mostly the client is still sending and the upload
      // was stopped: its rest is never read, so neither connection can carry another request (said
      // below). But the stop may come after the whole body was read, its last write done or cut
      // (a write's completion can come after the answer's): the client connection is sound then.
      if (answerError) std::rethrow_exception(answerError);
      outcome = std::move(answer);
    } else if (uploadError || uploaded.end == RelayEnd::readFailed) {
      // The client went away: the answer was abandoned.
      if (uploadError) reportEscapedException("request upload", uploadError);
      outcome = false;
    } else {
      if (answerError) std::rethrow_exception(answerError);
      outcome = std::move(answer);
    }
  }
  if (upload_->end != RelayEnd::done) outboundReusable_ = false;
  // A body that did not all go out may still be partly unread.
  if (outcome && upload_->end != RelayEnd::done && !request_.is_done()) outcome = false;
  co_return outcome;
}

template <class Stream>
task<Relayed> Exchange::upload(Stream& stream, HeadWait& headWait) {
  Relayed sent = co_await relayBody(client_, clientBuffer_, request_, stream, std::move(head_), Framing::asIs,
                                    ctx_.scratch);
  upload_ = sent;
  // A client that went away abandons the exchange instead.
  if (sent.end != RelayEnd::readFailed) headWait.start();
  co_return sent;
}

Result<bool> Exchange::uploadFailure() const {
  if (upload_->end == RelayEnd::readFailed) return false;  // the client went away
  return fail(upload_->ec, (upload_->prefixSent ? "write request body: " : "write request: ") + upload_->ec.message());
}

template <class Stream>
task<Result<bool>> Exchange::receive(Stream& stream, HeadWait& headWait, bool requestWritten) {
  // Room for a whole chunk: a small answer arrives with its head in one read.
  beast::flat_buffer buffer;
  std::optional<ResponseHead> reply;
  // With the request already out, the head wait starts at the first wait for it (a head that is
  // already there costs no timer); otherwise the upload starts it when it ends.
  auto beforeWait = [&headWait, requestWritten] {
    if (requestWritten) headWait.start();
  };
  bool clientTakesInterim = request_.version() >= 11;
  for (;;) {
    if (uploadFailed()) co_return uploadFailure();
    reply.emplace();
    reply->header_limit(kHeadLimit);
    reply->body_limit(boost::none);
    if (request_.method() == http::verb::head) reply->skip(true);
    error_code ec = co_await readHead(stream, buffer, *reply, kBodyChunk, beforeWait);
    if (!ec || reply->got_some()) answered_ = true;
    if (headWait.clientGone()) co_return false;
    if (headWait.timedOut()) {
      co_return fail(ProxyErrc::responseHeadTimedOut,
                     "no response head within " + durationText(ctx_.options.responseHeadTimeout));
    }
    if (ec) {
      if (uploadFailed()) co_return uploadFailure();
      co_return fail(ec, "read response: " + ec.message());
    }
    unsigned status = reply->status();
    if (status >= 200 || status == 101) break;
    // An interim answer: passed on to a client that can take it, then the real one is awaited.
    if (clientTakesInterim) {
      headWait.stopWatching();
      if (error_code wec = co_await writeAll(client_, asio::buffer(clientHead(*reply, Framing::asIs)))) co_return false;
    }
  }
  headWait.end();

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
