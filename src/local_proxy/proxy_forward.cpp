#include "local_proxy/proxy_forward.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "common/url.hpp"
#include "local_proxy/deadline.hpp"
#include "local_proxy/dial.hpp"
#include "local_proxy/error_reply.hpp"
#include "local_proxy/idle_pool.hpp"
#include "local_proxy/outbound_health.hpp"
#include "local_proxy/proxy_copy.hpp"
#include "local_proxy/proxy_errors.hpp"
#include "common/report_escaped.hpp"
#include "local_proxy/standby_pool.hpp"
#include "local_proxy/stream_io.hpp"
#include "local_proxy/upstream_connect.hpp"

namespace proxy {
namespace {

constexpr size_t kBodyChunk = 64 * 1024;
// For a response head, and for what the parser may leave unconsumed inside a body (a chunk-size
// line or a trailer), where it has no bound of its own.
constexpr size_t kHeadLimit = 64 * 1024;
// A Content-Length body with this much or more left, between two plain sockets, moves by splice.
constexpr uint64_t kSpliceBodyFrom = 64 * 1024;
constexpr int kSpliceRounds = 8;

enum class RelayEnd { done, readFailed, writeFailed };
struct Relayed {
  RelayEnd end;
  error_code ec;
  bool prefixSent = false;
};

std::string chunkHeader(size_t n) {
  char text[24];
  int length = std::snprintf(text, sizeof text, "%zx\r\n", n);
  return std::string(text, static_cast<size_t>(length));
}

// Copies exactly `left` bytes of a body from `in` to `out` through a pipe, without parsing them.
task<Relayed> spliceBody(tcp::socket& out, tcp::socket& in, uint64_t left, CopyScratch& scratch) {
  while (left > 0) {
    Spliced moved = co_await spliceAvailable(out, in, left, kSpliceRounds, scratch.pipes);
    left -= moved.bytes;
    if (moved.end == Spliced::dstFailed) co_return Relayed{RelayEnd::writeFailed, asio::error::broken_pipe, true};
    if (moved.end == Spliced::srcEnded) co_return Relayed{RelayEnd::readFailed, http::error::partial_message, true};
    if (moved.end == Spliced::unsupported) {
      // No pipe to be had (out of descriptors): plain reads and writes.
      std::unique_ptr<char[]> chunk(new char[kBodyChunk]);
      while (left > 0) {
        auto [ec, n] = co_await readSome(in, asio::buffer(chunk.get(), std::min<uint64_t>(left, kBodyChunk)));
        if (ec) co_return Relayed{RelayEnd::readFailed, ec, true};
        if (error_code wec = co_await writeAll(out, asio::buffer(chunk.get(), n))) {
          co_return Relayed{RelayEnd::writeFailed, wec, true};
        }
        left -= n;
      }
      break;
    }
    if (left > 0 && moved.drained) {
      auto [ec] = co_await in.async_wait(tcp::socket::wait_read, withErrorCode);
      if (ec) co_return Relayed{RelayEnd::readFailed, ec, true};
    }
  }
  co_return Relayed{RelayEnd::done, {}, true};
}

// How a body reaches the other side.
enum class Framing {
  asIs,         // the raw bytes, framing included
  chunkEncode,  // a body that ends with the connection, put into chunks
  dechunk,      // the data of a chunked body, ending with the connection (HTTP/1.0 clients)
};

// Relays the rest of the message whose head `parser` has read, from `inBuffer` and then `in`,
// each piece written before the next is read. `prefix` (the head) goes out with the first piece,
// or alone when no body byte is there yet.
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
    if (!parser.is_done() && inBuffer.size() > 0) {
      error_code ec;
      n = parser.put(inBuffer.data(), ec);
      if (ec && ec != http::error::need_more) co_return Relayed{RelayEnd::readFailed, ec, prefixSent};
    }
    bool finished = parser.is_done();
    if (n > 0 || finished || !prefixSent) {
      std::string open = chunkEncode && n > 0 ? chunkHeader(n) : std::string();
      std::string_view close;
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
      std::string().swap(prefix);
      prefixSent = true;
    }
    if (finished) co_return Relayed{RelayEnd::done, {}, true};
    if constexpr (isRawSocket<In> && isRawSocket<Out>) {
      auto left = parser.content_length_remaining();
      if (left && *left >= kSpliceBodyFrom && inBuffer.size() == 0 && framing == Framing::asIs) {
        co_return co_await spliceBody(out, in, *left, scratch);
      }
    }
    if (inBuffer.size() >= kHeadLimit) co_return Relayed{RelayEnd::readFailed, http::error::header_limit, true};
    auto [ec, got] = co_await readSome(in, inBuffer.prepare(kBodyChunk));
    if (isEndOfStream(ec)) {
      error_code eof;
      parser.put_eof(eof);
      if (eof) co_return Relayed{RelayEnd::readFailed, eof, true};
      continue;
    }
    if (ec) co_return Relayed{RelayEnd::readFailed, ec, true};
    inBuffer.commit(got);
  }
}

// Bounded by `timeout`, which closes `lowest`: a peer that accepts and never answers would hold
// the client forever.
template <class Stream>
task<Result<void>> tlsHandshake(asio::ssl::stream<Stream>& stream, const std::string& host, tcp::socket& lowest,
                                std::chrono::milliseconds timeout) {
  SSL* ssl = stream.native_handle();
  error_code ec;
  asio::ip::make_address(host, ec);
  if (ec) {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  }
  stream.set_verify_mode(asio::ssl::verify_peer);
  Deadline deadline(co_await asio::this_coro::executor, timeout, [&lowest] { closeSocket(lowest); });
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, withErrorCode);
  if (deadline.expired()) {
    co_return fail(ProxyErrc::tlsHandshakeTimedOut, "TLS handshake with " + host + ": timed out after " + durationText(timeout));
  }
  if (hec) co_return fail(hec, "TLS handshake with " + host + ": " + hec.message());
  co_return Result<void>{};
}

// Whether the connection was reset or failed. A peer that only shut down its sending half leaves
// it open (CLOSE_WAIT); a reset closes it, and reads then end as after a half-close.
bool connectionFailed(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) return true;
  tcp_info info{};
  len = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_CLOSE;
}

// While the response head is awaited nobody reads the client connection; this notices the client
// going away and abandons the outbound exchange. Only a failed connection counts as gone: a client
// that has sent its request and shut down its sending half still waits for the answer.
class ClientWatch {
 public:
  ClientWatch(tcp::socket& client, tcp::socket& outbound) : client_(client), state_(std::make_shared<State>()) {
    client.async_wait(tcp::socket::wait_read, [state = state_, &client, &outbound](error_code ec) {
      if (ec == asio::error::operation_aborted || !state->watching) return;
      if (ec || connectionFailed(client.native_handle())) {
        state->gone = true;
        closeSocket(outbound);
      }
    });
  }
  ~ClientWatch() {
    state_->watching = false;
    error_code ignored;
    client_.cancel(ignored);
  }
  bool clientGone() const { return state_->gone; }

 private:
  struct State {
    bool watching = true;
    bool gone = false;
  };
  tcp::socket& client_;
  std::shared_ptr<State> state_;
};

void appendField(std::string& text, std::string_view name, std::string_view value) {
  text.append(name).append(": ").append(value).append("\r\n");
}

// The outgoing request head: the client's fields less "Proxy-Connection", the URL's host first,
// the upstream's credentials in place of the client's.
std::string outboundHead(const RequestHead& in, const Url& target, const std::optional<Url>& proxy) {
  bool viaProxy = proxy && target.scheme == "http";
  bool replaceAuth = viaProxy && proxy->hasUserinfo;
  std::string text;
  text.reserve(512);
  text.append(in.methodString()).append(" ");
  text.append(viaProxy ? in.target() : std::string_view(target.pathAndQuery)).append(" HTTP/1.1\r\n");
  appendField(text, "Host", target.hostPort);
  for (size_t i = 0; i < in.fieldCount(); ++i) {
    auto field = in.fieldAt(i);
    if (beast::iequals(field.nameString, "Proxy-Connection") || field.name == http::field::host) continue;
    if (replaceAuth && field.name == http::field::proxy_authorization) continue;
    appendField(text, field.nameString, field.value);
  }
  if (replaceAuth) appendField(text, "Proxy-Authorization", basicCredentials(*proxy));
  text.append("\r\n");
  return text;
}

// The head the client gets: the origin's code with this server's reason phrase and every field in
// order, with the transfer codings fitted to `framing`.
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
    if (rest.ends_with("chunked")) rest.resize(rest.size() - 7);
    while (rest.ends_with(' ') || rest.ends_with(',')) rest.pop_back();
    if (!rest.empty()) appendField(text, "Transfer-Encoding", rest);
  }
  text.append("\r\n");
  return text;
}

template <bool isRequest>
bool saysClose(const HeadParser<isRequest>& head) {
  return http::token_list{head.field(http::field::connection)}.exists("close");
}

// One request and its answer over an established outbound stream. A request body is sent while
// the answer is awaited: interim answers (100 Continue) reach the client while it waits to send
// its body, and an answer that comes before the body has gone (413) is relayed.
class Exchange {
 public:
  Exchange(ProxyContext& ctx, tcp::socket& client, beast::flat_buffer& clientBuffer, RequestHead& request,
           std::string head)
      : ctx_(ctx), client_(client), clientBuffer_(clientBuffer), request_(request), head_(std::move(head)) {}

  // Whether the whole request went out: the client connection is then ready for its next one.
  bool requestSent() const { return upload_.end == RelayEnd::done; }
  // Whether any byte of an answer came back.
  bool answered() const { return answered_; }
  // Whether the outbound connection may carry another request: both sides allowed it, and the
  // request and its answer went through whole with nothing left over.
  bool outboundReusable() const { return outboundReusable_; }

  // Returns the error text when the client is still owed an error reply; otherwise whether the
  // client connection stays open.
  template <class Stream>
  task<Result<bool>> run(Stream& stream, tcp::socket& lowest) {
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

 private:
  template <class Stream>
  task<void> upload(Stream& stream, tcp::socket& lowest) {
    upload_ = co_await relayBody(client_, clientBuffer_, request_, stream, std::move(head_), Framing::asIs,
                                 ctx_.scratch);
    // The client going away abandons the exchange; the answer's wait ends with the outbound link.
    if (upload_.end == RelayEnd::readFailed) closeSocket(lowest);
    if (onUploadEnd_) onUploadEnd_();
  }

  template <class Stream>
  task<Result<bool>> receive(Stream& stream, tcp::socket& lowest) {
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

  ProxyContext& ctx_;
  tcp::socket& client_;
  beast::flat_buffer& clientBuffer_;
  RequestHead& request_;
  std::string head_;
  Relayed upload_{RelayEnd::readFailed, {}, false};
  bool uploading_ = false;
  bool answered_ = false;
  bool outboundReusable_ = false;
  std::function<void()> onUploadEnd_;
};

// The body bytes to send again when a request has to be retried: empty for a request without a
// body; none when the body is not all here yet (it streams from the client and cannot be replayed).
std::optional<std::string> replayableBody(RequestHead& request, const beast::flat_buffer& clientBuffer) {
  constexpr uint64_t kReplayLimit = 64 * 1024;
  if (request.is_done()) return std::string();
  auto left = request.content_length_remaining();
  if (!left || *left > kReplayLimit || *left > clientBuffer.size()) return std::nullopt;
  return std::string(static_cast<const char*>(clientBuffer.data().data()), static_cast<size_t>(*left));
}

// What one attempt over one outbound connection came to.
struct Attempt {
  Result<bool> outcome;  // as Exchange::run
  bool unanswered = false;  // failed before any byte came back, the peer having ended
};

Attempt attemptFailed(Error error, bool answered = false) {
  bool unanswered = !answered && keptConnectionEnded(error.code);
  return Attempt{std::unexpected(std::move(error)), unanswered};
}

// Runs `exchange` over `socket`: in plain TCP, or with TLS to an https upstream, to an https
// target (through a tunnel of the upstream, if any), or both.
task<Attempt> exchangeOver(ProxyContext& ctx, Exchange& exchange, tcp::socket& socket, const std::optional<Url>& proxy,
                           const Url& target) {
  bool proxyTls = proxy && proxy->scheme == "https";
  bool targetTls = target.scheme == "https";
  std::string tunnelTarget =
      target.hasPort ? target.hostPort : target.hostPort + ":" + std::to_string(target.portOrDefault());
  auto ran = [&](Result<bool> outcome) {
    if (!outcome) return attemptFailed(outcome.error(), exchange.answered());
    return Attempt{outcome};
  };
  if (!proxyTls && !targetTls) co_return ran(co_await exchange.run(socket, socket));
  if (!proxyTls) {
    if (proxy) {
      auto tunnel = co_await requestTunnel(socket, *proxy, tunnelTarget, ctx.options.upstreamReplyTimeout);
      if (!tunnel) co_return attemptFailed(tunnel.error());
    }
    asio::ssl::stream<tcp::socket&> tls(socket, ctx.tls.get());
    auto shaken = co_await tlsHandshake(tls, target.host, socket, ctx.options.connectTimeout);
    if (!shaken) co_return attemptFailed(shaken.error());
    co_return ran(co_await exchange.run(tls, socket));
  }
  asio::ssl::stream<tcp::socket&> proxyLink(socket, ctx.tls.get());
  auto shaken = co_await tlsHandshake(proxyLink, proxy->host, socket, ctx.options.connectTimeout);
  if (!shaken) co_return attemptFailed(shaken.error());
  if (!targetTls) co_return ran(co_await exchange.run(proxyLink, socket));
  auto tunnel = co_await requestTunnel(proxyLink, *proxy, tunnelTarget, ctx.options.upstreamReplyTimeout);
  if (!tunnel) co_return attemptFailed(tunnel.error());
  asio::ssl::stream<asio::ssl::stream<tcp::socket&>&> tls(proxyLink, ctx.tls.get());
  shaken = co_await tlsHandshake(tls, target.host, socket, ctx.options.connectTimeout);
  if (!shaken) co_return attemptFailed(shaken.error());
  co_return ran(co_await exchange.run(tls, socket));
}

}  // namespace

task<bool> handleHTTP(ProxyContext& ctx, ConnectionRegistry::Entry& connection, tcp::socket& client,
                      beast::flat_buffer& clientBuffer, RequestHead& request) {
  Route route = ctx.currentRoute();
  connection.generation = route.generation;
  const std::string& upstream = route.upstream;
  std::optional<Exchange> exchange;
  // An error reply before the body was read leaves the connection unusable for another request.
  auto answerError = [&](std::string text) -> task<bool> {
    bool keepAlive = request.keep_alive() && (request.is_done() || (exchange && exchange->requestSent()));
    error_code ec = co_await writeErrorReply(client, http::status::bad_gateway, text, keepAlive);
    co_return keepAlive && !ec;
  };

  std::optional<Url> proxy;
  if (!upstream.empty()) {
    auto parsed = parseProxyUrl(upstream);
    if (!parsed) co_return co_await answerError("upstream proxy: " + parsed.error().detail);
    proxy = std::move(*parsed);
  }
  auto target = parseUrl(request.target());
  if (!target) co_return co_await answerError("request target \"" + std::string(request.target()) + "\": " + target.error().detail);
  if (target->scheme != "http" && target->scheme != "https") {
    co_return co_await answerError("unsupported URL scheme \"" + target->scheme + "\"");
  }

  const Url& hop = proxy ? *proxy : *target;
  std::string head = outboundHead(request, *target, proxy);
  // Only a request that can be sent again goes over a kept connection: if the peer had closed it
  // unnoticed, the request is retried once on a fresh one and the client never sees the failure.
  std::optional<std::string> replay = replayableBody(request, clientBuffer);
  bool plainAllTheWay = hop.scheme == "http" && target->scheme == "http";
  std::string poolKey;
  if (ctx.idle && plainAllTheWay) {
    poolKey = IdlePool::key(route.generation, proxy ? upstream : "http://" + target->host + ":" +
                                                                    std::to_string(target->portOrDefault()));
  }
  auto ex = co_await asio::this_coro::executor;

  for (bool retry = false;; retry = true) {
    std::optional<tcp::socket> outbound;
    if (!retry && replay) {
      if (!poolKey.empty()) outbound = ctx.idle->take(poolKey, route.generation);
      if (!outbound && proxy && ctx.standby) outbound = ctx.standby->take(route.generation, ex);
    }
    bool reused = outbound.has_value();
    if (!outbound) {
      auto dialed = co_await dialTcp(ctx.resolver, hop.host, hop.portOrDefault(), ctx.options.connectTimeout);
      if (!dialed) co_return co_await answerError(dialed.error().detail);
      outbound.emplace(std::move(*dialed));
    }
    // Standby connections are checked too: one made to this proxy would carry the request round again.
    if (proxy && ctx.leadsToThisProxy(*outbound)) co_return co_await answerError(upstreamIsThisProxy(proxy->hostPort).detail);
    tcp::socket& socket = *outbound;
    // A switch of the route cuts this exchange through its outbound connection too.
    connection.outbound = &socket;
    struct Untrack {
      ConnectionRegistry::Entry& entry;
      ~Untrack() { entry.outbound = nullptr; }
    } untrack{connection};
    exchange.emplace(ctx, client, clientBuffer, request, retry ? head + *replay : head);
    Attempt attempt = co_await exchangeOver(ctx, *exchange, socket, proxy, *target);
    if (!attempt.outcome && reused && attempt.unanswered && request.is_done()) {
      closeSocket(socket);
      continue;
    }
    if (!attempt.outcome) co_return co_await answerError(attempt.outcome.error().detail);
    if (!poolKey.empty() && exchange->outboundReusable() && socket.is_open()) {
      ctx.idle->put(std::move(poolKey), route.generation, std::move(socket));
    }
    co_return *attempt.outcome;
  }
}

}  // namespace proxy
